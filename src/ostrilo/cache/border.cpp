// The border of a Cholesky factor: W = L^-1 P B and its Schur complement
// update, beside a supernodal or a simplicial factor.

#include "ostrilo/cache/cholesky.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

namespace {

// The supernodes of a factor as a tree: each row's supernode, each row's
// place in the factor's order, and each supernode's parent.
struct SupernodeTree {
    const SupernodalView& v;
    std::vector<int> owner;
    std::vector<CholInt> position;

    SupernodeTree(const SupernodalView& view, Eigen::Index n)
        : v(view), owner(static_cast<std::size_t>(n)), position(static_cast<std::size_t>(n)) {
        constexpr std::size_t span = 65536;
        for_each_span(v.count, span, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s)
                for (CholInt k = v.super[s]; k < v.super[s + 1]; ++k) owner[static_cast<std::size_t>(k)] = static_cast<int>(s);
        });
        for_each_span(static_cast<std::size_t>(n), span, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) position[static_cast<std::size_t>(v.perm[k])] = static_cast<CholInt>(k);
        });
    }
    // A supernode's parent owns the first row below its diagonal block.
    int parent(std::size_t s) const {
        if (v.height(s) == v.width(s)) return -1;
        return owner[static_cast<std::size_t>(v.rows[v.pi[s] + v.width(s)])];
    }
    // The supernodes each column reaches: upward from its rows, stopping
    // where this column has been already.
    template <typename Visit>
    void walk(const BorderEntries& entries, const Visit& visit) const {
        std::vector<int> last(v.count, -1);
        const int extra = static_cast<int>(entries.size());
        for (int j = 0; j < extra; ++j)
            for (const auto& [row, value] : entries[static_cast<std::size_t>(j)])
                for (int s = owner[static_cast<std::size_t>(position[static_cast<std::size_t>(row)])];
                     s >= 0 && last[static_cast<std::size_t>(s)] != j; s = parent(static_cast<std::size_t>(s))) {
                    last[static_cast<std::size_t>(s)] = j;
                    visit(static_cast<std::size_t>(s), j);
                }
    }
};

// The column's position among those reaching supernode s.
Eigen::Index slot(const ForwardBorder& w, std::size_t s, int j) {
    const int* begin = w.columns.data() + w.first[s];
    const int* end = w.columns.data() + w.first[s + 1];
    return static_cast<Eigen::Index>(std::lower_bound(begin, end, j) - begin);
}

// W's blocks laid out for the columns that reach each supernode, holding
// B's values where its rows are.
ForwardBorder border_layout(const SupernodeTree& tree, const BorderEntries& entries) {
    const SupernodalView& v = tree.v;
    const std::size_t count = v.count;
    ForwardBorder w;
    const int extra = static_cast<int>(entries.size());
    std::vector<int> reached(count + 1, 0);
    tree.walk(entries, [&](std::size_t s, int) { ++reached[s + 1]; });
    w.first.assign(count + 1, 0);
    w.offset.assign(count + 1, 0);
    for (std::size_t s = 0; s < count; ++s) {
        w.first[s + 1] = w.first[s] + reached[s + 1];
        w.offset[s + 1] = w.offset[s] + static_cast<std::size_t>(reached[s + 1]) * static_cast<std::size_t>(v.width(s));
    }
    w.columns.resize(static_cast<std::size_t>(w.first[count]));
    {
        std::vector<int> fill(w.first.begin(), w.first.end() - 1);
        tree.walk(entries, [&](std::size_t s, int j) { w.columns[static_cast<std::size_t>(fill[s]++)] = j; });
    }
    w.values.assign(w.offset[count], 0.0);
    for (int j = 0; j < extra; ++j)
        for (const auto& [row, value] : entries[static_cast<std::size_t>(j)]) {
            const CholInt k = tree.position[static_cast<std::size_t>(row)];
            const std::size_t s = static_cast<std::size_t>(tree.owner[static_cast<std::size_t>(k)]);
            w.values[w.offset[s] + static_cast<std::size_t>(slot(w, s, j) * v.width(s) + (k - v.super[s]))] += value;
        }
    return w;
}

// The forward substitution of W's blocks and S -= W'W, on the helper
// threads, bit for bit what one ascending pass over the supernodes gives.
// That pass subtracts from a block what each descendant below it sends,
// in the descendants' order, and from S each block's Gram matrix, in the
// blocks' order. Here a block is worked out once all the blocks below it
// are (disjoint subtrees side by side); what it sends up is kept and
// pulled by each ancestor it reaches, in the descendants' order, and the
// Gram matrices are subtracted from S at the end, in the blocks' order.
class BorderPass {
public:
    BorderPass(const SupernodeTree& tree, ForwardBorder& w)
        : tree_(tree), v_(tree.v), w_(w), count_(v_.count), sent_(count_), gram_(count_),
          pending_(std::make_unique<std::atomic<int>[]>(count_)),
          users_(std::make_unique<std::atomic<int>[]>(count_)),
          head_(std::make_unique<std::atomic<Send*>[]>(count_)), sends_(count_) {
        for (std::size_t s = 0; s < count_; ++s) {
            if (!reached(s)) continue;
            const int p = tree_.parent(s);
            if (p >= 0) pending_[static_cast<std::size_t>(p)].fetch_add(1, std::memory_order_relaxed);
        }
        for (std::size_t s = 0; s < count_; ++s)
            if (reached(s) && pending_[s].load(std::memory_order_relaxed) == 0) leaves_.push_back(s);
    }

    void run(Eigen::MatrixXd& schur) {
        run_side_by_side(factor_threads(), [this](std::size_t) { work(); });
        for (std::size_t s = 0; s < count_; ++s) {
            if (!reached(s)) continue;
            const int* js = w_.columns.data() + w_.first[s];
            const Eigen::MatrixXd& gram = gram_[s];
            for (Eigen::Index b = 0; b < gram.cols(); ++b)
                for (Eigen::Index a = 0; a < gram.rows(); ++a) schur(js[a], js[b]) -= gram(a, b);
        }
    }

private:
    // Rows begin .. end-1 of what block d sends up, all in ancestor `to`.
    struct Send {
        std::size_t d, to;
        Eigen::Index begin, end;
        Send* next;
    };

    bool reached(std::size_t s) const { return w_.first[s + 1] > w_.first[s]; }

    // Takes leaves until none is left, going on up from each to every
    // parent whose last child it completes.
    void work() {
        for (std::size_t k; (k = taken_.fetch_add(1)) < leaves_.size();)
            for (int s = static_cast<int>(leaves_[k]); s >= 0;) {
                block(static_cast<std::size_t>(s));
                const int p = tree_.parent(static_cast<std::size_t>(s));
                if (p < 0 || pending_[static_cast<std::size_t>(p)].fetch_sub(1, std::memory_order_acq_rel) != 1) break;
                s = p;
            }
    }

    // Block s: what its descendants send subtracted, solved, its Gram
    // matrix kept, and what it sends up kept for its ancestors.
    void block(std::size_t s) {
        pull(s);
        const Eigen::Index cols = w_.first[s + 1] - w_.first[s];
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        Block xs(w_.values.data() + w_.offset[s], width, cols, Eigen::OuterStride<>(width));
        const ConstBlock ls(v_.x + v_.px[s], height, width, Eigen::OuterStride<>(height));
        ls.topRows(width).triangularView<Eigen::Lower>().solveInPlace(xs);
        gram_[s].noalias() = xs.transpose() * xs;
        if (height == width) return;
        sent_[s].noalias() = ls.bottomRows(height - width) * xs;
        send(s);
    }

    // The rows below block s go to the ancestors that own them, a run of
    // rows to each (their owners ascend with them).
    void send(std::size_t s) {
        const Eigen::Index width = v_.width(s), below = v_.height(s) - width;
        const CholInt* rows = v_.rows + v_.pi[s] + width;
        std::vector<Send>& mine = sends_[s];
        for (Eigen::Index i = 0; i < below;) {
            const int t = tree_.owner[static_cast<std::size_t>(rows[i])];
            Eigen::Index end = i;
            while (end < below && tree_.owner[static_cast<std::size_t>(rows[end])] == t) ++end;
            mine.push_back({s, static_cast<std::size_t>(t), i, end, nullptr});
            i = end;
        }
        // Pushed only once all are listed: the list must not move under them.
        users_[s].store(static_cast<int>(mine.size()), std::memory_order_relaxed);
        for (Send& out : mine) {
            out.next = head_[out.to].load(std::memory_order_relaxed);
            while (!head_[out.to].compare_exchange_weak(out.next, &out, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
            }
        }
    }

    // What the descendants send to block s subtracted, in their order; each
    // one's rows freed once every ancestor it reaches has them.
    void pull(std::size_t s) {
        std::vector<const Send*> in;
        for (const Send* at = head_[s].load(std::memory_order_acquire); at != nullptr; at = at->next) in.push_back(at);
        std::sort(in.begin(), in.end(), [](const Send* a, const Send* b) { return a->d < b->d; });
        const std::size_t tw = static_cast<std::size_t>(v_.width(s));
        std::vector<Eigen::Index> into;
        for (const Send* from : in) {
            const std::size_t d = from->d;
            const Eigen::Index cols = w_.first[d + 1] - w_.first[d];
            const int* js = w_.columns.data() + w_.first[d];
            into.resize(static_cast<std::size_t>(cols));
            for (Eigen::Index a = 0; a < cols; ++a) into[static_cast<std::size_t>(a)] = slot(w_, s, js[a]);
            const CholInt* rows = v_.rows + v_.pi[d] + v_.width(d);
            const Eigen::MatrixXd& sent = sent_[d];
            for (Eigen::Index i = from->begin; i < from->end; ++i) {
                double* base = w_.values.data() + w_.offset[s] + static_cast<std::size_t>(rows[i] - v_.super[s]);
                for (Eigen::Index a = 0; a < cols; ++a) base[static_cast<std::size_t>(into[static_cast<std::size_t>(a)]) * tw] -= sent(i, a);
            }
            if (users_[d].fetch_sub(1, std::memory_order_acq_rel) == 1) sent_[d] = Eigen::MatrixXd();
        }
    }

    const SupernodeTree& tree_;
    const SupernodalView& v_;
    ForwardBorder& w_;
    const std::size_t count_;
    std::vector<Eigen::MatrixXd> sent_, gram_;
    std::unique_ptr<std::atomic<int>[]> pending_, users_;
    std::unique_ptr<std::atomic<Send*>[]> head_;
    std::vector<std::vector<Send>> sends_;
    std::vector<std::size_t> leaves_;
    std::atomic<std::size_t> taken_{0};
};

}  // namespace

// W = L^-1 P B and the Schur complement's update -W'W, supernode by
// supernode from the leaves up, only where B's columns reach. `entries`
// holds B's columns as (row of the leading block, value) lists.
ForwardBorder forward_border(const cholmod_factor& L, Eigen::Index n, const BorderEntries& entries,
                             Eigen::MatrixXd& schur) {
    const SupernodalView v(L);
    const SupernodeTree tree(v, n);
    ForwardBorder w = border_layout(tree, entries);
    BorderPass(tree, w).run(schur);
    return w;
}

// out -= W' c (c in the factor's order), supernode by supernode.
void border_product(const cholmod_factor& L, const ForwardBorder& w, const Eigen::MatrixXd& c, Eigen::MatrixXd& out) {
    const SupernodalView v(L);
    for (std::size_t s = 0; s < v.count; ++s) {
        const Eigen::Index cols = w.first[s + 1] - w.first[s];
        if (cols == 0) continue;
        const ConstBlock xs(w.values.data() + w.offset[s], v.width(s), cols, Eigen::OuterStride<>(v.width(s)));
        const Eigen::MatrixXd part = xs.transpose() * c.middleRows(v.super[s], v.width(s));
        for (Eigen::Index a = 0; a < cols; ++a) out.row(w.columns[static_cast<std::size_t>(w.first[s] + a)]) -= part.row(a);
    }
}

// c -= W y, supernode by supernode.
void border_update(const cholmod_factor& L, const ForwardBorder& w, const Eigen::MatrixXd& y, Eigen::MatrixXd& c) {
    const SupernodalView v(L);
    Eigen::MatrixXd picked;
    for (std::size_t s = 0; s < v.count; ++s) {
        const Eigen::Index cols = w.first[s + 1] - w.first[s];
        if (cols == 0) continue;
        const ConstBlock xs(w.values.data() + w.offset[s], v.width(s), cols, Eigen::OuterStride<>(v.width(s)));
        picked.resize(cols, y.cols());
        for (Eigen::Index a = 0; a < cols; ++a) picked.row(a) = y.row(w.columns[static_cast<std::size_t>(w.first[s] + a)]);
        c.middleRows(v.super[s], v.width(s)).noalias() -= xs * picked;
    }
}

// W = L^-1 P B beside a simplicial factor, and the Schur complement's
// update -W'W. A column of B reaches only the rows on the elimination tree's
// paths from its entries to the root (a column's parent is its first row
// below the diagonal), so each column of W is solved over just those rows,
// ascending, which puts every row after all the rows that update it.
void simplicial_border(CholeskyFactor& f, const BorderEntries& entries, Eigen::MatrixXd& schur) {
    const SimplicialView l(f);
    const Eigen::Index n = f.leading;
    const auto* perm = static_cast<const CholInt*>(f.L->Perm);
    std::vector<CholInt> position(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) position[static_cast<std::size_t>(perm[k])] = static_cast<CholInt>(k);
    // A column's rows ascend: the first below the diagonal is its parent.
    std::vector<CholInt> parent(static_cast<std::size_t>(n), -1);
    for (Eigen::Index j = 0; j < n; ++j)
        if (l.p[j + 1] > l.p[j] + 1) parent[static_cast<std::size_t>(j)] = l.rows[l.p[j] + 1];
    // The columns of W are independent of one another: they are solved in
    // as many groups as there are threads to share them (each group with
    // its workspaces), and kept in column order.
    const std::size_t extra = entries.size();
    const std::size_t groups = std::min<std::size_t>(extra, factor_threads());
    std::vector<std::vector<CholInt>> rows_of(extra);
    std::vector<std::vector<double>> values_of(extra);
    run_side_by_side(groups, [&](std::size_t group) {
        std::vector<double> x(static_cast<std::size_t>(n), 0.0);
        std::vector<char> reached(static_cast<std::size_t>(n), 0);
        std::vector<CholInt> reach;
        for (std::size_t j = group; j < extra; j += groups) {
            reach.clear();
            for (const auto& [row, value] : entries[j]) {
                const CholInt k = position[static_cast<std::size_t>(row)];
                x[static_cast<std::size_t>(k)] += value;
                for (CholInt r = k; r >= 0 && !reached[static_cast<std::size_t>(r)]; r = parent[static_cast<std::size_t>(r)]) {
                    reached[static_cast<std::size_t>(r)] = 1;
                    reach.push_back(r);
                }
            }
            std::sort(reach.begin(), reach.end());
            for (CholInt r : reach) {
                const CholInt start = l.p[r], end = l.p[r + 1];
                const double xr = x[static_cast<std::size_t>(r)] / l.x[start];
                x[static_cast<std::size_t>(r)] = 0.0;
                reached[static_cast<std::size_t>(r)] = 0;
                if (xr == 0.0) continue;
                for (CholInt k = start + 1; k < end; ++k) x[static_cast<std::size_t>(l.rows[k])] -= l.x[k] * xr;
                rows_of[j].push_back(r);
                values_of[j].push_back(xr);
            }
        }
    });
    f.reach_start.assign(1, 0);
    f.reach_rows.clear();
    f.reach_values.clear();
    for (std::size_t j = 0; j < extra; ++j) {
        f.reach_rows.insert(f.reach_rows.end(), rows_of[j].begin(), rows_of[j].end());
        f.reach_values.insert(f.reach_values.end(), values_of[j].begin(), values_of[j].end());
        f.reach_start.push_back(f.reach_rows.size());
        rows_of[j] = {};
        values_of[j] = {};
    }
    // S -= W'W, one column of W spread out at a time. Both columns' rows
    // ascend, so the sum for (a, b) adds the same nonzero products in the
    // same order as the sum for (b, a): one triangle is worked out and
    // mirrored, bit for bit what the other would give. Column a's group
    // writes (a, b) and (b, a) for b >= a, which no other group writes.
    const std::vector<std::size_t>& start = f.reach_start;
    run_side_by_side(groups, [&](std::size_t group) {
        std::vector<double> x(static_cast<std::size_t>(n), 0.0);
        for (std::size_t a = group; a < extra; a += groups) {
            for (std::size_t k = start[a]; k < start[a + 1]; ++k) x[static_cast<std::size_t>(f.reach_rows[k])] = f.reach_values[k];
            for (std::size_t b = a; b < extra; ++b) {
                double sum = 0.0;
                for (std::size_t k = start[b]; k < start[b + 1]; ++k)
                    sum += x[static_cast<std::size_t>(f.reach_rows[k])] * f.reach_values[k];
                schur(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) -= sum;
                if (b != a) schur(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a)) -= sum;
            }
            for (std::size_t k = start[a]; k < start[a + 1]; ++k) x[static_cast<std::size_t>(f.reach_rows[k])] = 0.0;
        }
    });
}

}  // namespace ostrilo::cache_detail
