// The sparse LU (SuperLU, through its module): its column orderings,
// factorisation and solve.

#include "ostrilo/cache/lu.hpp"

#include <Eigen/OrderingMethods>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "ostrilo/cache/analysis.hpp"
#include "ostrilo/cache/lu_module.hpp"
#include "ostrilo/cache/matrix.hpp"
#include "ostrilo/cache/workspace.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::cache_detail {

namespace {

int module_ordering(ColumnOrdering o) {
    switch (o) {
        case ColumnOrdering::Natural: return OSTRILO_LU_NATURAL;
        case ColumnOrdering::MmdAtA: return OSTRILO_LU_MMD_ATA;
        case ColumnOrdering::MmdAtPlusA: return OSTRILO_LU_MMD_AT_PLUS_A;
        case ColumnOrdering::Colamd: return OSTRILO_LU_COLAMD;
        case ColumnOrdering::AmdAtPlusA: return OSTRILO_LU_GIVEN;
    }
    return OSTRILO_LU_COLAMD;
}

// A compressed-column matrix as the module reads it.
OstriloLuMatrix module_matrix(const SparseMatrix& m) {
    return OstriloLuMatrix{static_cast<int>(m.cols()), static_cast<int>(m.nonZeros()), m.valuePtr(),
                           m.innerIndexPtr(), m.outerIndexPtr()};
}

// Throws what a call into the module that did not finish ends with: SuperLU
// gave up through its abort hook (most often an allocation), or the module
// could not allocate a record of its own. `n`, the system's equations, goes
// into the memory sentence.
void check_finished(const OstriloLuOutcome& outcome, Eigen::Index n) {
    if (outcome.status == OSTRILO_LU_FINISHED) return;
    if (outcome.status == OSTRILO_LU_NO_MEMORY) throw std::bad_alloc();
    const std::string text = outcome.message;
    // "Malloc fails for ...", "SUPERLU_MALLOC fails for ...", "... memory ...".
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("alloc") != std::string::npos || lower.find("memory") != std::string::npos) {
        // The library's text ends in a line break and names its own source.
        std::string detail = text.substr(0, text.find(" at line "));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        out_of_memory(n, "sparse LU: " + detail);
    }
    throw FactorError("Sparse LU failed: " + text);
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
    const OstriloSuperLu& superlu = superlu_module();
    const OstriloLuMatrix matrix = module_matrix(m);
    OstriloLuOutcome outcome{};
    {
        // The minimum-degree routines are not known to be re-entrant.
        std::lock_guard guard(ordering_lock());
        superlu.order_columns(module_ordering(ordering), &matrix, perm.data(), &outcome);
    }
    check_finished(outcome, m.cols());
    return perm;
}

}  // namespace

// Factorises a square compressed-column matrix by SuperLU; throws FactorError
// when SuperLU reports an exactly singular factor, MemoryError when it runs
// out of memory.
std::unique_ptr<LuFactor> factorise_lu(const SparseMatrix& m, const FactorOptions& opts, ColumnOrdering ordering,
                                       const ColumnPermutation* permutation) {
    const int n = static_cast<int>(m.cols());
    const OstriloSuperLu& superlu = superlu_module();
    auto f = std::make_unique<LuFactor>();
    f->release = superlu.release;
    const OstriloLuSettings settings{module_ordering(ordering), opts.symmetric_mode ? 1 : 0, opts.diag_pivot_thresh};
    if (permutation != nullptr) {
        f->perm_c = permutation->perm_c;
    } else {
        f->perm_c = order_columns(m, ordering);
    }
    f->perm_r.assign(static_cast<std::size_t>(n), 0);

    const OstriloLuMatrix matrix = module_matrix(m);
    OstriloLuOutcome outcome{};
    {
        const BlasUse blas;
        superlu.factorise(&settings, &matrix, f->perm_c.data(), f->perm_r.data(), &f->factors, &outcome);
    }
    check_finished(outcome, n);
    const int info = outcome.info;
    if (info > n)
        out_of_memory(n, "sparse LU stopped after allocating " + thousands(static_cast<std::int64_t>(info - n)) +
                             " bytes");
    if (info > 0)
        throw FactorError("Matrix is exactly singular: U(" + std::to_string(info - 1) + ", " +
                          std::to_string(info - 1) + ") is zero.");
    if (info < 0) throw FactorError("Sparse LU rejected argument " + std::to_string(-info) + ".");
    return f;
}

Eigen::MatrixXd solve_lu(LuFactor& f, int n, Eigen::MatrixXd answer) {
    const OstriloSuperLu& superlu = superlu_module();
    OstriloLuOutcome outcome{};
    {
        const BlasUse blas;
        superlu.solve(f.factors, f.perm_c.data(), f.perm_r.data(), n, static_cast<int>(answer.cols()), answer.data(),
                      &outcome);
    }
    check_finished(outcome, n);
    if (outcome.info != 0)
        throw FactorError("Sparse triangular solve rejected argument " + std::to_string(-outcome.info) + ".");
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
