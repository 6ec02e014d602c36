// The fill-reducing ordering of one board's node block on 1, 2, 4 and 8
// threads, alternated round by round: minimum degree on the whole block
// against the dissection along the cells' coordinates, each followed by
// CHOLMOD's symbolic analysis under it, with the wall seconds of each step
// and the size of the factor either ordering gives.
//
//   ordering_bench [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]
//
// Default: two rounds of kit-dev-coldfire-xilinx_5213 +3.3V at 0.125 mm.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "board_case.hpp"
#include "end_fed_plane.hpp"
#include "node_block.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/cache/dissection.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/heap.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/cache/cholesky.hpp"
#include "ostrilo/threads.hpp"

namespace {

using namespace ostrilo;
using cache_detail::CholInt;
using bench::load;
using bench::now;
using bench::Block;
using bench::node_block;

// The numeric factor's work and the most its scheduling lets threads
// gain: the work over its longest path on that many threads.
void print_work(const char* ordering, const cache_detail::SupernodalWork& work) {
    std::printf("%s: %zu supernodes (%zu top), %.3g operations: subtrees %.3g (longest chain %.3g), "
                "top diagonal blocks %.3g, top shared %.3g; bound on speed-up",
                ordering, work.supernodes, work.top.size(), work.total, work.subtrees, work.subtree_chain,
                work.top_serial, work.top_shared);
    for (unsigned threads : {2u, 4u, 8u}) std::printf("  %u: %.2f", threads, work.total / work.critical(threads));
    std::printf("\n");
}

// CHOLMOD's supernodal analysis under `perm` (empty: its own minimum
// degree); the seconds taken and the factor's stored values (its entries
// with the zeros its supernodes are padded with). The numeric factor's
// work under each is printed on the first call.
std::pair<double, double> analysis(Block& block, const std::vector<CholInt>& perm) {
    cholmod_common c;
    cholmod_start(&c);
    c.print = 0;
    c.supernodal = CHOLMOD_SUPERNODAL;
    for (double& z : c.zrelax) z *= 0.25;
    c.nmethods = 1;
    c.method[0].ordering = perm.empty() ? CHOLMOD_AMD : CHOLMOD_GIVEN;
    cholmod_sparse a{};
    a.nrow = a.ncol = block.points.x.size();
    a.nzmax = block.i.size();
    a.p = block.p.data();
    a.i = block.i.data();
    a.stype = 1;
    a.itype = CHOLMOD_INT;
    a.xtype = CHOLMOD_PATTERN;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = a.packed = 1;
    const double started = now();
    cholmod_factor* L = cholmod_analyze_p(&a, perm.empty() ? nullptr : const_cast<CholInt*>(perm.data()), nullptr, 0, &c);
    const double seconds = now() - started;
    const double entries = L != nullptr ? static_cast<double>(L->xsize) : -1.0;
    static bool printed[2] = {false, false};
    if (L != nullptr && L->is_super && !printed[perm.empty()]) {
        printed[perm.empty()] = true;
        print_work(perm.empty() ? "minimum degree" : "dissection", cache_detail::supernodal_work(*L));
    }
    cholmod_free_factor(&L, &c);
    cholmod_finish(&c);
    return {seconds, entries};
}

// Equal across builds means the same ordering.
unsigned long long fingerprint(const std::vector<CholInt>& perm) {
    bench::Fingerprint f;
    f.add(perm.data(), perm.size());
    return f.value();
}

void run(Block& block, unsigned threads) {
    const FactorThreads held(threads);
    const double before = load();
    const auto [amd_seconds, amd_entries] = analysis(block, {});
    const double started = now();
    cache_detail::PlanTimings parts;
    const std::vector<CholInt> perm = cache_detail::dissection_ordering(
        static_cast<CholInt>(block.points.x.size()), block.p.data(), block.i.data(), block.points,
        cache_detail::DISSECTION_LEAF, &parts);
    const double ordering = now() - started;
    const auto [seconds, entries] = analysis(block, perm);
    std::printf("threads %u  minimum-degree ordering+analysis %.3f  dissection %.3f  analysis %.3f  "
                "factor values %.0f (minimum degree %.0f, %+.1f %%)  load %.1f-%.1f\n",
                threads, amd_seconds, ordering, seconds, entries, amd_entries,
                100.0 * (entries / amd_entries - 1.0), before, load());
    std::printf("  dissection parts: adjacency %.3f  sorts %.3f  cuts %.3f  leaves %.3f  ordering %016llx\n",
                parts.adjacency, parts.sorts, parts.cuts, parts.leaves, fingerprint(perm));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // On the heap the program itself runs on.
    restart_on_huge_pages(argv);
    return bench::run_board_case(argc, argv, "ordering_bench", 2,
                                 [](const BoardData& board, const SimulationConfig& config, int rounds) {
        Block block = node_block(build_network(board, config));
        std::printf("rows %zu\n", block.points.x.size());
        const std::vector<unsigned> counts = {1, 2, 4, 8};
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < counts.size(); ++k) run(block, bench::alternated(counts, round, k));
        return 0;
    });
}
