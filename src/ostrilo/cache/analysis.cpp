// CHOLMOD's settings and symbolic analysis: the fill-reducing ordering,
// part by part for a block of several connected parts.

#include "ostrilo/cache/cholesky.hpp"

#include <amd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <numeric>

#include "ostrilo/cache/dissection.hpp"
#include "ostrilo/cache/symbolic.hpp"
#include "ostrilo/threads.hpp"
#include "ostrilo/cache/matrix.hpp"

namespace ostrilo::cache_detail {

std::mutex& ordering_lock() {
    static std::mutex lock;
    return lock;
}

// Throws MemoryError or FactorError for a failed CHOLMOD call; returns
// quietly on success and on warnings.
void check_cholmod(const cholmod_common& c, Eigen::Index n) {
    if (c.status == CHOLMOD_OUT_OF_MEMORY || c.status == CHOLMOD_TOO_LARGE) out_of_memory(n, "Cholesky factorisation");
    if (c.status < CHOLMOD_OK) throw FactorError("Cholesky factorisation failed with status " + std::to_string(c.status) + ".");
}

// Whether the factor of a leading block of n rows bordered by `bordering`
// columns may come out column by column (simplicial) as well as
// supernodal. Beside a simplicial factor each border column is solved on
// its own: only for a short border.
bool either_form(const FactorOptions& opts, Eigen::Index n, Eigen::Index bordering) {
    return n < opts.simplicial_below && bordering <= 64;
}

// CHOLMOD's settings for a leading block of n rows bordered by `bordering`
// columns (the border's own and one per anchor); returns either_form.
bool configure_cholesky(cholmod_common& c, const FactorOptions& opts, Eigen::Index n, Eigen::Index bordering) {
    c.print = 0;
    c.error_handler = nullptr;
    const bool either = either_form(opts, n, bordering);
    c.supernodal = either ? CHOLMOD_AUTO : CHOLMOD_SUPERNODAL;
    c.supernodal_switch = opts.supernodal_from;
    c.final_ll = 1;
    // Merging supernodes stores explicit zeros; CHOLMOD's default allowance
    // pads a mesh's factor by half (68 million values for 45 million
    // nonzeros on a million-node plane). A quarter of that allowance keeps
    // the padding near a quarter, at no cost in time.
    for (double& z : c.zrelax) z *= 0.25;
    c.nmethods = 1;
    c.method[0].ordering = opts.cholesky_ordering == CholeskyOrdering::Amd ? CHOLMOD_AMD : CHOLMOD_METIS;
    c.postorder = 1;
    c.quick_return_if_not_posdef = 1;
    return either;
}

namespace {

// Blocks of this many rows and more are ordered by CHOLMOD whole.
constexpr Eigen::Index PARTS_BELOW = 200000;

// Each row's connected part of a pattern (the parts numbered by their
// first rows) and its place within the part, and each part's size.
struct Parts {
    std::vector<CholInt> part, local, sizes;
};

Parts connected_parts(Eigen::Index n, const CholInt* p, const CholInt* i) {
    std::vector<CholInt> root(static_cast<std::size_t>(n));
    std::iota(root.begin(), root.end(), CholInt{0});
    auto find = [&](CholInt k) {
        while (root[static_cast<std::size_t>(k)] != k) {
            root[static_cast<std::size_t>(k)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(k)])];
            k = root[static_cast<std::size_t>(k)];
        }
        return k;
    };
    for (CholInt c = 0; c < static_cast<CholInt>(n); ++c)
        for (CholInt q = p[c]; q < p[c + 1]; ++q) {
            const CholInt ra = find(i[q]), rc = find(c);
            if (ra != rc) root[static_cast<std::size_t>(std::max(ra, rc))] = std::min(ra, rc);
        }
    Parts out;
    out.part.resize(static_cast<std::size_t>(n));
    out.local.resize(static_cast<std::size_t>(n));
    for (CholInt k = 0; k < static_cast<CholInt>(n); ++k) {
        const CholInt r = find(k);
        if (r == k) {
            out.part[static_cast<std::size_t>(k)] = static_cast<CholInt>(out.sizes.size());
            out.sizes.push_back(0);
        } else {
            out.part[static_cast<std::size_t>(k)] = out.part[static_cast<std::size_t>(r)];
        }
        out.local[static_cast<std::size_t>(k)] = out.sizes[static_cast<std::size_t>(out.part[static_cast<std::size_t>(k)])]++;
    }
    return out;
}

// A compressed-column pattern of both triangles without the diagonal.
struct FullPattern {
    std::vector<CholInt> p, i;
};

// Rows ascending: column c takes its own rows above the diagonal as its
// column is read, and those below as the later columns are.
FullPattern both_triangles(Eigen::Index n, const CholInt* p, const CholInt* i) {
    FullPattern full;
    std::vector<CholInt>& full_p = full.p;
    full_p.assign(static_cast<std::size_t>(n) + 1, 0);
    for (CholInt c = 0; c < static_cast<CholInt>(n); ++c)
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != c) {
                ++full_p[static_cast<std::size_t>(c) + 1];
                ++full_p[static_cast<std::size_t>(i[q]) + 1];
            }
    for (Eigen::Index k = 0; k < n; ++k) full_p[static_cast<std::size_t>(k) + 1] += full_p[static_cast<std::size_t>(k)];
    std::vector<CholInt>& full_i = full.i;
    full_i.resize(static_cast<std::size_t>(full_p.back()));
    std::vector<CholInt> next(full_p.begin(), full_p.end() - 1);
    for (CholInt c = 0; c < static_cast<CholInt>(n); ++c)
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != c) {
                full_i[static_cast<std::size_t>(next[static_cast<std::size_t>(c)]++)] = i[q];
                full_i[static_cast<std::size_t>(next[static_cast<std::size_t>(i[q])]++)] = c;
            }
    return full;
}

// Minimum degree on one part (its rows `own`, m of them) by itself, into
// its place in perm from `first`.
void order_part(const Parts& parts, const FullPattern& full, const CholInt* own, CholInt m, std::size_t first,
                std::vector<CholInt>& perm) {
    const std::vector<CholInt>& full_p = full.p;
    std::vector<CholInt> lp(static_cast<std::size_t>(m) + 1, 0), li, order(static_cast<std::size_t>(m));
    for (CholInt j = 0; j < m; ++j) lp[static_cast<std::size_t>(j) + 1] = lp[static_cast<std::size_t>(j)] +
                                      (full_p[static_cast<std::size_t>(own[j]) + 1] - full_p[static_cast<std::size_t>(own[j])]);
    li.reserve(static_cast<std::size_t>(lp.back()));
    for (CholInt j = 0; j < m; ++j)
        for (CholInt q = full_p[static_cast<std::size_t>(own[j])]; q < full_p[static_cast<std::size_t>(own[j]) + 1]; ++q)
            li.push_back(parts.local[static_cast<std::size_t>(full.i[static_cast<std::size_t>(q)])]);
    double control[AMD_CONTROL], info[AMD_INFO];
    amd_defaults(control);
    const int status = amd_order(m, lp.data(), li.data(), order.data(), control, info);
    if (status == AMD_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) throw FactorError("Minimum-degree ordering failed with status " + std::to_string(status) + ".");
    for (CholInt j = 0; j < m; ++j) perm[first + static_cast<std::size_t>(j)] = own[order[static_cast<std::size_t>(j)]];
}

// The parts side by side, the largest first, each part's ordering into the
// place of its rows in the order of the parts' first rows.
std::vector<CholInt> order_parts(const Parts& parts, const FullPattern& full, Eigen::Index n) {
    const std::vector<CholInt>& sizes = parts.sizes;
    std::vector<std::size_t> start(sizes.size() + 1, 0);
    for (std::size_t k = 0; k < sizes.size(); ++k) start[k + 1] = start[k] + static_cast<std::size_t>(sizes[k]);
    std::vector<CholInt> members(static_cast<std::size_t>(n));
    for (CholInt k = 0; k < static_cast<CholInt>(n); ++k)
        members[start[static_cast<std::size_t>(parts.part[static_cast<std::size_t>(k)])] +
                static_cast<std::size_t>(parts.local[static_cast<std::size_t>(k)])] = k;
    std::vector<std::size_t> by_size(sizes.size());
    std::iota(by_size.begin(), by_size.end(), std::size_t{0});
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t x, std::size_t y) { return sizes[x] > sizes[y]; });
    std::vector<CholInt> perm(static_cast<std::size_t>(n));
    run_side_by_side(by_size.size(), [&](std::size_t job) {
        const std::size_t k = by_size[job];
        order_part(parts, full, members.data() + start[k], sizes[k], start[k], perm);
    });
    return perm;
}

// Minimum degree on each connected part of the upper-triangle pattern a
// (every diagonal stored) by itself, the parts side by side, placed in the
// order of their first rows: the fill of a part does not depend on the
// others, so this orders the whole block as well as minimum degree on all
// of it, and the parts are ordered at once. Empty for a connected block
// (or a large one), which CHOLMOD orders whole.
std::vector<CholInt> part_ordering(const cholmod_sparse& a) {
    const Eigen::Index n = static_cast<Eigen::Index>(a.ncol);
    const auto* p = static_cast<const CholInt*>(a.p);
    const auto* i = static_cast<const CholInt*>(a.i);
    if (n >= PARTS_BELOW) return {};
    const Parts parts = connected_parts(n, p, i);
    if (parts.sizes.size() < 2) return {};
    return order_parts(parts, both_triangles(n, p, i), n);
}

// The dissection of a large block whose rows' points are known; empty
// otherwise, for minimum degree to order.
std::vector<CholInt> dissected(const cholmod_sparse& a, const Dissection& dissection, PlanTimings* timings,
                               std::vector<PlaceRun>& leaves) {
    const Eigen::Index n = static_cast<Eigen::Index>(a.ncol);
    const NodePoints* points = dissection.points;
    if (points == nullptr || n < dissection.from || n < 1) return {};
    if (points->x.size() != a.ncol || points->y.size() != a.ncol) return {};
    return dissection_ordering(static_cast<CholInt>(n), static_cast<const CholInt*>(a.p),
                               static_cast<const CholInt*>(a.i), *points, DISSECTION_LEAF, timings, &leaves);
}

// Minimum degree on the whole block, the ordering CHOLMOD's own analysis
// would choose, worked out apart so that its time is seen apart from the
// symbolic analysis on it (which comes out the same); empty when it fails,
// for that analysis to take over.
std::vector<CholInt> minimum_degree(cholmod_sparse& a, cholmod_common& c) {
    std::vector<CholInt> perm(a.ncol);
    if (!cholmod_amd(&a, nullptr, 0, perm.data(), &c)) return {};
    return perm;
}

// CHOLMOD's analysis under `perm`; a supernodal one is worked out side by
// side (the same factor, array for array), and by CHOLMOD itself only where
// that could not be made but for want of memory.
cholmod_factor* given_analysis(cholmod_sparse& a, std::vector<CholInt>& perm, const std::vector<PlaceRun>& leaves,
                               cholmod_common& c) {
    if (c.supernodal == CHOLMOD_SUPERNODAL && c.postorder && a.ncol > 0) {
        cholmod_factor* L = supernodal_analysis(a, perm.data(), c, nullptr, leaves);
        if (L != nullptr || c.status == CHOLMOD_OUT_OF_MEMORY || c.status == CHOLMOD_TOO_LARGE) return L;
    }
    return cholmod_analyze_p(&a, perm.data(), nullptr, 0, &c);
}

}  // namespace

// CHOLMOD's analysis; under the ordering lock for nested dissection, whose
// partitioner draws from a random generator shared by the whole process (two
// at once would make each other's orderings, and so their answers, depend on
// timing). The minimum-degree ordering keeps all its state in its arguments;
// a large block whose rows' points are known is dissected along them
// (dissected), and a block of several parts is ordered part by part
// (part_ordering).
cholmod_factor* analyse(cholmod_sparse& a, cholmod_common& c, const Dissection& dissection, PlanTimings* timings) {
    if (c.method[0].ordering == CHOLMOD_AMD) {
        std::vector<PlaceRun> leaves;
        std::vector<CholInt> perm = dissected(a, dissection, timings, leaves);
        if (perm.empty()) perm = part_ordering(a);
        const bool whole = perm.empty();
        Stopwatch clock;
        if (whole) perm = minimum_degree(a, c);
        if (timings != nullptr && whole) timings->ordering = clock.lap();
        if (perm.empty()) return cholmod_analyze(&a, &c);
        clock.lap();
        c.method[0].ordering = CHOLMOD_GIVEN;
        cholmod_factor* L = given_analysis(a, perm, leaves, c);
        c.method[0].ordering = CHOLMOD_AMD;
        // As CHOLMOD's own minimum-degree analysis would have marked it.
        if (L != nullptr && whole) L->ordering = CHOLMOD_AMD;
        if (timings != nullptr) timings->symbolic = clock.lap();
        return L;
    }
    if (c.method[0].ordering != CHOLMOD_METIS) return cholmod_analyze(&a, &c);
    std::lock_guard guard(ordering_lock());
    return cholmod_analyze(&a, &c);
}

// A pattern-only CHOLMOD view of a compressed-column upper triangle.
cholmod_sparse upper_view(Eigen::Index n, const CholInt* p, const CholInt* i, const double* x) {
    cholmod_sparse a{};
    a.nrow = a.ncol = static_cast<std::size_t>(n);
    a.nzmax = static_cast<std::size_t>(p[n]);
    a.p = const_cast<CholInt*>(p);
    a.i = const_cast<CholInt*>(i);
    a.x = const_cast<double*>(x);
    a.stype = 1;
    a.itype = CHOLMOD_INT;
    a.xtype = x != nullptr ? CHOLMOD_REAL : CHOLMOD_PATTERN;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = 1;
    a.packed = 1;
    return a;
}

}  // namespace ostrilo::cache_detail
