// The analysis base every stage shares: the analysis errors, progress reports
// and cancellation polls, the number guards and copper formulas, and set-up
// validation.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "ostrilo/errors.hpp"
#include "ostrilo/setup.hpp"

namespace ostrilo {

// --- errors, progress and cancellation -----------------------------------------------

// A problem the user can correct; its message is one full sentence shown as it is.
class AnalysisError : public ValueError {
public:
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "AnalysisError"; }
};

// The end of a run the user cancelled. Not a ValueError, so a handler of value
// errors never swallows it.
class AnalysisCancelled : public RuntimeError {
public:
    AnalysisCancelled() : RuntimeError("Analysis cancelled.") {}
    const char* type_name() const noexcept override { return "AnalysisCancelled"; }
};

// Progress callback: message first, then the fraction of the run done (0..1).
using Progress = std::function<void(const std::string& message, double fraction)>;

// A thread-safe event: set from one thread, polled from another.
class CancelEvent {
public:
    void set() noexcept { flag_.store(true, std::memory_order_release); }
    void clear() noexcept { flag_.store(false, std::memory_order_release); }
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

// The optional cancel token of a run: absent, an event (asked through its
// is_set), or any callable answering whether the run must stop.
class Cancel {
public:
    Cancel() = default;
    Cancel(std::nullptr_t) {}
    Cancel(const CancelEvent& event) : event_(&event) {}
    Cancel(const CancelEvent* event) : event_(event) {}
    Cancel(std::function<bool()> fn) : fn_(std::move(fn)) {}
    // Any other callable answering whether to stop, e.g. a lambda.
    template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<bool, F&> &&
                                                      !std::is_same_v<std::decay_t<F>, Cancel> &&
                                                      !std::is_same_v<std::decay_t<F>, std::function<bool()>>>>
    Cancel(F fn) : fn_(std::move(fn)) {}
    bool present() const { return event_ != nullptr || static_cast<bool>(fn_); }
    // Asks the token once.
    bool requested() const { return event_ != nullptr ? event_->is_set() : (fn_ ? fn_() : false); }

private:
    const CancelEvent* event_ = nullptr;
    std::function<bool()> fn_;
};

// Raises AnalysisCancelled ("Analysis cancelled.") when the token asks to stop.
void check_cancel(const Cancel& cancel);
// Calls `progress` once with the two values as given; nothing when absent.
void report_progress(const Progress& progress, const std::string& message, double fraction);

// --- number guards and copper formulas ------------------------------------------------

// A value as it may come from a document or a dialog before validation.
using LooseNumber = std::variant<std::monostate, double, std::int64_t, bool, std::string>;

// `name` + " must be a finite number." unless the value converts to a finite double.
double finite(const LooseNumber& value, const std::string& name);
double finite(double value, const std::string& name);
// As finite, then `name` + " must be greater than zero." unless above zero.
double positive(const LooseNumber& value, const std::string& name);
double positive(double value, const std::string& name);

inline constexpr double REFERENCE_TEMPERATURE = 20.0;
inline constexpr double RHO20_COPPER = 1.724e-08;
inline constexpr double ALPHA_COPPER = 0.00393;

double resistivity(double temperature = 20.0, double rho20 = RHO20_COPPER, double alpha = ALPHA_COPPER);
double barrel_area(double drill, double plating);
double trace_resistance(double length, double width, double thickness, double rho = RHO20_COPPER);
double arc_length(double radius, double sweep_radians);
double via_resistance(double length, double drill, double plating, double rho = RHO20_COPPER);

// --- set-up validation ---------------------------------------------------------------

// Checks the set-up rule by rule and returns the copper resistivity (ohm m) at
// its temperature; throws AnalysisError with the sentence of the first broken rule.
double validate_config(const SimulationConfig& config);

}  // namespace ostrilo
