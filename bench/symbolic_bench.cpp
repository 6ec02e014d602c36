// The supernodal symbolic analysis of one board's node block under its
// dissection, ours against CHOLMOD's, on 1, 2, 4 and 8 threads alternated
// round by round: the wall seconds of each (and of our steps) and whether
// the two factors' structures are the same.
//
//   symbolic_bench [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]
//
// Default: three rounds of kit-dev-coldfire-xilinx_5213 +3.3V at 0.125 mm.
#include <algorithm>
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
using bench::load;
using bench::now;

// Equal counts are checked first and && stops at the first mismatch, so the array comparisons run
// only when x's lengths also fit y. The order n is taken from x alone: both factors must come from
// the same matrix.
bool same_structure(const cholmod_factor& x, const cholmod_factor& y) {
    // The factor keeps its index arrays as void pointers, so both factors must have been built
    // with CholInt indices.
    auto same = [](const void* a, const void* b, std::size_t count) {
        return std::equal(static_cast<const CholInt*>(a), static_cast<const CholInt*>(a) + count,
                          static_cast<const CholInt*>(b));
    };
    // super, pi and px hold one entry more than there are supernodes, the last marking the end; 3
    // supernodes mean 4 entries compared.
    return x.nsuper == y.nsuper && x.ssize == y.ssize && x.xsize == y.xsize && x.maxcsize == y.maxcsize &&
           x.maxesize == y.maxesize && same(x.Perm, y.Perm, x.n) && same(x.ColCount, y.ColCount, x.n) &&
           same(x.super, y.super, x.nsuper + 1) && same(x.pi, y.pi, x.nsuper + 1) &&
           same(x.px, y.px, x.nsuper + 1) && same(x.s, y.s, x.ssize);
}

// Both analyses get the same pattern, permutation and settings, CHOLMOD's first, and each is timed
// alone; setup, comparison and freeing stay outside the clocks.
void run(bench::Block& block, const std::vector<CholInt>& perm, unsigned threads) {
    // Stays in scope to the end of the function, so it covers both analyses.
    const FactorThreads held(threads);
    const double before = load();
    cholmod_common c;
    cholmod_start(&c);
    cache_detail::configure_cholesky(c, FactorOptions{}, static_cast<Eigen::Index>(perm.size()), 1);
    // Makes CHOLMOD take the permutation passed in. With an ordering of its own, the two
    // structures would not be comparable. It is set after configure_cholesky so that it has the
    // last word.
    c.method[0].ordering = CHOLMOD_GIVEN;
    cholmod_sparse a = cache_detail::upper_view(static_cast<Eigen::Index>(perm.size()), block.p.data(),
                                                block.i.data(), nullptr);
    double started = now();
    // CHOLMOD's C interface takes a non-const pointer but only reads the permutation, hence the
    // cast.
    cholmod_factor* theirs = cholmod_analyze_p(&a, const_cast<CholInt*>(perm.data()), nullptr, 0, &c);
    const double cholmod = now() - started;
    cache_detail::SymbolicTimings t;
    started = now();
    cholmod_factor* ours = cache_detail::supernodal_analysis(a, perm.data(), c, &t);
    const double seconds = now() - started;
    // A null factor from either side counts as a difference and is never dereferenced.
    const bool same = ours != nullptr && theirs != nullptr && same_structure(*ours, *theirs);
    std::printf("threads %u  CHOLMOD %.3f  ours %.3f (pattern %.3f  tree %.3f  postorder %.3f  rows %.3f)  %s  "
                "supernodes %zu  rows %zu  load %.1f-%.1f\n",
                threads, cholmod, seconds, t.pattern, t.tree, t.postorder, t.rows, same ? "same" : "DIFFERENT",
                theirs != nullptr ? theirs->nsuper : 0, theirs != nullptr ? theirs->ssize : 0, before, load());
    std::fflush(stdout);
    // The factors go before cholmod_finish because freeing them still uses c.
    cholmod_free_factor(&ours, &c);
    cholmod_free_factor(&theirs, &c);
    cholmod_finish(&c);
}

}  // namespace

int main(int argc, char** argv) {
    restart_on_huge_pages(argv);
    return bench::run_board_case(argc, argv, "symbolic_bench", 3,
                                 [](const BoardData& board, const SimulationConfig& config, int rounds) {
        bench::Block block = bench::node_block(build_network(board, config));
        // Computed once, outside the timings, so every run at every thread count works on the same
        // ordering.
        const std::vector<CholInt> perm = cache_detail::dissection_ordering(
            static_cast<CholInt>(block.points.x.size()), block.p.data(), block.i.data(), block.points);
        const std::vector<unsigned> counts = {1, 2, 4, 8};
        // Each round makes one run per thread count: the default three rounds print 12 lines.
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < counts.size(); ++k) run(block, perm, bench::alternated(counts, round, k));
        return 0;
    });
}
