// Triangular substitutions with a Cholesky factor in its own order.

#include "ostrilo/cache/cholesky.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>

#include "ostrilo/threads.hpp"
#include "ostrilo/cache/timings.hpp"

namespace ostrilo::cache_detail {

// Which supernodes the substitutions share out in runs (the top) and the
// subtrees below them that go side by side (the tasks). The substitutions
// run them as they become ready: a task or a top supernode once those it
// waits for are done, the one with the longest chain of work after it
// first. What a task or a top supernode takes off the rows of a top
// supernode above it (its sends) is kept and taken off there, in a fixed
// order: the tasks' by their roots, then the top supernodes' upwards.
// It depends on the factor alone, and a solve makes four substitutions:
// worked out once per factor.
struct SubstitutionSchedule {
    struct Task {
        CholInt first, root;
    };
    // Rows begin .. end-1 of those below a source's columns; a source is
    // task k (k < tasks.size()) or top supernode tasks.size() + i.
    struct Send {
        std::size_t from;
        Eigen::Index begin, end;
    };
    std::vector<Task> tasks;
    std::vector<CholInt> top;       // ascending
    std::vector<int> top_parent;    // per top supernode: its parent's place in `top`, or -1
    std::vector<int> task_parent;   // per task: the top supernode above its root, or -1
    std::vector<std::size_t> child_start, children;  // per top supernode: the sources just below it
    std::vector<std::size_t> send_start;             // per top supernode: its sends in `sends`
    std::vector<Send> sends;
    // Per source: the values on the longest chain from it to the end of
    // the forward (upwards) and the backward (downwards) substitution.
    std::vector<double> upwards, downwards;
};

namespace {

// Subtrees holding more than 1/TASKS of the values are cut.
constexpr double TASKS = 256.0;
// Supernodes per span of the passes over them that go side by side.
constexpr std::size_t SPAN = 65536;

// The first supernode holding a row.
CholInt owner(const SupernodalView& v, CholInt row) {
    return static_cast<CholInt>(std::upper_bound(v.super, v.super + v.count + 1, row) - v.super - 1);
}

double supernode_values(const SupernodalView& v, std::size_t s) {
    return static_cast<double>(v.width(s)) * static_cast<double>(v.height(s));
}

// The supernodes' tree with each subtree's values, first supernode and
// size; the parents are looked up side by side (a search each).
struct SupernodeSubtrees {
    std::unique_ptr<double[]> values;
    std::unique_ptr<CholInt[]> parent, first, size;
    double total = 0.0;

    explicit SupernodeSubtrees(const SupernodalView& v)
        : values(new double[v.count]), parent(new CholInt[v.count]), first(new CholInt[v.count]),
          size(new CholInt[v.count]) {
        for_each_span(v.count, SPAN, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                values[s] = supernode_values(v, s);
                first[s] = static_cast<CholInt>(s);
                size[s] = 1;
                parent[s] = v.height(s) > v.width(s) ? owner(v, v.rows[v.pi[s] + v.width(s)]) : -1;
            }
        });
        for (std::size_t s = 0; s < v.count; ++s) total += values[s];
        for (std::size_t s = 0; s < v.count; ++s)
            if (parent[s] >= 0) {
                const auto p = static_cast<std::size_t>(parent[s]);
                values[p] += values[s];
                first[p] = std::min(first[p], first[s]);
                size[p] += size[s];
            }
    }
};

// The top supernode's place in `top` holding a row.
int top_owner(const SupernodalView& v, const std::vector<CholInt>& top, CholInt row) {
    const CholInt s = owner(v, row);
    const auto at = std::lower_bound(top.begin(), top.end(), s);
    if (at == top.end() || *at != s) throw FactorError("Cholesky factor's rows do not nest.");
    return static_cast<int>(at - top.begin());
}

// The sends of every source, listed by the top supernode they go to, each
// one's in the order they are taken off.
void list_sends(const SupernodalView& v, SubstitutionSchedule& out) {
    const std::size_t tasks = out.tasks.size(), tops = out.top.size();
    std::vector<std::size_t> sources(tasks);
    for (std::size_t k = 0; k < tasks; ++k) sources[k] = k;
    std::sort(sources.begin(), sources.end(), [&](std::size_t a, std::size_t b) { return out.tasks[a].root < out.tasks[b].root; });
    for (std::size_t i = 0; i < tops; ++i) sources.push_back(tasks + i);
    std::vector<std::pair<int, SubstitutionSchedule::Send>> listed;
    for (std::size_t from : sources) {
        const auto s = static_cast<std::size_t>(from < tasks ? out.tasks[from].root : out.top[from - tasks]);
        const Eigen::Index below = v.height(s) - v.width(s);
        const CholInt* rows = v.rows + v.pi[s] + v.width(s);
        // The rows ascend, and so do their owners.
        for (Eigen::Index i = 0; i < below;) {
            const int t = top_owner(v, out.top, rows[i]);
            const CholInt past = v.super[static_cast<std::size_t>(out.top[static_cast<std::size_t>(t)]) + 1];
            Eigen::Index end = i;
            while (end < below && rows[end] < past) ++end;
            listed.push_back({t, {from, i, end}});
            i = end;
        }
    }
    out.send_start.assign(tops + 1, 0);
    for (const auto& [t, send] : listed) ++out.send_start[static_cast<std::size_t>(t) + 1];
    for (std::size_t i = 0; i < tops; ++i) out.send_start[i + 1] += out.send_start[i];
    out.sends.resize(listed.size());
    std::vector<std::size_t> fill(out.send_start.begin(), out.send_start.end() - 1);
    for (const auto& [t, send] : listed) out.sends[fill[static_cast<std::size_t>(t)]++] = send;
}

// Each top supernode's sources just below it, and every source's longest
// chains of values upwards and downwards.
void link_sources(const SupernodalView& v, const SupernodeSubtrees& tree, SubstitutionSchedule& out) {
    const std::size_t tasks = out.tasks.size(), tops = out.top.size();
    auto place = [&](CholInt s) { return s < 0 ? -1 : static_cast<int>(std::lower_bound(out.top.begin(), out.top.end(), s) - out.top.begin()); };
    out.top_parent.resize(tops);
    out.task_parent.resize(tasks);
    std::vector<int> above(tasks + tops);
    for (std::size_t i = 0; i < tops; ++i) above[tasks + i] = out.top_parent[i] = place(tree.parent[static_cast<std::size_t>(out.top[i])]);
    for (std::size_t k = 0; k < tasks; ++k) above[k] = out.task_parent[k] = place(tree.parent[static_cast<std::size_t>(out.tasks[k].root)]);
    out.child_start.assign(tops + 1, 0);
    for (int p : above)
        if (p >= 0) ++out.child_start[static_cast<std::size_t>(p) + 1];
    for (std::size_t i = 0; i < tops; ++i) out.child_start[i + 1] += out.child_start[i];
    out.children.resize(out.child_start[tops]);
    std::vector<std::size_t> fill(out.child_start.begin(), out.child_start.end() - 1);
    for (std::size_t from = 0; from < above.size(); ++from)
        if (above[from] >= 0) out.children[fill[static_cast<std::size_t>(above[from])]++] = from;
    // Own values: a task's whole subtree, a top supernode's block.
    std::vector<double> own(tasks + tops);
    for (std::size_t k = 0; k < tasks; ++k) own[k] = tree.values[static_cast<std::size_t>(out.tasks[k].root)];
    for (std::size_t i = 0; i < tops; ++i) own[tasks + i] = supernode_values(v, static_cast<std::size_t>(out.top[i]));
    // Parents come after their children.
    out.upwards.assign(tasks + tops, 0.0);
    for (std::size_t from = tasks + tops; from-- > 0;)
        out.upwards[from] = own[from] + (above[from] >= 0 ? out.upwards[tasks + static_cast<std::size_t>(above[from])] : 0.0);
    out.downwards = own;
    for (std::size_t i = 0; i < tops; ++i) {
        double most = 0.0;
        for (std::size_t c = out.child_start[i]; c < out.child_start[i + 1]; ++c) most = std::max(most, out.downwards[out.children[c]]);
        out.downwards[tasks + i] += most;
    }
}

std::shared_ptr<const SubstitutionSchedule> substitution_schedule(const SupernodalView& v) {
    auto out = std::make_shared<SubstitutionSchedule>();
    const std::size_t count = v.count;
    const SupernodeSubtrees tree(v);
    const CholInt* parent = tree.parent.get();
    const double* values = tree.values.get();
    // Subtrees not numbered as runs are not cut: all is top.
    bool runs = true;
    for (std::size_t s = 0; s < count; ++s) runs = runs && tree.first[s] + tree.size[s] == static_cast<CholInt>(s) + 1;
    std::vector<char> top(count, 0);
    for (std::size_t s = count; s-- > 0;)
        top[s] = !runs || (values[s] > tree.total / TASKS && (parent[s] < 0 || top[static_cast<std::size_t>(parent[s])]));
    for (std::size_t s = 0; s < count; ++s) {
        if (top[s]) out->top.push_back(static_cast<CholInt>(s));
        else if (parent[s] < 0 || top[static_cast<std::size_t>(parent[s])])
            out->tasks.push_back({tree.first[s], static_cast<CholInt>(s)});
    }
    link_sources(v, tree, *out);
    list_sends(v, *out);
    return out;
}

// Eigen's triangular solves of a block, step for step, without the set-up
// that costs more than the solve on the narrow blocks most supernodes
// have. Eigen solves a block (at most its cache block across, which is the
// whole block below NARROW columns and right-hand sides) in panels of
// PANEL columns, each solved one column at a time, then taken off the rows
// beyond the panel as one sum per row over its columns; these make the same
// operations in the same order, so the answers are the same bit for bit.
// Where Eigen fuses its multiply-adds, these would round otherwise: all
// goes to Eigen then.
#ifdef EIGEN_VECTORIZE_FMA
constexpr Eigen::Index NARROW = 0;
#else
constexpr Eigen::Index NARROW = 32;
#endif
constexpr Eigen::Index PANEL = std::max<Eigen::Index>(Eigen::internal::gebp_traits<double, double>::mr,
                                                      Eigen::internal::gebp_traits<double, double>::nr);

// x = L^-1 x, L lower (column major, `height` apart, `width` across).
void narrow_forward(const double* l, Eigen::Index height, Eigen::Index width, double* x) {
    for (Eigen::Index k1 = 0; k1 < width; k1 += PANEL) {
        const Eigen::Index panel = std::min(PANEL, width - k1);
        for (Eigen::Index i = k1; i < k1 + panel; ++i) {
            const double a = 1.0 / l[i * height + i];
            x[i] *= a;
            const double b = x[i];
            for (Eigen::Index r = i + 1; r < k1 + panel; ++r) x[r] -= b * l[i * height + r];
        }
        for (Eigen::Index r = k1 + panel; r < width; ++r) {
            double sum = 0.0;
            for (Eigen::Index k = k1; k < k1 + panel; ++k) sum += l[k * height + r] * x[k];
            x[r] += sum * -1.0;
        }
    }
}

// x = L^-T x, L as above.
void narrow_backward(const double* l, Eigen::Index height, Eigen::Index width, double* x) {
    for (Eigen::Index k1 = 0; k1 < width; k1 += PANEL) {
        const Eigen::Index panel = std::min(PANEL, width - k1), start = width - k1 - panel;
        for (Eigen::Index i = width - k1 - 1; i >= start; --i) {
            const double a = 1.0 / l[i * height + i];
            double b = 0.0;
            for (Eigen::Index r = i + 1; r < width - k1; ++r) b += l[i * height + r] * x[r];
            x[i] = (x[i] - b) * a;
        }
        for (Eigen::Index r = 0; r < start; ++r) {
            double sum = 0.0;
            for (Eigen::Index k = start; k < start + panel; ++k) sum += l[r * height + k] * x[k];
            x[r] += sum * -1.0;
        }
    }
}

// Jobs run side by side as they become ready, the one with the most work
// on its chain first. A job makes ready those it completes (push()).
class ReadyJobs {
public:
    ReadyJobs(std::size_t count, std::function<double(std::size_t)> priority)
        : left_(count), priority_(std::move(priority)) {}

    void push(std::size_t job) {
        {
            std::lock_guard guard(mutex_);
            ready_.emplace(priority_(job), job);
        }
        wake_.notify_one();
    }

    // On factor_threads() threads until every job is done.
    template <typename Run>
    void run(const Run& job) {
        run_side_by_side(factor_threads(), [&](std::size_t) { work(job); });
    }

private:
    template <typename Run>
    void work(const Run& job) {
        for (;;) {
            std::size_t next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return failed_ || left_ == 0 || !ready_.empty(); });
                if (failed_ || left_ == 0) return;
                next = ready_.top().second;
                ready_.pop();
            }
            try {
                job(next);
            } catch (...) {
                {
                    std::lock_guard guard(mutex_);
                    failed_ = true;
                }
                wake_.notify_all();
                throw;
            }
            bool all = false;
            {
                std::lock_guard guard(mutex_);
                all = --left_ == 0;
            }
            if (all) wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<std::pair<double, std::size_t>> ready_;
    std::size_t left_;
    bool failed_ = false;
    std::function<double(std::size_t)> priority_;
};

// The substitutions with a supernodal factor, on the helper threads. The
// supernodes are numbered children first, so each subtree is a run of them
// ending at its root. The tree is cut where a subtree holds less than a
// share of the factor's values: those subtrees (the tasks) go side by side,
// and so do the supernodes above them (the top) once those each waits for
// are done, each shared out in runs of its rows or columns. The cut and the
// runs depend on the factor alone, and each value is summed in the same
// order whichever thread sums it, so the answers are the same bit for bit
// on any number of threads.
class SupernodalSolve {
public:
    SupernodalSolve(const cholmod_factor& L, const SubstitutionSchedule& schedule, Eigen::MatrixXd& x)
        : v_(L), x_(x), s_(schedule), tasks_(schedule.tasks.size()), tops_(schedule.top.size()),
          left_(std::make_unique<std::atomic<std::size_t>[]>(tops_)) {}

    // L x = b: the tasks, each keeping what it takes off the rows above its
    // root apart; each top supernode once all below it are done, taking
    // off first what the tasks send it (by their roots), then what the top
    // supernodes below it send (upwards); then its rows below in runs,
    // kept for those above it.
    void forward() {
        kept_starts();
        run_start_ = run_starts(true);
        for (std::size_t i = 0; i < tops_; ++i) left_[i] = s_.child_start[i + 1] - s_.child_start[i];
        ReadyJobs jobs(tasks_ + tops_ + run_start_.back(), [this](std::size_t j) { return priority(j, s_.upwards); });
        for (std::size_t k = 0; k < tasks_; ++k) jobs.push(k);
        for (std::size_t i = 0; i < tops_; ++i)
            if (left_[i] == 0) jobs.push(tasks_ + i);
        jobs.run([&](std::size_t j) { forward_job(j, jobs); });
    }

    // L' x = b: each top supernode once the one above it is done, in runs
    // of its columns, then its diagonal block; each task once the top
    // supernode above it is done.
    void backward() {
        run_start_ = run_starts(false);
        for (std::size_t i = 0; i < tops_; ++i) left_[i] = run_start_[i + 1] - run_start_[i];
        ReadyJobs jobs(tasks_ + tops_ + run_start_.back(), [this](std::size_t j) { return priority(j, s_.downwards); });
        for (std::size_t k = 0; k < tasks_; ++k)
            if (s_.task_parent[k] < 0) jobs.push(k);
        for (std::size_t i = 0; i < tops_; ++i)
            if (s_.top_parent[i] < 0) push_columns(i, jobs);
        jobs.run([&](std::size_t j) { backward_job(j, jobs); });
    }

private:
    // A run of a top supernode holds at least RUN_VALUES of its values (and
    // RUN rows at most): smaller ones cost more to share than they save.
    static constexpr Eigen::Index RUN = 1024;
    static constexpr Eigen::Index RUN_VALUES = Eigen::Index{1} << 16;
    using Task = SubstitutionSchedule::Task;

    std::size_t supernode(std::size_t i) const { return static_cast<std::size_t>(s_.top[i]); }
    Eigen::Index below(std::size_t s) const { return v_.height(s) - v_.width(s); }
    const CholInt* below_rows(std::size_t s) const { return v_.rows + v_.pi[s] + v_.width(s); }
    Eigen::Index row_run(std::size_t s) const { return std::clamp<Eigen::Index>(RUN_VALUES / v_.width(s), 1, RUN); }
    Eigen::Index column_run(std::size_t s) const { return std::max<Eigen::Index>(1, RUN_VALUES / v_.height(s)); }

    // A job: task k, top supernode i (tasks_ + i), or run r of a top
    // supernode (tasks_ + tops_ + r).
    double priority(std::size_t job, const std::vector<double>& chain) const {
        if (job < tasks_ + tops_) return chain[job];
        return chain[tasks_ + top_of_run(job - tasks_ - tops_)];
    }
    std::size_t top_of_run(std::size_t r) const {
        return static_cast<std::size_t>(std::upper_bound(run_start_.begin(), run_start_.end(), r) - run_start_.begin() - 1);
    }
    // Where each top supernode's runs start among all runs: of its rows
    // below (forward) or of its columns (backward).
    std::vector<std::size_t> run_starts(bool rows) const {
        std::vector<std::size_t> start(tops_ + 1, 0);
        for (std::size_t i = 0; i < tops_; ++i) {
            const std::size_t s = supernode(i);
            const Eigen::Index length = rows ? below(s) : v_.width(s), run = rows ? row_run(s) : column_run(s);
            start[i + 1] = start[i] + static_cast<std::size_t>((length + run - 1) / run);
        }
        return start;
    }
    // Where what each source sends is kept, per column of x.
    void kept_starts() {
        kept_start_.assign(tasks_ + tops_ + 1, 0);
        for (std::size_t from = 0; from < tasks_ + tops_; ++from) {
            const auto s = static_cast<std::size_t>(from < tasks_ ? s_.tasks[from].root : s_.top[from - tasks_]);
            kept_start_[from + 1] = kept_start_[from] + static_cast<std::size_t>(below(s) * x_.cols());
        }
        kept_.assign(kept_start_.back(), 0.0);
    }

    ConstBlock block(std::size_t s) const {
        return ConstBlock(v_.x + v_.px[s], v_.height(s), v_.width(s), Eigen::OuterStride<>(v_.height(s)));
    }
    // x_s = L_ss^-1 x_s.
    void diagonal_forward(std::size_t s) {
        const Eigen::Index width = v_.width(s);
        if (width > NARROW || x_.cols() > NARROW) {
            auto xs = x_.middleRows(v_.super[s], width);
            block(s).topRows(width).triangularView<Eigen::Lower>().solveInPlace(xs);
            return;
        }
        for (Eigen::Index c = 0; c < x_.cols(); ++c)
            narrow_forward(v_.x + v_.px[s], v_.height(s), width, x_.col(c).data() + v_.super[s]);
    }
    // e = L(rows lo..hi-1 below the diagonal block, s) x_s, column by column.
    void below_product(std::size_t s, Eigen::Index lo, Eigen::Index hi, Eigen::Index c, double* e) const {
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        const double* l = v_.x + v_.px[s] + width;
        const double* xs = x_.col(c).data() + v_.super[s];
        std::fill(e, e + (hi - lo), 0.0);
        // Four columns a pass: each sum still adds them in column order.
        Eigen::Index j = 0;
        for (; j + 4 <= width; j += 4) {
            const double x0 = xs[j], x1 = xs[j + 1], x2 = xs[j + 2], x3 = xs[j + 3];
            const double* c0 = l + j * height;
            const double *c1 = c0 + height, *c2 = c1 + height, *c3 = c2 + height;
            for (Eigen::Index i = lo; i < hi; ++i) {
                double sum = e[i - lo];
                sum += c0[i] * x0;
                sum += c1[i] * x1;
                sum += c2[i] * x2;
                sum += c3[i] * x3;
                e[i - lo] = sum;
            }
        }
        for (; j < width; ++j) {
            const double xj = xs[j];
            const double* column = l + j * height;
            for (Eigen::Index i = lo; i < hi; ++i) e[i - lo] += column[i] * xj;
        }
    }

    void forward_job(std::size_t job, ReadyJobs& jobs) {
        if (job < tasks_) {
            forward_task(s_.tasks[job], kept_.data() + kept_start_[job]);
            forward_done(s_.task_parent[job], jobs);
        } else if (job < tasks_ + tops_) {
            forward_diagonal(job - tasks_, jobs);
        } else {
            const std::size_t r = job - tasks_ - tops_, i = top_of_run(r);
            forward_run(i, r - run_start_[i]);
            if (left_[i].fetch_sub(1, std::memory_order_acq_rel) == 1) forward_done(s_.top_parent[i], jobs);
        }
    }
    // A source is done: the top supernode above it is ready once all below it are.
    void forward_done(int parent, ReadyJobs& jobs) {
        if (parent < 0) return;
        const auto p = static_cast<std::size_t>(parent);
        if (left_[p].fetch_sub(1, std::memory_order_acq_rel) == 1) jobs.push(tasks_ + p);
    }

    // A task's supernodes upwards; what it takes off the rows above its
    // root (in the root's row order), per column of x, summed into `above`.
    void forward_task(const Task& t, double* above) {
        const std::size_t r = static_cast<std::size_t>(t.root);
        const CholInt end = v_.super[r + 1];
        const CholInt* root_rows = below_rows(r);
        const Eigen::Index root_below = below(r);
        std::vector<double> e;
        std::vector<CholInt> at;
        for (CholInt sd = t.first; sd <= t.root; ++sd) {
            const std::size_t s = static_cast<std::size_t>(sd);
            diagonal_forward(s);
            const Eigen::Index under = below(s);
            if (under == 0) continue;
            const CholInt* rows = below_rows(s);
            const Eigen::Index inside = std::lower_bound(rows, rows + under, end) - rows;
            // The rows above the root, found in the root's (both ascend).
            at.resize(static_cast<std::size_t>(under - inside));
            const CholInt* from = root_rows;
            for (Eigen::Index i = inside; i < under; ++i) {
                from = std::lower_bound(from, root_rows + root_below, rows[i]);
                // A supernode's rows above its own columns lie in its parent's.
                if (from == root_rows + root_below || *from != rows[i])
                    throw FactorError("Cholesky factor's rows do not nest.");
                at[static_cast<std::size_t>(i - inside)] = static_cast<CholInt>(from - root_rows);
            }
            e.resize(static_cast<std::size_t>(under));
            for (Eigen::Index c = 0; c < x_.cols(); ++c) {
                below_product(s, 0, under, c, e.data());
                double* xc = x_.col(c).data();
                for (Eigen::Index i = 0; i < inside; ++i) xc[rows[i]] -= e[static_cast<std::size_t>(i)];
                double* ac = above + c * root_below;
                for (Eigen::Index i = inside; i < under; ++i) ac[at[static_cast<std::size_t>(i - inside)]] += e[static_cast<std::size_t>(i)];
            }
        }
    }

    // Top supernode i: what its sources send taken off, its diagonal block
    // solved, then its runs ready (or, with none, it is done).
    void forward_diagonal(std::size_t i, ReadyJobs& jobs) {
        for (std::size_t k = s_.send_start[i]; k < s_.send_start[i + 1]; ++k) take_off(s_.sends[k]);
        diagonal_forward(supernode(i));
        left_[i] = run_start_[i + 1] - run_start_[i];
        if (left_[i] == 0) forward_done(s_.top_parent[i], jobs);
        for (std::size_t r = run_start_[i]; r < run_start_[i + 1]; ++r) jobs.push(tasks_ + tops_ + r);
    }
    void take_off(const SubstitutionSchedule::Send& send) {
        const auto s = static_cast<std::size_t>(send.from < tasks_ ? s_.tasks[send.from].root : s_.top[send.from - tasks_]);
        const Eigen::Index under = below(s);
        const CholInt* rows = below_rows(s);
        for (Eigen::Index c = 0; c < x_.cols(); ++c) {
            const double* kept = kept_.data() + kept_start_[send.from] + c * under;
            double* xc = x_.col(c).data();
            for (Eigen::Index k = send.begin; k < send.end; ++k) xc[rows[k]] -= kept[k];
        }
    }
    // Run k of top supernode i's rows below, kept for those above it.
    void forward_run(std::size_t i, std::size_t k) {
        const std::size_t s = supernode(i);
        const Eigen::Index under = below(s), run = row_run(s);
        const Eigen::Index lo = static_cast<Eigen::Index>(k) * run, hi = std::min(under, lo + run);
        for (Eigen::Index c = 0; c < x_.cols(); ++c)
            below_product(s, lo, hi, c, kept_.data() + kept_start_[tasks_ + i] + c * under + lo);
    }

    void backward_job(std::size_t job, ReadyJobs& jobs) {
        if (job < tasks_) {
            const Task& t = s_.tasks[job];
            for (CholInt s = t.root; s >= t.first; --s) backward_supernode(static_cast<std::size_t>(s), 0, v_.width(static_cast<std::size_t>(s)));
        } else if (job < tasks_ + tops_) {
            const std::size_t i = job - tasks_;
            backward_diagonal(supernode(i));
            for (std::size_t c = s_.child_start[i]; c < s_.child_start[i + 1]; ++c) {
                const std::size_t from = s_.children[c];
                if (from < tasks_) jobs.push(from);
                else push_columns(from - tasks_, jobs);
            }
        } else {
            const std::size_t r = job - tasks_ - tops_, i = top_of_run(r);
            const std::size_t s = supernode(i);
            const Eigen::Index run = column_run(s), lo = static_cast<Eigen::Index>(r - run_start_[i]) * run;
            backward_columns(s, lo, std::min(v_.width(s), lo + run));
            if (left_[i].fetch_sub(1, std::memory_order_acq_rel) == 1) jobs.push(tasks_ + i);
        }
    }
    void push_columns(std::size_t i, ReadyJobs& jobs) {
        for (std::size_t r = run_start_[i]; r < run_start_[i + 1]; ++r) jobs.push(tasks_ + tops_ + r);
    }

    // Columns lo..hi-1 of supernode s: x_j -= L(below, j)' x(below), then
    // (once all are done) x_s = L_ss^-T x_s.
    void backward_columns(std::size_t s, Eigen::Index lo, Eigen::Index hi) {
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        const CholInt* rows = below_rows(s);
        const Eigen::Index under = height - width;
        const double* l = v_.x + v_.px[s] + width;
        for (Eigen::Index c = 0; c < x_.cols(); ++c) {
            double* xc = x_.col(c).data();
            // Four columns a pass share the rows read; each sum is its own,
            // in row order.
            Eigen::Index j = lo;
            for (; j + 4 <= hi; j += 4) {
                const double* c0 = l + j * height;
                const double *c1 = c0 + height, *c2 = c1 + height, *c3 = c2 + height;
                double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                for (Eigen::Index i = 0; i < under; ++i) {
                    const double xi = xc[rows[i]];
                    s0 += c0[i] * xi;
                    s1 += c1[i] * xi;
                    s2 += c2[i] * xi;
                    s3 += c3[i] * xi;
                }
                double* xj = xc + v_.super[s] + j;
                xj[0] -= s0;
                xj[1] -= s1;
                xj[2] -= s2;
                xj[3] -= s3;
            }
            for (; j < hi; ++j) {
                const double* column = l + j * height;
                double sum = 0.0;
                for (Eigen::Index i = 0; i < under; ++i) sum += column[i] * xc[rows[i]];
                xc[v_.super[s] + j] -= sum;
            }
        }
    }
    void backward_diagonal(std::size_t s) {
        const Eigen::Index width = v_.width(s);
        if (width > NARROW || x_.cols() > NARROW) {
            auto xs = x_.middleRows(v_.super[s], width);
            block(s).topRows(width).transpose().triangularView<Eigen::Upper>().solveInPlace(xs);
            return;
        }
        for (Eigen::Index c = 0; c < x_.cols(); ++c)
            narrow_backward(v_.x + v_.px[s], v_.height(s), width, x_.col(c).data() + v_.super[s]);
    }
    void backward_supernode(std::size_t s, Eigen::Index lo, Eigen::Index hi) {
        backward_columns(s, lo, hi);
        backward_diagonal(s);
    }

    const SupernodalView v_;
    Eigen::MatrixXd& x_;
    const SubstitutionSchedule& s_;
    const std::size_t tasks_, tops_;
    // Per top supernode: what it waits for (its sources below, or its runs).
    std::unique_ptr<std::atomic<std::size_t>[]> left_;
    std::vector<std::size_t> run_start_, kept_start_;
    std::vector<double> kept_;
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
