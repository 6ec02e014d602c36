// The border of a Cholesky factor: W = L^-1 P B and its Schur complement
// update, beside a supernodal or a simplicial factor.

#include "ostrilo/cache/cholesky.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

namespace {

// Reached supernodes per span of the solve's border products.
constexpr std::size_t BORDER_SPAN = 512;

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

// A reached supernode's place among those reached.
std::size_t place(const ForwardBorder& w, int s) {
    return static_cast<std::size_t>(std::lower_bound(w.supernodes.begin(), w.supernodes.end(), s) - w.supernodes.begin());
}

// The column's position among those reaching the reached supernode at `r`.
Eigen::Index slot(const ForwardBorder& w, std::size_t r, int j) {
    const int* begin = w.columns.data() + w.first[r];
    const int* end = w.columns.data() + w.first[r + 1];
    return static_cast<Eigen::Index>(std::lower_bound(begin, end, j) - begin);
}

// W's blocks laid out for the columns that reach each supernode, holding
// B's values where its rows are.
ForwardBorder border_layout(const SupernodeTree& tree, const BorderEntries& entries) {
    const SupernodalView& v = tree.v;
    ForwardBorder w;
    // (supernode, column) as walked, the columns ascending: by supernode,
    // each one's columns stay ascending.
    std::vector<std::pair<int, int>> reach;
    tree.walk(entries, [&](std::size_t s, int j) { reach.emplace_back(static_cast<int>(s), j); });
    std::stable_sort(reach.begin(), reach.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.first.push_back(0);
    w.offset.push_back(0);
    for (std::size_t k = 0; k < reach.size(); ++k) {
        const auto [s, j] = reach[k];
        w.columns.push_back(j);
        if (k + 1 < reach.size() && reach[k + 1].first == s) continue;
        const int cols = static_cast<int>(w.columns.size()) - w.first.back();
        w.supernodes.push_back(s);
        w.first.push_back(static_cast<int>(w.columns.size()));
        w.offset.push_back(w.offset.back() + static_cast<std::size_t>(cols) * static_cast<std::size_t>(v.width(static_cast<std::size_t>(s))));
    }
    w.values.assign(w.offset.back(), 0.0);
    const int extra = static_cast<int>(entries.size());
    for (int j = 0; j < extra; ++j)
        for (const auto& [row, value] : entries[static_cast<std::size_t>(j)]) {
            const CholInt k = tree.position[static_cast<std::size_t>(row)];
            const int s = tree.owner[static_cast<std::size_t>(k)];
            const std::size_t r = place(w, s);
            w.values[w.offset[r] + static_cast<std::size_t>(slot(w, r, j) * v.width(static_cast<std::size_t>(s)) + (k - v.super[s]))] += value;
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
// Blocks are known by their places among the supernodes reached.
class BorderPass {
public:
    BorderPass(const SupernodeTree& tree, ForwardBorder& w)
        : tree_(tree), v_(tree.v), w_(w), count_(w.supernodes.size()), parent_(count_), sent_(count_), gram_(count_),
          pending_(std::make_unique<std::atomic<int>[]>(count_)),
          users_(std::make_unique<std::atomic<int>[]>(count_)),
          head_(std::make_unique<std::atomic<Send*>[]>(count_)), sends_(count_) {
        // A reached supernode's ancestors are all reached.
        for (std::size_t r = 0; r < count_; ++r) {
            const int p = tree_.parent(supernode(r));
            parent_[r] = p < 0 ? -1 : static_cast<int>(place(w_, p));
            if (p >= 0) pending_[static_cast<std::size_t>(parent_[r])].fetch_add(1, std::memory_order_relaxed);
        }
        for (std::size_t r = 0; r < count_; ++r)
            if (pending_[r].load(std::memory_order_relaxed) == 0) leaves_.push_back(r);
    }

    void run(Eigen::MatrixXd& schur) {
        run_side_by_side(factor_threads(), [this](std::size_t) { work(); });
        for (std::size_t r = 0; r < count_; ++r) {
            const int* js = w_.columns.data() + w_.first[r];
            const Eigen::MatrixXd& gram = gram_[r];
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

    std::size_t supernode(std::size_t r) const { return static_cast<std::size_t>(w_.supernodes[r]); }

    // Takes leaves until none is left, going on up from each to every
    // parent whose last child it completes.
    void work() {
        for (std::size_t k; (k = taken_.fetch_add(1)) < leaves_.size();)
            for (int r = static_cast<int>(leaves_[k]); r >= 0;) {
                block(static_cast<std::size_t>(r));
                const int p = parent_[static_cast<std::size_t>(r)];
                if (p < 0 || pending_[static_cast<std::size_t>(p)].fetch_sub(1, std::memory_order_acq_rel) != 1) break;
                r = p;
            }
    }

    // Block r: what its descendants send subtracted, solved, its Gram
    // matrix kept, and what it sends up kept for its ancestors.
    void block(std::size_t r) {
        pull(r);
        const std::size_t s = supernode(r);
        const Eigen::Index cols = w_.first[r + 1] - w_.first[r];
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        Block xs(w_.values.data() + w_.offset[r], width, cols, Eigen::OuterStride<>(width));
        const ConstBlock ls(v_.x + v_.px[s], height, width, Eigen::OuterStride<>(height));
        ls.topRows(width).triangularView<Eigen::Lower>().solveInPlace(xs);
        gram_[r].noalias() = xs.transpose() * xs;
        if (height == width) return;
        sent_[r].noalias() = ls.bottomRows(height - width) * xs;
        send(r);
    }

    // The rows below block r go to the ancestors that own them, a run of
    // rows to each (their owners ascend with them).
    void send(std::size_t r) {
        const std::size_t s = supernode(r);
        const Eigen::Index width = v_.width(s), below = v_.height(s) - width;
        const CholInt* rows = v_.rows + v_.pi[s] + width;
        std::vector<Send>& mine = sends_[r];
        for (Eigen::Index i = 0; i < below;) {
            const int t = tree_.owner[static_cast<std::size_t>(rows[i])];
            Eigen::Index end = i;
            while (end < below && tree_.owner[static_cast<std::size_t>(rows[end])] == t) ++end;
            mine.push_back({r, place(w_, t), i, end, nullptr});
            i = end;
        }
        // Pushed only once all are listed: the list must not move under them.
        users_[r].store(static_cast<int>(mine.size()), std::memory_order_relaxed);
        for (Send& out : mine) {
            out.next = head_[out.to].load(std::memory_order_relaxed);
            while (!head_[out.to].compare_exchange_weak(out.next, &out, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
            }
        }
    }

    // What the descendants send to block r subtracted, in their order; each
    // one's rows freed once every ancestor it reaches has them.
    void pull(std::size_t r) {
        std::vector<const Send*> in;
        for (const Send* at = head_[r].load(std::memory_order_acquire); at != nullptr; at = at->next) in.push_back(at);
        std::sort(in.begin(), in.end(), [](const Send* a, const Send* b) { return a->d < b->d; });
        const std::size_t s = supernode(r);
        const std::size_t tw = static_cast<std::size_t>(v_.width(s));
        std::vector<Eigen::Index> into;
        for (const Send* from : in) {
            const std::size_t d = from->d, ds = supernode(d);
            const Eigen::Index cols = w_.first[d + 1] - w_.first[d];
            const int* js = w_.columns.data() + w_.first[d];
            into.resize(static_cast<std::size_t>(cols));
            for (Eigen::Index a = 0; a < cols; ++a) into[static_cast<std::size_t>(a)] = slot(w_, r, js[a]);
            const CholInt* rows = v_.rows + v_.pi[ds] + v_.width(ds);
            const Eigen::MatrixXd& sent = sent_[d];
            for (Eigen::Index i = from->begin; i < from->end; ++i) {
                double* base = w_.values.data() + w_.offset[r] + static_cast<std::size_t>(rows[i] - v_.super[s]);
                for (Eigen::Index a = 0; a < cols; ++a) base[static_cast<std::size_t>(into[static_cast<std::size_t>(a)]) * tw] -= sent(i, a);
            }
            if (users_[d].fetch_sub(1, std::memory_order_acq_rel) == 1) sent_[d] = Eigen::MatrixXd();
        }
    }

    const SupernodeTree& tree_;
    const SupernodalView& v_;
    ForwardBorder& w_;
    const std::size_t count_;
    std::vector<int> parent_;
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

// out -= W' c (c in the factor's order), supernode by supernode: each
// one's product side by side, subtracted in the supernodes' order.
void border_product(const cholmod_factor& L, const ForwardBorder& w, const Eigen::MatrixXd& c, Eigen::MatrixXd& out) {
    const SupernodalView v(L);
    const std::size_t reached = w.supernodes.size();
    Eigen::MatrixXd parts(static_cast<Eigen::Index>(w.columns.size()), c.cols());
    for_each_span(reached, BORDER_SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const auto s = static_cast<std::size_t>(w.supernodes[r]);
            const Eigen::Index cols = w.first[r + 1] - w.first[r];
            const ConstBlock xs(w.values.data() + w.offset[r], v.width(s), cols, Eigen::OuterStride<>(v.width(s)));
            parts.middleRows(w.first[r], cols) = xs.transpose() * c.middleRows(v.super[s], v.width(s));
        }
    });
    for (std::size_t k = 0; k < w.columns.size(); ++k) out.row(w.columns[k]) -= parts.row(static_cast<Eigen::Index>(k));
}

// c -= W y, supernode by supernode (each its own rows of c), side by side.
void border_update(const cholmod_factor& L, const ForwardBorder& w, const Eigen::MatrixXd& y, Eigen::MatrixXd& c) {
    const SupernodalView v(L);
    for_each_span(w.supernodes.size(), BORDER_SPAN, [&](std::size_t begin, std::size_t end) {
        Eigen::MatrixXd picked;
        for (std::size_t r = begin; r < end; ++r) {
            const auto s = static_cast<std::size_t>(w.supernodes[r]);
            const Eigen::Index cols = w.first[r + 1] - w.first[r];
            const ConstBlock xs(w.values.data() + w.offset[r], v.width(s), cols, Eigen::OuterStride<>(v.width(s)));
            picked.resize(cols, y.cols());
            for (Eigen::Index a = 0; a < cols; ++a) picked.row(a) = y.row(w.columns[static_cast<std::size_t>(w.first[r] + a)]);
            c.middleRows(v.super[s], v.width(s)).noalias() -= xs * picked;
        }
    });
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
