// Process-wide caches of meshes and sparse factorisations, under one
// re-entrant lock, and the keys that address them.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// Solves matrix * answer = rhs with SuperLU, reusing a cached factorisation of
// a byte-identical compressed-column matrix when `reuse` is true. A singular
// matrix or failed factorisation throws FactorError and stores nothing.
FactorSolution factor_solve(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse = true);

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
