// The Cholesky plan of one board's node block, as the planning thread
// works it out: the coordinate dissection, then the supernodal symbolic
// analysis under it, on 1, 2, 4 and 8 threads alternated round by round.
// Prints the wall seconds of each part, and fingerprints of the ordering
// and of the factor's structure, so that two builds can be checked to plan
// the very same factor.
//
//   plan_bench [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]
//
// PLAN_BENCH_COUNTS=8 runs only that count (say, under a profiler).
// Default: three rounds of kit-dev-coldfire-xilinx_5213 +3.3V at 0.125 mm.
#include <cstdio>
#include <vector>

#include "bench_clock.hpp"
#include "board_case.hpp"
#include "end_fed_plane.hpp"
#include "node_block.hpp"
#include "ostrilo/cache/analysis.hpp"
#include "ostrilo/cache/dissection.hpp"
#include "ostrilo/cache/symbolic.hpp"
#include "ostrilo/heap.hpp"
#include "ostrilo/threads.hpp"

namespace {

using namespace ostrilo;
using bench::CholInt;
using bench::Fingerprint;
using bench::load;
using bench::now;

unsigned long long structure(const cholmod_factor& L) {
    Fingerprint f;
    f.add(L.Perm, L.n);
    f.add(L.ColCount, L.n);
    f.add(L.super, L.nsuper + 1);
    f.add(L.pi, L.nsuper + 1);
    f.add(L.px, L.nsuper + 1);
    f.add(L.s, L.ssize);
    const CholInt sizes[] = {static_cast<CholInt>(L.maxcsize), static_cast<CholInt>(L.maxesize)};
    f.add(sizes, 2);
    return f.value();
}

void run(bench::Block& block, unsigned threads) {
    const FactorThreads held(threads);
    const double before = load();
    const auto n = static_cast<CholInt>(block.points.x.size());
    cache_detail::PlanTimings parts;
    std::vector<cache_detail::PlaceRun> leaves;
    double started = now();
    const std::vector<CholInt> perm =
        cache_detail::dissection_ordering(n, block.p.data(), block.i.data(), block.points,
                                          cache_detail::DISSECTION_LEAF, &parts, &leaves);
    const double ordering = now() - started;
    cholmod_common c;
    cholmod_start(&c);
    cache_detail::configure_cholesky(c, FactorOptions{}, n, 1);
    cholmod_sparse a = cache_detail::upper_view(n, block.p.data(), block.i.data(), nullptr);
    cache_detail::SymbolicTimings t;
    started = now();
    cholmod_factor* L = cache_detail::supernodal_analysis(a, perm.data(), c, &t, leaves);
    const double symbolic = now() - started;
    Fingerprint order;
    order.add(perm.data(), perm.size());
    std::printf("threads %u  plan %.3f  dissection %.3f (adjacency %.3f  sorts %.3f  cuts %.3f  leaves %.3f)  "
                "symbolic %.3f (pattern %.3f  tree %.3f  postorder %.3f  rows %.3f)  ordering %016llx  "
                "factor %016llx  load %.1f-%.1f\n",
                threads, ordering + symbolic, ordering, parts.adjacency, parts.sorts, parts.cuts, parts.leaves,
                symbolic, t.pattern, t.tree, t.postorder, t.rows, order.value(),
                L != nullptr ? structure(*L) : 0ull, before, load());
    std::fflush(stdout);
    cholmod_free_factor(&L, &c);
    cholmod_finish(&c);
}

}  // namespace

int main(int argc, char** argv) {
    restart_on_huge_pages(argv);
    return bench::run_board_case(argc, argv, "plan_bench", 3,
                                 [](const BoardData& board, const SimulationConfig& config, int rounds) {
        bench::Block block = bench::node_block(build_network(board, config));
        std::printf("rows %zu\n", block.points.x.size());
        const std::vector<unsigned> counts = bench::thread_counts("PLAN_BENCH_COUNTS");
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < counts.size(); ++k) run(block, bench::alternated(counts, round, k));
        return 0;
    });
}
