// The Cholesky plan: an analysis run ahead on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrilo/cache/records.hpp"

namespace ostrilo {

namespace cache_detail {
struct PlanState;
std::shared_ptr<CholeskyPlan> start_plan(std::shared_ptr<PlanState> state, const FactorOptions& options);
}  // namespace cache_detail

class CholeskyPlan {
public:
    CholeskyPlan() = default;
    CholeskyPlan(const CholeskyPlan&) = delete;
    CholeskyPlan& operator=(const CholeskyPlan&) = delete;
    ~CholeskyPlan();
    // Waits for the analysis and hands it over when it was made for this
    // pattern (m's leading block of n rows) and these settings; null
    // otherwise, and on every call after the first.
    std::unique_ptr<cache_detail::CholeskyFactor> take(const FactorOptions& options, Eigen::Index bordering,
                                         const SparseMatrix& m, Eigen::Index n);

private:
        friend std::shared_ptr<CholeskyPlan> cache_detail::start_plan(std::shared_ptr<cache_detail::PlanState> state,
                                                                 const FactorOptions& options);
    friend bool plan_was_taken(const CholeskyPlan& plan);
    mutable std::mutex mutex_;
    bool taken_ = false;
    std::shared_ptr<cache_detail::PlanState> state_;
    std::thread thread_;
};

}  // namespace ostrilo
