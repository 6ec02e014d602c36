// Process-wide caches of meshes and sparse factorisations, under one
// re-entrant lock, and the keys that address them.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <functional>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/network.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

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
// The same with the key worked out by `key`. While the cache holds no mesh
// at all, nothing can hit: the key is then worked out on a thread of its own
// while the factory builds, and is needed only to store the network. `key`
// must be safe to run beside the factory.
std::pair<std::shared_ptr<const Network>, bool> cached_mesh(
    const std::function<std::string()>& key, const std::function<std::shared_ptr<const Network>()>& factory);

struct FactorSolution {
    Eigen::MatrixXd answer;  // shape of the right-hand side
    bool hit = false;        // factorisation reused from the cache
    double seconds = 0.0;    // lock wait + factorisation (if any) + solve
    bool cholesky = false;   // solved through a Cholesky factor (else the sparse LU)
};

// Column orderings of the sparse LU factorisation: SuperLU's own choices, and
// approximate minimum degree on the pattern of A + A' (Eigen's), handed to
// SuperLU as a given ordering.
enum class ColumnOrdering { Natural, MmdAtA, MmdAtPlusA, Colamd, AmdAtPlusA };

// Automatic: a symmetric matrix that is positive definite (or turns out so
// under the caller's hint) is factorised by a supernodal Cholesky (CHOLMOD),
// everything else, and whatever Cholesky finds indefinite, by the sparse LU
// (SuperLU). SparseLU: always the sparse LU.
enum class FactorMethod { Automatic, SparseLU };

// Fill-reducing orderings of the Cholesky factorisation.
enum class CholeskyOrdering { Amd, NestedDissection };

// Where each row of a leading block sits (a mesh cell's centre): the
// minimum-degree ordering of a large block becomes a dissection of the
// board along these coordinates, worked out on every thread.
struct NodePoints {
    std::vector<double> x, y;
};

// How factor_solve factorises, given with each call (FactorHint::options):
// two analyses at once may factorise each its own way. The sparse LU's
// settings default to the library's defaults.
struct FactorOptions {
    ColumnOrdering ordering = ColumnOrdering::Colamd;
    bool symmetric_mode = false;     // pivot on the diagonal first, etree of A + A'
    double diag_pivot_thresh = 1.0;  // 1.0: partial pivoting; small: prefer the diagonal
    FactorMethod method = FactorMethod::Automatic;
    CholeskyOrdering cholesky_ordering = CholeskyOrdering::Amd;
    // A definite block of fewer rows than this may be factorised column by
    // column, when its factor takes fewer than `supernodal_from` operations
    // per entry: a board's sparse mesh (some 14 per entry at 50,000 nodes)
    // has supernodes so small that a dense kernel call for each costs more
    // than the arithmetic, while a plane's denser factor (70 and more) gains
    // from them. Larger blocks always take the supernodal form.
    std::int64_t simplicial_below = 150000;
    double supernodal_from = 40.0;
    // Under the minimum-degree ordering, a leading block of this many rows
    // and more whose rows' points are known is ordered by dissecting the
    // board instead, its parts by minimum degree at once. Minimum degree on
    // the whole block runs on one thread, and on a large board it and the
    // symbolic analysis after it are half of an eight-thread factorisation;
    // a dissection into a few large parts orders them side by side, for a
    // factor some 4 % larger (2.45 million rows: 100.1 against 96.5
    // million values) and about a fifth less time on eight threads, a tenth
    // more on one. Below a million rows the parts would be too few to gain.
    std::int64_t dissection_from = 1000000;
    // Threads the ordering and the numeric factorisation may keep busy; 0:
    // the machine's cores, at most 8. The factor is the same whatever the
    // number.
    unsigned threads = 0;
    bool operator==(const FactorOptions&) const = default;
};

// The symbolic analysis of a Cholesky factorisation (fill-reducing
// ordering, elimination tree, column counts) depends on the pattern alone:
// a plan runs it on a thread of its own while the caller stamps the values.
// Handed over through FactorHint::plan, it stands in for the analysis when
// it was made for the leading block's pattern under the factorisation's own
// options; otherwise it is set aside and the analysis done afresh. It
// changes nothing but the time taken.
class CholeskyPlan;

// Plans the analysis of a leading block from the compressed-column pattern
// of its upper triangle (every diagonal entry stored, rows ascending) and
// the count of border columns plus anchors that will border it, under the
// options the factorisation will be given, and where its rows sit (none:
// not known). Null when those options do not factorise by Cholesky or no
// thread can be started.
std::shared_ptr<CholeskyPlan> plan_cholesky(std::vector<int> outer, std::vector<int> inner, std::int64_t bordering,
                                            const FactorOptions& options = {},
                                            std::shared_ptr<const NodePoints> points = nullptr);
// The same with the pattern and the bordering count worked out on the
// planning thread itself by `pattern`, which must own (or share ownership
// of) all it reads; an empty `outer` plans nothing.
struct PlannedPattern {
    std::vector<int> outer, inner;
    std::int64_t bordering = 0;
    std::shared_ptr<const NodePoints> points;  // per row; none: not known
};
std::shared_ptr<CholeskyPlan> plan_cholesky(std::function<PlannedPattern()> pattern,
                                            const FactorOptions& options = {});
// Leading blocks of this many rows and more are worth no plan. Since the
// numeric factorisation runs on every thread, the one-thread analysis of
// a large block is worth hiding behind the stamping; the process's peak is
// the factor's, after the analysis has freed its workspace.
inline constexpr std::int64_t PLAN_BELOW = std::int64_t{1} << 40;
// Whether a factorisation took the plan's analysis (for tests and diagnostics).
bool plan_was_taken(const CholeskyPlan& plan);

// What a caller knows of its matrix's structure, and how it wants it
// factorised. Nothing of the structure is trusted blindly: symmetry is
// checked, and a Cholesky factorisation that fails or a border that is
// numerically singular hands the matrix to the sparse LU.
struct FactorHint {
    // Rows and columns 0 .. leading-1 form a symmetric positive
    // semi-definite block that becomes definite once each of `anchors`
    // (positions inside the block) gets a positive diagonal shift: one node
    // of each connected part of a conductance Laplacian. The rows after the
    // block are a small border, solved through a dense Schur complement.
    // -1: the whole matrix is meant to be definite as it stands.
    std::int64_t leading = -1;
    std::vector<int> anchors;
    // Ordering of the sparse LU when the matrix must go there after all;
    // unset: the ordering of `options`.
    std::optional<ColumnOrdering> lu_ordering;
    // The leading block's analysis, planned ahead; none: analysed in place.
    std::shared_ptr<CholeskyPlan> plan;
    // Where the leading block's rows sit; none: not known.
    std::shared_ptr<const NodePoints> points;
    // How to factorise; every analysis keeps the defaults.
    FactorOptions options;
    // Called on the factorising thread before each factorisation (not on a
    // cache hit), outside the cache lock; empty: none. For tests that need a
    // factorisation to take long.
    std::function<void()> before_factorising;
};

// Options suited to symmetric, diagonally dominant conductance matrices:
// minimum degree on A + A', symmetric mode, diagonal pivots (threshold 0.001).
FactorOptions symmetric_factor_options();

// A column ordering computed once for a sparsity pattern, so that a loop over
// matrices of one fixed pattern (a Newton iteration) orders only once. The
// ordering depends on the pattern alone: factorising with it gives results
// bit-identical to letting factor_solve order, under the same options.
struct ColumnPermutation {
    ColumnOrdering ordering = ColumnOrdering::Colamd;
    std::vector<int> perm_c;  // perm_c[i] = j: column i of A goes to position j
};

// The ordering of `matrix`'s pattern under `options` (or the given
// ordering). Throws FactorError for a matrix that is not square.
ColumnPermutation column_permutation(const SparseMatrix& matrix, const FactorOptions& options = {});
ColumnPermutation column_permutation(const SparseMatrix& matrix, ColumnOrdering ordering);

// Solves matrix * answer = rhs, reusing a cached factorisation of a
// byte-identical compressed-column matrix when `reuse` is true. A singular
// matrix or failed factorisation throws FactorError and stores nothing; so do
// a matrix that is not square, one with an empty row or column, and a
// right-hand side of another row count. Memory running out anywhere in the
// factorisation or the solve throws MemoryError (never FactorError).
// `permutation`, when given, replaces the ordering step of a sparse LU
// factorisation (it must have been computed for this pattern); a cache hit
// does not use it. `hint` describes the matrix's structure and holds the
// options (see FactorHint); none: the default options.
FactorSolution factor_solve(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse = true,
                            const ColumnPermutation* permutation = nullptr, const FactorHint* hint = nullptr);

// factor_solve for a run that can be cancelled. With a token present the
// factorisation and solve run on a thread of their own, which shares
// ownership of the matrix and right-hand side, while the calling thread
// polls the token every few milliseconds; when it asks to stop,
// AnalysisCancelled is raised at once and the work left running finishes in
// the background, its factorisation dropped (never stored in the cache). It
// factorises outside the cache lock, so a next run does not wait for it.
// Without a token, factor_solve on the calling thread.
FactorSolution cancellable_factor_solve(std::shared_ptr<const SparseMatrix> matrix,
                                        std::shared_ptr<const Eigen::MatrixXd> rhs, bool reuse,
                                        const FactorHint* hint, const Cancel& cancel);

// Waits for every factorisation a cancel left running (also done when the
// process ends).
void join_abandoned_factorisations();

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
// How many of the cached factorisations are Cholesky factors.
std::size_t cached_cholesky_count();

}  // namespace ostrilo
