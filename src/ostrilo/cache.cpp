#include "ostrilo/cache.hpp"

#include <Eigen/OrderingMethods>
#include <slu_ddefs.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <amd.h>
#include <cholmod.h>
#include <cholmod_supernodal.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>
#include <variant>

#include "ostrilo/cache/sha256.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/interrupts.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/text.hpp"



namespace ostrilo {

namespace {

// --- the caches ----------------------------------------------------------------------

constexpr std::size_t CAPACITY = 2;

std::recursive_mutex& cache_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Least recently used first.
template <typename V>
using LruList = std::vector<std::pair<std::string, V>>;

template <typename V>
typename LruList<V>::iterator find_entry(LruList<V>& list, const std::string& key) {
    auto it = list.begin();
    while (it != list.end() && it->first != key) ++it;
    return it;
}

// Moves the entry to the most recently used end; returns a reference to it.
template <typename V>
V& touch(LruList<V>& list, typename LruList<V>::iterator it) {
    std::rotate(it, it + 1, list.end());
    return list.back().second;
}

template <typename V>
void trim_to_capacity(LruList<V>& list) {
    while (list.size() > CAPACITY) list.erase(list.begin());
}

// One SuperLU factorisation: L and U with the row and (post-ordered) column
// permutations that the triangular solves need.
struct LuFactor {
    SuperMatrix L{};
    SuperMatrix U{};
    std::vector<int> perm_r;
    std::vector<int> perm_c;

    LuFactor() = default;
    LuFactor(const LuFactor&) = delete;
    LuFactor& operator=(const LuFactor&) = delete;
    ~LuFactor() {
        if (L.Store != nullptr) Destroy_SuperNode_Matrix(&L);
        if (U.Store != nullptr) Destroy_CompCol_Matrix(&U);
    }
};

// CHOLMOD's 32-bit interface: half the index memory of the 64-bit one, and
// a factor too large for it is far beyond this machine's memory anyway
// (CHOLMOD then reports it as too large, which ends as the memory sentence).
using CholInt = int;

// The border's columns after forward substitution, W = L^-1 P B. A column
// of B reaches only the supernodes on the paths from its rows to the root,
// so W is kept per supernode: a dense block over the supernode's own columns
// for just the border columns that reach it (ascending).
struct ForwardBorder {
    std::vector<std::size_t> offset;  // per supernode: where its block starts in `values`
    std::vector<int> first;           // per supernode: where its border columns start in `columns`
    std::vector<int> columns;
    std::vector<double> values;
};

// A supernodal Cholesky factor of the leading block (with its anchor
// shifts), and the LU of the dense Schur complement of the border.
struct CholeskyFactor {
    cholmod_common common{};
    cholmod_factor* L = nullptr;
    Eigen::Index leading = 0;
    Eigen::Index extra = 0;                   // border columns, then one per anchor
    ForwardBorder border;
    // Beside a simplicial factor: W = L^-1 P B by columns, each over the
    // rows (in the factor's order, ascending) its entries reach.
    std::vector<std::size_t> reach_start;
    std::vector<CholInt> reach_rows;
    std::vector<double> reach_values;
    // A simplicial factor is worked out here from CHOLMOD's analysis (its
    // ordering and column counts): per column the diagonal first, then the
    // rows below it, ascending; column j ends where column j + 1 starts.
    std::vector<CholInt> column_start;
    std::vector<CholInt> column_rows;
    std::vector<double> column_values;
    Eigen::FullPivLU<Eigen::MatrixXd> schur;  // extra x extra

    CholeskyFactor() { cholmod_start(&common); }
    CholeskyFactor(const CholeskyFactor&) = delete;
    CholeskyFactor& operator=(const CholeskyFactor&) = delete;
    ~CholeskyFactor() {
        if (L != nullptr) cholmod_free_factor(&L, &common);
        cholmod_finish(&common);
    }
};

struct Factorisation {
    int n = 0;
    std::int64_t nonzeros = 0;  // of the matrix factorised: no other matrix can share its key
    std::unique_ptr<LuFactor> lu;
    std::unique_ptr<CholeskyFactor> cholesky;
    // A solve writes the Cholesky factor's workspace: one solve at a time per
    // factorisation, while other factorisations solve on.
    std::mutex solving;
};

LruList<std::shared_ptr<const Network>>& meshes() {
    static LruList<std::shared_ptr<const Network>> list;
    return list;
}

LruList<std::shared_ptr<Factorisation>>& factors() {
    static LruList<std::shared_ptr<Factorisation>> list;
    return list;
}

FactorOptions& current_options() {
    static FactorOptions options;
    return options;
}

std::mutex& ordering_lock() {
    static std::mutex lock;
    return lock;
}

colperm_t to_colperm(ColumnOrdering o) {
    switch (o) {
        case ColumnOrdering::Natural: return NATURAL;
        case ColumnOrdering::MmdAtA: return MMD_ATA;
        case ColumnOrdering::MmdAtPlusA: return MMD_AT_PLUS_A;
        case ColumnOrdering::Colamd: return COLAMD;
        case ColumnOrdering::AmdAtPlusA: return MY_PERMC;
    }
    return COLAMD;
}

// A compressed-column view of `m` for SuperLU, which takes non-const
// pointers but only reads the arrays.
struct SuperLuView {
    SuperMatrix A{};
    explicit SuperLuView(const SparseMatrix& m) {
        dCreate_CompCol_Matrix(&A, static_cast<int>(m.rows()), static_cast<int>(m.cols()),
                               static_cast<int>(m.nonZeros()), const_cast<double*>(m.valuePtr()),
                               const_cast<int*>(m.innerIndexPtr()), const_cast<int*>(m.outerIndexPtr()), SLU_NC,
                               SLU_D, SLU_GE);
    }
    ~SuperLuView() { Destroy_SuperMatrix_Store(&A); }
    SuperLuView(const SuperLuView&) = delete;
    SuperLuView& operator=(const SuperLuView&) = delete;
};

void require_square(const SparseMatrix& m) {
    if (m.rows() != m.cols())
        throw FactorError("Sparse LU needs a square matrix, not " + std::to_string(m.rows()) + " x " +
                          std::to_string(m.cols()) + ".");
}

// Compressed form, copied only when the matrix is not compressed already.
const SparseMatrix& compressed(const SparseMatrix& m, SparseMatrix& storage) {
    if (m.isCompressed()) return m;
    storage = m;
    storage.makeCompressed();
    return storage;
}

class StatGuard {
public:
    StatGuard() { StatInit(&stat); }
    ~StatGuard() { StatFree(&stat); }
    StatGuard(const StatGuard&) = delete;
    StatGuard& operator=(const StatGuard&) = delete;
    SuperLUStat_t stat{};
};

superlu_options_t superlu_options(const FactorOptions& o) {
    superlu_options_t options;
    set_default_options(&options);
    options.ColPerm = to_colperm(o.ordering);
    options.SymmetricMode = o.symmetric_mode ? YES : NO;
    options.DiagPivotThresh = o.diag_pivot_thresh;
    options.PrintStat = NO;
    return options;
}

std::vector<int> order_columns(const SparseMatrix& m, ColumnOrdering ordering) {
    std::vector<int> perm(static_cast<std::size_t>(m.cols()));
    if (perm.empty()) return perm;
    if (ordering == ColumnOrdering::AmdAtPlusA) {
        // Eigen's ordering lists, for each pivot position, the column taken
        // there; SuperLU wants each column's position.
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> pivots;
        Eigen::AMDOrdering<int>()(m, pivots);
        for (int k = 0; k < pivots.size(); ++k) perm[static_cast<std::size_t>(pivots.indices()[k])] = k;
        return perm;
    }
    SuperLuView view(m);
    // The minimum-degree routines are not known to be re-entrant.
    std::lock_guard guard(ordering_lock());
    get_perm_c(static_cast<int>(to_colperm(ordering)), &view.A, perm.data());
    return perm;
}

// --- the dense kernels' workspace ----------------------------------------------------

// The BLAS under the supernodal Cholesky and the sparse LU (OpenBLAS) maps a
// workspace of 128 MiB the first time a call needs one and keeps it for the
// calls that follow; when the address space will not hold it, it tries
// again for ever, and a run under `ulimit -v` spun at full load instead of
// ending. So the room is tried here first: once, by a small factorisation
// that makes the workspace while memory is still there, and again whenever
// two calls overlap (the second may need a workspace of its own). Refused,
// it is memory running out.
constexpr std::size_t BLAS_WORKSPACE = std::size_t{144} << 20;

bool room_for_blas_workspace() {
    void* p = mmap(nullptr, BLAS_WORKSPACE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, BLAS_WORKSPACE);
    return true;
}

// A 1 x 1 supernodal Cholesky factorisation: one LAPACK call, which takes
// the workspace. False when CHOLMOD ran out of memory on the way.
bool make_blas_workspace() {
    cholmod_common c{};
    cholmod_start(&c);
    c.print = 0;
    c.error_handler = nullptr;
    c.supernodal = CHOLMOD_SUPERNODAL;
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_NATURAL;
    bool made = false;
    if (cholmod_sparse* A = cholmod_allocate_sparse(1, 1, 1, 1, 1, 1, CHOLMOD_REAL, &c)) {
        static_cast<CholInt*>(A->p)[0] = 0;
        static_cast<CholInt*>(A->p)[1] = 1;
        static_cast<CholInt*>(A->i)[0] = 0;
        static_cast<double*>(A->x)[0] = 1.0;
        if (cholmod_factor* L = cholmod_analyze(A, &c)) {
            made = cholmod_factorize(A, L, &c) != 0 && c.status == CHOLMOD_OK;
            cholmod_free_factor(&L, &c);
        }
        cholmod_free_sparse(&A, &c);
    }
    cholmod_finish(&c);
    return made;
}

// Held around every call into CHOLMOD's supernodal routines or SuperLU;
// throws std::bad_alloc when the BLAS could not have its workspace.
class BlasUse {
public:
    BlasUse() {
        std::lock_guard guard(lock());
        if (active() >= made()) {
            if (!room_for_blas_workspace()) throw std::bad_alloc();
            if (active() == 0) {
                if (!make_blas_workspace()) throw std::bad_alloc();
                made() = 1;
            }
        }
        ++active();
    }
    ~BlasUse() {
        std::lock_guard guard(lock());
        --active();
    }
    BlasUse(const BlasUse&) = delete;
    BlasUse& operator=(const BlasUse&) = delete;

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static int& active() {
        static int n = 0;
        return n;
    }
    // Workspaces known to exist: only the first is, as only that one was
    // made with no other call running.
    static int& made() {
        static int n = 0;
        return n;
    }
};

[[noreturn]] void out_of_memory(Eigen::Index n, const std::string& detail = {}) {
    throw MemoryError("Not enough memory to factorise the sparse system of " + thousands(static_cast<std::int64_t>(n)) +
                      " equations" + (detail.empty() ? "" : " (" + detail + ")") + ".");
}

// The size of the system the sparse LU is working on, on this thread, for
// the memory sentence of an allocation that fails deep inside the library.
thread_local Eigen::Index lu_equations = 0;

struct LuEquations {
    explicit LuEquations(Eigen::Index n) : saved(lu_equations) { lu_equations = n; }
    ~LuEquations() { lu_equations = saved; }
    LuEquations(const LuEquations&) = delete;
    LuEquations& operator=(const LuEquations&) = delete;
    Eigen::Index saved;
};

// Every row and every column holds at least one stored entry: SuperLU reads
// uninitialised memory on an empty one, and such a matrix is singular.
void require_no_empty_line(const SparseMatrix& m) {
    const int* outer = m.outerIndexPtr();
    std::vector<char> row_seen(static_cast<std::size_t>(m.rows()), 0);
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
        if (outer[c + 1] == outer[c])
            throw FactorError("Matrix is exactly singular: column " + std::to_string(c) + " has no stored entry.");
        for (int k = outer[c]; k < outer[c + 1]; ++k) row_seen[static_cast<std::size_t>(m.innerIndexPtr()[k])] = 1;
    }
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        if (!row_seen[static_cast<std::size_t>(r)])
            throw FactorError("Matrix is exactly singular: row " + std::to_string(r) + " has no stored entry.");
}

// Factorises a square compressed-column matrix by SuperLU; throws FactorError
// when SuperLU reports an exactly singular factor, MemoryError when it runs
// out of memory.
std::unique_ptr<LuFactor> factorise_lu(const SparseMatrix& m, const FactorOptions& opts, ColumnOrdering ordering,
                                       const ColumnPermutation* permutation) {
    const int n = static_cast<int>(m.cols());
    const LuEquations equations(n);
    auto f = std::make_unique<LuFactor>();
    superlu_options_t options = superlu_options(opts);
    options.ColPerm = to_colperm(ordering);
    if (permutation != nullptr) {
        f->perm_c = permutation->perm_c;
    } else {
        f->perm_c = order_columns(m, ordering);
    }
    f->perm_r.assign(static_cast<std::size_t>(n), 0);
    std::vector<int> etree(static_cast<std::size_t>(n));

    SuperLuView view(m);
    SuperMatrix AC{};
    const BlasUse blas;
    sp_preorder(&options, &view.A, f->perm_c.data(), etree.data(), &AC);
    StatGuard stat;
    GlobalLU_t glu{};
    int info = 0;
    dgstrf(&options, &AC, sp_ienv(2), sp_ienv(1), etree.data(), nullptr, 0, f->perm_c.data(), f->perm_r.data(),
           &f->L, &f->U, &glu, &stat.stat, &info);
    Destroy_CompCol_Permuted(&AC);
    if (info > n) {
        // L and U are not made on this path.
        f->L.Store = nullptr;
        f->U.Store = nullptr;
        out_of_memory(n, "sparse LU stopped after allocating " + thousands(static_cast<std::int64_t>(info - n)) +
                             " bytes");
    }
    if (info > 0)
        throw FactorError("Matrix is exactly singular: U(" + std::to_string(info - 1) + ", " +
                          std::to_string(info - 1) + ") is zero.");
    if (info < 0) throw FactorError("Sparse LU rejected argument " + std::to_string(-info) + ".");
    return f;
}

Eigen::MatrixXd solve_lu(LuFactor& f, int n, Eigen::MatrixXd answer) {
    const LuEquations equations(n);
    const BlasUse blas;
    SuperMatrix B{};
    dCreate_Dense_Matrix(&B, n, static_cast<int>(answer.cols()), answer.data(), n, SLU_DN, SLU_D, SLU_GE);
    StatGuard stat;
    int info = 0;
    dgstrs(NOTRANS, &f.L, &f.U, f.perm_c.data(), f.perm_r.data(), &B, &stat.stat, &info);
    Destroy_SuperMatrix_Store(&B);
    if (info != 0) throw FactorError("Sparse triangular solve rejected argument " + std::to_string(-info) + ".");
    return answer;
}

// Value stored at (row, col), 0 when the entry is not stored; `found` tells.
double stored(const SparseMatrix& m, int row, int col, bool& found) {
    const int* begin = m.innerIndexPtr() + m.outerIndexPtr()[col];
    const int* end = m.innerIndexPtr() + m.outerIndexPtr()[col + 1];
    const int* at = std::lower_bound(begin, end, row);
    found = at != end && *at == row;
    return found ? m.valuePtr()[at - m.innerIndexPtr()] : 0.0;
}

// Symmetric in pattern and values, with rows ascending in every column. The
// columns are read in order, so the mirrors of a column's entries above the
// diagonal are met in order too, each column's entries below its diagonal
// one after the other: a cursor per column walks them, and must have
// walked them all at the end.
bool symmetric(const SparseMatrix& m) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    const double* values = m.valuePtr();
    const Eigen::Index n = m.cols();
    std::vector<int> below(static_cast<std::size_t>(n));  // per column: its next entry below the diagonal
    for (Eigen::Index c = 0; c < n; ++c) {
        int k = outer[c];
        for (; k < outer[c + 1] && inner[k] < c; ++k) {
            if (k > outer[c] && inner[k] <= inner[k - 1]) return false;
            int& mirror = below[static_cast<std::size_t>(inner[k])];
            if (mirror == outer[inner[k] + 1] || inner[mirror] != c || values[mirror] != values[k]) return false;
            ++mirror;
        }
        if (k > outer[c] && k < outer[c + 1] && inner[k] <= inner[k - 1]) return false;
        if (k < outer[c + 1] && inner[k] == c) ++k;
        below[static_cast<std::size_t>(c)] = k;
        for (int j = k + 1; j < outer[c + 1]; ++j)
            if (inner[j] <= inner[j - 1]) return false;
    }
    for (Eigen::Index c = 0; c < n; ++c)
        if (below[static_cast<std::size_t>(c)] != outer[c + 1]) return false;
    return true;
}

// Throws MemoryError or FactorError for a failed CHOLMOD call; returns
// quietly on success and on warnings.
void check_cholmod(const cholmod_common& c, Eigen::Index n) {
    if (c.status == CHOLMOD_OUT_OF_MEMORY || c.status == CHOLMOD_TOO_LARGE) out_of_memory(n, "Cholesky factorisation");
    if (c.status < CHOLMOD_OK) throw FactorError("Cholesky factorisation failed with status " + std::to_string(c.status) + ".");
}

// A dense CHOLMOD view of column-major memory (no copy).
cholmod_dense dense_view(Eigen::MatrixXd& x) {
    cholmod_dense d{};
    d.nrow = static_cast<std::size_t>(x.rows());
    d.ncol = static_cast<std::size_t>(x.cols());
    d.nzmax = d.nrow * d.ncol;
    d.d = d.nrow;
    d.x = x.data();
    d.z = nullptr;
    d.xtype = CHOLMOD_REAL;
    d.dtype = CHOLMOD_DOUBLE;
    return d;
}

// The supernodal factor's arrays, typed.
struct SupernodalView {
    std::size_t count = 0;
    const CholInt* super = nullptr;  // first column of each supernode
    const CholInt* pi = nullptr;     // start of each supernode's rows in `rows`
    const CholInt* px = nullptr;     // start of each supernode's block in `x`
    const CholInt* rows = nullptr;
    const CholInt* perm = nullptr;   // L L' = A(perm, perm)
    const double* x = nullptr;

    explicit SupernodalView(const cholmod_factor& L)
        : count(L.nsuper),
          super(static_cast<const CholInt*>(L.super)),
          pi(static_cast<const CholInt*>(L.pi)),
          px(static_cast<const CholInt*>(L.px)),
          rows(static_cast<const CholInt*>(L.s)),
          perm(static_cast<const CholInt*>(L.Perm)),
          x(static_cast<const double*>(L.x)) {}
    Eigen::Index width(std::size_t s) const { return static_cast<Eigen::Index>(super[s + 1] - super[s]); }
    Eigen::Index height(std::size_t s) const { return static_cast<Eigen::Index>(pi[s + 1] - pi[s]); }
};

using ConstBlock = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using Block = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// A simplicial LL' factor's columns: the diagonal first, then the rows
// below it.
struct SimplicialView {
    const CholInt* p = nullptr;
    const CholInt* rows = nullptr;
    const double* x = nullptr;

    explicit SimplicialView(const CholeskyFactor& f)
        : p(f.column_start.data()), rows(f.column_rows.data()), x(f.column_values.data()) {}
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

// L x = b (forward) or L' x = b (backward) in the factor's own order, in
// place; CHOLMOD's substitutions without its allocation of a second copy.
void substitute(CholeskyFactor& f, Eigen::MatrixXd& x, bool forward) {
    if (x.cols() == 0 || x.rows() == 0) return;
    if (!f.L->is_super) {
        const SimplicialView l(f);
        if (forward) simplicial_forward(l, f.leading, x);
        else simplicial_backward(l, f.leading, x);
        return;
    }
    cholmod_dense b = dense_view(x);
    const BlasUse blas;
    cholmod_dense* work = cholmod_allocate_dense(f.L->maxesize, static_cast<std::size_t>(x.cols()),
                                                   f.L->maxesize, CHOLMOD_REAL, &f.common);
    if (work == nullptr) check_cholmod(f.common, f.leading);
    const int ok = forward ? cholmod_super_lsolve(f.L, &b, work, &f.common)
                           : cholmod_super_ltsolve(f.L, &b, work, &f.common);
    cholmod_free_dense(&work, &f.common);
    if (!ok) {
        check_cholmod(f.common, f.leading);
        throw FactorError("Cholesky solve failed.");
    }
}

// W = L^-1 P B and the Schur complement's update -W'W, supernode by
// supernode from the leaves up, only where B's columns reach. `entries`
// holds B's columns as (row of the leading block, value) lists.
ForwardBorder forward_border(const cholmod_factor& L, Eigen::Index n,
                             const std::vector<std::vector<std::pair<Eigen::Index, double>>>& entries,
                             Eigen::MatrixXd& schur) {
    const SupernodalView v(L);
    const std::size_t count = v.count;
    std::vector<int> owner(static_cast<std::size_t>(n));
    for (std::size_t s = 0; s < count; ++s)
        for (CholInt k = v.super[s]; k < v.super[s + 1]; ++k) owner[static_cast<std::size_t>(k)] = static_cast<int>(s);
    std::vector<CholInt> position(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) position[static_cast<std::size_t>(v.perm[k])] = k;
    // A supernode's parent owns the first row below its diagonal block.
    auto parent = [&](std::size_t s) -> int {
        if (v.height(s) == v.width(s)) return -1;
        return owner[static_cast<std::size_t>(v.rows[v.pi[s] + v.width(s)])];
    };
    // The supernodes each column reaches: upward from its rows, stopping
    // where this column has been already.
    ForwardBorder w;
    const int extra = static_cast<int>(entries.size());
    std::vector<int> last(count, -1), reached(count + 1, 0);
    auto walk = [&](const auto& visit) {
        std::fill(last.begin(), last.end(), -1);
        for (int j = 0; j < extra; ++j)
            for (const auto& [row, value] : entries[static_cast<std::size_t>(j)])
                for (int s = owner[static_cast<std::size_t>(position[static_cast<std::size_t>(row)])];
                     s >= 0 && last[static_cast<std::size_t>(s)] != j; s = parent(static_cast<std::size_t>(s))) {
                    last[static_cast<std::size_t>(s)] = j;
                    visit(static_cast<std::size_t>(s), j);
                }
    };
    walk([&](std::size_t s, int) { ++reached[s + 1]; });
    w.first.assign(count + 1, 0);
    w.offset.assign(count + 1, 0);
    for (std::size_t s = 0; s < count; ++s) {
        w.first[s + 1] = w.first[s] + reached[s + 1];
        w.offset[s + 1] = w.offset[s] + static_cast<std::size_t>(reached[s + 1]) * static_cast<std::size_t>(v.width(s));
    }
    w.columns.resize(static_cast<std::size_t>(w.first[count]));
    {
        std::vector<int> fill(w.first.begin(), w.first.end() - 1);
        walk([&](std::size_t s, int j) { w.columns[static_cast<std::size_t>(fill[s]++)] = j; });
    }
    w.values.assign(w.offset[count], 0.0);
    // The column's position among those reaching supernode s.
    auto slot = [&](std::size_t s, int j) {
        const int* begin = w.columns.data() + w.first[s];
        const int* end = w.columns.data() + w.first[s + 1];
        return static_cast<Eigen::Index>(std::lower_bound(begin, end, j) - begin);
    };
    for (int j = 0; j < extra; ++j)
        for (const auto& [row, value] : entries[static_cast<std::size_t>(j)]) {
            const CholInt k = position[static_cast<std::size_t>(row)];
            const std::size_t s = static_cast<std::size_t>(owner[static_cast<std::size_t>(k)]);
            w.values[w.offset[s] + static_cast<std::size_t>(slot(s, j) * v.width(s) + (k - v.super[s]))] += value;
        }
    // Supernodes are numbered children first, so one ascending pass meets
    // every block after all the updates it receives.
    Eigen::MatrixXd below, gram;
    std::vector<Eigen::Index> into;
    for (std::size_t s = 0; s < count; ++s) {
        const Eigen::Index cols = w.first[s + 1] - w.first[s];
        if (cols == 0) continue;
        const Eigen::Index width = v.width(s), height = v.height(s);
        Block xs(w.values.data() + w.offset[s], width, cols, Eigen::OuterStride<>(width));
        const ConstBlock ls(v.x + v.px[s], height, width, Eigen::OuterStride<>(height));
        ls.topRows(width).triangularView<Eigen::Lower>().solveInPlace(xs);
        gram.noalias() = xs.transpose() * xs;
        const int* js = w.columns.data() + w.first[s];
        for (Eigen::Index b = 0; b < cols; ++b)
            for (Eigen::Index a = 0; a < cols; ++a) schur(js[a], js[b]) -= gram(a, b);
        if (height == width) continue;
        below.noalias() = ls.bottomRows(height - width) * xs;
        // Each row below lies in an ancestor that all of these columns reach.
        int target = -1;
        into.resize(static_cast<std::size_t>(cols));
        for (Eigen::Index i = 0; i < height - width; ++i) {
            const CholInt k = v.rows[v.pi[s] + width + i];
            const int t = owner[static_cast<std::size_t>(k)];
            if (t != target) {
                target = t;
                for (Eigen::Index a = 0; a < cols; ++a) into[static_cast<std::size_t>(a)] = slot(static_cast<std::size_t>(t), js[a]);
            }
            const std::size_t tw = static_cast<std::size_t>(v.width(static_cast<std::size_t>(t)));
            double* base = w.values.data() + w.offset[static_cast<std::size_t>(t)] +
                           static_cast<std::size_t>(k - v.super[static_cast<std::size_t>(t)]);
            for (Eigen::Index a = 0; a < cols; ++a) base[static_cast<std::size_t>(into[static_cast<std::size_t>(a)]) * tw] -= below(i, a);
        }
    }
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

// Threads of a numeric factorisation: the process's meshing threads.
unsigned factor_threads() { return std::max(1u, meshing_threads()); }

// One call of run_side_by_side, shared with the threads that help with it.
// A helper that comes to it after every job is taken finds nothing to do
// and touches nothing else, so the caller waits for its jobs, not for its
// helpers: on a busy machine a helper slow to be scheduled costs nothing.
struct SideBySide {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* job = nullptr;
    std::atomic<std::size_t> taken{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr failure;

    void work() {
        for (std::size_t k; (k = taken.fetch_add(1)) < count;) {
            std::exception_ptr error;
            try {
                (*job)(k);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard guard(mutex);
            if (error && !failure) failure = error;
            if (++done == count) finished.notify_all();
        }
    }
};

// The threads that help the factorisations, started when first wanted and
// kept for the process, each waiting for the next call to help with. Never
// destroyed: a plan set aside may still be ordering on its own thread while
// the process runs its exit handlers, and asks for helpers then; the helpers
// themselves only ever wait at exit, their callers having waited for every
// job.
class FactorHelpers {
public:
    static FactorHelpers& get() {
        static FactorHelpers* const helpers = new FactorHelpers;
        return *helpers;
    }
    FactorHelpers(const FactorHelpers&) = delete;
    FactorHelpers& operator=(const FactorHelpers&) = delete;
    // Offers `call` to up to `wanted` helpers; false when none can help (a
    // forked child has none of its parent's threads).
    bool offer(const std::shared_ptr<SideBySide>& call, unsigned wanted) {
        if (getpid() != owner_) return false;
        {
            std::lock_guard guard(mutex_);
            const InterruptsHeld held;  // kept by the helper for good
            while (threads_.size() < wanted) {
                try {
                    threads_.emplace_back([this] { serve(); });
                } catch (const std::system_error&) {
                    break;  // no thread to spare: the others take its share
                }
            }
            if (threads_.empty()) return false;
            call_ = call;
            ++generation_;
        }
        wake_.notify_all();
        return true;
    }

private:
    FactorHelpers() : owner_(getpid()) {}
    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<SideBySide> call;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                call = call_;
            }
            if (call) call->work();
        }
    }
    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;
    std::shared_ptr<SideBySide> call_;
    std::uint64_t generation_ = 0;
};

// Calls job(0) .. job(count - 1) on the calling thread and up to
// factor_threads() - 1 helpers, each taking the next job not yet taken. The
// first exception a job raises is raised again here once all are done.
void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& job) {
    auto call = std::make_shared<SideBySide>();
    call->count = count;
    call->job = &job;
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(factor_threads() - 1, count > 0 ? count - 1 : 0));
    if (helpers > 0) FactorHelpers::get().offer(call, helpers);
    call->work();
    std::unique_lock lock(call->mutex);
    call->finished.wait(lock, [&] { return call->done == call->count; });
    if (call->failure) std::rethrow_exception(call->failure);
}

// W = L^-1 P B beside a simplicial factor, and the Schur complement's
// update -W'W. A column of B reaches only the rows on the elimination tree's
// paths from its entries to the root (a column's parent is its first row
// below the diagonal), so each column of W is solved over just those rows,
// ascending, which puts every row after all the rows that update it.
void simplicial_border(CholeskyFactor& f, const std::vector<std::vector<std::pair<Eigen::Index, double>>>& entries,
                       Eigen::MatrixXd& schur) {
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

// The elimination tree of the leading block (n rows) of m, which stores both
// triangles with rows ascending, under the ordering `perm` (position is its
// inverse): the parent of column k of L is its first row below the
// diagonal, -1 at a root. Liu's algorithm, with path compression.
std::vector<CholInt> elimination_tree(const SparseMatrix& m, Eigen::Index n, const CholInt* perm,
                                      const std::vector<CholInt>& position) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    std::vector<CholInt> parent(static_cast<std::size_t>(n), -1), ancestor(static_cast<std::size_t>(n), -1);
    for (CholInt k = 0; k < static_cast<CholInt>(n); ++k) {
        const int col = perm[k];
        for (int q = outer[col]; q < outer[col + 1] && inner[q] < n; ++q)
            for (CholInt j = position[static_cast<std::size_t>(inner[q])]; j != -1 && j < k;) {
                const CholInt next = ancestor[static_cast<std::size_t>(j)];
                ancestor[static_cast<std::size_t>(j)] = k;
                if (next == -1) {
                    parent[static_cast<std::size_t>(j)] = k;
                    break;
                }
                j = next;
            }
    }
    return parent;
}

// The simplicial factor's numeric values, row by row of L (up-looking):
// row k solves with the rows above it over the elimination tree's reach of
// the matrix's column k, which is the pattern of that row; each entry is
// appended to its column, so a column's rows come out ascending. A row
// reads only columns of its own subtree, and those hold by then exactly the
// rows of that subtree above it; so the rows of disjoint subtrees may be
// worked out in any order, each subtree's in ascending order, and the rows
// above them after them all: every value is the same bit for bit.
struct UpLooking {
    const SparseMatrix& m;
    Eigen::Index n;
    const CholInt* perm;
    const CholInt* position;
    const CholInt* parent;
    const double* shift;  // by the matrix's own row
    CholeskyFactor& f;
    CholInt* next;        // per column: where its next entry goes

    // Rows begin .. end-1, with workspaces for the rows from `base` (every
    // row these reach lies in base .. end-1); `values` must be zero, and is
    // left so. False at a pivot that is not positive.
    bool rows(CholInt begin, CholInt end, CholInt base, double* values, CholInt* mark, CholInt* stack) const {
        const int* outer = m.outerIndexPtr();
        const int* inner = m.innerIndexPtr();
        const double* matrix = m.valuePtr();
        const CholInt* start = f.column_start.data();
        CholInt* rows = f.column_rows.data();
        double* lx = f.column_values.data();
        const CholInt size = end - base;
        for (CholInt k = begin; k < end; ++k) {
            const int col = perm[k];
            double d = shift[col];
            mark[k - base] = k;
            // The reach, children before parents, in stack[top .. size).
            CholInt top = size;
            for (int q = outer[col]; q < outer[col + 1] && inner[q] < n; ++q) {
                const CholInt i = position[inner[q]];
                if (i > k) continue;
                if (i == k) {
                    d = matrix[q] + shift[col];
                    continue;
                }
                values[i - base] = matrix[q];
                CholInt length = 0;
                for (CholInt j = i; mark[j - base] != k; j = parent[j]) {
                    stack[length++] = j;
                    mark[j - base] = k;
                }
                while (length > 0) stack[--top] = stack[--length];
            }
            if (!(d > 0.0)) return false;
            for (CholInt t = top; t < size; ++t) {
                const CholInt i = stack[t];
                const double lki = values[i - base] / lx[start[i]];
                values[i - base] = 0.0;
                for (CholInt p = start[i] + 1; p < next[i]; ++p) values[rows[p] - base] -= lx[p] * lki;
                d -= lki * lki;
                if (next[i] == start[i + 1]) throw FactorError("Cholesky factor does not match its analysis.");
                const CholInt p = next[i]++;
                rows[p] = k;
                lx[p] = lki;
            }
            if (!(d > 0.0)) return false;
            const CholInt p = next[k]++;
            rows[p] = k;
            lx[p] = std::sqrt(d);
        }
        return true;
    }
};

// Below this many operations a factor is worked out on one thread.
constexpr double SHARED_FROM = 1e6;

// Disjoint subtrees of the elimination tree (first row, root) to be worked
// out side by side, heaviest first, leaving the rows above them little
// work; empty when one thread is to do it all. A column's operations are
// about the square of its count. The subtrees of a postordered tree are
// runs of rows, which the caller relies on: any other tree gets none.
std::vector<std::pair<CholInt, CholInt>> factor_subtrees(const std::vector<CholInt>& parent, const CholInt* counts,
                                                          unsigned threads) {
    const std::size_t n = parent.size();
    std::vector<std::pair<CholInt, CholInt>> out;
    if (threads < 2) return out;
    std::vector<double> work(n);
    std::vector<CholInt> first(n);
    for (std::size_t j = 0; j < n; ++j) {
        work[j] = static_cast<double>(counts[j]) * static_cast<double>(counts[j]);
        first[j] = static_cast<CholInt>(j);
    }
    double total = 0.0;
    std::vector<CholInt> child(n, -1), sibling(n, -1), chosen;
    // Children before parents: a child's sums are complete when its parent takes them.
    for (std::size_t j = 0; j < n; ++j) {
        const CholInt p = parent[j];
        if (p < 0) {
            total += work[j];
            continue;
        }
        if (static_cast<std::size_t>(p) <= j) return out;
        work[static_cast<std::size_t>(p)] += work[j];
        first[static_cast<std::size_t>(p)] = std::min(first[static_cast<std::size_t>(p)], first[j]);
    }
    if (total < SHARED_FROM) return out;
    for (std::size_t j = n; j-- > 0;) {
        const CholInt p = parent[j];
        if (p < 0) {
            chosen.push_back(static_cast<CholInt>(j));
        } else {
            sibling[j] = child[static_cast<std::size_t>(p)];
            child[static_cast<std::size_t>(p)] = static_cast<CholInt>(j);
        }
    }
    // Split the heaviest subtree into its children while it would hold up the others.
    const double share = total / (2.0 * threads);
    for (;;) {
        auto heaviest = std::max_element(chosen.begin(), chosen.end(), [&](CholInt a, CholInt b) {
            return work[static_cast<std::size_t>(a)] < work[static_cast<std::size_t>(b)];
        });
        const CholInt root = *heaviest;
        if (work[static_cast<std::size_t>(root)] <= share || child[static_cast<std::size_t>(root)] < 0) break;
        chosen.erase(heaviest);
        for (CholInt c = child[static_cast<std::size_t>(root)]; c >= 0; c = sibling[static_cast<std::size_t>(c)])
            chosen.push_back(c);
    }
    std::sort(chosen.begin(), chosen.end(), [&](CholInt a, CholInt b) {
        const double wa = work[static_cast<std::size_t>(a)], wb = work[static_cast<std::size_t>(b)];
        return wa != wb ? wa > wb : a < b;
    });
    std::vector<CholInt> size(n, 1);
    for (std::size_t j = 0; j < n; ++j)
        if (parent[j] >= 0) size[static_cast<std::size_t>(parent[j])] += size[j];
    for (CholInt root : chosen) {
        const CholInt begin = first[static_cast<std::size_t>(root)];
        if (root - begin + 1 != size[static_cast<std::size_t>(root)]) return {};
        out.emplace_back(begin, root);
    }
    return out;
}

// The numeric simplicial factor of the leading block (n rows) of m with the
// anchor shifts, into f's own columns, on the ordering and column counts of
// f's analysis. False when the block is not positive definite.
bool simplicial_factor(const SparseMatrix& m, Eigen::Index n, const std::vector<double>& shift, CholeskyFactor& f) {
    const auto* perm = static_cast<const CholInt*>(f.L->Perm);
    const auto* counts = static_cast<const CholInt*>(f.L->ColCount);
    std::vector<CholInt> position(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) position[static_cast<std::size_t>(perm[k])] = static_cast<CholInt>(k);
    const std::vector<CholInt> parent = elimination_tree(m, n, perm, position);
    f.column_start.resize(static_cast<std::size_t>(n) + 1);
    std::int64_t total = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        f.column_start[static_cast<std::size_t>(j)] = static_cast<CholInt>(total);
        total += counts[j];
        if (total > std::numeric_limits<CholInt>::max()) out_of_memory(n, "Cholesky factorisation");
    }
    f.column_start[static_cast<std::size_t>(n)] = static_cast<CholInt>(total);
    f.column_rows.resize(static_cast<std::size_t>(total));
    f.column_values.resize(static_cast<std::size_t>(total));
    std::vector<CholInt> next(f.column_start.begin(), f.column_start.end() - 1);
    const UpLooking up{m, n, perm, position.data(), parent.data(), shift.data(), f, next.data()};
    // Rows begin .. end-1 with workspaces of their own.
    auto rows = [&up](CholInt begin, CholInt end, CholInt base) {
        const std::size_t size = static_cast<std::size_t>(end - base);
        std::vector<double> values(size, 0.0);
        std::vector<CholInt> mark(size, -1), stack(size);
        return up.rows(begin, end, base, values.data(), mark.data(), stack.data());
    };
    const std::vector<std::pair<CholInt, CholInt>> subtrees = factor_subtrees(parent, counts, factor_threads());
    if (subtrees.empty()) {
        if (!rows(0, static_cast<CholInt>(n), 0)) return false;
    } else {
        // The subtrees side by side, then the rows above them, in order.
        std::atomic<bool> definite{true};
        run_side_by_side(subtrees.size(), [&](std::size_t k) {
            const auto [first, root] = subtrees[k];
            if (!rows(first, root + 1, first)) definite.store(false, std::memory_order_relaxed);
        });
        if (!definite.load()) return false;
        std::vector<char> done(static_cast<std::size_t>(n), 0);
        for (const auto& [first, root] : subtrees) std::fill(done.begin() + first, done.begin() + root + 1, 1);
        std::vector<double> values(static_cast<std::size_t>(n), 0.0);
        std::vector<CholInt> mark(static_cast<std::size_t>(n), -1), stack(static_cast<std::size_t>(n));
        for (CholInt k = 0; k < static_cast<CholInt>(n); ++k)
            if (!done[static_cast<std::size_t>(k)] && !up.rows(k, k + 1, 0, values.data(), mark.data(), stack.data()))
                return false;
    }
    // Every column holds as many rows as the analysis counted.
    for (Eigen::Index j = 0; j < n; ++j)
        if (next[static_cast<std::size_t>(j)] != f.column_start[static_cast<std::size_t>(j) + 1])
            throw FactorError("Cholesky factor does not match its analysis.");
    return true;
}

// --- the supernodal factor on every thread -------------------------------------------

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
// before use. Which supernodes are shared out in runs of rows, and those
// runs, depend on the analysis alone. So every value is the same bit for
// bit on any number of threads.
class SupernodalNumeric {
public:
    SupernodalNumeric(const SparseMatrix& m, Eigen::Index n, const std::vector<double>& shift, cholmod_factor& L)
        : m_(m), n_(n), shift_(shift), L_(L), v_(L), count_(v_.count) {
        position_.resize(static_cast<std::size_t>(n));
        for (Eigen::Index k = 0; k < n; ++k) position_[static_cast<std::size_t>(v_.perm[k])] = static_cast<CholInt>(k);
        owner_.resize(static_cast<std::size_t>(n));
        for (std::size_t s = 0; s < count_; ++s)
            for (CholInt k = v_.super[s]; k < v_.super[s + 1]; ++k) owner_[static_cast<std::size_t>(k)] = static_cast<CholInt>(s);
        parent_.assign(count_, -1);
        std::vector<CholInt> children(count_, 0);
        for (std::size_t s = 0; s < count_; ++s)
            if (v_.height(s) > v_.width(s)) {
                parent_[s] = owner_[static_cast<std::size_t>(v_.rows[v_.pi[s] + v_.width(s)])];
                ++children[static_cast<std::size_t>(parent_[s])];
            }
        pending_ = std::make_unique<std::atomic<CholInt>[]>(count_);
        head_ = std::make_unique<std::atomic<CholInt>[]>(count_);
        // Children come before their parents: one pass marks every
        // ancestor of a large supernode.
        top_.assign(count_, 0);
        for (std::size_t s = 0; s < count_; ++s) {
            if (large(s)) top_[s] = 1;
            if (top_[s] && parent_[s] >= 0) top_[static_cast<std::size_t>(parent_[s])] = 1;
        }
        for (std::size_t s = 0; s < count_; ++s) {
            pending_[s].store(children[s], std::memory_order_relaxed);
            head_[s].store(-1, std::memory_order_relaxed);
            if (children[s] == 0 && !top_[s]) leaves_.push_back(static_cast<CholInt>(s));
        }
        next_.assign(count_, -1);
        lpos_.assign(count_, 0);
        when_.assign(count_, {0, 0});
    }

    // False when the matrix is not positive definite.
    bool run(unsigned threads) {
        threads = std::max(1u, threads);
        run_side_by_side(threads, [this](std::size_t) { work(); });
        if (!definite_.load()) return false;
        Workspace w = workspace();
        for (std::size_t s = 0; s < count_; ++s)
            if (top_[s] && !shared_supernode(s, w)) return false;
        return true;
    }

private:
    struct Workspace {
        std::vector<CholInt> map, relative;
        std::vector<double> update;
        std::vector<std::pair<std::pair<CholInt, CholInt>, CholInt>> order;
    };

    // Takes leaves until none is left, going on up from each to every
    // parent whose last child it completes.
    // Supernodes this large, and all above them, are worked out one at a
    // time, each shared out among the threads in runs of its rows: near the
    // root the tree offers few subtrees, and they hold most of the work.
    static constexpr Eigen::Index LARGE_WIDTH = 32;
    static constexpr Eigen::Index LARGE_AREA = Eigen::Index{1} << 17;
    static constexpr Eigen::Index RUN_ROWS = 192;
    bool large(std::size_t s) const {
        return v_.width(s) >= LARGE_WIDTH && v_.width(s) * v_.height(s) >= LARGE_AREA;
    }

    Workspace workspace() const {
        Workspace w;
        w.map.assign(static_cast<std::size_t>(n_), -1);
        w.relative.resize(L_.maxesize);
        return w;
    }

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
    // diagonal, into its zeroed block.
    void assemble(std::size_t s, const Workspace& w) {
        const int* outer = m_.outerIndexPtr();
        const int* inner = m_.innerIndexPtr();
        const double* values = m_.valuePtr();
        double* lx = static_cast<double*>(L_.x);
        const Eigen::Index width = v_.width(s), height = v_.height(s);
        double* block = lx + v_.px[s];
        std::fill(block, block + width * height, 0.0);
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
        const ConstBlock from(lx + pdx1, ndrow2, ndcol, Eigen::OuterStride<>(ndrow));
        Block into(c, ndrow2, ndrow1, Eigen::OuterStride<>(ndrow2));
        into.noalias() = from * from.topRows(ndrow1).transpose();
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
            auto rest = block.bottomRows(below);
            diagonal.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(rest);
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

    // Rows begin .. end-1 (of the supernode's own) updated by every
    // descendant in turn.
    void update_run(std::size_t s, const std::vector<Pending>& from, const Workspace& w, CholInt begin, CholInt end) const {
        double* lx = static_cast<double*>(L_.x);
        const Eigen::Index nsrow = v_.height(s);
        double* block = lx + v_.px[s];
        Eigen::MatrixXd c;
        for (const Pending& u : from) {
            const std::size_t ds = static_cast<std::size_t>(u.d);
            const CholInt* rows = v_.rows + u.first;
            auto at = [&](int i) { return w.map[static_cast<std::size_t>(rows[i])]; };
            // The rows' places in s ascend: a run of them falls in begin .. end-1.
            auto first_at = [&](CholInt place) {
                int a = 0, b = u.rows;
                while (a < b) {
                    const int mid = a + (b - a) / 2;
                    if (at(mid) < place) a = mid + 1;
                    else b = mid;
                }
                return a;
            };
            const int lo = first_at(begin), hi = first_at(end);
            if (hi == lo) continue;
            const Eigen::Index height = v_.height(ds);
            const ConstBlock l(lx + v_.px[ds] + (u.first - v_.pi[ds]), u.rows, v_.width(ds), Eigen::OuterStride<>(height));
            c.noalias() = l.middleRows(lo, hi - lo) * l.topRows(u.within).transpose();
            for (int j = 0; j < u.within; ++j) {
                double* column = block + static_cast<Eigen::Index>(at(j)) * nsrow;
                for (int i = std::max(lo, j); i < hi; ++i) column[at(i)] -= c(i - lo, j);
            }
        }
    }

    // A large supernode, its descendants all done, shared out in runs of
    // rows (the same runs on any number of threads).
    bool shared_supernode(std::size_t s, Workspace& w) {
        const CholInt psi = v_.pi[s];
        const Eigen::Index nsrow = v_.height(s), nscol = v_.width(s);
        for (Eigen::Index k = 0; k < nsrow; ++k) w.map[static_cast<std::size_t>(v_.rows[psi + k])] = static_cast<CholInt>(k);
        assemble(s, w);
        waiting(s, w);
        std::vector<Pending> from;
        from.reserve(w.order.size());
        for (std::size_t r = 0; r < w.order.size(); ++r) from.push_back(pass_on(s, w.order[r].second, static_cast<CholInt>(r)));
        const std::size_t runs = static_cast<std::size_t>((nsrow + RUN_ROWS - 1) / RUN_ROWS);
        auto run_rows = [&](std::size_t r) {
            const CholInt begin = static_cast<CholInt>(static_cast<Eigen::Index>(r) * RUN_ROWS);
            return std::pair{begin, static_cast<CholInt>(std::min<Eigen::Index>(nsrow, begin + RUN_ROWS))};
        };
        run_side_by_side(runs, [&](std::size_t r) {
            const auto [begin, end] = run_rows(r);
            update_run(s, from, w, begin, end);
        });
        Block block(static_cast<double*>(L_.x) + v_.px[s], nsrow, nscol, Eigen::OuterStride<>(nsrow));
        auto diagonal = block.topRows(nscol);
        Eigen::LLT<Eigen::Ref<Eigen::MatrixXd, 0, Eigen::OuterStride<>>> llt(diagonal);
        if (llt.info() != Eigen::Success) return false;
        if (nsrow == nscol) return true;
        run_side_by_side(runs, [&](std::size_t r) {
            const auto [begin, end] = run_rows(r);
            const Eigen::Index from_row = std::max<Eigen::Index>(begin, nscol);
            if (end <= from_row) return;
            auto part = block.middleRows(from_row, end - from_row);
            diagonal.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(part);
        });
        lpos_[s] = static_cast<CholInt>(nscol);
        push(parent_[s], static_cast<CholInt>(s), static_cast<CholInt>(s), std::numeric_limits<CholInt>::max());
        return true;
    }

    const SparseMatrix& m_;
    const Eigen::Index n_;
    const std::vector<double>& shift_;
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

// The numeric supernodal factor of the leading block (n rows) of m with the
// anchor shifts, into the values of L, which holds CHOLMOD's supernodal
// analysis. False when the block is not positive definite.
bool supernodal_factor(const SparseMatrix& m, Eigen::Index n, const std::vector<double>& shift, cholmod_factor& L,
                       cholmod_common& c) {
    cholmod_factor* l = &L;
    if (!cholmod_change_factor(CHOLMOD_REAL, 1, 1, 1, 1, l, &c)) check_cholmod(c, n);
    if (L.x == nullptr || !L.is_super) throw FactorError("Cholesky factor does not match its analysis.");
    SupernodalNumeric numeric(m, n, shift, L);
    if (!numeric.run(factor_threads())) return false;
    L.minor = static_cast<std::size_t>(n);
    return true;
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

// Blocks of this many rows and more are ordered by CHOLMOD whole.
constexpr Eigen::Index PARTS_BELOW = 200000;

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
    // Each row's part (numbered by first row) and place within it.
    std::vector<CholInt> part(static_cast<std::size_t>(n)), local(static_cast<std::size_t>(n)), sizes;
    for (CholInt k = 0; k < static_cast<CholInt>(n); ++k) {
        const CholInt r = find(k);
        if (r == k) {
            part[static_cast<std::size_t>(k)] = static_cast<CholInt>(sizes.size());
            sizes.push_back(0);
        } else {
            part[static_cast<std::size_t>(k)] = part[static_cast<std::size_t>(r)];
        }
        local[static_cast<std::size_t>(k)] = sizes[static_cast<std::size_t>(part[static_cast<std::size_t>(k)])]++;
    }
    if (sizes.size() < 2) return {};
    root = {};
    // Both triangles without the diagonal, rows ascending: column c takes
    // its own rows above the diagonal as its column is read, and those below
    // as the later columns are.
    std::vector<CholInt> full_p(static_cast<std::size_t>(n) + 1, 0);
    for (CholInt c = 0; c < static_cast<CholInt>(n); ++c)
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != c) {
                ++full_p[static_cast<std::size_t>(c) + 1];
                ++full_p[static_cast<std::size_t>(i[q]) + 1];
            }
    for (Eigen::Index k = 0; k < n; ++k) full_p[static_cast<std::size_t>(k) + 1] += full_p[static_cast<std::size_t>(k)];
    std::vector<CholInt> full_i(static_cast<std::size_t>(full_p.back()));
    {
        std::vector<CholInt> next(full_p.begin(), full_p.end() - 1);
        for (CholInt c = 0; c < static_cast<CholInt>(n); ++c)
            for (CholInt q = p[c]; q < p[c + 1]; ++q)
                if (i[q] != c) {
                    full_i[static_cast<std::size_t>(next[static_cast<std::size_t>(c)]++)] = i[q];
                    full_i[static_cast<std::size_t>(next[static_cast<std::size_t>(i[q])]++)] = c;
                }
    }
    std::vector<std::size_t> start(sizes.size() + 1, 0);
    for (std::size_t k = 0; k < sizes.size(); ++k) start[k + 1] = start[k] + static_cast<std::size_t>(sizes[k]);
    std::vector<CholInt> members(static_cast<std::size_t>(n));
    for (CholInt k = 0; k < static_cast<CholInt>(n); ++k)
        members[start[static_cast<std::size_t>(part[static_cast<std::size_t>(k)])] +
                static_cast<std::size_t>(local[static_cast<std::size_t>(k)])] = k;
    // The largest parts first, each part's ordering into its own place.
    std::vector<std::size_t> by_size(sizes.size());
    std::iota(by_size.begin(), by_size.end(), std::size_t{0});
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t x, std::size_t y) { return sizes[x] > sizes[y]; });
    std::vector<CholInt> perm(static_cast<std::size_t>(n));
    run_side_by_side(by_size.size(), [&](std::size_t job) {
        const std::size_t k = by_size[job];
        const CholInt m = sizes[k];
        const CholInt* own = members.data() + start[k];
        std::vector<CholInt> lp(static_cast<std::size_t>(m) + 1, 0), li, order(static_cast<std::size_t>(m));
        for (CholInt j = 0; j < m; ++j) lp[static_cast<std::size_t>(j) + 1] = lp[static_cast<std::size_t>(j)] +
                                          (full_p[static_cast<std::size_t>(own[j]) + 1] - full_p[static_cast<std::size_t>(own[j])]);
        li.reserve(static_cast<std::size_t>(lp.back()));
        for (CholInt j = 0; j < m; ++j)
            for (CholInt q = full_p[static_cast<std::size_t>(own[j])]; q < full_p[static_cast<std::size_t>(own[j]) + 1]; ++q)
                li.push_back(local[static_cast<std::size_t>(full_i[static_cast<std::size_t>(q)])]);
        double control[AMD_CONTROL], info[AMD_INFO];
        amd_defaults(control);
        const int status = amd_order(m, lp.data(), li.data(), order.data(), control, info);
        if (status == AMD_OUT_OF_MEMORY) throw std::bad_alloc();
        if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) throw FactorError("Minimum-degree ordering failed with status " + std::to_string(status) + ".");
        for (CholInt j = 0; j < m; ++j) perm[start[k] + static_cast<std::size_t>(j)] = own[order[static_cast<std::size_t>(j)]];
    });
    return perm;
}

// CHOLMOD's analysis; under the ordering lock for nested dissection, whose
// partitioner draws from a random generator shared by the whole process (two
// at once would make each other's orderings, and so their answers, depend on
// timing). The minimum-degree ordering keeps all its state in its arguments;
// a block of several parts is ordered part by part (part_ordering).
cholmod_factor* analyse(cholmod_sparse& a, cholmod_common& c) {
    if (c.method[0].ordering == CHOLMOD_AMD) {
        std::vector<CholInt> perm = part_ordering(a);
        if (perm.empty()) return cholmod_analyze(&a, &c);
        c.method[0].ordering = CHOLMOD_GIVEN;
        cholmod_factor* L = cholmod_analyze_p(&a, perm.data(), nullptr, 0, &c);
        c.method[0].ordering = CHOLMOD_AMD;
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

// What the planning thread works on and leaves behind; shared with that
// thread, which may outlive the plan when nobody takes it.
struct PlanState {
    std::vector<int> outer, inner;
    std::function<PlannedPattern()> pattern;  // when set, makes outer, inner and bordering first
    FactorOptions options;
    Eigen::Index bordering = 0;
    std::unique_ptr<CholeskyFactor> factor;  // analysed; null when the analysis failed
    std::atomic<bool> done{false};
    // Told when done is set: the taker goes on at once, not when the
    // thread has ended.
    std::mutex mutex;
    std::condition_variable finished;

    void run() {
        try {
            if (pattern) {
                PlannedPattern made = pattern();
                pattern = nullptr;
                outer = std::move(made.outer);
                inner = std::move(made.inner);
                bordering = static_cast<Eigen::Index>(made.bordering);
            }
            if (outer.size() < 2) throw FactorError("Nothing to plan.");
            const Eigen::Index n = static_cast<Eigen::Index>(outer.size()) - 1;
            auto f = std::make_unique<CholeskyFactor>();
            f->leading = n;
            configure_cholesky(f->common, options, n, bordering);
            cholmod_sparse pattern = upper_view(n, outer.data(), inner.data(), nullptr);
            f->L = analyse(pattern, f->common);
            // As after an analysis in place: its workspace is not held
            // beside the factor.
            cholmod_free_work(&f->common);
            if (f->L != nullptr && f->common.status >= CHOLMOD_OK) factor = std::move(f);
        } catch (...) {
            factor.reset();  // the factorisation analyses afresh and reports what it finds
        }
        {
            std::lock_guard guard(mutex);
            done.store(true, std::memory_order_release);
        }
        finished.notify_all();
    }
};

}  // namespace

class CholeskyPlan {
public:
    CholeskyPlan() = default;
    CholeskyPlan(const CholeskyPlan&) = delete;
    CholeskyPlan& operator=(const CholeskyPlan&) = delete;
    ~CholeskyPlan();
    // Waits for the analysis and hands it over when it was made for this
    // pattern (m's leading block of n rows) and these settings; null
    // otherwise, and on every call after the first.
    std::unique_ptr<CholeskyFactor> take(const FactorOptions& options, Eigen::Index bordering,
                                         const SparseMatrix& m, Eigen::Index n);

private:
    friend std::shared_ptr<CholeskyPlan> plan_cholesky(std::vector<int>, std::vector<int>, std::int64_t);
    friend std::shared_ptr<CholeskyPlan> start_plan(std::shared_ptr<PlanState> state);
    friend bool plan_was_taken(const CholeskyPlan& plan);
    mutable std::mutex mutex_;
    bool taken_ = false;
    std::shared_ptr<PlanState> state_;
    std::thread thread_;
};

namespace {

// Planning threads whose plans were dropped untaken (a cache hit, the sparse
// LU's turn), joined once they end and at the latest when the process ends.
class DroppedPlans {
public:
    ~DroppedPlans() {
        for (auto& entry : list_)
            if (entry.first.joinable()) entry.first.join();
    }
    void add(std::thread thread, std::shared_ptr<PlanState> state) {
        std::lock_guard guard(mutex_);
        for (auto it = list_.begin(); it != list_.end();) {
            if (it->second->done.load(std::memory_order_acquire)) {
                it->first.join();
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
        list_.emplace_back(std::move(thread), std::move(state));
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<PlanState>>> list_;
};

DroppedPlans& dropped_plans() {
    // A dropped plan's thread may still take the ordering lock: made first,
    // it is destroyed only after the threads have been joined.
    ordering_lock();
    static DroppedPlans plans;
    return plans;
}

// Does `plan`'s analysed pattern equal the upper triangle of m's leading
// block with every diagonal entry (stored or not)? Compared against m itself
// so that the plan is taken before the values are copied out.
bool plan_fits(const std::vector<int>& outer, const std::vector<int>& inner, const SparseMatrix& m, Eigen::Index n) {
    if (static_cast<Eigen::Index>(outer.size()) != n + 1) return false;
    const int* mo = m.outerIndexPtr();
    const int* mi = m.innerIndexPtr();
    int at = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        if (outer[static_cast<std::size_t>(j)] != at) return false;
        bool diagonal = false;
        for (int k = mo[j]; k < mo[j + 1] && mi[k] <= j; ++k) {
            if (static_cast<std::size_t>(at) >= inner.size() || inner[static_cast<std::size_t>(at)] != mi[k]) return false;
            diagonal = diagonal || mi[k] == j;
            ++at;
        }
        if (!diagonal) {
            if (static_cast<std::size_t>(at) >= inner.size() || inner[static_cast<std::size_t>(at)] != j) return false;
            ++at;
        }
    }
    return outer[static_cast<std::size_t>(n)] == at && static_cast<std::size_t>(at) == inner.size();
}

// Leading blocks from this many rows hand the free heap back before their
// factor is allocated.
constexpr Eigen::Index TRIM_FROM = 200000;

// Factorises by Cholesky when the matrix allows it; null when it is not
// definite (or not symmetric, or its border is numerically singular), so
// that the sparse LU takes it.
std::unique_ptr<CholeskyFactor> factorise_cholesky(const SparseMatrix& m, const FactorOptions& opts,
                                                   const FactorHint* hint) {
    const Eigen::Index size = m.cols();
    const Eigen::Index n = hint != nullptr && hint->leading >= 0 ? std::min<Eigen::Index>(hint->leading, size) : size;
    if (n == 0 || !symmetric(m)) return nullptr;
    // Anchor shifts: the leading block's own diagonal (1 where it has none).
    std::vector<double> shift(static_cast<std::size_t>(n), 0.0), anchor_shift;
    std::vector<int> anchors;
    if (hint != nullptr)
        for (int a : hint->anchors) {
            if (a < 0 || a >= n || shift[static_cast<std::size_t>(a)] != 0.0) return nullptr;
            bool found = false;
            const double d = stored(m, a, a, found);
            shift[static_cast<std::size_t>(a)] = d > 0.0 ? d : 1.0;
            anchors.push_back(a);
        }

    // The meshing and the stamping leave much of the heap free but mapped;
    // handed back before the factor is allocated (it is mapped afresh, so
    // it could not reuse that memory), it does not count towards the peak.
    // On a small system that peak is a few megabytes, while handing the heap
    // back and faulting the factor's pages in afresh costs a tenth of its
    // factorisation.
    if (n >= TRIM_FROM) malloc_trim(0);
    const Eigen::Index bordering = size - n + (hint != nullptr ? static_cast<Eigen::Index>(hint->anchors.size()) : 0);
    // An analysis planned ahead for this very pattern and these settings
    // stands in for the analysis here; CHOLMOD's analysis reads the
    // pattern alone, so the factor is the same either way.
    std::unique_ptr<CholeskyFactor> f;
    if (hint != nullptr && hint->plan) f = hint->plan->take(opts, bordering, m, n);
    const bool planned = f != nullptr;
    if (!f) {
        f = std::make_unique<CholeskyFactor>();
        f->leading = n;
    }
    cholmod_common& c = f->common;
    const bool either = planned ? either_form(opts, n, bordering) : configure_cholesky(c, opts, n, bordering);

    for (int a : anchors) anchor_shift.push_back(shift[static_cast<std::size_t>(a)]);
    // A planned simplicial analysis goes straight to the numeric factor,
    // which reads the matrix itself. Otherwise the upper triangle of the
    // leading block with the shifts is copied out for CHOLMOD (to analyse,
    // and for its supernodal factor); a positive diagonal is needed for
    // definiteness, so anything else goes to the LU.
    if (!planned || f->L->is_super) {
        const int* outer = m.outerIndexPtr();
        const int* inner = m.innerIndexPtr();
        const double* values = m.valuePtr();
        std::size_t upper = 0;
        for (Eigen::Index j = 0; j < n; ++j) {
            bool diagonal = false;
            for (int k = outer[j]; k < outer[j + 1] && inner[k] <= j; ++k) {
                ++upper;
                diagonal = diagonal || inner[k] == j;
            }
            if (!diagonal) ++upper;
        }
        std::vector<CholInt> upper_p(static_cast<std::size_t>(n) + 1), upper_i(upper);
        std::vector<double> upper_x(upper);
        CholInt* Ap = upper_p.data();
        CholInt* Ai = upper_i.data();
        double* Ax = upper_x.data();
        CholInt at = 0;
        bool positive = true;
        for (Eigen::Index j = 0; j < n; ++j) {
            Ap[j] = at;
            bool diagonal = false;
            for (int k = outer[j]; k < outer[j + 1] && inner[k] <= j; ++k) {
                Ai[at] = inner[k];
                Ax[at] = values[k];
                if (inner[k] == j) {
                    diagonal = true;
                    Ax[at] += shift[static_cast<std::size_t>(j)];
                    positive = positive && Ax[at] > 0.0;
                }
                ++at;
            }
            if (!diagonal) {
                Ai[at] = static_cast<CholInt>(j);
                Ax[at] = shift[static_cast<std::size_t>(j)];
                positive = positive && Ax[at] > 0.0;
                ++at;
            }
        }
        Ap[n] = at;
        if (!positive) return nullptr;
        cholmod_sparse A = upper_view(n, Ap, Ai, Ax);
        if (!planned) {
            f->L = analyse(A, c);
            if (f->L == nullptr) {
                check_cholmod(c, size);
                throw FactorError("Cholesky analysis failed.");
            }
            // The ordering's workspace (several integers per row) is not
            // what the numeric factorisation needs: freed, it is not held
            // beside the factor at the run's peak.
            cholmod_free_work(&c);
        }
        if (f->L->is_super) {
            // The numeric factor reads the matrix itself: the copy is not
            // held beside the factor.
            upper_p = {};
            upper_i = {};
            upper_x = {};
            if (!supernodal_factor(m, n, shift, *f->L, c)) return nullptr;
        }
    }
    if (!f->L->is_super) {
        if (!either) return nullptr;
        if (!simplicial_factor(m, n, shift, *f)) return nullptr;
    }
    shift = {};

    // The border: the matrix's trailing columns restricted to the leading
    // rows, then -e_a for each anchor; its dense diagonal block is the
    // matrix's trailing block, then 1/shift for each anchor.
    const Eigen::Index border = size - n;
    const Eigen::Index extra = border + static_cast<Eigen::Index>(anchors.size());
    if (extra == 0) return f;
    f->extra = extra;
    std::vector<std::vector<std::pair<Eigen::Index, double>>> entries(static_cast<std::size_t>(extra));
    Eigen::MatrixXd schur = Eigen::MatrixXd::Zero(extra, extra);
    for (Eigen::Index j = n; j < size; ++j)
        for (SparseMatrix::InnerIterator it(m, j); it; ++it) {
            if (it.row() < n) entries[static_cast<std::size_t>(j - n)].emplace_back(it.row(), it.value());
            else schur(it.row() - n, j - n) = it.value();
        }
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        const Eigen::Index at = border + static_cast<Eigen::Index>(k);
        entries[static_cast<std::size_t>(at)].emplace_back(anchors[k], -1.0);
        schur(at, at) = 1.0 / anchor_shift[k];
    }
    // S = D - B' A^-1 B = D - W'W.
    if (!f->L->is_super) {
        simplicial_border(*f, entries, schur);
    } else {
        f->border = forward_border(*f->L, n, entries, schur);
    }
    // The two triangles agree to rounding; their mean keeps S symmetric.
    schur = (0.5 * (schur + schur.transpose())).eval();
    f->schur.compute(schur);
    // A border that is singular to working precision (dependent ideal
    // constraints) is left to the sparse LU, whose verdict stands.
    f->schur.setThreshold(1e-12);
    if (!f->schur.isInvertible()) return nullptr;
    return f;
}

Eigen::MatrixXd solve_cholesky(CholeskyFactor& f, const Eigen::MatrixXd& rhs) {
    const Eigen::Index n = f.leading;
    const Eigen::Index border = rhs.rows() - n;
    const auto* perm = static_cast<const CholInt*>(f.L->Perm);
    // c = L^-1 P b1;  S y = [b2; 0] - W'c;  x1 = P' L'^-1 (c - W y).
    Eigen::MatrixXd c(n, rhs.cols());
    for (Eigen::Index k = 0; k < n; ++k) c.row(k) = rhs.row(perm[k]);
    substitute(f, c, true);
    Eigen::MatrixXd y;
    if (f.extra > 0) {
        y = Eigen::MatrixXd::Zero(f.extra, rhs.cols());
        y.topRows(border) = rhs.bottomRows(border);
        const auto& start = f.reach_start;
        if (f.L->is_super) border_product(*f.L, f.border, c, y);
        else
            for (std::size_t j = 0; j + 1 < start.size(); ++j)
                for (std::size_t k = start[j]; k < start[j + 1]; ++k)
                    y.row(static_cast<Eigen::Index>(j)) -= f.reach_values[k] * c.row(f.reach_rows[k]);
        y = f.schur.solve(y).eval();
        if (f.L->is_super) border_update(*f.L, f.border, y, c);
        else
            for (std::size_t j = 0; j + 1 < start.size(); ++j)
                for (std::size_t k = start[j]; k < start[j + 1]; ++k)
                    c.row(f.reach_rows[k]) -= f.reach_values[k] * y.row(static_cast<Eigen::Index>(j));
    }
    substitute(f, c, false);
    Eigen::MatrixXd answer(rhs.rows(), rhs.cols());
    for (Eigen::Index k = 0; k < n; ++k) answer.row(perm[k]) = c.row(k);
    if (border > 0) answer.bottomRows(border) = y.topRows(border);
    return answer;
}

// Cholesky where the matrix allows it (and the options do), the sparse LU
// otherwise.
std::shared_ptr<Factorisation> factorise(const SparseMatrix& m, const FactorOptions& opts,
                                         const ColumnPermutation* permutation, const FactorHint* hint) {
    const int n = static_cast<int>(m.cols());
    auto f = std::make_shared<Factorisation>();
    f->n = n;
    if (n == 0) return f;
    if (m.nonZeros() == 0) throw FactorError("Matrix is exactly singular: it has no stored entry.");
    require_no_empty_line(m);
    // A given ordering is checked whichever factorisation then runs.
    if (permutation != nullptr) {
        if (permutation->perm_c.size() != static_cast<std::size_t>(n))
            throw FactorError("Column permutation of " + std::to_string(permutation->perm_c.size()) +
                              " entries does not fit a matrix of " + std::to_string(n) + " columns.");
        std::vector<char> seen(static_cast<std::size_t>(n), 0);
        for (int j : permutation->perm_c) {
            if (j < 0 || j >= n || seen[static_cast<std::size_t>(j)])
                throw FactorError("Column permutation is not a permutation of the matrix's columns.");
            seen[static_cast<std::size_t>(j)] = 1;
        }
    }
    if (opts.method == FactorMethod::Automatic) f->cholesky = factorise_cholesky(m, opts, hint);
    if (!f->cholesky) {
        const ColumnOrdering ordering = hint != nullptr && hint->lu_ordering ? *hint->lu_ordering : opts.ordering;
        f->lu = factorise_lu(m, opts, ordering, permutation);
    }
    return f;
}

Eigen::MatrixXd solve_with(Factorisation& f, const SparseMatrix& m, const Eigen::MatrixXd& rhs) {
    if (rhs.rows() != f.n)
        throw FactorError("Right-hand side has " + std::to_string(rhs.rows()) + " rows for a matrix of " +
                          std::to_string(f.n) + ".");
    if (f.n == 0 || rhs.cols() == 0) return rhs;
    if (!f.cholesky) return solve_lu(*f.lu, f.n, rhs);
    // One step of refinement against the matrix itself brings the answer to
    // the accuracy of the pivoted LU (the anchors and the Schur complement
    // otherwise cost a few digits on long chains).
    Eigen::MatrixXd answer = solve_cholesky(*f.cholesky, rhs);
    Eigen::MatrixXd residual = rhs - m * answer;
    answer += solve_cholesky(*f.cholesky, residual);
    return answer;
}

}  // namespace

// --- mesh cache ----------------------------------------------------------------------

namespace {

// Under the cache lock. Two callers missing on one key both mesh; the later
// store replaces the earlier one, keeping its place.
void store_mesh(const std::string& key, const std::shared_ptr<const Network>& built) {
    auto& list = meshes();
    auto it = find_entry(list, key);
    if (it != list.end()) {
        it->second = built;
    } else {
        list.emplace_back(key, built);
        trim_to_capacity(list);
    }
}

}  // namespace

std::pair<std::shared_ptr<const Network>, bool> cached_mesh(
    const std::string& key, const std::function<std::shared_ptr<const Network>()>& factory) {
    {
        std::lock_guard guard(cache_lock());
        auto& list = meshes();
        auto it = find_entry(list, key);
        if (it != list.end()) return {touch(list, it), true};
    }
    // Meshing runs outside the lock: two callers missing on one key both mesh.
    std::shared_ptr<const Network> built = factory();
    {
        std::lock_guard guard(cache_lock());
        store_mesh(key, built);
    }
    return {built, false};
}

std::pair<std::shared_ptr<const Network>, bool> cached_mesh(
    const std::function<std::string()>& key, const std::function<std::shared_ptr<const Network>()>& factory) {
    bool empty = false;
    {
        std::lock_guard guard(cache_lock());
        empty = meshes().empty();
    }
    if (!empty) return cached_mesh(key(), factory);
    std::future<std::string> later;
    try {
        later = std::async(std::launch::async, key);
    } catch (const std::system_error&) {
        return cached_mesh(key(), factory);  // no thread to spare
    }
    std::shared_ptr<const Network> built = factory();
    const std::string k = later.get();
    std::lock_guard guard(cache_lock());
    store_mesh(k, built);
    return {built, false};
}

// --- factorisation cache ---------------------------------------------------------------

FactorOptions symmetric_factor_options() {
    return FactorOptions{ColumnOrdering::MmdAtPlusA, true, 0.001};
}

void set_factor_options(const FactorOptions& options) {
    std::lock_guard guard(cache_lock());
    current_options() = options;
}

FactorOptions factor_options() {
    std::lock_guard guard(cache_lock());
    return current_options();
}

ColumnPermutation column_permutation(const SparseMatrix& matrix) {
    return column_permutation(matrix, factor_options().ordering);
}

ColumnPermutation column_permutation(const SparseMatrix& matrix, ColumnOrdering ordering) {
    require_square(matrix);
    SparseMatrix storage;
    const SparseMatrix& m = compressed(matrix, storage);
    return ColumnPermutation{ordering, order_columns(m, ordering)};
}

CholeskyPlan::~CholeskyPlan() {
    if (!thread_.joinable()) return;
    // A taken plan's thread has done its work: it is ending, if not gone.
    if (!state_) thread_.join();
    else dropped_plans().add(std::move(thread_), std::move(state_));
}

std::unique_ptr<CholeskyFactor> CholeskyPlan::take(const FactorOptions& options, Eigen::Index bordering,
                                                   const SparseMatrix& m, Eigen::Index n) {
    std::lock_guard guard(mutex_);
    if (!state_) return nullptr;  // taken already
    {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done.load(std::memory_order_acquire); });
    }
    std::unique_ptr<CholeskyFactor> factor;
    if (state_->factor && state_->options == options && state_->bordering == bordering &&
        plan_fits(state_->outer, state_->inner, m, n))
        factor = std::move(state_->factor);
    state_.reset();
    taken_ = factor != nullptr;
    return factor;
}

bool plan_was_taken(const CholeskyPlan& plan) {
    std::lock_guard guard(plan.mutex_);
    return plan.taken_;
}

std::shared_ptr<CholeskyPlan> start_plan(std::shared_ptr<PlanState> state) {
    state->options = factor_options();
    if (state->options.method != FactorMethod::Automatic) return nullptr;
    auto plan = std::shared_ptr<CholeskyPlan>(new CholeskyPlan());
    plan->state_ = std::move(state);
    try {
        const InterruptsHeld held;  // a plan set aside outlives its caller
        plan->thread_ = std::thread([state = plan->state_] { state->run(); });
    } catch (const std::system_error&) {
        return nullptr;  // no thread to spare: the factorisation analyses in place
    }
    return plan;
}

std::shared_ptr<CholeskyPlan> plan_cholesky(std::vector<int> outer, std::vector<int> inner, std::int64_t bordering) {
    if (outer.size() < 2) return nullptr;
    auto state = std::make_shared<PlanState>();
    state->outer = std::move(outer);
    state->inner = std::move(inner);
    state->bordering = static_cast<Eigen::Index>(bordering);
    return start_plan(std::move(state));
}

std::shared_ptr<CholeskyPlan> plan_cholesky(std::function<PlannedPattern()> pattern) {
    auto state = std::make_shared<PlanState>();
    state->pattern = std::move(pattern);
    return start_plan(std::move(state));
}

std::string factor_key(const SparseMatrix& matrix) {
    SparseMatrix storage;
    const SparseMatrix& m = compressed(matrix, storage);
    detail::Sha256 digest;
    digest.update(m.outerIndexPtr(), sizeof(int) * static_cast<std::size_t>(m.outerSize() + 1));
    digest.update(m.innerIndexPtr(), sizeof(int) * static_cast<std::size_t>(m.nonZeros()));
    digest.update(m.valuePtr(), sizeof(double) * static_cast<std::size_t>(m.nonZeros()));
    const std::int64_t shape[2] = {static_cast<std::int64_t>(m.rows()), static_cast<std::int64_t>(m.cols())};
    digest.update(shape, sizeof shape);
    return digest.hex();
}

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& factorisation_hook() {
    static std::function<void()> hook;
    return hook;
}

// The body of factor_solve. A factorisation whose caller has given up on it
// (`abandoned` set by the time it is done) is neither stored nor used.
FactorSolution solve_cached(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse,
                            const ColumnPermutation* permutation, const FactorHint* hint,
                            const std::atomic<bool>* abandoned) {
    require_square(matrix);
    FactorSolution out;
    try {
        SparseMatrix storage;
        const SparseMatrix& m = compressed(matrix, storage);
        // The key hashes every stored byte of the matrix. Only a cached
        // factorisation of a matrix of the same order and entry count can
        // share it: without one the lookup is bound to miss, so the key is
        // worked out on a thread of its own while the factorisation runs
        // and is needed only to store it.
        bool could_hit = false;
        if (reuse) {
            std::lock_guard guard(cache_lock());
            for (const auto& entry : factors())
                could_hit = could_hit || (entry.second->n == m.cols() && entry.second->nonzeros == m.nonZeros());
        }
        std::string key;
        std::future<std::string> later_key;
        if (reuse && could_hit) {
            key = factor_key(m);
        } else if (reuse) {
            try {
                later_key = std::async(std::launch::async, [&m] { return factor_key(m); });
            } catch (const std::system_error&) {
                key = factor_key(m);  // no thread to spare
            }
        }

        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<Factorisation> f;
        FactorOptions options;
        {
            std::lock_guard guard(cache_lock());
            if (abandoned != nullptr && abandoned->load(std::memory_order_acquire)) return out;
            if (reuse && !later_key.valid()) {
                auto& list = factors();
                auto it = find_entry(list, key);
                if (it != list.end()) {
                    f = touch(list, it);
                    out.hit = true;
                }
            }
            options = current_options();
        }
        if (!f) {
            // Factorised outside the cache lock: a factorisation that a
            // cancelled run left behind must not hold up the next run's
            // meshes, orderings and factorisations while it finishes.
            std::function<void()> hook;
            {
                std::lock_guard hook_guard(hook_mutex());
                hook = factorisation_hook();
            }
            if (hook) hook();
            f = factorise(m, options, permutation, hint);
            f->nonzeros = m.nonZeros();
            if (later_key.valid()) key = later_key.get();
            if (abandoned != nullptr && abandoned->load(std::memory_order_acquire)) return out;
            if (reuse) {
                std::lock_guard guard(cache_lock());
                auto& list = factors();
                auto it = find_entry(list, key);
                if (it != list.end()) {
                    it->second = f;  // a concurrent store: replaced, keeping its place
                } else {
                    list.emplace_back(key, f);
                    trim_to_capacity(list);
                }
            }
        }
        {
            std::lock_guard guard(f->solving);
            out.cholesky = f->cholesky != nullptr;
            out.answer = solve_with(*f, m, rhs);
        }
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (const std::bad_alloc&) {
        out_of_memory(matrix.rows());
    }
    return out;
}

// One factor_solve on a thread of its own, sharing ownership of what it reads.
struct FactorJob {
    std::shared_ptr<const SparseMatrix> matrix;
    std::shared_ptr<const Eigen::MatrixXd> rhs;
    bool reuse = true;
    std::optional<FactorHint> hint;
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    FactorSolution solution;
    std::exception_ptr error;

    void run() {
        FactorSolution result;
        std::exception_ptr failure;
        try {
            result = solve_cached(*matrix, *rhs, reuse, nullptr, hint ? &*hint : nullptr, &abandoned);
        } catch (...) {
            failure = std::current_exception();
        }
        // An abandoned job frees the system here, on its own thread.
        matrix.reset();
        rhs.reset();
        std::lock_guard guard(mutex);
        solution = std::move(result);
        error = failure;
        done = true;
        done_signal.notify_all();
    }
    bool finished() {
        std::lock_guard guard(mutex);
        return done;
    }
};

// Threads of factorisations their callers gave up on, joined once they end
// and at the latest when the process ends.
class AbandonedJobs {
public:
    ~AbandonedJobs() { join_all(); }
    void add(std::thread thread, std::shared_ptr<FactorJob> job) {
        std::lock_guard guard(mutex_);
        reap();
        list_.emplace_back(std::move(thread), std::move(job));
    }
    void join_all() {
        std::vector<std::pair<std::thread, std::shared_ptr<FactorJob>>> list;
        {
            std::lock_guard guard(mutex_);
            list.swap(list_);
        }
        for (auto& entry : list)
            if (entry.first.joinable()) entry.first.join();
    }
    void reap() {
        for (auto it = list_.begin(); it != list_.end();) {
            if (it->second->finished()) {
                it->first.join();
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<FactorJob>>> list_;
};

AbandonedJobs& abandoned_jobs() {
    // What a left-behind factorisation uses is made first, so that it is
    // destroyed only after the jobs have been joined.
    cache_lock();
    ordering_lock();
    factors();
    current_options();
    hook_mutex();
    factorisation_hook();
    static AbandonedJobs jobs;
    return jobs;
}

}  // namespace

FactorSolution factor_solve(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse,
                            const ColumnPermutation* permutation, const FactorHint* hint) {
    return solve_cached(matrix, rhs, reuse, permutation, hint, nullptr);
}

FactorSolution cancellable_factor_solve(std::shared_ptr<const SparseMatrix> matrix,
                                        std::shared_ptr<const Eigen::MatrixXd> rhs, bool reuse,
                                        const FactorHint* hint, const Cancel& cancel) {
    if (!cancel.present()) return factor_solve(*matrix, *rhs, reuse, nullptr, hint);
    check_cancel(cancel);
    auto job = std::make_shared<FactorJob>();
    job->matrix = std::move(matrix);
    job->rhs = std::move(rhs);
    job->reuse = reuse;
    if (hint != nullptr) job->hint = *hint;
    AbandonedJobs& left = abandoned_jobs();
    std::thread thread;
    try {
        const InterruptsHeld held;  // a job given up on outlives its caller
        thread = std::thread([job] { job->run(); });
    } catch (const std::system_error&) {
        // No thread to spare: factorise here, uncancellable as before.
        return factor_solve(*job->matrix, *job->rhs, reuse, nullptr, hint);
    }
    constexpr auto POLL = std::chrono::milliseconds(10);
    for (;;) {
        {
            std::unique_lock lock(job->mutex);
            if (job->done_signal.wait_for(lock, POLL, [&] { return job->done; })) break;
        }
        if (cancel.requested()) {
            job->abandoned.store(true, std::memory_order_release);
            left.add(std::move(thread), job);
            throw AnalysisCancelled();
        }
    }
    thread.join();
    if (job->error) std::rethrow_exception(job->error);
    return std::move(job->solution);
}

void join_abandoned_factorisations() {
    abandoned_jobs().join_all();
}

void set_factorisation_hook(std::function<void()> hook) {
    std::lock_guard guard(hook_mutex());
    factorisation_hook() = std::move(hook);
}

void clear_caches() {
    std::lock_guard guard(cache_lock());
    meshes().clear();
    factors().clear();
}

std::size_t cached_mesh_count() {
    std::lock_guard guard(cache_lock());
    return meshes().size();
}

std::size_t cached_factor_count() {
    std::lock_guard guard(cache_lock());
    return factors().size();
}

std::size_t cached_cholesky_count() {
    std::lock_guard guard(cache_lock());
    std::size_t count = 0;
    for (const auto& entry : factors()) count += entry.second->cholesky ? 1 : 0;
    return count;
}

}  // namespace ostrilo

// SuperLU ends the process on the failures it does not report (most of them
// allocations). Defined here, this replaces the library's own and raises
// instead, so that the run ends with an error and not with status 255.
extern "C" void superlu_abort_and_exit(char* message) {
    const std::string text = message != nullptr ? message : "";
    if (text.find("alloc") != std::string::npos || text.find("emory") != std::string::npos) {
        // The library's text ends in a line break and names its own source.
        std::string detail = text.substr(0, text.find(" at line "));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        ostrilo::out_of_memory(ostrilo::lu_equations, "sparse LU: " + detail);
    }
    throw ostrilo::FactorError("Sparse LU failed: " + text);
}

// CHOLMOD reads the clock several times for every supernode, for timing
// statistics of its own that nothing here reads: on a mesh's many small
// supernodes that is a tenth of the numeric factorisation. Its clock stands
// still instead.
extern "C" double SuiteSparse_time(void) { return 0.0; }
