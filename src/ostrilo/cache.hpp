// Process-wide caches of meshes and sparse factorisations, under one
// re-entrant lock, and the keys that address them.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo {

// Compressed-column sparse matrix, the form in which systems are factorised.
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// SHA-256 (64 lower-case hex digits) of the copper of the power and return
// nets, the board's layers, contacts, vias, thickness and warnings, and the
// mesh-relevant set-up fields.
std::string mesh_key(const BoardData& board, const SimulationConfig& config);

// The network cached under `key`, or the one `factory` builds (run outside the
// lock); `second` is true on a hit. A failing factory stores nothing.
std::pair<std::shared_ptr<const Network>, bool> cached_mesh(
    const std::string& key, const std::function<std::shared_ptr<const Network>()>& factory);

struct FactorSolution {
    Eigen::MatrixXd answer;  // shape of the right-hand side
    bool hit = false;        // factorisation reused from the cache
    double seconds = 0.0;    // lock wait + factorisation (if any) + solve
};

// Column orderings of the sparse LU factorisation: SuperLU's own choices, and
// approximate minimum degree on the pattern of A + A' (Eigen's), handed to
// SuperLU as a given ordering.
enum class ColumnOrdering { Natural, MmdAtA, MmdAtPlusA, Colamd, AmdAtPlusA };

// How factor_solve factorises; one process-wide choice, read under the cache
// lock at each factorisation. The default is the library's default.
struct FactorOptions {
    ColumnOrdering ordering = ColumnOrdering::Colamd;
    bool symmetric_mode = false;     // pivot on the diagonal first, etree of A + A'
    double diag_pivot_thresh = 1.0;  // 1.0: partial pivoting; small: prefer the diagonal
    bool operator==(const FactorOptions&) const = default;
};

// Options suited to symmetric, diagonally dominant conductance matrices:
// minimum degree on A + A', symmetric mode, diagonal pivots (threshold 0.001).
FactorOptions symmetric_factor_options();
void set_factor_options(const FactorOptions& options);
FactorOptions factor_options();

// A column ordering computed once for a sparsity pattern, so that a loop over
// matrices of one fixed pattern (a Newton iteration) orders only once. The
// ordering depends on the pattern alone: factorising with it gives results
// bit-identical to letting factor_solve order, under the same options.
struct ColumnPermutation {
    ColumnOrdering ordering = ColumnOrdering::Colamd;
    std::vector<int> perm_c;  // perm_c[i] = j: column i of A goes to position j
};

// The ordering of `matrix`'s pattern under the process-wide options (or the
// given ordering). Throws FactorError for a matrix that is not square.
ColumnPermutation column_permutation(const SparseMatrix& matrix);
ColumnPermutation column_permutation(const SparseMatrix& matrix, ColumnOrdering ordering);

// Solves matrix * answer = rhs with SuperLU, reusing a cached factorisation of
// a byte-identical compressed-column matrix when `reuse` is true. A singular
// matrix or failed factorisation throws FactorError and stores nothing; so do
// a matrix that is not square and a right-hand side of another row count.
// `permutation`, when given, replaces the ordering step of a factorisation
// (it must have been computed for this pattern); a cache hit does not use it.
FactorSolution factor_solve(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse = true,
                            const ColumnPermutation* permutation = nullptr);

// The factorisation library's failure.
class FactorError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    const char* type_name() const noexcept override { return "FactorError"; }
};

// Factor key: SHA-256 of the column pointers, row indices, values and the two
// dimensions of the compressed-column form.
std::string factor_key(const SparseMatrix& matrix);

// Empties both caches.
void clear_caches();

// Number of entries in each cache (for tests and diagnostics).
std::size_t cached_mesh_count();
std::size_t cached_factor_count();

}  // namespace ostrilo
