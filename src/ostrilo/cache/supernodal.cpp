// Our own numeric supernodal Cholesky factor over CHOLMOD's analysis, on
// the helper threads, bit-identical on any number of them.

#include "ostrilo/cache/cholesky.hpp"
#include "ostrilo/cache/dense.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

namespace {

// Supernodes this large, and all above them, are worked out one at a
// time, each shared out among the threads in square tiles of its block's
// lower triangle: near the root the tree offers few subtrees, and they
// hold most of the work, while their blocks are a few hundred columns wide,
// too few runs of whole rows to keep every thread busy.
constexpr Eigen::Index LARGE_WIDTH = 32;
constexpr Eigen::Index LARGE_AREA = Eigen::Index{1} << 17;
constexpr Eigen::Index TILE = 96;
// A large supernode's own columns are factorised this many at a time.
constexpr Eigen::Index BLOCK_COLUMNS = TILE;
// A large supernode's block is zeroed this many columns at a time.
constexpr Eigen::Index ZERO_COLUMNS = 16;
// The tiles of a block of `rows` rows, its columns from `first` to `columns`
// (row tile, column tile), on or below the diagonal, those with rows from
// `from` on only.
std::vector<std::pair<Eigen::Index, Eigen::Index>> lower_tiles(Eigen::Index rows, Eigen::Index columns,
                                                               Eigen::Index first = 0, Eigen::Index from = 0) {
    std::vector<std::pair<Eigen::Index, Eigen::Index>> out;
    for (Eigen::Index r = from / TILE; r * TILE < rows; ++r)
        for (Eigen::Index c = first / TILE; c * TILE < columns && c <= r; ++c) out.push_back({r, c});
    return out;
}
bool large_supernode(Eigen::Index width, Eigen::Index height) {
    return width >= LARGE_WIDTH && width * height >= LARGE_AREA;
}

// The supernodal factor's values worked out by CHOLMOD's left-looking
// method over CHOLMOD's analysis, with the supernodes of disjoint subtrees
// on different threads and the dense kernels Eigen's (the BLAS here keeps
// one workspace for all its callers, so it must never be called from two
// threads at once). A supernode is updated by its descendants in the order
// CHOLMOD meets them: it keeps them in a stack, pushed to as each
// descendant is done with the supernode before (or with itself), so the
// latest push comes first. Here a push records when, in the one-thread
// sequence, it would have happened (the supernode being worked on, the
// descendant's place in that one's order); the stack is sorted by that
// before use. Which supernodes are shared out in tiles, and those tiles,
// depend on the analysis alone. So every value is the same bit for
// bit on any number of threads.
class SupernodalNumeric {
public:
    SupernodalNumeric(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift, cholmod_factor& L)
        : m_(m), n_(n), shift_(shift), L_(L), v_(L), count_(v_.count) {
        // Millions of rows each, written out of order: side by side, so
        // that their pages are faulted in on every thread too.
        constexpr std::size_t span = 65536;
        position_.resize(static_cast<std::size_t>(n));
        for_each_span(static_cast<std::size_t>(n), span, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) position_[static_cast<std::size_t>(v_.perm[k])] = static_cast<CholInt>(k);
        });
        owner_.resize(static_cast<std::size_t>(n));
        for_each_span(count_, span, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s)
                for (CholInt k = v_.super[s]; k < v_.super[s + 1]; ++k) owner_[static_cast<std::size_t>(k)] = static_cast<CholInt>(s);
        });
        parent_.assign(count_, -1);
        pending_ = std::make_unique<std::atomic<CholInt>[]>(count_);
        head_ = std::make_unique<std::atomic<CholInt>[]>(count_);
        // pending_ counts each supernode's children.
        for_each_span(count_, span, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                head_[s].store(-1, std::memory_order_relaxed);
                if (v_.height(s) == v_.width(s)) continue;
                parent_[s] = owner_[static_cast<std::size_t>(v_.rows[v_.pi[s] + v_.width(s)])];
                pending_[static_cast<std::size_t>(parent_[s])].fetch_add(1, std::memory_order_relaxed);
            }
        });
        // Children come before their parents: one pass marks every
        // ancestor of a large supernode.
        top_.assign(count_, 0);
        for (std::size_t s = 0; s < count_; ++s) {
            if (large(s)) top_[s] = 1;
            if (top_[s] && parent_[s] >= 0) top_[static_cast<std::size_t>(parent_[s])] = 1;
        }
        for (std::size_t s = 0; s < count_; ++s)
            if (pending_[s].load(std::memory_order_relaxed) == 0 && !top_[s]) leaves_.push_back(static_cast<CholInt>(s));
        next_.assign(count_, -1);
        lpos_.assign(count_, 0);
        when_.assign(count_, {0, 0});
    }

    // False when the matrix is not positive definite.
    bool run(unsigned threads, FactorTimings& timings) {
        threads = std::max(1u, threads);
        Stopwatch clock;
        run_side_by_side(threads, [this](std::size_t) { work(); });
        timings.subtrees = clock.lap();
        if (!definite_.load()) return false;
        top_part();
        timings.top = clock.lap();
        return definite_.load();
    }

private:
    struct Workspace {
        std::vector<CholInt> map, relative;
        std::vector<double> update;
        std::vector<std::pair<std::pair<CholInt, CholInt>, CholInt>> order;
    };

    bool large(std::size_t s) const { return large_supernode(v_.width(s), v_.height(s)); }

    Workspace workspace() const {
        Workspace w;
        w.map.assign(static_cast<std::size_t>(n_), -1);
        w.relative.resize(L_.maxesize);
        return w;
    }

    // The top supernodes by levels, each level's side by side (each shared
    // out in turn): a level's supernodes have all their descendants in the
    // levels below, and no two of them share a descendant, so what each
    // works out does not depend on the others. A workspace is taken per
    // supernode from a pool that holds at most one per thread.
    void top_part() {
        std::vector<std::vector<std::size_t>> levels;
        std::vector<std::size_t> level(count_, 0);
        for (std::size_t s = 0; s < count_; ++s) {
            if (!top_[s]) continue;
            if (levels.size() <= level[s]) levels.resize(level[s] + 1);
            levels[level[s]].push_back(s);
            if (parent_[s] >= 0) level[static_cast<std::size_t>(parent_[s])] = std::max(level[static_cast<std::size_t>(parent_[s])], level[s] + 1);
        }
        std::vector<std::unique_ptr<Workspace>> pool;
        std::mutex pool_lock;
        auto one = [&](std::size_t s) {
            std::unique_ptr<Workspace> w;
            {
                std::lock_guard guard(pool_lock);
                if (!pool.empty()) {
                    w = std::move(pool.back());
                    pool.pop_back();
                }
            }
            if (!w) w = std::make_unique<Workspace>(workspace());
            if (definite_.load(std::memory_order_relaxed) && !shared_supernode(s, *w)) definite_.store(false);
            std::lock_guard guard(pool_lock);
            pool.push_back(std::move(w));
        };
        for (const std::vector<std::size_t>& at : levels) {
            if (!definite_.load()) return;
            run_side_by_side(at.size(), [&](std::size_t k) { one(at[k]); });
        }
    }

    // Takes leaves until none is left, going on up from each to every
    // parent whose last child it completes.
    void work() {
        Workspace w = workspace();
        for (std::size_t k; definite_.load(std::memory_order_relaxed) && (k = taken_.fetch_add(1)) < leaves_.size();) {
            for (CholInt s = leaves_[k]; s >= 0;) {
                if (!supernode(static_cast<std::size_t>(s), w)) {
                    definite_.store(false);
                    return;
                }
                const CholInt p = parent_[static_cast<std::size_t>(s)];
                if (p < 0 || top_[static_cast<std::size_t>(p)] || pending_[static_cast<std::size_t>(p)].fetch_sub(1, std::memory_order_acq_rel) != 1) break;
                s = p;
            }
        }
    }

    void push(CholInt target, CholInt d, CholInt at, CholInt rank) {
        when_[static_cast<std::size_t>(d)] = {at, rank};
        CholInt top = head_[static_cast<std::size_t>(target)].load(std::memory_order_relaxed);
        do next_[static_cast<std::size_t>(d)] = top;
        while (!head_[static_cast<std::size_t>(target)].compare_exchange_weak(top, d, std::memory_order_release,
                                                                                 std::memory_order_relaxed));
    }

    // The matrix's entries of the supernode's columns, on and below the
    // diagonal, into its block, zeroed first unless it is already.
    void assemble(std::size_t s, const Workspace& w, bool zeroed = false) {
        const int* outer = m_.outerIndexPtr();
        const int* inner = m_.innerIndexPtr();
        const double* values = m_.valuePtr();
        double* lx = static_cast<double*>(L_.x);
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        double* block = lx + v_.px[s];
        if (!zeroed) std::fill(block, block + width * height, 0.0);
        for (Eigen::Index j = 0; j < width; ++j) {
            const CholInt k = v_.super[s] + static_cast<CholInt>(j);
            const int col = v_.perm[k];
            double* column = block + j * height;
            bool diagonal = false;
            for (int q = outer[col]; q < outer[col + 1] && inner[q] < n_; ++q) {
                const CholInt i = position_[static_cast<std::size_t>(inner[q])];
                if (i < k) continue;
                if (i == k) {
                    diagonal = true;
                    column[w.map[static_cast<std::size_t>(i)]] = values[q] + shift_[static_cast<std::size_t>(col)];
                } else {
                    column[w.map[static_cast<std::size_t>(i)]] = values[q];
                }
            }
            if (!diagonal) column[w.map[static_cast<std::size_t>(k)]] = shift_[static_cast<std::size_t>(col)];
        }
    }

    // The descendants waiting for supernode s, in CHOLMOD's order.
    void waiting(std::size_t s, Workspace& w) {
        w.order.clear();
        for (CholInt d = head_[s].load(std::memory_order_acquire); d >= 0; d = next_[static_cast<std::size_t>(d)])
            w.order.push_back({when_[static_cast<std::size_t>(d)], d});
        std::sort(w.order.begin(), w.order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    }

    // C = L(k1:, d) L(k1:k2-1, d)' subtracted from supernode s, rows of d
    // from `from` on; d is passed on to the supernode of its next row.
    void update(std::size_t s, CholInt d, CholInt rank, Workspace& w) {
        const std::size_t ds = static_cast<std::size_t>(d);
        double* lx = static_cast<double*>(L_.x);
        const CholInt k2 = v_.super[s + 1];
        const int ndcol = static_cast<int>(v_.width(ds));
        const int ndrow = static_cast<int>(v_.height(ds));
        const CholInt pdi = v_.pi[ds], pdend = v_.pi[ds + 1];
        const CholInt pdi1 = pdi + lpos_[ds];
        const CholInt pdx1 = v_.px[ds] + lpos_[ds];
        CholInt pdi2 = pdi1;
        while (pdi2 < pdend && v_.rows[pdi2] < k2) ++pdi2;
        const int ndrow1 = pdi2 - pdi1, ndrow2 = pdend - pdi1;
        lpos_[ds] = pdi2 - pdi;
        if (lpos_[ds] < ndrow) push(owner_[static_cast<std::size_t>(v_.rows[pdi2])], d, static_cast<CholInt>(s), rank);
        // Grown as needed: most threads never meet the largest update.
        const std::size_t need = static_cast<std::size_t>(ndrow2) * static_cast<std::size_t>(ndrow1);
        if (w.update.size() < need) w.update.resize(need);
        double* c = w.update.data();
        // Only the entries on and below the diagonal are scattered.
        const std::ptrdiff_t diagonal = 0;
        dense_product({ndrow2, ndrow1, ndcol, lx + pdx1, ndrow, lx + pdx1, ndrow, c, ndrow2}, DenseInto::Set, &diagonal);
        for (int i = 0; i < ndrow2; ++i) w.relative[static_cast<std::size_t>(i)] = w.map[static_cast<std::size_t>(v_.rows[pdi1 + i])];
        const std::size_t nsrow = static_cast<std::size_t>(v_.height(s));
        double* block = lx + v_.px[s];
        for (int j = 0; j < ndrow1; ++j) {
            double* column = block + static_cast<std::size_t>(w.relative[static_cast<std::size_t>(j)]) * nsrow;
            const double* from = c + static_cast<std::size_t>(ndrow2) * static_cast<std::size_t>(j);
            for (int i = j; i < ndrow2; ++i) column[w.relative[static_cast<std::size_t>(i)]] -= from[i];
        }
    }

    // Supernode s, its descendants all done; false at a pivot that is not positive.
    bool supernode(std::size_t s, Workspace& w) {
        const CholInt psi = v_.pi[s];
        const int nsrow = static_cast<int>(v_.height(s)), nscol = static_cast<int>(v_.width(s));
        for (int k = 0; k < nsrow; ++k) w.map[static_cast<std::size_t>(v_.rows[psi + k])] = k;
        assemble(s, w);
        waiting(s, w);
        for (std::size_t r = 0; r < w.order.size(); ++r) update(s, w.order[r].second, static_cast<CholInt>(r), w);
        Block block(static_cast<double*>(L_.x) + v_.px[s], nsrow, nscol, Eigen::OuterStride<>(nsrow));
        auto diagonal = block.topRows(nscol);
        Eigen::LLT<Eigen::Ref<Eigen::MatrixXd, 0, Eigen::OuterStride<>>> llt(diagonal);
        if (llt.info() != Eigen::Success) return false;
        const int below = nsrow - nscol;
        if (below > 0) {
            dense_solve({below, nscol, block.data(), nsrow, block.data() + nscol, nsrow});
            lpos_[s] = nscol;
            push(parent_[s], static_cast<CholInt>(s), static_cast<CholInt>(s), std::numeric_limits<CholInt>::max());
        }
        return true;
    }

    // A descendant's rows that update a supernode: from `first` (in the
    // factor's row list), `within` of them in its columns, `rows` in all.
    struct Pending {
        CholInt d, first;
        int within, rows;
    };

    // The rows below `first` of descendant d that update supernode s, d
    // passed on to the supernode of its next row.
    Pending pass_on(std::size_t s, CholInt d, CholInt rank) {
        const std::size_t ds = static_cast<std::size_t>(d);
        const CholInt k2 = v_.super[s + 1];
        const CholInt pdi = v_.pi[ds], pdend = v_.pi[ds + 1];
        const CholInt pdi1 = pdi + lpos_[ds];
        CholInt pdi2 = pdi1;
        while (pdi2 < pdend && v_.rows[pdi2] < k2) ++pdi2;
        lpos_[ds] = pdi2 - pdi;
        if (pdi2 < pdend) push(owner_[static_cast<std::size_t>(v_.rows[pdi2])], d, static_cast<CholInt>(s), rank);
        return {d, pdi1, static_cast<int>(pdi2 - pdi1), static_cast<int>(pdend - pdi1)};
    }

    // The tile of the supernode's block at rows r0 .. r1-1 and columns
    // c0 .. c1-1 (its own places) updated by every descendant in turn.
    void update_tile(std::size_t s, const std::vector<Pending>& from, const Workspace& w, CholInt r0, CholInt r1,
                     CholInt c0, CholInt c1) const {
        double* lx = static_cast<double*>(L_.x);
        const Eigen::Index nsrow = v_.height(s);
        double* block = lx + v_.px[s];
        std::vector<double> room(static_cast<std::size_t>(TILE * TILE));
        for (const Pending& u : from) {
            const CholInt* rows = v_.rows + u.first;
            auto at = [&](int i) { return w.map[static_cast<std::size_t>(rows[i])]; };
            // The rows' places in s ascend: a run of them falls in a range.
            auto first_at = [&](CholInt place, int b) {
                int a = 0;
                while (a < b) {
                    const int mid = a + (b - a) / 2;
                    if (at(mid) < place) a = mid + 1;
                    else b = mid;
                }
                return a;
            };
            const int lo = first_at(r0, u.rows), hi = first_at(r1, u.rows);
            const int jlo = first_at(c0, u.within), jhi = first_at(c1, u.within);
            if (hi == lo || jhi == jlo) continue;
            const std::size_t ds = static_cast<std::size_t>(u.d);
            const double* l = lx + v_.px[ds] + (u.first - v_.pi[ds]);
            const Eigen::Index ld = v_.height(ds), height = hi - lo;
            // The entries at i >= j alone are scattered.
            const std::ptrdiff_t diagonal = jlo - lo;
            dense_product({height, jhi - jlo, v_.width(ds), l + lo, ld, l + jlo, ld, room.data(), height},
                          DenseInto::Set, &diagonal);
            for (int j = jlo; j < jhi; ++j) {
                double* column = block + static_cast<Eigen::Index>(at(j)) * nsrow;
                const double* c = room.data() + static_cast<Eigen::Index>(j - jlo) * height - lo;
                for (int i = std::max(lo, j); i < hi; ++i) column[at(i)] -= c[i];
            }
        }
    }

    // Rows lo .. hi-1 of the block's columns c0 .. c1-1 (those on or below
    // the diagonal) less the rows' part in columns k0 .. k1-1 times the
    // columns' part there.
    static void trailing_update(Block& block, Eigen::Index lo, Eigen::Index hi, Eigen::Index k0, Eigen::Index k1,
                                Eigen::Index c0, Eigen::Index c1) {
        const Eigen::Index ld = block.outerStride();
        double* x = block.data();
        const double* panel = x + k0 * ld;
        // On and below the block's diagonal only, where the tile crosses it.
        const std::ptrdiff_t diagonal = c0 - lo;
        dense_product({hi - lo, c1 - c0, k1 - k0, panel + lo, ld, panel + c0, ld, x + c0 * ld + lo, ld},
                      DenseInto::Subtract, lo >= c1 ? nullptr : &diagonal);
    }

    // The supernode's columns factorised in place, BLOCK_COLUMNS at a time
    // (right-looking): each block's diagonal on one thread, then the rows
    // below it in tiles of rows, and the update of the columns after it in
    // tiles. The blocks and tiles depend on the analysis alone.
    bool blocked_factor(std::size_t s) {
        const Eigen::Index nsrow = v_.height(s), nscol = v_.width(s);
        Block block(static_cast<double*>(L_.x) + v_.px[s], nsrow, nscol, Eigen::OuterStride<>(nsrow));
        for (Eigen::Index k0 = 0; k0 < nscol; k0 += BLOCK_COLUMNS) {
            const Eigen::Index k1 = std::min(nscol, k0 + BLOCK_COLUMNS);
            auto diagonal = block.block(k0, k0, k1 - k0, k1 - k0);
            Eigen::LLT<Eigen::Ref<Eigen::MatrixXd, 0, Eigen::OuterStride<>>> llt(diagonal);
            if (llt.info() != Eigen::Success) return false;
            if (k1 == nsrow) break;
            const std::size_t row_tiles = static_cast<std::size_t>((nsrow - k1 + TILE - 1) / TILE);
            run_side_by_side(row_tiles, [&](std::size_t k) {
                const Eigen::Index lo = k1 + static_cast<Eigen::Index>(k) * TILE, hi = std::min(nsrow, lo + TILE);
                dense_solve({hi - lo, k1 - k0, &block(k0, k0), nsrow, &block(lo, k0), nsrow});
            });
            if (k1 == nscol) break;
            const auto tiles = lower_tiles(nsrow, nscol, k1, k1);
            run_side_by_side(tiles.size(), [&](std::size_t k) {
                const auto [r, c] = tiles[k];
                const Eigen::Index lo = std::max(k1, r * TILE), hi = std::min(nsrow, (r + 1) * TILE);
                const Eigen::Index c0 = std::max(k1, c * TILE), c1 = std::min({nscol, (c + 1) * TILE, hi});
                if (c1 > c0) trailing_update(block, lo, hi, k0, k1, c0, c1);
            });
        }
        return true;
    }

    // A large supernode, its descendants all done, shared out in tiles (the
    // same tiles on any number of threads).
    bool shared_supernode(std::size_t s, Workspace& w) {
        const CholInt psi = v_.pi[s];
        const Eigen::Index nsrow = v_.height(s), nscol = v_.width(s);
        for (Eigen::Index k = 0; k < nsrow; ++k) w.map[static_cast<std::size_t>(v_.rows[psi + k])] = static_cast<CholInt>(k);
        // The block's first touch, on every thread.
        double* values = static_cast<double*>(L_.x) + v_.px[s];
        run_side_by_side(static_cast<std::size_t>((nscol + ZERO_COLUMNS - 1) / ZERO_COLUMNS), [&](std::size_t k) {
            const Eigen::Index j0 = static_cast<Eigen::Index>(k) * ZERO_COLUMNS, j1 = std::min(nscol, j0 + ZERO_COLUMNS);
            std::fill(values + j0 * nsrow, values + j1 * nsrow, 0.0);
        });
        assemble(s, w, true);
        waiting(s, w);
        std::vector<Pending> from;
        from.reserve(w.order.size());
        for (std::size_t r = 0; r < w.order.size(); ++r) from.push_back(pass_on(s, w.order[r].second, static_cast<CholInt>(r)));
        const auto tiles = lower_tiles(nsrow, nscol);
        run_side_by_side(tiles.size(), [&](std::size_t k) {
            const auto [r, c] = tiles[k];
            const auto end = [](Eigen::Index tile, Eigen::Index last) {
                return static_cast<CholInt>(std::min(last, (tile + 1) * TILE));
            };
            update_tile(s, from, w, static_cast<CholInt>(r * TILE), end(r, nsrow), static_cast<CholInt>(c * TILE), end(c, nscol));
        });
        if (!blocked_factor(s)) return false;
        if (nsrow == nscol) return true;
        lpos_[s] = static_cast<CholInt>(nscol);
        push(parent_[s], static_cast<CholInt>(s), static_cast<CholInt>(s), std::numeric_limits<CholInt>::max());
        return true;
    }

    const SparseMatrix& m_;
    const Eigen::Index n_;
    const std::span<const double> shift_;
    cholmod_factor& L_;
    const SupernodalView v_;
    const std::size_t count_;
    std::vector<CholInt> position_, owner_, parent_, leaves_, next_, lpos_;
    std::vector<char> top_;  // worked out one at a time, shared out
    std::vector<std::pair<CholInt, CholInt>> when_;
    std::unique_ptr<std::atomic<CholInt>[]> pending_, head_;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> definite_{true};
};

}  // namespace

double SupernodalWork::critical(unsigned threads) const {
    const double p = std::max(1u, threads);
    std::vector<double> work, longest;
    for (const Top& t : top) {
        if (work.size() <= t.level) work.resize(t.level + 1, 0.0), longest.resize(t.level + 1, 0.0);
        work[t.level] += t.serial + t.shared;
        const double tiles = static_cast<double>(std::max<std::size_t>(1, t.tiles));
        longest[t.level] = std::max(longest[t.level], t.serial + t.shared / std::min(p, tiles));
    }
    double path = std::max(subtrees / p, subtree_chain);
    for (std::size_t l = 0; l < work.size(); ++l) path += std::max(work[l] / p, longest[l]);
    return path;
}

// Each descendant's update of each supernode it reaches (its rows from
// that supernode's first on, times those within its columns), and each
// supernode's own diagonal factor and triangular solve; supernodes are
// numbered children first.
SupernodalWork supernodal_work(const cholmod_factor& L) {
    const SupernodalView v(L);
    const std::size_t count = v.count;
    std::vector<CholInt> owner(static_cast<std::size_t>(v.super[count]));
    for (std::size_t s = 0; s < count; ++s)
        for (CholInt k = v.super[s]; k < v.super[s + 1]; ++k) owner[static_cast<std::size_t>(k)] = static_cast<CholInt>(s);
    std::vector<double> received(count, 0.0), chain(count, 0.0);
    std::vector<CholInt> parent(count, -1);
    std::vector<char> top(count, 0);
    for (std::size_t s = 0; s < count; ++s) {
        const Eigen::Index width = v.width(s), height = v.height(s);
        if (height > width) parent[s] = owner[static_cast<std::size_t>(v.rows[v.pi[s] + width])];
        for (CholInt q = v.pi[s] + static_cast<CholInt>(width); q < v.pi[s + 1];) {
            const CholInt t = owner[static_cast<std::size_t>(v.rows[q])];
            CholInt end = q;
            while (end < v.pi[s + 1] && owner[static_cast<std::size_t>(v.rows[end])] == t) ++end;
            received[static_cast<std::size_t>(t)] += 2.0 * static_cast<double>(width) * static_cast<double>(end - q) *
                                                     static_cast<double>(v.pi[s + 1] - q);
            q = end;
        }
        if (large_supernode(width, height)) top[s] = 1;
        if (top[s] && parent[s] >= 0) top[static_cast<std::size_t>(parent[s])] = 1;
    }
    SupernodalWork out;
    out.supernodes = count;
    std::vector<std::size_t> level(count, 0);
    for (std::size_t s = 0; s < count; ++s) {
        const double width = static_cast<double>(v.width(s)), below = static_cast<double>(v.height(s) - v.width(s));
        const double diagonal = width * width * width / 3.0, solve = below * width * width;
        out.total += received[s] + diagonal + solve;
        if (top[s]) {
            // Only each block's own diagonal is worked out on one thread.
            const double block = static_cast<double>(std::min(v.width(s), BLOCK_COLUMNS));
            const double serial = std::ceil(width / block) * block * block * block / 3.0;
            const std::size_t tiles = lower_tiles(v.height(s), v.width(s)).size();
            out.top.push_back({serial, received[s] + solve + diagonal - serial, tiles, level[s]});
            if (parent[s] >= 0) level[static_cast<std::size_t>(parent[s])] = std::max(level[static_cast<std::size_t>(parent[s])], level[s] + 1);
            out.top_serial += serial;
            out.top_shared += received[s] + solve + diagonal - serial;
            continue;
        }
        chain[s] += received[s] + diagonal + solve;
        out.subtrees += received[s] + diagonal + solve;
        out.subtree_chain = std::max(out.subtree_chain, chain[s]);
        if (parent[s] >= 0) chain[static_cast<std::size_t>(parent[s])] = std::max(chain[static_cast<std::size_t>(parent[s])], chain[s]);
    }
    return out;
}

// The numeric supernodal factor of the leading block (n rows) of m with the
// anchor shifts, into the values of L, which holds CHOLMOD's supernodal
// analysis. False when the block is not positive definite.
bool supernodal_factor(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift, cholmod_factor& L,
                       cholmod_common& c, FactorTimings& timings) {
    Stopwatch clock;
    cholmod_factor* l = &L;
    if (!cholmod_change_factor(CHOLMOD_REAL, 1, 1, 1, 1, l, &c)) check_cholmod(c, n);
    if (L.x == nullptr || !L.is_super) throw FactorError("Cholesky factor does not match its analysis.");
    timings.allocation = clock.lap();
    SupernodalNumeric numeric(m, n, shift, L);
    if (!numeric.run(factor_threads(), timings)) return false;
    L.minor = static_cast<std::size_t>(n);
    return true;
}

}  // namespace ostrilo::cache_detail
