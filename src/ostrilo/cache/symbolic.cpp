// The supernodal symbolic analysis under a given ordering, step by step as
// CHOLMOD takes them: the elimination tree and the column counts of L, the
// tree postordered with each node's children by increasing column count,
// the fundamental supernodes relaxed into larger ones, and each supernode's
// rows. CHOLMOD works it all out on one thread and permutes the matrix
// twice; here the pattern is permuted once, side by side, the column counts
// and each supernode's rows (the union of its children's and its own
// columns') are worked out subtree by subtree side by side, the postorder
// is laid out from the subtrees' sizes, and a dissection's leaves have their
// trees worked out side by side.

#include "ostrilo/cache/symbolic.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <unordered_map>
#include <vector>

#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

// Apart from the rest of the cache's files, which a unity build compiles
// with this one.
namespace symbolic {
namespace {

constexpr CholInt NONE = -1;
// Columns one job of a pass over the pattern takes.
constexpr std::size_t SPAN = 16384;
// The column counts are worked out side by side in subtrees of at most
// this many nodes (and at least a few hundred, so that a small block takes
// the same road).
CholInt subtree_most(std::size_t n) { return static_cast<CholInt>(std::max<std::size_t>(256, n / 128)); }
// Supernodes one job looks through for leaves to climb from: neighbours in
// the tree and in memory go to the same thread.
constexpr std::size_t LEAVES = 512;
// Fundamental supernodes one job of their relaxation takes: few enough
// that even a small block is cut into several.
constexpr std::size_t RELAXED = 1024;

std::size_t at(CholInt k) { return static_cast<std::size_t>(k); }

// Memory handed out untouched: an array of millions of rows is first
// written side by side, so that its page faults are shared out too.
template <typename T>
struct Untouched : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Untouched<U>;
    };
    Untouched() = default;
    template <typename U>
    Untouched(const Untouched<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Ints = std::vector<CholInt, Untouched<CholInt>>;

// Every entry of v set to `value`, side by side.
void fill(Ints& v, CholInt value) {
    constexpr std::size_t stretch = std::size_t{1} << 20;
    for_each_span(v.size(), stretch, [&](std::size_t begin, std::size_t end) {
        std::fill(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(end), value);
    });
}

// Arrays of n integers handed out and taken back, so that a step's scratch
// is memory an earlier step has faulted in already: mapped afresh, an array
// of millions of rows costs more in page faults than the pass over it.
class Arrays {
public:
    explicit Arrays(std::size_t n) : n_(n) {}
    // One whose entries are left as they were, for a caller that writes
    // every one before it reads it.
    Ints take() {
        Ints v;
        if (!spare_.empty()) {
            v = std::move(spare_.back());
            spare_.pop_back();
        }
        v.resize(n_);
        return v;
    }
    Ints take(CholInt value) {
        Ints v = take();
        fill(v, value);
        return v;
    }
    void give(Ints& v) {
        if (v.capacity() >= n_) spare_.push_back(std::move(v));
        v = Ints();
    }

private:
    std::size_t n_;
    std::vector<Ints> spare_;
};

// The j < m for which keep(j), ascending, in an array one longer (its last
// entry left for the caller): counted span by span side by side, then
// written so, each span from its place.
template <typename Keep>
Ints kept(std::size_t m, const Keep& keep) {
    std::vector<std::size_t> from((m + SPAN - 1) / SPAN + 1, 0);
    for_each_span(m, SPAN, [&](std::size_t begin, std::size_t end) {
        std::size_t found = 0;
        for (std::size_t j = begin; j < end; ++j) found += keep(j) ? 1 : 0;
        from[begin / SPAN + 1] = found;
    });
    for (std::size_t k = 1; k < from.size(); ++k) from[k] += from[k - 1];
    Ints out(from.back() + 1);
    for_each_span(m, SPAN, [&](std::size_t begin, std::size_t end) {
        std::size_t to = from[begin / SPAN];
        for (std::size_t j = begin; j < end; ++j)
            if (keep(j)) out[to++] = static_cast<CholInt>(j);
    });
    return out;
}

// Both triangles of A(perm, perm) without the diagonal, each column's rows
// in no order (a row may come twice, where the matrix repeats an entry:
// neither the tree nor the counts nor the rows depend on that).
struct Pattern {
    Ints p, i;
    std::size_t n() const { return p.size() - 1; }
    const CholInt* begin(std::size_t c) const { return i.data() + p[c]; }
    const CholInt* end(std::size_t c) const { return i.data() + p[c + 1]; }
};

// Runs of columns that reach no column before their run's first (a
// dissection's leaves, each eliminated before the separators around it),
// and the columns outside them. The tree is the same worked out run by run
// side by side, then the columns outside one by one in their order: a
// column in a run meets only the run's columns before it, and no column
// before a run meets the run. A run that does reach before its first, or
// overlaps another, is left out, so a wrong one costs time, not the answer.
class Runs {
public:
    explicit Runs(std::size_t n) : n_(static_cast<CholInt>(n)) {}
    Runs(const Pattern& a, std::vector<PlaceRun> given) : n_(static_cast<CholInt>(a.n())) {
        std::sort(given.begin(), given.end(), [](PlaceRun x, PlaceRun y) { return x.first < y.first; });
        CholInt after = 0;
        for (const PlaceRun& r : given)
            if (r.first >= after && r.first < r.end && at(r.end) <= a.n()) {
                runs_.push_back(r);
                after = r.end;
            }
        std::vector<char> closed(runs_.size(), 1);
        run_side_by_side(runs_.size(), [&](std::size_t k) {
            for (CholInt j = runs_[k].first; j < runs_[k].end && closed[k]; ++j)
                for (const CholInt* q = a.begin(at(j)); q != a.end(at(j)); ++q)
                    if (*q < runs_[k].first) closed[k] = 0;
        });
        std::vector<PlaceRun> kept;
        for (std::size_t k = 0; k < runs_.size(); ++k)
            if (closed[k]) kept.push_back(runs_[k]);
        runs_.swap(kept);
        exits_.resize(runs_.size());
    }

    // body(run) for every run, side by side.
    template <typename Body>
    void each(const Body& body) const {
        run_side_by_side(runs_.size(), [&](std::size_t k) { body(runs_[k]); });
    }
    // body(j) for the columns outside the runs, ascending.
    template <typename Body>
    void outside(const Body& body) const {
        CholInt j = 0;
        for (const PlaceRun& r : runs_) {
            for (; j < r.first; ++j) body(j);
            j = r.end;
        }
        for (; j < n_; ++j) body(j);
    }
    // The same, descending.
    template <typename Body>
    void outside_descending(const Body& body) const {
        CholInt j = n_;
        for (std::size_t k = runs_.size(); k-- > 0;) {
            while (j > runs_[k].end) body(--j);
            j = runs_[k].first;
        }
        while (j > 0) body(--j);
    }
    // Each run's columns whose parent lies outside it, found once the tree is.
    void find_exits(const Ints& parent) {
        run_side_by_side(runs_.size(), [&](std::size_t k) {
            for (CholInt j = runs_[k].first; j < runs_[k].end; ++j)
                if (parent[at(j)] != NONE && parent[at(j)] >= runs_[k].end) exits_[k].push_back(j);
        });
    }
    // body(j) for every column with a parent outside its run (the columns
    // outside the runs and the runs' exits), ascending: a node's children
    // outside its run come before it.
    template <typename Body>
    void crossing(const Body& body) const {
        CholInt j = 0;
        for (std::size_t k = 0; k < runs_.size(); ++k) {
            for (; j < runs_[k].first; ++j) body(j);
            for (CholInt e : exits_[k]) body(e);
            j = runs_[k].end;
        }
        for (; j < n_; ++j) body(j);
    }
    // Whether column j's parent p lies in j's run (so the run's own pass
    // handles the branch): p below the run's end for j in run r.
    static bool within(const PlaceRun& r, CholInt p) { return p != NONE && p < r.end; }

private:
    std::vector<PlaceRun> runs_;
    std::vector<std::vector<CholInt>> exits_;
    CholInt n_ = 0;
};

// Column j's start in `starts` (n + 1 long) from the columns' counts
// count(j), span by span side by side; start(j, at) is told each one. count
// is called twice for each column, start once, after count for that column.
template <typename Count, typename Start>
void running_sums(Ints& starts, const Count& count, const Start& start) {
    const std::size_t n = starts.size() - 1;
    std::vector<CholInt> before((n + SPAN - 1) / SPAN + 1, 0);
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        CholInt sum = 0;
        for (std::size_t j = begin; j < end; ++j) sum += count(j);
        before[begin / SPAN + 1] = sum;
    });
    for (std::size_t k = 1; k < before.size(); ++k) before[k] += before[k - 1];
    starts[0] = 0;
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        CholInt sum = before[begin / SPAN];
        for (std::size_t j = begin; j < end; ++j) {
            const CholInt entries = count(j);
            start(j, sum);
            sum += entries;
            starts[j + 1] = sum;
        }
    });
}

// Calls add(row) for every row above the diagonal of the original column c.
template <typename Add>
void above_diagonal(const cholmod_sparse& a, std::size_t c, const Add& add) {
    const auto* ap = static_cast<const CholInt*>(a.p);
    const auto* ai = static_cast<const CholInt*>(a.i);
    for (CholInt q = ap[c]; q < ap[c + 1]; ++q)
        if (ai[q] < static_cast<CholInt>(c)) add(ai[q]);
}

// Calls body(c, begin) for every original column c, span by span side by
// side, `begin` the first column of c's span. Each span's job alone touches
// the counters of the rows in its span, so that only the few entries whose
// row lies before their column's span need atomics, in a pass of their own.
template <typename Body>
void by_spans(const cholmod_sparse& a, const Body& body) {
    for_each_span(a.ncol, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) body(c, begin);
    });
}

CholInt add_atomically(CholInt& counter) {
    return std::atomic_ref<CholInt>(counter).fetch_add(1, std::memory_order_relaxed);
}

// Each new column holds first its rows from its own original column (the
// rows above its diagonal there), then the columns that hold it above
// their diagonal: where those land in their column depends on timing,
// nothing that reads it does.
Pattern permuted_pattern(const cholmod_sparse& a, const CholInt* perm, const Ints& position, Arrays& arrays) {
    const std::size_t n = a.ncol;
    // For each original row, the columns that hold it above their diagonal:
    // counted, then the next place for one.
    Ints across = arrays.take(0);
    by_spans(a, [&](std::size_t c, std::size_t begin) {
        above_diagonal(a, c, [&](CholInt r) {
            if (at(r) >= begin) ++across[at(r)];
        });
    });
    by_spans(a, [&](std::size_t c, std::size_t begin) {
        above_diagonal(a, c, [&](CholInt r) {
            if (at(r) < begin) add_atomically(across[at(r)]);
        });
    });
    auto own = [&](std::size_t k) {
        CholInt rows = 0;
        above_diagonal(a, at(perm[k]), [&](CholInt) { ++rows; });
        return rows;
    };
    Pattern out;
    out.p.resize(n + 1);
    running_sums(
        out.p, [&](std::size_t k) { return own(k) + across[at(perm[k])]; },
        [&](std::size_t k, CholInt from) { across[at(perm[k])] = from + own(k); });
    out.i.resize(at(out.p[n]));
    by_spans(a, [&](std::size_t c, std::size_t begin) {
        CholInt* own_rows = out.i.data() + out.p[at(position[c])];
        above_diagonal(a, c, [&](CholInt r) {
            *own_rows++ = position[at(r)];
            if (at(r) >= begin) out.i[at(across[at(r)]++)] = position[c];
        });
    });
    by_spans(a, [&](std::size_t c, std::size_t begin) {
        above_diagonal(a, c, [&](CholInt r) {
            if (at(r) < begin) out.i[at(add_atomically(across[at(r)]))] = position[c];
        });
    });
    arrays.give(across);
    return out;
}

// The elimination tree: each column's parent, the first row below its
// diagonal in its column of L (NONE at a root).
Ints elimination_tree(const Pattern& a, const Runs& runs, Arrays& arrays) {
    Ints parent = arrays.take(NONE), ancestor = arrays.take(NONE);
    auto column = [&](CholInt k) {
        for (const CholInt* q = a.begin(at(k)); q != a.end(at(k)); ++q)
            for (CholInt i = *q; i != NONE && i < k;) {
                const CholInt up = ancestor[at(i)];
                ancestor[at(i)] = k;
                if (up == NONE) parent[at(i)] = k;
                i = up;
            }
    };
    runs.each([&](PlaceRun r) {
        for (CholInt j = r.first; j < r.end; ++j) column(j);
    });
    runs.outside(column);
    arrays.give(ancestor);
    return parent;
}

// Each node's count of nodes in its subtree, itself included (children are
// numbered before their parents).
Ints subtree_sizes(const Ints& parent, const Runs& runs, Arrays& arrays) {
    Ints size = arrays.take(1);
    runs.each([&](PlaceRun r) {
        for (CholInt j = r.first; j < r.end; ++j)
            if (Runs::within(r, parent[at(j)])) size[at(parent[at(j)])] += size[at(j)];
    });
    runs.crossing([&](CholInt j) {
        if (parent[at(j)] != NONE) size[at(parent[at(j)])] += size[at(j)];
    });
    return size;
}

// Each node's children in ascending order, as compressed lists.
struct Children {
    Ints start, list;
    const CholInt* begin(std::size_t p) const { return list.data() + start[p]; }
    const CholInt* end(std::size_t p) const { return list.data() + start[p + 1]; }
};

// A node's children lie in its own run, or it lies outside every run: each
// run's lists are made side by side, the rest after, in the same order.
Children children_of(const Ints& parent, const Runs& runs, Arrays& arrays) {
    const std::size_t n = parent.size();
    Children out;
    out.start.resize(n + 1);
    fill(out.start, 0);
    auto each_branch = [&](const auto& body) {
        runs.each([&](PlaceRun r) {
            for (CholInt j = r.first; j < r.end; ++j)
                if (Runs::within(r, parent[at(j)])) body(j);
        });
        runs.crossing([&](CholInt j) {
            if (parent[at(j)] != NONE) body(j);
        });
    };
    each_branch([&](CholInt j) { ++out.start[at(parent[at(j)]) + 1]; });
    Ints next = arrays.take();
    running_sums(
        out.start, [&](std::size_t p) { return out.start[p + 1]; }, [&](std::size_t p, CholInt from) { next[p] = from; });
    out.list = arrays.take();
    out.list.resize(at(out.start[n]));
    each_branch([&](CholInt j) { out.list[at(next[at(parent[at(j)])]++)] = j; });
    arrays.give(next);
    return out;
}

// Each node's place in the postorder that takes the roots in ascending
// order and each node's children in the order of `children`: a node's
// subtree fills the places that end at the node, its children's subtrees
// laid one after the other from the first, parents placed before children.
// The nodes outside the runs go first, from the last down, placing the
// runs' exits among their children; then each run's nodes side by side.
Ints postorder_places(const Ints& parent, const Ints& size, const Children& children, const Runs& runs,
                      Arrays& arrays) {
    const std::size_t n = parent.size();
    Ints first = arrays.take(), place = arrays.take();
    const Ints roots = kept(n, [&](std::size_t j) { return parent[j] == NONE; });
    CholInt next = 0;
    for (std::size_t k = 0; k + 1 < roots.size(); ++k) {
        first[at(roots[k])] = next;
        next += size[at(roots[k])];
    }
    auto node = [&](CholInt j) {
        place[at(j)] = first[at(j)] + size[at(j)] - 1;
        CholInt from = first[at(j)];
        for (const CholInt* c = children.begin(at(j)); c != children.end(at(j)); ++c) {
            first[at(*c)] = from;
            from += size[at(*c)];
        }
    };
    runs.outside_descending(node);
    runs.each([&](PlaceRun r) {
        for (CholInt j = r.end; j-- > r.first;) node(j);
    });
    arrays.give(first);
    return place;
}

// The column counts of L, its diagonal included, from the row subtrees'
// leaves and their least common ancestors (Gilbert, Ng and Peyton): each
// node gets +1 for every row whose subtree has it as a leaf and -1 for every
// pair of that subtree's leaves, taken in postorder, whose nearest common
// ancestor it is, and a column's count is the sum over its subtree. The
// nodes go in a postorder, so each subtree takes a run of places ending at
// its root and its first descendant's place is known.
class ColumnCounts {
public:
    ColumnCounts(const Pattern& a, const Ints& parent, const Ints& size,
                 const Children& children, const Ints& place, Arrays& arrays)
        : a_(a), parent_(parent), size_(size), children_(children), place_(place), arrays_(arrays) {
        post_ = arrays.take();
        delta_ = arrays.take(0);
        maxfirst_ = arrays.take(NONE);
        prevleaf_ = arrays.take(NONE);
        ancestor_ = arrays.take();
        for_each_span(place.size(), SPAN, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                post_[at(place[j])] = static_cast<CholInt>(j);
                ancestor_[j] = static_cast<CholInt>(j);
            }
        });
    }
    ~ColumnCounts() {
        for (Ints* v : {&post_, &maxfirst_, &prevleaf_, &ancestor_}) arrays_.give(*v);
    }
    ColumnCounts(const ColumnCounts&) = delete;
    ColumnCounts& operator=(const ColumnCounts&) = delete;

    // The subtrees of at most `most` nodes under a larger one side by side,
    // then the rest with each of them standing in for its whole subtree.
    Ints counts(CholInt most) {
        Ints roots = kept(post_.size(), [&](std::size_t k) {
            const CholInt j = post_[k], p = parent_[at(j)];
            return size_[at(j)] <= most && (p == NONE || size_[at(p)] > most);
        });
        roots.pop_back();
        for_each_span(roots.size(), SPAN, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) roots[r] = post_[at(roots[r])];
        });
        std::vector<Ints> beyond(roots.size());
        run_side_by_side(roots.size(), [&](std::size_t s) { beyond[s] = subtree(roots[s]); });
        top(roots, beyond);
        return std::move(delta_);
    }

private:
    CholInt first(CholInt j) const { return place_[at(j)] - size_[at(j)] + 1; }

    // The nearest common ancestor, among the nodes done, of `previous` and
    // the node being done; the path there is pointed straight at it.
    CholInt common(CholInt previous) {
        CholInt q = previous;
        while (q != ancestor_[at(q)]) q = ancestor_[at(q)];
        for (CholInt s = previous; s != q;) {
            const CholInt up = ancestor_[at(s)];
            ancestor_[at(s)] = q;
            s = up;
        }
        return q;
    }

    // Node j met as a neighbour of a row above it (whose state is `maxfirst`
    // and `prevleaf`): a leaf of the row's subtree when none of its
    // descendants met the row before; `own` whether the +1 is j's (a
    // subtree standing in for its leaves has had them).
    void meet(CholInt j, CholInt& maxfirst, CholInt& prevleaf, bool own) {
        if (first(j) <= maxfirst) return;
        maxfirst = first(j);
        const CholInt previous = prevleaf;
        prevleaf = j;
        if (own) ++delta_[at(j)];
        if (previous != NONE) --delta_[at(common(previous))];
    }

    // Node j's own terms: +1 as a leaf of the tree, -1 for each child.
    void start(CholInt j) {
        delta_[at(j)] += (size_[at(j)] == 1 ? 1 : 0) - static_cast<CholInt>(children_.end(at(j)) - children_.begin(at(j)));
    }

    // The subtree under `root` by itself: rows outside it keep their state
    // here, apart (other subtrees meet them too). Its sums are made, and
    // the rows outside it that it meets are returned, ascending.
    Ints subtree(CholInt root) {
        const CholInt last = place_[at(root)];
        Ints rows;
        std::unordered_map<CholInt, std::pair<CholInt, CholInt>> far;
        for (CholInt k = first(root); k <= last; ++k) {
            const CholInt j = post_[at(k)];
            start(j);
            for (const CholInt* q = a_.begin(at(j)); q != a_.end(at(j)); ++q) {
                const CholInt i = *q;
                if (i <= j) continue;
                if (place_[at(i)] <= last) {
                    meet(j, maxfirst_[at(i)], prevleaf_[at(i)], true);
                } else {
                    auto [it, added] = far.try_emplace(i, NONE, NONE);
                    if (added) rows.push_back(i);
                    meet(j, it->second.first, it->second.second, true);
                }
            }
            if (j != root) ancestor_[at(j)] = parent_[at(j)];
        }
        for (CholInt k = first(root); k < last; ++k) {
            const CholInt j = post_[at(k)];
            delta_[at(parent_[at(j)])] += delta_[at(j)];
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // The nodes outside the subtrees in postorder, each subtree met as its
    // root with the rows outside it that it meets; then their sums.
    void top(const Ints& roots, const std::vector<Ints>& beyond) {
        above(roots, [&](CholInt j, CholInt s) {
            if (s != NONE) {
                for (CholInt i : beyond[at(s)]) meet(j, maxfirst_[at(i)], prevleaf_[at(i)], false);
            } else {
                start(j);
                for (const CholInt* q = a_.begin(at(j)); q != a_.end(at(j)); ++q)
                    if (*q > j) meet(j, maxfirst_[at(*q)], prevleaf_[at(*q)], true);
            }
            if (parent_[at(j)] != NONE) ancestor_[at(j)] = parent_[at(j)];
        });
        above(roots, [&](CholInt j, CholInt) {
            if (parent_[at(j)] != NONE) delta_[at(parent_[at(j)])] += delta_[at(j)];
        });
    }

    // Calls visit(j, s) for the nodes outside the subtrees in postorder,
    // each subtree once, as its root j, with its index s among `roots`
    // (NONE for the other nodes).
    template <typename Visit>
    void above(const Ints& roots, const Visit& visit) {
        std::size_t next = 0;
        for (std::size_t k = 0; k < post_.size(); ++k) {
            if (next < roots.size() && at(first(roots[next])) == k) {
                k = at(place_[at(roots[next])]);
                visit(roots[next], static_cast<CholInt>(next));
                ++next;
            } else {
                visit(post_[k], NONE);
            }
        }
    }

    const Pattern& a_;
    const Ints& parent_;
    const Ints& size_;
    const Children& children_;
    const Ints& place_;
    Arrays& arrays_;
    Ints post_, delta_, maxfirst_, prevleaf_, ancestor_;
};

// The tree and counts renumbered in the postorder that takes each node's
// children by increasing column count (clamped to n-1), ties by number, as
// CHOLMOD's weighted postorder does; the ordering composed with it, and
// each node's new number and each new number's node.
struct Ordered {
    Ints perm, parent, count, size, place, old;
};

// Each list sorted by increasing weight, ties kept in their order; most
// lists are short.
void sort_by_weight(Children& children, const Ints& weight) {
    const CholInt most = static_cast<CholInt>(weight.size()) - 1;
    for_each_span(weight.size(), SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            CholInt* first = children.list.data() + children.start[p];
            CholInt* last = children.list.data() + children.start[p + 1];
            for (CholInt* k = first + 1; k < last; ++k) {
                const CholInt node = *k, w = std::min(weight[at(node)], most);
                CholInt* to = k;
                for (; to > first && std::min(weight[at(*(to - 1))], most) > w; --to) *to = *(to - 1);
                *to = node;
            }
        }
    });
}

Ordered weighted_postorder(const CholInt* perm, const Ints& parent, const Ints& count, const Ints& size,
                           Children& children, const Runs& runs, Arrays& arrays) {
    const std::size_t n = parent.size();
    sort_by_weight(children, count);
    Ordered out{arrays.take(), arrays.take(), arrays.take(),
                arrays.take(), postorder_places(parent, size, children, runs, arrays), arrays.take()};
    const Ints& place = out.place;
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const std::size_t k = at(place[j]);
            out.perm[k] = perm[j];
            out.count[k] = count[j];
            out.size[k] = size[j];
            out.parent[k] = parent[j] == NONE ? NONE : place[at(parent[j])];
            out.old[k] = static_cast<CholInt>(j);
        }
    });
    return out;
}

// The relaxed supernodes: each one's first column (and n at the end) and
// its count of rows.
struct Supernodes {
    Ints super, rows;
};

// Column j starts a fundamental supernode unless it is the only child's
// parent and its column of L is the child's less the child itself.
Supernodes fundamental(const Ordered& ordered) {
    const Ints& parent = ordered.parent;
    const Ints& count = ordered.count;
    const std::size_t n = parent.size();
    // In a postorder, a parent whose subtree is its child's and itself has
    // that one child only.
    auto starts = [&](std::size_t j) {
        return j == 0 || parent[j - 1] != static_cast<CholInt>(j) || count[j - 1] != count[j] + 1 ||
               ordered.size[j] != ordered.size[j - 1] + 1;
    };
    Supernodes out{kept(n, starts), Ints()};
    const std::size_t found = out.super.size() - 1;
    out.super[found] = static_cast<CholInt>(n);
    out.rows.resize(found);
    for_each_span(found, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) out.rows[s] = count[at(out.super[s])];
    });
    return out;
}

// Each supernode's parent supernode, through its last column.
Ints supernode_parents(const Ints& super, const Ints& parent, Ints& owner) {
    const std::size_t count = super.size() - 1;
    owner.resize(parent.size());  // no more than it holds already, when handed one
    for_each_span(count, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s)
            for (CholInt k = super[s]; k < super[s + 1]; ++k) owner[at(k)] = static_cast<CholInt>(s);
    });
    Ints up(count);
    for_each_span(count, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const CholInt last = parent[at(super[s + 1] - 1)];
            up[s] = last == NONE ? NONE : owner[at(last)];
        }
    });
    return up;
}

// Whether CHOLMOD merges supernode s (`columns` wide, `rows` in its first
// column) into the next, its parent (`parent_columns`, `parent_rows`,
// `parent_zeros` explicit zeros); `zeros` gets the merged one's zeros.
bool merges(const cholmod_common& c, std::int64_t columns, std::int64_t rows, std::int64_t parent_columns,
            std::int64_t parent_rows, std::int64_t parent_zeros, std::int64_t& zeros) {
    const std::int64_t ns = columns + parent_columns;
    zeros = parent_zeros;
    if (ns <= static_cast<std::int64_t>(c.nrelax[0])) return true;
    const double lnz1 = static_cast<double>(parent_rows), lnz0 = static_cast<double>(rows);
    const double xcolumns = static_cast<double>(columns);
    const double new_zeros = xcolumns * (lnz1 + xcolumns - lnz0);
    zeros += columns * (parent_rows + columns - rows);
    if (new_zeros == 0) return true;
    const double xns = static_cast<double>(ns);
    const double total = static_cast<double>(parent_zeros) + new_zeros;
    const double size = (xns * (xns + 1) / 2) + xns * (lnz1 - static_cast<double>(parent_columns));
    const double z = total / size;
    auto relax = [](double r) { return r != r ? 0.0 : r; };
    const double z0 = relax(c.zrelax[0]), z1 = relax(c.zrelax[1]), z2 = relax(c.zrelax[2]);
    return ((ns <= static_cast<std::int64_t>(c.nrelax[1]) && z < z0) ||
            (ns <= static_cast<std::int64_t>(c.nrelax[2]) && z < z1) || z < z2) &&
           size < static_cast<double>(static_cast<std::size_t>(INT_MAX) / sizeof(double));
}

// The fundamental supernodes merged, from the last to the first, into the
// next where that one is their parent's group and the padding allowed.
// Each group is a run of supernodes, so a supernode's choice depends on the
// group after it only, and not at all on what lies past a supernode left
// alone. Runs of RELAXED are gone through side by side, each guessing that
// the supernode after it is left alone; then, from the last run down, a run
// whose guess was wrong is gone through again from its top until it meets a
// supernode it had left alone and leaves alone again: the very groups that
// going through them all in one pass makes.
class Relaxation {
public:
    Relaxation(const cholmod_common& c, const Supernodes& found, const Ints& parent, Arrays& arrays)
        : c_(c), found_(found), count_(found.super.size() - 1), arrays_(arrays) {
        Ints owner = arrays.take();
        up_ = supernode_parents(found.super, parent, owner);
        arrays.give(owner);
        for (Ints* v : {&end_, &columns_, &rows_}) *v = arrays.take();
        zeros_.resize(count_);
    }
    ~Relaxation() {
        for (Ints* v : {&end_, &columns_, &rows_}) arrays_.give(*v);
    }
    Relaxation(const Relaxation&) = delete;
    Relaxation& operator=(const Relaxation&) = delete;

    Supernodes merged() {
        if (count_ == 0) return Supernodes{found_.super, Ints()};
        const std::size_t last = count_ - 1;
        store(last, alone(last));
        for_each_span(last, RELAXED, [&](std::size_t begin, std::size_t end) {
            Group next = alone(end);
            for (std::size_t s = end; s-- > begin;) store(s, next = choose(s, next));
        });
        for (std::size_t k = (last + RELAXED - 1) / RELAXED; k-- > 1;) {
            const std::size_t end = k * RELAXED;
            Group next = load(end);
            if (next.end == static_cast<CholInt>(end)) continue;  // the guess held
            for (std::size_t s = end; s-- > end - RELAXED;) {
                const bool guessed_alone = end_[s] == static_cast<CholInt>(s);
                store(s, next = choose(s, next));
                if (guessed_alone && next.end == static_cast<CholInt>(s)) break;
            }
        }
        return heads();
    }

private:
    // A group's last supernode, columns, rows in its first column and
    // explicit zeros.
    struct Group {
        CholInt end, columns, rows;
        std::int64_t zeros;
    };
    Group alone(std::size_t s) const {
        return {static_cast<CholInt>(s), found_.super[s + 1] - found_.super[s], found_.rows[s], 0};
    }
    void store(std::size_t s, const Group& g) {
        end_[s] = g.end;
        columns_[s] = g.columns;
        rows_[s] = g.rows;
        zeros_[s] = g.zeros;
    }
    Group load(std::size_t s) const { return {end_[s], columns_[s], rows_[s], zeros_[s]}; }

    // Supernode s's group, `next` being the group after it.
    Group choose(std::size_t s, const Group& next) const {
        const Group own = alone(s);
        std::int64_t zeros = 0;
        if (up_[s] == NONE || up_[s] > next.end ||
            !merges(c_, own.columns, own.rows, next.columns, next.rows, next.zeros, zeros))
            return own;
        return {next.end, own.columns + next.columns, own.columns + next.rows, zeros};
    }

    // Each group's first supernode's first column and the group's rows.
    Supernodes heads() {
        Supernodes out{kept(count_, [&](std::size_t s) { return s == 0 || end_[s - 1] == static_cast<CholInt>(s - 1); }),
                       Ints()};
        const std::size_t groups = out.super.size() - 1;
        out.rows.resize(groups);
        for_each_span(groups, SPAN, [&](std::size_t begin, std::size_t end) {
            for (std::size_t g = begin; g < end; ++g) {
                out.rows[g] = rows_[at(out.super[g])];
                out.super[g] = found_.super[at(out.super[g])];
            }
        });
        out.super[groups] = found_.super[count_];
        return out;
    }

    const cholmod_common& c_;
    const Supernodes& found_;
    std::size_t count_;
    Arrays& arrays_;
    Ints up_, end_, columns_, rows_;
    std::vector<std::int64_t, Untouched<std::int64_t>> zeros_;
};

// Fills each supernode's rows in L->s: its own columns, then, ascending,
// the rows below them of its columns of A and of its children's rows. A
// supernode is done once its children are, climbing from the leaves side by
// side (each writes only its own rows, so the order they run in cannot
// matter). False when a supernode's rows are not as many as its column
// counts said. `a` is numbered as before the postorder; `up` holds each
// supernode's parent and `owner` each column's supernode.
bool fill_rows(const Pattern& a, const Ordered& ordered, const Ints& up, const Ints& owner, Arrays& arrays,
               cholmod_factor& L) {
    const auto* super = static_cast<const CholInt*>(L.super);
    const auto* pi = static_cast<const CholInt*>(L.pi);
    auto* ls = static_cast<CholInt*>(L.s);
    const std::size_t count = up.size();
    Ints pending = arrays.take(0);
    for_each_span(count, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s)
            if (up[s] != NONE) std::atomic_ref<CholInt>(pending[at(up[s])]).fetch_add(1, std::memory_order_relaxed);
    });
    // In the postorder a supernode's subtree is a run of columns ending at
    // its last; its children's subtrees tile the run's part before its first.
    auto first_below = [&](std::size_t s) { return super[s + 1] - ordered.size[at(super[s + 1] - 1)]; };
    std::atomic<bool> exact{true};
    auto one = [&](std::size_t s, Ints& found, Ints& merged) {
        const CholInt k1 = super[s], k2 = super[s + 1];
        found.clear();
        for (CholInt k = k1; k < k2; ++k) {
            const std::size_t j = at(ordered.old[at(k)]);
            for (const CholInt* q = a.begin(j); q != a.end(j); ++q)
                if (ordered.place[at(*q)] >= k2) found.push_back(ordered.place[at(*q)]);
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        // Each child's rows are ascending: its rows from k2 on are merged in.
        for (CholInt column = k1 - 1, lo = first_below(s); column >= lo; column -= ordered.size[at(column)]) {
            const CholInt c = owner[at(column)];
            const CholInt* last = ls + pi[c + 1];
            const CholInt* from = std::lower_bound(static_cast<const CholInt*>(ls + pi[c]), last, k2);
            merged.clear();
            std::set_union(found.begin(), found.end(), from, last, std::back_inserter(merged));
            found.swap(merged);
        }
        if (static_cast<CholInt>(found.size()) != pi[s + 1] - pi[s] - (k2 - k1)) {
            exact.store(false, std::memory_order_relaxed);
            return;
        }
        CholInt* into = ls + pi[s];
        for (CholInt k = k1; k < k2; ++k) *into++ = k;
        std::copy(found.begin(), found.end(), into);
    };
    for_each_span(count, LEAVES, [&](std::size_t begin, std::size_t end) {
        Ints found, merged;
        for (std::size_t leaf = begin; leaf < end && exact.load(std::memory_order_relaxed); ++leaf) {
            if (first_below(leaf) != super[leaf]) continue;
            for (CholInt s = static_cast<CholInt>(leaf); s != NONE;) {
                one(at(s), found, merged);
                const CholInt p = up[at(s)];
                if (p == NONE || std::atomic_ref<CholInt>(pending[at(p)]).fetch_sub(1, std::memory_order_acq_rel) != 1)
                    break;
                s = p;
            }
        }
    });
    arrays.give(pending);
    return exact.load();
}

// The largest update a supernode makes to one of its ancestors (its rows
// from that one's first on, times those within it), and the most rows
// below any supernode's own columns.
// Span by span side by side; the largest of the spans' largest.
void workspace_sizes(cholmod_factor& L, const Ints& owner) {
    const auto* super = static_cast<const CholInt*>(L.super);
    const auto* pi = static_cast<const CholInt*>(L.pi);
    const auto* ls = static_cast<const CholInt*>(L.s);
    const std::size_t spans = (L.nsuper + SPAN - 1) / SPAN;
    std::vector<CholInt> most_c(spans, 1), most_e(spans, 1);
    for_each_span(L.nsuper, SPAN, [&](std::size_t begin, std::size_t stop) {
        // Kept on the stack: the spans' results share cache lines.
        CholInt c = 1, e = 1;
        for (std::size_t d = begin; d < stop; ++d) {
            const CholInt end = pi[d + 1];
            CholInt q = pi[d] + (super[d + 1] - super[d]);
            e = std::max(e, end - q);
            while (q < end) {
                const CholInt t = owner[at(ls[q])];
                CholInt after = q;
                while (after < end && owner[at(ls[after])] == t) ++after;
                c = std::max(c, (end - q) * (after - q));
                q = after;
            }
        }
        most_c[begin / SPAN] = c;
        most_e[begin / SPAN] = e;
    });
    CholInt c = 1, e = 1;
    for (std::size_t k = 0; k < spans; ++k) c = std::max(c, most_c[k]), e = std::max(e, most_e[k]);
    L.maxcsize = static_cast<std::size_t>(c);
    L.maxesize = static_cast<std::size_t>(e);
}

// A simplicial symbolic factor made supernodal with these supernodes'
// arrays allocated and their starts filled; false when too large.
bool allocate(cholmod_factor& L, const Supernodes& relaxed_supernodes, cholmod_common& c) {
    const std::size_t count = relaxed_supernodes.super.size() - 1;
    std::int64_t rows = 0, values = 0;
    for (std::size_t s = 0; s < count; ++s) {
        const std::int64_t width = relaxed_supernodes.super[s + 1] - relaxed_supernodes.super[s];
        rows += relaxed_supernodes.rows[s];
        values += width * relaxed_supernodes.rows[s];
        if (rows > INT_MAX || values > INT_MAX) {
            c.status = CHOLMOD_TOO_LARGE;
            return false;
        }
    }
    L.ssize = static_cast<std::size_t>(std::max<std::int64_t>(1, rows));
    L.xsize = static_cast<std::size_t>(std::max<std::int64_t>(1, values));
    L.nsuper = count;
    cholmod_factor* l = &L;
    if (!cholmod_change_factor(CHOLMOD_PATTERN, 1, 1, 1, 1, l, &c) || c.status < CHOLMOD_OK) return false;
    auto* super = static_cast<CholInt*>(L.super);
    auto* pi = static_cast<CholInt*>(L.pi);
    auto* px = static_cast<CholInt*>(L.px);
    static_cast<CholInt*>(L.s)[0] = 0;
    CholInt p = 0, x = 0;
    for (std::size_t s = 0; s < count; ++s) {
        super[s] = relaxed_supernodes.super[s];
        pi[s] = p;
        px[s] = x;
        p += relaxed_supernodes.rows[s];
        x += (relaxed_supernodes.super[s + 1] - relaxed_supernodes.super[s]) * relaxed_supernodes.rows[s];
    }
    super[count] = relaxed_supernodes.super[count];
    pi[count] = p;
    px[count] = x;
    return true;
}

// The tree and the column counts under `perm`, and the weighted postorder
// of them.
Ordered ordered_tree(const Pattern& a, const CholInt* perm, Runs& runs, Arrays& arrays, SymbolicTimings& t,
                     Stopwatch& clock) {
    Ints parent = elimination_tree(a, runs, arrays);
    runs.find_exits(parent);
    Ints size = subtree_sizes(parent, runs, arrays);
    Children children = children_of(parent, runs, arrays);
    Ints place = postorder_places(parent, size, children, runs, arrays);
    Ints count = ColumnCounts(a, parent, size, children, place, arrays).counts(subtree_most(parent.size()));
    arrays.give(place);
    t.tree = clock.lap();
    Ordered ordered = weighted_postorder(perm, parent, count, size, children, runs, arrays);
    for (Ints* v : {&parent, &size, &count, &children.list}) arrays.give(*v);
    return ordered;
}

// A supernodal factor with these supernodes, its rows filled; null when
// CHOLMOD cannot allocate it or a supernode's rows came out other than its
// counts said.
cholmod_factor* supernodal_factor(const Pattern& a, const Ordered& ordered, const Supernodes& supernodes,
                                  Arrays& arrays, cholmod_common& c) {
    cholmod_factor* L = cholmod_allocate_factor(ordered.perm.size(), &c);
    if (L == nullptr) return nullptr;
    // Fresh from CHOLMOD: their pages are faulted in side by side.
    auto* perm = static_cast<CholInt*>(L->Perm);
    auto* count = static_cast<CholInt*>(L->ColCount);
    for_each_span(ordered.perm.size(), SPAN, [&](std::size_t begin, std::size_t end) {
        std::copy(ordered.perm.begin() + static_cast<std::ptrdiff_t>(begin),
                  ordered.perm.begin() + static_cast<std::ptrdiff_t>(end), perm + begin);
        std::copy(ordered.count.begin() + static_cast<std::ptrdiff_t>(begin),
                  ordered.count.begin() + static_cast<std::ptrdiff_t>(end), count + begin);
    });
    L->ordering = CHOLMOD_GIVEN;
    Ints owner = arrays.take();
    const Ints up = supernode_parents(supernodes.super, ordered.parent, owner);
    if (!allocate(*L, supernodes, c) || !fill_rows(a, ordered, up, owner, arrays, *L)) {
        if (c.status >= CHOLMOD_OK) c.status = CHOLMOD_INVALID;
        cholmod_free_factor(&L, &c);
        return nullptr;
    }
    workspace_sizes(*L, owner);
    L->is_super = 1;
    return L;
}

cholmod_factor* analysis(const cholmod_sparse& a, const CholInt* perm, const std::vector<PlaceRun>& given,
                         cholmod_common& c, SymbolicTimings& t) {
    const std::size_t n = a.ncol;
    Stopwatch clock;
    Arrays arrays(n);
    Ints position = arrays.take();
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) position[at(perm[k])] = static_cast<CholInt>(k);
    });
    const Pattern pattern = permuted_pattern(a, perm, position, arrays);
    arrays.give(position);
    Runs runs(pattern, given);
    t.pattern = clock.lap();
    const Ordered ordered = ordered_tree(pattern, perm, runs, arrays, t, clock);
    const Supernodes supernodes = Relaxation(c, fundamental(ordered), ordered.parent, arrays).merged();
    t.postorder = clock.lap();
    cholmod_factor* L = supernodal_factor(pattern, ordered, supernodes, arrays, c);
    t.rows = clock.lap();
    return L;
}

}  // namespace
}  // namespace symbolic

cholmod_factor* supernodal_analysis(const cholmod_sparse& a, const CholInt* perm, cholmod_common& c,
                                    SymbolicTimings* timings, const std::vector<PlaceRun>& runs) {
    SymbolicTimings spent;
    const auto* ap = static_cast<const CholInt*>(a.p);
    // Both triangles' entries are counted in CHOLMOD's integers.
    if (!a.packed || a.stype <= 0 || a.itype != CHOLMOD_INT || a.ncol != a.nrow ||
        2 * static_cast<std::int64_t>(ap[a.ncol]) > INT_MAX) {
        c.status = CHOLMOD_INVALID;
        return nullptr;
    }
    c.status = CHOLMOD_OK;
    cholmod_factor* L = nullptr;
    try {
        L = symbolic::analysis(a, perm, runs, c, spent);
    } catch (const std::bad_alloc&) {
        c.status = CHOLMOD_OUT_OF_MEMORY;
        return nullptr;
    }
    if (timings != nullptr) *timings = spent;
    return L;
}

}  // namespace ostrilo::cache_detail
