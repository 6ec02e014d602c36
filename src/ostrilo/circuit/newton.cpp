// The factorised solves of the circuit: the first solve and the damped
// Newton iteration of the constant-power loads.
#include "ostrilo/circuit/solve.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include <Eigen/LU>

#include "ostrilo/text.hpp"

namespace ostrilo::circuit {

// The factorised solve of the scaled linear system for one or more
// right-hand sides (scaled too). A failed factorisation is a singular
// circuit; running out of memory is not, and passes through.
FactorSolution CircuitSolve::factorised(const Eigen::MatrixXd& scaled_right) {
    try {
        if (probe_.factorise) probe_.factorise();
        // A run without a token keeps its right-hand side uncopied.
        if (!cancel_.present()) return factor_solve(*scaled_linear_, scaled_right, true, nullptr, &hint_);
        return cancellable_factor_solve(scaled_linear_, std::make_shared<const Eigen::MatrixXd>(scaled_right),
                                        true, &hint_, cancel_);
    } catch (const AnalysisCancelled&) {
        throw;
    } catch (const RuntimeError&) {
        std::throw_with_nested(AnalysisError(SINGULAR_CIRCUIT));
    }
}

// Unscales one answer of the scaled system and checks it.
Vector CircuitSolve::unscaled(const Vector& scaled_answer) const {
    Vector value = scaled_answer.cwiseProduct(scale_);
    if (probe_.answer) probe_.answer(value);
    if (!value.allFinite()) throw AnalysisError("Circuit returned nonfinite voltages or currents.");
    return value;
}

// The constant-power loads' port incidence on the scaled system: column c
// is scale times the load coupling of the c-th constant-power load.
double CircuitSolve::border_dot(std::size_t c, const Vector& v) const {
    double sum = 0.0;
    for (const auto& [k, w] : b_[cp_loads_[c]]) sum += (scale_[k] * w) * v[k];
    return sum;
}

// Solves linear x = rhs - constant. With constant-power loads the same
// factorisation also solves for the loads' port incidence (the border of
// every Newton system), so the Newton steps need no factorisation of
// their own: the Jacobian is the linear system plus a term of rank one
// per constant-power load, eliminated through one port-current unknown
// per load.
void CircuitSolve::first_solve() {
    auto scaled = std::make_shared<SparseMatrix>(size_, size_);
    scaled->resizeNonZeros(linear_.nonZeros());
    std::copy(linear_.outerIndexPtr(), linear_.outerIndexPtr() + size_ + 1, scaled->outerIndexPtr());
    for_each_span(static_cast<std::size_t>(size_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        const int* outer = linear_.outerIndexPtr();
        for (Index c = static_cast<Index>(first); c < static_cast<Index>(last); ++c)
            for (int k = outer[c]; k < outer[c + 1]; ++k) {
                const int row = linear_.innerIndexPtr()[k];
                scaled->innerIndexPtr()[k] = row;
                scaled->valuePtr()[k] = (scale_[row] * linear_.valuePtr()[k]) * scale_[c];
            }
    });
    mirror_upper_triangle(*scaled, threads_);
    hint_ = node_block_hint(*scaled, static_cast<Index>(active_.size()));
    hint_.options.threads = threads_;
    if (probe_.factor) probe_.factor(hint_);
    scaled_linear_ = std::move(scaled);
    for (Index l = 0; l < load_p_.size(); ++l)
        if (load_p_[l] > 0.0) cp_loads_.push_back(static_cast<std::size_t>(l));
    const Index border = static_cast<Index>(cp_loads_.size());
    Eigen::MatrixXd right = Eigen::MatrixXd::Zero(size_, 1 + border);
    right.col(0) = (rhs_ - constant_).cwiseProduct(scale_);
    for (Index c = 0; c < border; ++c)
        for (const auto& [k, w] : b_[cp_loads_[static_cast<std::size_t>(c)]]) right(k, 1 + c) += scale_[k] * w;
    FactorSolution solution = factorised(right);
    reused_ = reused_ || solution.hit;
    factor_seconds_ += solution.seconds;
    answer_ = unscaled(solution.answer.col(0));
    if (border == 0) return;
    border_solution_ = solution.answer.rightCols(border);
    if (!border_solution_.allFinite()) throw AnalysisError("Circuit returned nonfinite voltages or currents.");
    border_products_.resize(border, border);
    for (Index c = 0; c < border; ++c)
        for (Index d = 0; d < border; ++d)
            border_products_(c, d) = border_dot(static_cast<std::size_t>(c), border_solution_.col(d));
}

// The Newton step: solves (linear + b diag(incremental) b^T) step = -f.
// With u the linear system's answer for -f, the loads' incremental port
// currents z solve (I + diag(incremental) b^T W) z = diag(incremental) b^T u
// (W: the linear system's answer for b), and step = u - W z; all in the
// scaled variables. A row whose conductance exceeds 1 is divided by it.
Vector CircuitSolve::newton_step(const Vector& f, const Vector& port_v) {
    const Index border = static_cast<Index>(cp_loads_.size());
    FactorSolution solution = factorised((-f).cwiseProduct(scale_));
    factor_seconds_ += solution.seconds;  // the first solve's factorisation: no reuse to report
    const double started = now_seconds();
    const Vector u = solution.answer.col(0);
    Eigen::MatrixXd schur = Eigen::MatrixXd::Identity(border, border);
    Vector drive(border);
    for (Index c = 0; c < border; ++c) {
        const std::size_t l = cp_loads_[static_cast<std::size_t>(c)];
        const double v = port_v[static_cast<Index>(l)];
        const double incremental = -load_p_[static_cast<Index>(l)] / (v * v);
        const double projected = border_dot(static_cast<std::size_t>(c), u);
        if (std::abs(incremental) > 1.0) {
            // The row divided by a large conductance keeps a huge demand finite.
            schur(c, c) = 1.0 / incremental;
            schur.row(c) += border_products_.row(c);
            drive[c] = projected;
        } else {
            schur.row(c) += incremental * border_products_.row(c);
            drive[c] = incremental * projected;
        }
    }
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(schur);
    if (!schur.allFinite() || !lu.isInvertible()) {
        try {
            throw FactorError("The constant-power border of the Newton system is singular.");
        } catch (const FactorError&) {
            std::throw_with_nested(AnalysisError(SINGULAR_CIRCUIT));
        }
    }
    const Vector z = lu.solve(drive);
    const Vector step = u - border_solution_ * z;
    factor_seconds_ += now_seconds() - started;
    return unscaled(step);
}

// Load port voltages and, unless a constant-power load has collapsed, the
// residual of every equation at `value`.
std::pair<std::optional<Vector>, Vector> CircuitSolve::equations(const Vector& value) const {
    const Index l_count = static_cast<Index>(b_.size());
    Vector port_v(l_count);
    for (Index l = 0; l < l_count; ++l) port_v[l] = port_offset_[l] + dot(b_[l], value);
    for (Index l = 0; l < l_count; ++l)
        if (load_p_[l] > 0.0 && port_v[l] <= config_.minimum_load_voltage) return {std::nullopt, port_v};
    Vector f = linear_ * value;
    f -= rhs_;
    f += constant_;
    Vector drawn = Vector::Zero(size_);
    for (Index l = 0; l < l_count; ++l)
        if (load_p_[l] > 0.0) {
            const double current = load_p_[l] / port_v[l];
            for (const auto& [k, w] : b_[l]) drawn[k] += w * current;
        }
    f += drawn;
    return {std::move(f), port_v};
}

void CircuitSolve::newton() {
    iterations_ = 1;
    nonlinear_residual_ = 0.0;
    if (!(load_p_.size() > 0 && (load_p_.array() > 0.0).any())) return;
    const Index limit = config_.nonlinear_max_iterations;
    const double tolerance = config_.nonlinear_tolerance;
    // Meeting the residual bound alone is not enough: a load spread over
    // many cells can leave per-node residuals that each pass but add up to
    // a current or power imbalance the final check refuses. Such a point is
    // iterated on; if the iteration then stops short, the check that point
    // failed is what the run reports, not the way the iteration stopped.
    std::optional<std::string> refused;
    const auto converged = [&](double measured) {
        if (!(measured <= tolerance)) return false;
        refused = solution_fault(answer_);
        return !refused.has_value();
    };
    const auto give_up = [&](const std::string& sentence) -> AnalysisError {
        return AnalysisError(refused ? *refused : sentence);
    };
    double last_measured = 0.0;
    for (Index k = 1; k <= limit; ++k) {
        iterations_ = k;
        check_cancel(cancel_);
        auto [f, port_v] = equations(answer_);
        if (!f)
            throw give_up("Constant-power voltage collapse: load voltage is below its configured minimum.");
        const double norm = inf_norm(*f);
        nonlinear_residual_ = norm / current_scale_;
        if (converged(nonlinear_residual_)) return;
        last_measured = nonlinear_residual_;

        Vector step;
        try {
            step = newton_step(*f, port_v);
        } catch (const AnalysisError& e) {
            if (refused) throw give_up(e.what());
            throw;
        }
        double damping = 1.0;
        bool accepted = false;
        for (int trial_count = 0; trial_count < 24; ++trial_count) {
            const Vector trial = answer_ + damping * step;
            auto next = equations(trial).first;
            if (next && inf_norm(*next) < norm * (1.0 - 1e-4 * damping)) {
                answer_ = trial;
                accepted = true;
                break;
            }
            damping *= 0.5;
        }
        if (!accepted)
            throw give_up(
                "Constant-power load cannot converge: voltage collapse or excessive demand. Reduce power or "
                "path resistance.");
        report_progress(progress_,
                        "Nonlinear iteration " + std::to_string(k) + ": residual " + fmt_g(nonlinear_residual_, 3),
                        0.82);
    }
    // The point the last step reached may itself meet the tolerance.
    auto final_f = equations(answer_).first;
    if (final_f) {
        const double measured = inf_norm(*final_f) / current_scale_;
        if (converged(measured)) {
            nonlinear_residual_ = measured;
            return;
        }
    }
    throw give_up("Nonlinear solve failed after " + std::to_string(limit) + " iterations; residual " +
                  fmt_g(last_measured, 3) + ".");
}

}  // namespace ostrilo::circuit
