// Which of a net's items another covers, layer by layer, on 1, 2, 4 and 8
// threads alternated round by round (ascending, then descending), so that a
// neighbour's load falls on all of them alike. The first test of an item near a plane with
// thousands of drill holes clips that plane into local pieces: that is the
// work shared out. Each run prints its seconds, the largest layer's seconds,
// the machine's load and whether the answer is that of the first run.
//
//   covered_bench [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]
//
// COVERED_BENCH_COUNTS=1,8 runs those counts only. Default: five rounds of
// kit-dev-coldfire-xilinx_5213 +3.3V, the case threads_bench solves.
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "bench_clock.hpp"
#include "board_case.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh/selection.hpp"
#include "ostrilo/mesh/unions.hpp"

namespace {

using namespace ostrilo;

int run(const BoardData& board, const SimulationConfig& config, int rounds) {
    const meshing::CopperSelection selection = meshing::select_copper(board, config.power_net);
    std::map<int, std::vector<const CopperItem*>> by_layer;
    for (const CopperItem* item : selection.items) {
        item->polygon.get();  // a fill cut on first use is cut here, not timed
        by_layer[item->layer].push_back(item);
    }
    const std::vector<unsigned> counts = bench::thread_counts("COVERED_BENCH_COUNTS");
    std::vector<std::vector<char>> first;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < counts.size(); ++k) {
            const unsigned threads = bench::alternated(counts, round, k);
            std::vector<std::vector<char>> answer;
            double largest = 0.0;
            const double started = bench::now();
            for (const auto& [layer, items] : by_layer) {
                const double layer_started = bench::now();
                answer.push_back(meshing::covered_items(items, threads));
                largest = std::max(largest, bench::now() - layer_started);
            }
            const double seconds = bench::now() - started;
            if (first.empty()) first = answer;
            std::printf("threads %u  covered %.4f  largest_layer %.4f  load %.1f  %s\n", threads, seconds, largest,
                        bench::load(), answer == first ? "identical" : "DIFFERENT");
        }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_board_case(argc, argv, "covered_bench", 5, run);
}
