// Triangular substitutions with a Cholesky factor in its own order.

#include "ostrilo/cache/cholesky.hpp"

#include <algorithm>
#include <memory>

#include "ostrilo/threads.hpp"
#include "ostrilo/cache/timings.hpp"

namespace ostrilo::cache_detail {

// Which supernodes the substitutions share out in runs (the top) and the
// subtrees below them that go side by side (the tasks, the largest first).
// It depends on the factor alone, and a solve makes four substitutions:
// worked out once per factor (some 40 ms on 730,000 supernodes).
struct SubstitutionSchedule {
    struct Task {
        CholInt first, root;
    };
    std::vector<char> top;
    std::vector<Task> tasks;
};

namespace {

// Subtrees holding more than 1/TASKS of the values are cut.
constexpr double TASKS = 256.0;

// The first supernode holding a row.
CholInt owner(const SupernodalView& v, CholInt row) {
    return static_cast<CholInt>(std::upper_bound(v.super, v.super + v.count + 1, row) - v.super - 1);
}

std::shared_ptr<const SubstitutionSchedule> substitution_schedule(const SupernodalView& v) {
    auto out = std::make_shared<SubstitutionSchedule>();
    const std::size_t count = v.count;
    std::vector<char>& top = out->top;
    top.assign(count, 0);
    std::vector<double> values(count, 0.0);
    std::vector<CholInt> parent(count, -1), first(count), size(count, 1);
    double total = 0.0;
    for (std::size_t s = 0; s < count; ++s) {
        first[s] = static_cast<CholInt>(s);
        values[s] += static_cast<double>(v.width(s)) * static_cast<double>(v.height(s));
        total += static_cast<double>(v.width(s)) * static_cast<double>(v.height(s));
    }
    for (std::size_t s = 0; s < count; ++s)
        if (v.height(s) > v.width(s)) {
            const auto p = static_cast<std::size_t>(owner(v, v.rows[v.pi[s] + v.width(s)]));
            parent[s] = static_cast<CholInt>(p);
            values[p] += values[s];
            first[p] = std::min(first[p], first[s]);
            size[p] += size[s];
        }
    // Subtrees not numbered as runs are not cut: all is top.
    bool runs = true;
    for (std::size_t s = 0; s < count; ++s) runs = runs && first[s] + size[s] == static_cast<CholInt>(s) + 1;
    for (std::size_t s = count; s-- > 0;)
        top[s] = !runs || (values[s] > total / TASKS && (parent[s] < 0 || top[static_cast<std::size_t>(parent[s])]));
    for (std::size_t s = 0; s < count; ++s)
        if (!top[s] && (parent[s] < 0 || top[static_cast<std::size_t>(parent[s])]))
            out->tasks.push_back({first[s], static_cast<CholInt>(s)});
    // The largest tasks first, so that the last to finish are small.
    std::stable_sort(out->tasks.begin(), out->tasks.end(), [&](const auto& a, const auto& b) {
        return values[static_cast<std::size_t>(a.root)] > values[static_cast<std::size_t>(b.root)];
    });
    return out;
}

// The substitutions with a supernodal factor, on the helper threads. The
// supernodes are numbered children first, so each subtree is a run of them
// ending at its root. The tree is cut where a subtree holds less than a
// share of the factor's values: those subtrees (the tasks) go side by side,
// the supernodes above them (the top) one at a time, each shared out in
// runs of its rows or columns. The cut and the runs depend on the factor
// alone, and each value is summed in the same order whichever thread sums
// it, so the answers are the same bit for bit on any number of threads.
class SupernodalSolve {
public:
    SupernodalSolve(const cholmod_factor& L, const SubstitutionSchedule& schedule, Eigen::MatrixXd& x)
        : v_(L), x_(x), top_(schedule.top), tasks_(schedule.tasks) {}

    // L x = b: the tasks, each keeping what it takes off the rows above it
    // apart; those kept in task order; then the top upwards.
    void forward() {
        std::vector<std::vector<double>> above(tasks_.size());
        run_side_by_side(tasks_.size(), [&](std::size_t k) { above[k] = forward_task(tasks_[k]); });
        std::vector<std::size_t> order(tasks_.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tasks_[a].root < tasks_[b].root; });
        for (std::size_t k : order) {
            const std::size_t r = static_cast<std::size_t>(tasks_[k].root);
            const Eigen::Index below = v_.height(r) - v_.width(r);
            const CholInt* rows = v_.rows + v_.pi[r] + v_.width(r);
            for (Eigen::Index c = 0; c < x_.cols(); ++c)
                for (Eigen::Index i = 0; i < below; ++i) x_(rows[i], c) -= above[k][static_cast<std::size_t>(c * below + i)];
            above[k] = {};
        }
        for (std::size_t s = 0; s < v_.count; ++s)
            if (top_[s]) forward_top(s);
    }

    // L' x = b: the top downwards, then the tasks, which read only their
    // own rows and those of the top.
    void backward() {
        for (std::size_t s = v_.count; s-- > 0;)
            if (top_[s]) backward_top(s);
        run_side_by_side(tasks_.size(), [&](std::size_t k) {
            for (CholInt s = tasks_[k].root; s >= tasks_[k].first; --s) backward_supernode(static_cast<std::size_t>(s), 0, columns(s));
        });
    }

private:
    // Rows and columns of the top are shared out RUN at a time.
    // A run of a top supernode holds at least RUN_VALUES of its values (and
    // RUN rows at most): waking the helpers costs more than fewer.
    static constexpr Eigen::Index RUN = 1024;
    static constexpr Eigen::Index RUN_VALUES = Eigen::Index{1} << 16;
    using Task = SubstitutionSchedule::Task;

    Eigen::Index columns(CholInt s) const { return v_.width(static_cast<std::size_t>(s)); }
    ConstBlock block(std::size_t s) const {
        return ConstBlock(v_.x + v_.px[s], v_.height(s), v_.width(s), Eigen::OuterStride<>(v_.height(s)));
    }
    // x_s = L_ss^-1 x_s.
    void diagonal_forward(std::size_t s) {
        const Eigen::Index width = v_.width(s);
        auto xs = x_.middleRows(v_.super[s], width);
        block(s).topRows(width).triangularView<Eigen::Lower>().solveInPlace(xs);
    }
    // e = L(rows lo..hi-1 below the diagonal block, s) x_s, column by column.
    void below_product(std::size_t s, Eigen::Index lo, Eigen::Index hi, Eigen::Index c, double* e) const {
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        const double* l = v_.x + v_.px[s] + width;
        const double* xs = x_.col(c).data() + v_.super[s];
        std::fill(e, e + (hi - lo), 0.0);
        for (Eigen::Index j = 0; j < width; ++j) {
            const double xj = xs[j];
            const double* column = l + j * height;
            for (Eigen::Index i = lo; i < hi; ++i) e[i - lo] += column[i] * xj;
        }
    }

    // A task's supernodes upwards; what it takes off the rows above its
    // root (in the root's row order), per column of x.
    std::vector<double> forward_task(const Task& t) {
        const std::size_t r = static_cast<std::size_t>(t.root);
        const CholInt end = v_.super[r + 1];
        const CholInt* root_rows = v_.rows + v_.pi[r] + v_.width(r);
        const Eigen::Index root_below = v_.height(r) - v_.width(r);
        std::vector<double> above(static_cast<std::size_t>(root_below * x_.cols()), 0.0), e;
        std::vector<CholInt> at;
        for (CholInt sd = t.first; sd <= t.root; ++sd) {
            const std::size_t s = static_cast<std::size_t>(sd);
            diagonal_forward(s);
            const Eigen::Index below = v_.height(s) - v_.width(s);
            if (below == 0) continue;
            const CholInt* rows = v_.rows + v_.pi[s] + v_.width(s);
            const Eigen::Index inside = std::lower_bound(rows, rows + below, end) - rows;
            // The rows above the root, found in the root's (both ascend).
            at.resize(static_cast<std::size_t>(below - inside));
            const CholInt* from = root_rows;
            for (Eigen::Index i = inside; i < below; ++i) {
                from = std::lower_bound(from, root_rows + root_below, rows[i]);
                // A supernode's rows above its own columns lie in its parent's.
                if (from == root_rows + root_below || *from != rows[i])
                    throw FactorError("Cholesky factor's rows do not nest.");
                at[static_cast<std::size_t>(i - inside)] = static_cast<CholInt>(from - root_rows);
            }
            e.resize(static_cast<std::size_t>(below));
            for (Eigen::Index c = 0; c < x_.cols(); ++c) {
                below_product(s, 0, below, c, e.data());
                double* xc = x_.col(c).data();
                for (Eigen::Index i = 0; i < inside; ++i) xc[rows[i]] -= e[static_cast<std::size_t>(i)];
                double* ac = above.data() + c * root_below;
                for (Eigen::Index i = inside; i < below; ++i) ac[at[static_cast<std::size_t>(i - inside)]] += e[static_cast<std::size_t>(i)];
            }
        }
        return above;
    }

    // A top supernode: its diagonal block, then its rows below in runs.
    void forward_top(std::size_t s) {
        diagonal_forward(s);
        const Eigen::Index below = v_.height(s) - v_.width(s);
        const CholInt* rows = v_.rows + v_.pi[s] + v_.width(s);
        const Eigen::Index run = std::clamp<Eigen::Index>(RUN_VALUES / v_.width(s), 1, RUN);
        const std::size_t runs = static_cast<std::size_t>((below + run - 1) / run);
        run_side_by_side(runs, [&](std::size_t k) {
            const Eigen::Index lo = static_cast<Eigen::Index>(k) * run, hi = std::min(below, lo + run);
            double e[RUN];
            for (Eigen::Index c = 0; c < x_.cols(); ++c) {
                below_product(s, lo, hi, c, e);
                double* xc = x_.col(c).data();
                for (Eigen::Index i = lo; i < hi; ++i) xc[rows[i]] -= e[i - lo];
            }
        });
    }

    // Columns lo..hi-1 of supernode s: x_j -= L(below, j)' x(below), then
    // (once all are done) x_s = L_ss^-T x_s.
    void backward_columns(std::size_t s, Eigen::Index lo, Eigen::Index hi) {
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        const CholInt* rows = v_.rows + v_.pi[s] + width;
        for (Eigen::Index c = 0; c < x_.cols(); ++c) {
            double* xc = x_.col(c).data();
            for (Eigen::Index j = lo; j < hi; ++j) {
                const double* column = v_.x + v_.px[s] + j * height + width;
                double sum = 0.0;
                for (Eigen::Index i = 0; i < height - width; ++i) sum += column[i] * xc[rows[i]];
                xc[v_.super[s] + j] -= sum;
            }
        }
    }
    void backward_supernode(std::size_t s, Eigen::Index lo, Eigen::Index hi) {
        backward_columns(s, lo, hi);
        const Eigen::Index width = v_.width(s);
        auto xs = x_.middleRows(v_.super[s], width);
        block(s).topRows(width).transpose().triangularView<Eigen::Upper>().solveInPlace(xs);
    }
    void backward_top(std::size_t s) {
        const Eigen::Index width = v_.width(s);
        const Eigen::Index run = std::max<Eigen::Index>(1, RUN_VALUES / v_.height(s));
        const std::size_t runs = static_cast<std::size_t>((width + run - 1) / run);
        run_side_by_side(runs, [&](std::size_t k) {
            const Eigen::Index lo = static_cast<Eigen::Index>(k) * run;
            backward_columns(s, lo, std::min(width, lo + run));
        });
        auto xs = x_.middleRows(v_.super[s], width);
        block(s).topRows(width).transpose().triangularView<Eigen::Upper>().solveInPlace(xs);
    }

    const SupernodalView v_;
    Eigen::MatrixXd& x_;
    const std::vector<char>& top_;
    const std::vector<Task>& tasks_;
};

void simplicial_forward(const SimplicialView& l, Eigen::Index n, Eigen::MatrixXd& x) {
    for (Eigen::Index col = 0; col < x.cols(); ++col) {
        double* v = x.col(col).data();
        for (Eigen::Index j = 0; j < n; ++j) {
            const CholInt start = l.p[j], end = l.p[j + 1];
            const double vj = v[j] / l.x[start];
            v[j] = vj;
            if (vj == 0.0) continue;
            for (CholInt k = start + 1; k < end; ++k) v[l.rows[k]] -= l.x[k] * vj;
        }
    }
}

void simplicial_backward(const SimplicialView& l, Eigen::Index n, Eigen::MatrixXd& x) {
    for (Eigen::Index col = 0; col < x.cols(); ++col) {
        double* v = x.col(col).data();
        for (Eigen::Index j = n - 1; j >= 0; --j) {
            const CholInt start = l.p[j], end = l.p[j + 1];
            double sum = v[j];
            for (CholInt k = start + 1; k < end; ++k) sum -= l.x[k] * v[l.rows[k]];
            v[j] = sum / l.x[start];
        }
    }
}

}  // namespace

// L x = b (forward) or L' x = b (backward) in the factor's own order, in
// place.
void substitute(CholeskyFactor& f, Eigen::MatrixXd& x, bool forward) {
    if (x.cols() == 0 || x.rows() == 0) return;
    if (!f.L->is_super) {
        const SimplicialView l(f);
        if (forward) simplicial_forward(l, f.leading, x);
        else simplicial_backward(l, f.leading, x);
        return;
    }
    Stopwatch clock;
    if (!f.schedule) f.schedule = substitution_schedule(SupernodalView(*f.L));
    SupernodalSolve solve(*f.L, *f.schedule, x);
    if (forward) solve.forward();
    else solve.backward();
    f.timings.substitutions += clock.lap();
}

}  // namespace ostrilo::cache_detail
