/*
 * Pins down, on plain numbers and small set-ups with no board behind them, how errors,
 * cancellation, progress calls, number guards, copper formulas and set-up validation behave.
 * Wording and order of checks are treated as part of the behaviour: error_of turns a refusal into
 * its message, and tables compare that message with an exact sentence. Inputs with several faults
 * at once show which check comes first. The validation tests start from one small valid set-up,
 * break it in a chosen way and compare the outcome, so they rest on the default field values being
 * acceptable. Changing a sentence, a default or the order of two checks means changing the
 * matching row here.
 */
#include "ostrilo/materials.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace ostrilo;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal to everything, itself included, and a plain "<= 0" test is false for it, so
// a guard has to test for finiteness explicitly to refuse it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message of the AnalysisError `fn` throws, or "" when it returns.
std::string error_of(const std::function<void()>& fn) {
    // Just AnalysisError is turned into text. Another exception type leaves this function and
    // fails the running test, so a wrong error type cannot pass as a wrong message.
    try {
        fn();
    } catch (const AnalysisError& e) {
        return e.what();
    }
    // Tables below use the empty string as their mark for "accepted", which works as long as no
    // refusal has an empty message.
    return "";
}

// The inner handler would swallow the cancellation if AnalysisCancelled derived from ValueError;
// code that catches bad values must let a cancel travel on to the outer handler.
TEST(ErrorKinds, CancellationIsNotAValueError) {
    bool value_handler = false;
    try {
        try {
            throw AnalysisCancelled();
        } catch (const ValueError&) {
            value_handler = true;
        }
    } catch (const AnalysisCancelled& e) {
        EXPECT_STREQ(e.what(), "Analysis cancelled.");
        EXPECT_STREQ(error_type_name(e), "AnalysisCancelled");
    }
    // Checked after both handlers, because the flag would be set in the inner one and the outer
    // one would then not run.
    EXPECT_FALSE(value_handler);
    try {
        // The opposite relation holds for AnalysisError: a ValueError handler does catch it.
        // Through that base reference the name must still be "AnalysisError", so it has to come
        // from the object's dynamic type.
        throw AnalysisError("Define at least one source.");
    } catch (const ValueError& e) {
        EXPECT_STREQ(error_type_name(e), "AnalysisError");
    }
}

TEST(CheckCancel, AsksTheTokenOnceAndRaisesOnlyWhenTold) {
    // A token that holds nothing and a null pointer both mean "cannot be cancelled", so callers
    // without a cancel button need no special case.
    EXPECT_NO_THROW(check_cancel(Cancel{}));
    EXPECT_NO_THROW(check_cancel(nullptr));
    CancelEvent event;
    EXPECT_NO_THROW(check_cancel(event));
    // The same event passes before set() and raises after it, whether handed over as an object or
    // by address.
    event.set();
    EXPECT_THROW(check_cancel(event), AnalysisCancelled);
    EXPECT_THROW(check_cancel(&event), AnalysisCancelled);

    // Both answers are tried, so a check that raises whenever a token is present fails on false,
    // and one that never raises fails on true.
    for (bool answer : {false, true}) {
        int asked = 0;
        // The lambda holds references to asked and answer, which live for one pass of the loop, so
        // the token is built inside that pass too.
        Cancel token(std::function<bool()>([&] {
            ++asked;
            return answer;
        }));
        bool raised = false;
        try {
            check_cancel(token);
        } catch (const AnalysisCancelled& e) {
            raised = true;
            EXPECT_STREQ(e.what(), "Analysis cancelled.");
        }
        EXPECT_EQ(raised, answer);
        // Asking may have side effects or a cost in the caller's token, so a second call within
        // one check would show here as 2.
        EXPECT_EQ(asked, 1);
    }
    EXPECT_THROW(check_cancel([] { return true; }), AnalysisCancelled);  // a plain lambda is a token
    // The return type is written out because a body that just throws would be deduced as void,
    // which does not convert to a bool answer. The token's own exception must come through
    // unchanged and not be reported as a cancellation.
    Cancel failing([]() -> bool { throw std::logic_error("token broke"); });
    EXPECT_THROW(check_cancel(failing), std::logic_error);
}

TEST(ReportProgress, PassesValuesUnchangedOnce) {
    // A Progress without a callback is a no-op; calling an empty std::function would throw
    // std::bad_function_call instead.
    EXPECT_NO_THROW(report_progress(Progress{}, "x", 0.5));
    std::vector<std::pair<std::string, double>> calls;
    Progress cb = [&](const std::string& m, double f) { calls.emplace_back(m, f); };
    report_progress(cb, "Meshing VCC", 1.7);  // no clamping
    // ASSERT stops the test here when the count is wrong, so calls[0] below is not read from an
    // empty vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "Meshing VCC");
    EXPECT_EQ(calls[0].second, 1.7);
    // A failing callback is not swallowed: its exception reaches whoever reported the progress.
    Progress failing = [](const std::string&, double) { throw std::runtime_error("gauge gone"); };
    EXPECT_THROW(report_progress(failing, "x", 0.0), std::runtime_error);
}

TEST(NumberGuards, ConvertLooseValuesAndNameTheQuantity) {
    // Integers widen to double, true counts as 1, and text is parsed with surrounding blanks
    // ignored, so " 2.5 " gives 2.5.
    EXPECT_EQ(finite(LooseNumber{std::int64_t{3}}, "X"), 3.0);
    EXPECT_EQ(finite(LooseNumber{true}, "X"), 1.0);
    EXPECT_EQ(finite(LooseNumber{std::string(" 2.5 ")}, "X"), 2.5);
    EXPECT_EQ(finite(LooseNumber{-4.0}, "X"), -4.0);
    // No value, unreadable text, empty text, NaN and both infinities share one sentence, so a
    // caller cannot tell a missing number from a non-finite one by the message.
    for (const LooseNumber& bad : {LooseNumber{}, LooseNumber{std::string("abc")}, LooseNumber{std::string("")},
                                   LooseNumber{kNaN}, LooseNumber{kInf}, LooseNumber{-kInf},
                                   LooseNumber{std::string("nan")}}) {
        EXPECT_EQ(error_of([&] { finite(bad, "Mesh size"); }), "Mesh size must be a finite number.");
        // positive() tests finiteness before sign. Minus infinity breaks both rules and must still
        // get the "finite number" sentence.
        EXPECT_EQ(error_of([&] { positive(bad, "Mesh size"); }), "Mesh size must be a finite number.");
    }
    // Negative zero compares equal to zero, so it is refused together with 0.0.
    for (double bad : {0.0, -0.0, -1.0})
        EXPECT_EQ(error_of([&] { positive(bad, "Mesh size"); }), "Mesh size must be greater than zero.");
    // false converts to 0, which is finite, so it gets past the first check and fails the second.
    EXPECT_EQ(error_of([&] { positive(LooseNumber{false}, "M"); }), "M must be greater than zero.");
    EXPECT_EQ(positive(LooseNumber{std::string("1e-3")}, "M"), 1e-3);
}

TEST(CopperFormulas, ClosedFormValues) {
    EXPECT_EQ(resistivity(), 1.724e-08);
    EXPECT_NEAR(resistivity(20), 1.724e-08, 1e-16);
    // The change is linear from 20 C: 5 degrees at 0.00393 per degree gives a factor of 1.01965,
    // and 1.724e-08 * 1.01965 = 1.7578766e-08. At 85 C the factor is 1 + 65 * 0.00393 = 1.25545.
    EXPECT_NEAR(resistivity(25), 1.7578766e-08, 5e-16);
    EXPECT_NEAR(resistivity(85), 2.1643958e-08, 5e-16);
    // The drill is the finished hole, so the plating lies outside it. The ring's area is pi *
    // plating * (drill + plating), here with a mean diameter of 0.3 mm + 0.025 mm = 0.325 mm.
    EXPECT_NEAR(barrel_area(0.0003, 2.5e-5), 2.55254e-08, 5e-14);
    EXPECT_DOUBLE_EQ(barrel_area(0.0003, 2.5e-5), std::numbers::pi * 2.5e-5 * 3.25e-4);
    // A 10 mm x 1 mm x 35 um strip: rho L / (w t).
    EXPECT_DOUBLE_EQ(trace_resistance(0.01, 0.001, 3.5e-5), 1.724e-08 * 0.01 / (0.001 * 3.5e-5));
    // The barrel is a conductor with the ring as its cross-section: 1.724e-08 * 0.0016 /
    // 2.55254e-08 is about 1.08 milliohm.
    EXPECT_DOUBLE_EQ(via_resistance(0.0016, 0.0003, 2.5e-5), 1.724e-08 * 0.0016 / barrel_area(0.0003, 2.5e-5));
    // The sign of the sweep gives just the direction of the arc, so the length uses its magnitude:
    // 0.001 * pi either way.
    EXPECT_EQ(arc_length(0.001, -std::numbers::pi), arc_length(0.001, std::numbers::pi));
    EXPECT_NEAR(arc_length(0.001, std::numbers::pi), 3.1416e-03, 1e-7);
    // A zero sweep is a valid arc of no length, whereas a zero radius is refused in the next test.
    EXPECT_EQ(arc_length(0.001, 0.0), 0.0);
}

TEST(CopperFormulas, ChecksRunInOrder) {
    // Rows with several bad arguments fix the order: resistivity() looks at the 20 C value, then
    // the coefficient, then the temperature, and last at the result. At -240 C the inputs are fine
    // but the factor is 1 - 260 * 0.00393 = -0.0218. The two resistance functions check
    // resistivity first although it is their last argument, then go through the dimensions from
    // left to right.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { resistivity(-240.0); }, "Temperature-adjusted resistivity must be greater than zero."},
        {[] { resistivity(20.0, -1e-8, kNaN); }, "Copper resistivity at 20 C must be greater than zero."},
        {[] { resistivity(kNaN, 1e-8, kNaN); }, "Temperature coefficient must be a finite number."},
        {[] { resistivity(kInf); }, "Copper temperature must be a finite number."},
        {[] { resistivity(20.0, 1e-8, -0.5); }, ""},  // negative coefficients are allowed
        {[] { barrel_area(0.0, -1.0); }, "Finished via drill must be greater than zero."},
        {[] { barrel_area(0.0003, 0.0); }, "Via plating thickness must be greater than zero."},
        {[] { trace_resistance(-1, -1, -1, 0.0); }, "Resistivity must be greater than zero."},
        {[] { trace_resistance(0, -1, -1); }, "Conductor length must be greater than zero."},
        {[] { trace_resistance(1, kNaN, -1); }, "Conductor width must be a finite number."},
        {[] { trace_resistance(1, 1, 0); }, "Copper thickness must be greater than zero."},
        {[] { arc_length(0.0, kNaN); }, "Arc radius must be greater than zero."},
        {[] { arc_length(1.0, kInf); }, "Arc sweep must be a finite number."},
        {[] { via_resistance(0, 0, 0, -1); }, "Resistivity must be greater than zero."},
        {[] { via_resistance(0, 0, 0); }, "Via length must be greater than zero."},
        {[] { via_resistance(1, 0, 0); }, "Finished via drill must be greater than zero."},
        {[] { via_resistance(1, 1e-4, kNaN); }, "Via plating thickness must be a finite number."},
    };
    // error_of gives "" for a call that returns, so accepted and refused rows go through the same
    // comparison.
    for (const auto& [fn, message] : cases) EXPECT_EQ(error_of(fn), message);
}

// --- set-up validation ---------------------------------------------------------------

Source source(const std::string& name, const std::string& contact) {
    // Fields not set here keep their defaults, and those must pass validation, or the unchanged
    // set-up in the table below would be refused.
    Source s;
    s.name = name;
    s.contact = contact;
    return s;
}

// The names VIN and CPU appear in the expected sentences below, so renaming either one breaks
// those rows.
SimulationConfig valid_setup() {
    SimulationConfig c;
    c.sources.push_back(source("VIN", "J1.1"));
    Load load;
    load.name = "CPU";
    load.contact = "U1.5";
    c.loads.push_back(load);
    return c;
}

struct ValidationCase {
    const char* what;
    // Works on a valid set-up in place, so a row states just its difference from one that passes.
    std::function<void(SimulationConfig&)> change;
    std::string message;  // "" when the set-up passes
};

TEST(ValidateConfig, EveryRuleWithItsSentence) {
    using C = SimulationConfig;
    // Rows with one fault tie a rule to its sentence; rows with several tie down the order. At
    // -250 C the temperature is above absolute zero, yet the factor 1 - 270 * 0.00393 = -0.0611
    // makes the resistivity negative, hence a different sentence from the one at -273.15 C.
    const ValidationCase cases[] = {
        {"defaults with one source", [](C&) {}, ""},
        {"no loads", [](C& c) { c.loads.clear(); }, ""},
        {"finite return, load without return contact",
         [](C& c) {
             // The source is complete and the load is not; the next row swaps the roles, so
             // checking one of the two lists is not enough.
             c.ideal_ground = false;
             c.sources[0].return_contact = "J1.2";
         },
         "Finite return requires a GND return contact for every source and load."},
        {"finite return, source without return contact",
         [](C& c) {
             c.ideal_ground = false;
             c.loads[0].return_contact = "U1.6";
         },
         "Finite return requires a GND return contact for every source and load."},
        {"finite return, all contacts, ",
         [](C& c) {
             c.ideal_ground = false;
             c.sources[0].return_contact = "J1.2";
             c.loads[0].return_contact = "U1.6";
         },
         ""},
        {"finite return beats adaptive levels",
         [](C& c) {
             // Neither contact has a return here and the levels are bad as well; the return
             // contacts are checked first.
             c.ideal_ground = false;
             c.adaptive_levels = 0;
         },
         "Finite return requires a GND return contact for every source and load."},
        {"ideal ground: levels reported", [](C& c) { c.adaptive_levels = 0; },
         "adaptive_levels must be a positive integer."},
        {"levels 8", [](C& c) { c.adaptive_levels = 8; }, ""},
        {"levels 9, adaptive off", [](C& c) { c.adaptive_levels = 9; },
         "Adaptive refinement is limited to eight levels."},
        {"iterations 0 before levels 9",
         [](C& c) {
             // Both values are out of range. The iteration count is reported, so the upper limit
             // on levels is tested after it.
             c.adaptive_levels = 9;
             c.nonlinear_max_iterations = 0;
         },
         "nonlinear_max_iterations must be a positive integer."},
        {"nonlinear tolerance 1", [](C& c) { c.nonlinear_tolerance = 1.0; },
         "Nonlinear tolerance must be less than one."},
        {"nonlinear tolerance 0.999", [](C& c) { c.nonlinear_tolerance = 0.999; }, ""},
        {"nonlinear tolerance 0", [](C& c) { c.nonlinear_tolerance = 0.0; },
         "Nonlinear tolerance must be greater than zero."},
        {"nonlinear tolerance nan", [](C& c) { c.nonlinear_tolerance = kNaN; },
         "Nonlinear tolerance must be a finite number."},
        {"minimum load voltage", [](C& c) { c.minimum_load_voltage = -0.0; },
         "Minimum constant-power load voltage must be greater than zero."},
        {"empty power net", [](C& c) { c.power_net.clear(); }, "Select a power net."},
        {"same nets", [](C& c) { c.return_net = "VCC"; }, "Power and return nets must be different."},
        {"nets differ in case", [](C& c) { c.return_net = "vcc"; }, ""},
        {"empty return net", [](C& c) { c.return_net.clear(); }, ""},
        {"mesh size", [](C& c) { c.mesh_size = 0.0; }, "Mesh size must be greater than zero."},
        {"tiny mesh size passes", [](C& c) { c.mesh_size = 1e-300; }, ""},
        {"mesh size inf", [](C& c) { c.mesh_size = kInf; }, "Mesh size must be a finite number."},
        {"max nodes 0", [](C& c) { c.max_nodes = 0; }, "Maximum nodes must be greater than zero."},
        {"max nodes negative", [](C& c) { c.max_nodes = -5; }, "Maximum nodes must be greater than zero."},
        {"copper thickness", [](C& c) { c.copper_thickness = 0.0; },
         "ASSUMED copper thickness must be greater than zero."},
        {"via plating", [](C& c) { c.via_plating = kNaN; }, "ASSUMED via plating must be a finite number."},
        {"board thickness", [](C& c) { c.board_thickness = -1.0; },
         "ASSUMED board thickness must be greater than zero."},
        {"solver tolerance 1", [](C& c) { c.tolerance = 1.0; }, "Solver tolerance must be less than one."},
        {"solver tolerance 0", [](C& c) { c.tolerance = 0.0; }, "Solver tolerance must be greater than zero."},
        {"drop limit", [](C& c) { c.drop_limit_percent = 0.0; },
         "Voltage drop warning limit must be greater than zero."},
        {"density limit", [](C& c) { c.density_limit = kInf; },
         "Current density warning limit must be a finite number."},
        {"via current limit", [](C& c) { c.via_current_limit = -2.0; },
         "Via current warning limit must be greater than zero."},
        {"no sources", [](C& c) { c.sources.clear(); }, "Define at least one source."},
        {"source voltage nan", [](C& c) { c.sources[0].voltage = kNaN; }, "Source VIN voltage must be a finite number."},
        {"source voltage -5", [](C& c) { c.sources[0].voltage = -5.0; }, ""},
        {"source voltage 0", [](C& c) { c.sources[0].voltage = 0.0; }, ""},
        {"source max current", [](C& c) { c.sources[0].max_current = 0.0; },
         "Source VIN maximum current must be greater than zero."},
        {"source resistance inf", [](C& c) { c.sources[0].resistance = kInf; },
         "Source VIN resistance must be a finite number."},
        {"zero resistance, finite source", [](C& c) { c.sources[0].resistance = 0.0; },
         "Source VIN: finite source resistance must be positive; zero resistance requires explicit Ideal Source."},
        {"zero resistance, ideal source",
         [](C& c) {
             // Zero resistance passes once the source is marked ideal; the row above has the same
             // zero without the mark and is refused.
             c.sources[0].resistance = 0.0;
             c.sources[0].ideal = true;
         },
         ""},
        {"negative resistance, ideal source",
         [](C& c) {
             // The ideal mark excuses zero but not a negative resistance.
             c.sources[0].resistance = -0.1;
             c.sources[0].ideal = true;
         },
         "Source VIN: finite source resistance must be positive; zero resistance requires explicit Ideal Source."},
        {"second source named in message",
         [](C& c) {
             // VIN stays valid, so the message has to name the source at fault. The load's
             // negative current is a second fault, showing that sources are checked before loads.
             c.sources.push_back(source("AUX", "J2.1"));
             c.sources[1].max_current = -1.0;
             c.loads[0].current = -1.0;
         },
         "Source AUX maximum current must be greater than zero."},
        {"load current nan", [](C& c) { c.loads[0].current = kNaN; }, "Load CPU current must be a finite number."},
        {"negative current before kind",
         [](C& c) {
             // The current is checked before the kind is looked at, so a negative one is refused
             // even on a load defined by its resistance.
             c.loads[0].kind = LOAD_CONSTANT_RESISTANCE;
             c.loads[0].current = -1.0;
         },
         "Load CPU: constant-current demand must be nonnegative."},
        {"kind in lower case", [](C& c) { c.loads[0].kind = "constant current"; }, "Load CPU: unknown load equation."},
        {"resistance load", [](C& c) { c.loads[0].kind = LOAD_CONSTANT_RESISTANCE; }, ""},
        {"resistance load, zero resistance",
         [](C& c) {
             c.loads[0].kind = LOAD_CONSTANT_RESISTANCE;
             c.loads[0].resistance = 0.0;
         },
         "Load CPU resistance must be greater than zero."},
        {"current load ignores resistance and power",
         [](C& c) {
             // A load of the default kind draws a set current, so NaN and negative values in the
             // other two fields are not looked at.
             c.loads[0].resistance = kNaN;
             c.loads[0].power = -1.0;
         },
         ""},
        {"power load, zero power",
         [](C& c) {
             // Zero power is a load that draws nothing and is accepted, unlike zero resistance on
             // a resistance load. The negative resistance is ignored for this kind.
             c.loads[0].kind = LOAD_CONSTANT_POWER;
             c.loads[0].power = 0.0;
             c.loads[0].resistance = -1.0;
         },
         ""},
        {"power load, negative power",
         [](C& c) {
             c.loads[0].kind = LOAD_CONSTANT_POWER;
             c.loads[0].power = -1.0;
         },
         "Load CPU power must be nonnegative."},
        {"power load, power nan",
         [](C& c) {
             c.loads[0].kind = LOAD_CONSTANT_POWER;
             c.loads[0].power = kNaN;
         },
         "Load CPU power must be a finite number."},
        {"temperature nan", [](C& c) { c.temperature = kNaN; }, "Copper temperature must be a finite number."},
        {"absolute zero", [](C& c) { c.temperature = -273.15; },
         "Copper temperature must exceed absolute zero (-273.15 C)."},
        {"below adjusted zero", [](C& c) { c.temperature = -250.0; },
         "Temperature-adjusted resistivity must be greater than zero."},
        {"rho20 zero", [](C& c) { c.rho20 = 0.0; }, "Copper resistivity at 20 C must be greater than zero."},
        {"alpha inf", [](C& c) { c.alpha = kInf; }, "Temperature coefficient must be a finite number."},
        {"first broken rule wins",
         [](C& c) {
             // Three faults at once: the missing power net is reported ahead of the mesh size and
             // the temperature, and just one sentence comes back.
             c.mesh_size = 0.0;
             c.power_net.clear();
             c.temperature = kNaN;
         },
         "Select a power net."},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so a change made by one row cannot reach the next.
        SimulationConfig config = valid_setup();
        c.change(config);
        // The row's label is printed on failure, since several rows expect the same sentence.
        EXPECT_EQ(error_of([&] { validate_config(config); }), c.message) << c.what;
    }
}

TEST(ValidateConfig, ReturnsResistivityAtTemperature) {
    // The untouched set-up must return exactly the 20 C value, so its default temperature must
    // leave the factor at 1.
    SimulationConfig c = valid_setup();
    EXPECT_EQ(validate_config(c), 1.724e-08);
    c.temperature = 25.0;
    EXPECT_NEAR(validate_config(c), 1.7578766e-08, 5e-16);
    // Exact equality holds just while the set-up's default resistivity and coefficient match the
    // default arguments of resistivity().
    EXPECT_EQ(validate_config(c), resistivity(25.0));
}

}  // namespace
