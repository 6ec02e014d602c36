// The sparse LU (SuperLU): its column orderings, factorisation and solve.

#include "ostrilo/cache/lu.hpp"

#include <Eigen/OrderingMethods>

#include <cstdint>
#include <mutex>
#include <string>

#include "ostrilo/cache/analysis.hpp"
#include "ostrilo/cache/matrix.hpp"
#include "ostrilo/cache/workspace.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::cache_detail {

namespace {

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

}  // namespace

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

}  // namespace ostrilo::cache_detail

namespace ostrilo {

using namespace cache_detail;

ColumnPermutation column_permutation(const SparseMatrix& matrix, const FactorOptions& options) {
    return column_permutation(matrix, options.ordering);
}

ColumnPermutation column_permutation(const SparseMatrix& matrix, ColumnOrdering ordering) {
    require_square(matrix);
    SparseMatrix storage;
    const SparseMatrix& m = compressed(matrix, storage);
    return ColumnPermutation{ordering, order_columns(m, ordering)};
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
        ostrilo::cache_detail::out_of_memory(ostrilo::cache_detail::lu_equations, "sparse LU: " + detail);
    }
    throw ostrilo::FactorError("Sparse LU failed: " + text);
}
