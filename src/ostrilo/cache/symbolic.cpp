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
// Leaves of the supernodal tree one thread takes at a time: neighbours in
// the tree and in memory go to the same thread.
constexpr std::size_t LEAVES = 512;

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
    Ints take(CholInt value) {
        Ints v;
        if (!spare_.empty()) {
            v = std::move(spare_.back());
            spare_.pop_back();
        }
        v.resize(n_);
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

// Calls add(new column, new row) for both ends of every entry above the
// diagonal of the original column c.
template <typename Add>
void entries_of(const cholmod_sparse& a, const Ints& position, std::size_t c, const Add& add) {
    const auto* ap = static_cast<const CholInt*>(a.p);
    const auto* ai = static_cast<const CholInt*>(a.i);
    for (CholInt q = ap[c]; q < ap[c + 1]; ++q) {
        const CholInt r = ai[q];
        if (r >= static_cast<CholInt>(c)) continue;
        const CholInt x = position[at(r)], y = position[c];
        add(x, y);
        add(y, x);
    }
}

// Counted, then placed, into each new column, side by side: where a row
// lands in its column depends on timing, nothing that reads it does.
Pattern permuted_pattern(const cholmod_sparse& a, const Ints& position, Arrays& arrays) {
    const std::size_t n = a.ncol;
    Pattern out;
    out.p.resize(n + 1);
    fill(out.p, 0);
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            entries_of(a, position, c, [&](CholInt column, CholInt) {
                std::atomic_ref<CholInt>(out.p[at(column) + 1]).fetch_add(1, std::memory_order_relaxed);
            });
    });
    for (std::size_t k = 0; k < n; ++k) out.p[k + 1] += out.p[k];
    out.i.resize(at(out.p[n]));
    Ints next = arrays.take(0);
    std::copy(out.p.begin(), out.p.end() - 1, next.begin());
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            entries_of(a, position, c, [&](CholInt column, CholInt row) {
                out.i[at(std::atomic_ref<CholInt>(next[at(column)]).fetch_add(1, std::memory_order_relaxed))] = row;
            });
    });
    arrays.give(next);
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
    for (std::size_t k = 0; k < n; ++k) out.start[k + 1] += out.start[k];
    Ints next = arrays.take(0);
    std::copy(out.start.begin(), out.start.end() - 1, next.begin());
    out.list = arrays.take(0);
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
    Ints first = arrays.take(0), place = arrays.take(0);
    CholInt next = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (parent[j] == NONE) {
            first[j] = next;
            next += size[j];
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
        post_ = arrays.take(0);
        delta_ = arrays.take(0);
        maxfirst_ = arrays.take(NONE);
        prevleaf_ = arrays.take(NONE);
        ancestor_ = arrays.take(0);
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
        Ints roots;
        for (std::size_t k = 0; k < post_.size(); ++k) {
            const CholInt j = post_[k], p = parent_[at(j)];
            if (size_[at(j)] <= most && (p == NONE || size_[at(p)] > most)) roots.push_back(j);
        }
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
    Ordered out{arrays.take(0), arrays.take(0), arrays.take(0),
                arrays.take(0), postorder_places(parent, size, children, runs, arrays), arrays.take(0)};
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
// Found span by span side by side, and joined in the spans' order.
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
    std::vector<Ints> found((n + SPAN - 1) / SPAN);
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j)
            if (starts(j)) found[begin / SPAN].push_back(static_cast<CholInt>(j));
    });
    Supernodes out;
    for (const Ints& part : found) out.super.insert(out.super.end(), part.begin(), part.end());
    out.rows.resize(out.super.size());
    for_each_span(out.super.size(), SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) out.rows[s] = count[at(out.super[s])];
    });
    out.super.push_back(static_cast<CholInt>(n));
    return out;
}

// Each supernode's parent supernode, through its last column.
Ints supernode_parents(const Ints& super, const Ints& parent,
                                       Ints& owner) {
    const std::size_t count = super.size() - 1;
    owner.resize(parent.size());  // no more than it holds already, when handed one
    for_each_span(count, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s)
            for (CholInt k = super[s]; k < super[s + 1]; ++k) owner[at(k)] = static_cast<CholInt>(s);
    });
    Ints up(count);
    for (std::size_t s = 0; s < count; ++s) {
        const CholInt last = parent[at(super[s + 1] - 1)];
        up[s] = last == NONE ? NONE : owner[at(last)];
    }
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

// The fundamental supernodes merged, from the last to the first, into
// their parents where that parent comes next and the padding allowed.
Supernodes relaxed(const cholmod_common& c, const Supernodes& found, const Ints& parent,
                   Arrays& arrays) {
    const std::size_t count = found.super.size() - 1;
    Ints owner = arrays.take(0);
    const Ints up = supernode_parents(found.super, parent, owner);
    arrays.give(owner);
    Ints merged(count, NONE), columns(count), rows = found.rows;
    std::vector<std::int64_t> zeros(count, 0);
    for (std::size_t s = 0; s < count; ++s) columns[s] = found.super[s + 1] - found.super[s];
    for (std::size_t s = count >= 2 ? count - 1 : 0; s-- > 0;) {
        if (up[s] == NONE) continue;
        CholInt into = up[s];
        while (merged[at(into)] != NONE) into = merged[at(into)];
        for (CholInt t = up[s]; merged[at(t)] != NONE;) {
            const CholInt after = merged[at(t)];
            merged[at(t)] = into;
            t = after;
        }
        if (into != static_cast<CholInt>(s + 1)) continue;
        std::int64_t total = 0;
        if (!merges(c, columns[s], rows[s], columns[s + 1], rows[s + 1], zeros[s + 1], total)) continue;
        zeros[s] = total;
        merged[s + 1] = static_cast<CholInt>(s);
        rows[s] = columns[s] + rows[s + 1];
        columns[s] += columns[s + 1];
    }
    Supernodes out;
    for (std::size_t s = 0; s < count; ++s)
        if (merged[s] == NONE) {
            out.super.push_back(found.super[s]);
            out.rows.push_back(rows[s]);
        }
    out.super.push_back(found.super.back());
    return out;
}

// Fills each supernode's rows in L->s: its own columns, then, ascending,
// the rows below them of its columns of A and of its children's rows. A
// supernode is done once its children are, subtree by subtree side by side
// (each writes only its own rows, so the order they run in cannot matter).
// False when a supernode's rows are not as many as its column counts said.
// `a` is numbered as before the postorder; `up` holds each supernode's
// parent.
bool fill_rows(const Pattern& a, const Ordered& ordered, const Ints& up, cholmod_factor& L) {
    const auto* super = static_cast<const CholInt*>(L.super);
    const auto* pi = static_cast<const CholInt*>(L.pi);
    auto* ls = static_cast<CholInt*>(L.s);
    Arrays supernode_arrays(up.size());
    const std::size_t count = up.size();
    const Children children = children_of(up, Runs(count), supernode_arrays);
    auto pending = std::make_unique<std::atomic<CholInt>[]>(count);
    Ints leaves;
    for (std::size_t s = 0; s < count; ++s) {
        pending[s].store(static_cast<CholInt>(children.end(s) - children.begin(s)), std::memory_order_relaxed);
        if (children.end(s) == children.begin(s)) leaves.push_back(static_cast<CholInt>(s));
    }
    std::atomic<std::size_t> taken{0};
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
        for (const CholInt* c = children.begin(s); c != children.end(s); ++c) {
            const CholInt* last = ls + pi[*c + 1];
            const CholInt* from = std::lower_bound(static_cast<const CholInt*>(ls + pi[*c]), last, k2);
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
    run_side_by_side(factor_threads(), [&](std::size_t) {
        Ints found, merged;
        for (std::size_t k; exact.load(std::memory_order_relaxed) && (k = taken.fetch_add(LEAVES)) < leaves.size();)
            for (std::size_t leaf = k; leaf < std::min(leaves.size(), k + LEAVES); ++leaf)
                for (CholInt s = leaves[leaf]; s != NONE;) {
                    one(at(s), found, merged);
                    const CholInt p = up[at(s)];
                    if (p == NONE || pending[at(p)].fetch_sub(1, std::memory_order_acq_rel) != 1) break;
                    s = p;
                }
    });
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
        CholInt& c = most_c[begin / SPAN];
        CholInt& e = most_e[begin / SPAN];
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
    std::copy(ordered.perm.begin(), ordered.perm.end(), static_cast<CholInt*>(L->Perm));
    std::copy(ordered.count.begin(), ordered.count.end(), static_cast<CholInt*>(L->ColCount));
    L->ordering = CHOLMOD_GIVEN;
    Ints owner = arrays.take(0);
    const Ints up = supernode_parents(supernodes.super, ordered.parent, owner);
    if (!allocate(*L, supernodes, c) || !fill_rows(a, ordered, up, *L)) {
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
    Ints position = arrays.take(0);
    for_each_span(n, SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) position[at(perm[k])] = static_cast<CholInt>(k);
    });
    const Pattern pattern = permuted_pattern(a, position, arrays);
    arrays.give(position);
    Runs runs(pattern, given);
    t.pattern = clock.lap();
    const Ordered ordered = ordered_tree(pattern, perm, runs, arrays, t, clock);
    const Supernodes supernodes = relaxed(c, fundamental(ordered), ordered.parent, arrays);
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
