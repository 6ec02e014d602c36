// Factorisation and solve times of factor_solve on the conductance matrix of
// a square copper sheet (five-point stencil, border tied to ground), for each
// column ordering, and the cost of a cache hit.
#include <benchmark/benchmark.h>

#include <vector>

#include "ostrilo/cache.hpp"

namespace {

using namespace ostrilo;

// Builds the matrix that the benchmarks below work on, with node (x, y) at row y * side + x. The
// diagonal stays 4 even where a neighbour falls outside the grid, which is the tie to ground: for
// side 3 a corner row holds 4, -1, -1 and sums to 2, while the centre row sums to 0. Without that
// surplus at the border the matrix would be singular.
SparseMatrix sheet(int side) {
    std::vector<Eigen::Triplet<double, int>> t;
    // Five entries per node is an upper bound, as border nodes have fewer neighbours.
    t.reserve(static_cast<std::size_t>(side) * side * 5);
    auto id = [side](int x, int y) { return y * side + x; };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                const int xx = x + dx, yy = y + dy;
                if (xx >= 0 && xx < side && yy >= 0 && yy < side) t.emplace_back(id(x, y), id(xx, yy), -1.0);
            }
            t.emplace_back(id(x, y), id(x, y), 4.0);
        }
    SparseMatrix m(side * side, side * side);
    m.setFromTriplets(t.begin(), t.end());
    return m;
}

// Matrix, right-hand side and hint are made before the loop, so the time is that of factor_solve
// alone. No permutation is passed, unlike in BM_FactorSolveReusedOrdering.
void factorise(benchmark::State& state, const FactorOptions& options) {
    const SparseMatrix m = sheet(static_cast<int>(state.range(0)));
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(m.rows());
    FactorHint hint;
    hint.options = options;
    for (auto _ : state) {
        auto s = factor_solve(m, b, false, nullptr, &hint);
        benchmark::DoNotOptimize(s.answer.data());
    }
    state.counters["nodes"] = static_cast<double>(m.rows());
}

// Works on its own copy of the options and changes the method only, so the caller's ordering
// passes through.
FactorOptions lu(FactorOptions o) {
    o.method = FactorMethod::SparseLU;
    return o;
}

void BM_FactorSolveColamd(benchmark::State& state) { factorise(state, lu(FactorOptions{})); }
void BM_FactorSolveSymmetricMmd(benchmark::State& state) { factorise(state, lu(symmetric_factor_options())); }
void BM_FactorSolveSymmetricAmd(benchmark::State& state) {
    FactorOptions o = lu(symmetric_factor_options());
    // Must follow the call above, whose ordering it replaces while keeping the other settings.
    o.ordering = ColumnOrdering::AmdAtPlusA;
    factorise(state, o);
}
// The sheet is symmetric positive definite: the supernodal Cholesky, under
// each of its orderings.
void BM_FactorSolveCholesky(benchmark::State& state) {
    FactorOptions o;
    // The ordering travels as an integer in the second argument, so ArgsProduct below must list it
    // after the side.
    o.cholesky_ordering = static_cast<CholeskyOrdering>(state.range(1));
    factorise(state, o);
}

void BM_FactorSolveReusedOrdering(benchmark::State& state) {
    const SparseMatrix m = sheet(static_cast<int>(state.range(0)));
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(m.rows());
    FactorHint hint;
    hint.options = lu(symmetric_factor_options());
    // Computed once, outside the timed loop, from the same matrix and options as the solves.
    const ColumnPermutation perm = column_permutation(m, hint.options);
    for (auto _ : state) {
        auto s = factor_solve(m, b, false, &perm, &hint);
        benchmark::DoNotOptimize(s.answer.data());
    }
}

void BM_ColumnOrdering(benchmark::State& state) {
    const SparseMatrix m = sheet(static_cast<int>(state.range(0)));
    const auto ordering = static_cast<ColumnOrdering>(state.range(1));
    for (auto _ : state) {
        auto perm = column_permutation(m, ordering);
        benchmark::DoNotOptimize(perm.perm_c.data());
    }
}

void BM_CacheHitSolve(benchmark::State& state) {
    const SparseMatrix m = sheet(static_cast<int>(state.range(0)));
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(m.rows());
    FactorHint hint;
    hint.options = symmetric_factor_options();
    // Starts from an empty cache; the untimed solve that follows fills it for the timed calls,
    // which repeat the same arguments.
    clear_caches();
    factor_solve(m, b, true, nullptr, &hint);
    for (auto _ : state) {
        auto s = factor_solve(m, b, true, nullptr, &hint);
        benchmark::DoNotOptimize(s.answer.data());
    }
    clear_caches();
}

}  // namespace

// Sides 100, 316 and 1000 give 10,000, 99,856 and 1,000,000 unknowns, about tenfold per step.
BENCHMARK(BM_FactorSolveColamd)->Arg(100)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FactorSolveSymmetricMmd)->Arg(100)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FactorSolveSymmetricAmd)->Arg(100)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FactorSolveCholesky)
    ->ArgsProduct({{100, 316, 1000}, {static_cast<int>(CholeskyOrdering::Amd), static_cast<int>(CholeskyOrdering::NestedDissection)}})
    ->ArgNames({"side", "ordering"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_FactorSolveReusedOrdering)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ColumnOrdering)
    ->Args({1000, static_cast<int>(ColumnOrdering::Colamd)})
    ->Args({1000, static_cast<int>(ColumnOrdering::MmdAtPlusA)})
    ->Args({1000, static_cast<int>(ColumnOrdering::AmdAtPlusA)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CacheHitSolve)->Arg(316)->Arg(1000)->Unit(benchmark::kMillisecond);
