// Cholesky analyses planned ahead on threads of their own, and the plans
// dropped untaken.

#include "ostrilo/cache/plans.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <system_error>
#include <utility>

#include "ostrilo/cache/analysis.hpp"
#include "ostrilo/cache/cholesky.hpp"
#include "ostrilo/cache/timings.hpp"
#include "ostrilo/interrupts.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

// What the planning thread works on and leaves behind; shared with that
// thread, which may outlive the plan when nobody takes it.
struct PlanState {
    std::vector<int> outer, inner;
    std::shared_ptr<const NodePoints> points;
    std::function<PlannedPattern()> pattern;  // when set, makes outer, inner, bordering and points first
    FactorOptions options;
    Eigen::Index bordering = 0;
    std::unique_ptr<CholeskyFactor> factor;  // analysed; null when the analysis failed
    std::atomic<bool> done{false};
    // Told when done is set: the taker goes on at once, not when the
    // thread has ended.
    std::mutex mutex;
    std::condition_variable finished;

    void run() {
        try {
            Stopwatch clock;
            if (pattern) {
                PlannedPattern made = pattern();
                pattern = nullptr;
                outer = std::move(made.outer);
                inner = std::move(made.inner);
                bordering = static_cast<Eigen::Index>(made.bordering);
                points = std::move(made.points);
            }
            if (outer.size() < 2) throw FactorError("Nothing to plan.");
            const Eigen::Index n = static_cast<Eigen::Index>(outer.size()) - 1;
            auto f = std::make_unique<CholeskyFactor>();
            f->leading = n;
            f->timings.plan.pattern = clock.lap();
            configure_cholesky(f->common, options, n, bordering);
            cholmod_sparse pattern = upper_view(n, outer.data(), inner.data(), nullptr);
            f->L = analyse(pattern, f->common, Dissection{points.get(), options.dissection_from},
                           &f->timings.plan);
            points.reset();
            // As after an analysis in place: its workspace is not held
            // beside the factor.
            cholmod_free_work(&f->common);
            // What the ordering worked in (a dissection's scratch is some
            // 90 bytes a row) stays mapped in this thread's arena when
            // freed, and the factor's values are mapped afresh beside it:
            // handed back here, it leaves the run's peak, which comes with
            // those values. The factorisation's own trim runs before it
            // waits for this plan, too early to catch it.
            if (n >= TRIM_FROM) malloc_trim(0);
            if (f->L != nullptr && f->common.status >= CHOLMOD_OK) factor = std::move(f);
        } catch (...) {
            factor.reset();  // the factorisation analyses afresh and reports what it finds
        }
        {
            std::lock_guard guard(mutex);
            done.store(true, std::memory_order_release);
        }
        finished.notify_all();
    }
};

namespace {

// Planning threads whose plans were dropped untaken (a cache hit, the sparse
// LU's turn), joined once they end and at the latest when the process ends.
class DroppedPlans {
public:
    ~DroppedPlans() {
        for (auto& entry : list_)
            if (entry.first.joinable()) entry.first.join();
    }
    void add(std::thread thread, std::shared_ptr<PlanState> state) {
        std::lock_guard guard(mutex_);
        for (auto it = list_.begin(); it != list_.end();) {
            if (it->second->done.load(std::memory_order_acquire)) {
                it->first.join();
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
        list_.emplace_back(std::move(thread), std::move(state));
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<PlanState>>> list_;
};

DroppedPlans& dropped_plans() {
    // A dropped plan's thread may still take the ordering lock: made first,
    // it is destroyed only after the threads have been joined.
    ordering_lock();
    static DroppedPlans plans;
    return plans;
}

// Does `plan`'s analysed pattern equal the upper triangle of m's leading
// block with every diagonal entry (stored or not)? Compared against m itself
// so that the plan is taken before the values are copied out.
bool plan_fits(const std::vector<int>& outer, const std::vector<int>& inner, const SparseMatrix& m, Eigen::Index n) {
    if (static_cast<Eigen::Index>(outer.size()) != n + 1) return false;
    const int* mo = m.outerIndexPtr();
    const int* mi = m.innerIndexPtr();
    int at = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        if (outer[static_cast<std::size_t>(j)] != at) return false;
        bool diagonal = false;
        for (int k = mo[j]; k < mo[j + 1] && mi[k] <= j; ++k) {
            if (static_cast<std::size_t>(at) >= inner.size() || inner[static_cast<std::size_t>(at)] != mi[k]) return false;
            diagonal = diagonal || mi[k] == j;
            ++at;
        }
        if (!diagonal) {
            if (static_cast<std::size_t>(at) >= inner.size() || inner[static_cast<std::size_t>(at)] != j) return false;
            ++at;
        }
    }
    return outer[static_cast<std::size_t>(n)] == at && static_cast<std::size_t>(at) == inner.size();
}

}  // namespace

std::shared_ptr<CholeskyPlan> start_plan(std::shared_ptr<PlanState> state, const FactorOptions& options) {
    state->options = options;
    if (state->options.method != FactorMethod::Automatic) return nullptr;
    auto plan = std::shared_ptr<CholeskyPlan>(new CholeskyPlan());
    plan->state_ = std::move(state);
    try {
        const InterruptsHeld held;  // a plan set aside outlives its caller
        plan->thread_ = std::thread([state = plan->state_] {
            const FactorThreads threads(state->options.threads);
            state->run();
        });
    } catch (const std::system_error&) {
        return nullptr;  // no thread to spare: the factorisation analyses in place
    }
    return plan;
}

}  // namespace ostrilo::cache_detail

namespace ostrilo {

using namespace cache_detail;

CholeskyPlan::~CholeskyPlan() {
    if (!thread_.joinable()) return;
    // A taken plan's thread has done its work: it is ending, if not gone.
    if (!state_) thread_.join();
    else dropped_plans().add(std::move(thread_), std::move(state_));
}

std::unique_ptr<CholeskyFactor> CholeskyPlan::take(const FactorOptions& options, Eigen::Index bordering,
                                                   const SparseMatrix& m, Eigen::Index n) {
    std::lock_guard guard(mutex_);
    if (!state_) return nullptr;  // taken already
    {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done.load(std::memory_order_acquire); });
    }
    std::unique_ptr<CholeskyFactor> factor;
    if (state_->factor && state_->options == options && state_->bordering == bordering &&
        plan_fits(state_->outer, state_->inner, m, n))
        factor = std::move(state_->factor);
    state_.reset();
    taken_ = factor != nullptr;
    return factor;
}

bool plan_was_taken(const CholeskyPlan& plan) {
    std::lock_guard guard(plan.mutex_);
    return plan.taken_;
}

std::shared_ptr<CholeskyPlan> plan_cholesky(std::vector<int> outer, std::vector<int> inner, std::int64_t bordering,
                                            const FactorOptions& options, std::shared_ptr<const NodePoints> points) {
    if (outer.size() < 2) return nullptr;
    auto state = std::make_shared<PlanState>();
    state->points = std::move(points);
    state->outer = std::move(outer);
    state->inner = std::move(inner);
    state->bordering = static_cast<Eigen::Index>(bordering);
    return start_plan(std::move(state), options);
}

std::shared_ptr<CholeskyPlan> plan_cholesky(std::function<PlannedPattern()> pattern, const FactorOptions& options) {
    auto state = std::make_shared<PlanState>();
    state->pattern = std::move(pattern);
    return start_plan(std::move(state), options);
}

}  // namespace ostrilo
