// The serial chain of each layer of a net from its read copper to its union,
// step by step: the first use of each item (a fill put off is cut there), the
// validity check, which items another covers, and the union of the rest. The
// largest plane's chain runs alone while the other layers are done, so its
// steps bound the start of an analysis. Each round reads the board afresh
// (a put-off cut happens once per read) and prints every layer's step
// seconds, the machine's load and a digest of the unions' WKB, which a change
// meant to keep the geometry must leave alone.
//
//   union_chain_bench [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]
//
// UNION_CHAIN_THREADS=N gives the covers test and the read N threads (8 by
// default). Default: three rounds of kit-dev-coldfire-xilinx_5213 +3.3V.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "board_case.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh/selection.hpp"
#include "ostrilo/mesh/unions.hpp"

namespace {

using namespace ostrilo;

std::uint64_t fnv(const std::string& bytes, std::uint64_t h) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

void chain(const BoardData& board, const SimulationConfig& config, unsigned threads) {
    const meshing::CopperSelection selection = meshing::select_copper(board, config.power_net);
    std::map<int, std::vector<const CopperItem*>> by_layer;
    for (const CopperItem* item : selection.items) by_layer[item->layer].push_back(item);
    std::uint64_t digest = 1469598103934665603ull;
    for (const auto& [layer, items] : by_layer) {
        double started = bench::now();
        for (const CopperItem* item : items) item->polygon.get();
        const double first_use = bench::now() - started;
        started = bench::now();
        for (const CopperItem* item : items) (void)is_valid(item->polygon);
        const double validity = bench::now() - started;
        started = bench::now();
        const std::vector<char> covered = meshing::covered_items(items, threads);
        const double covers = bench::now() - started;
        std::vector<Geom> parts;
        for (std::size_t k = 0; k < items.size(); ++k)
            if (!covered[k]) parts.push_back(items[k]->polygon);
        started = bench::now();
        const Geom united = meshing::layer_union(parts);
        const double unioning = bench::now() - started;
        digest = fnv(united.wkb(), digest);
        std::printf("layer %d  items %zu  parts %zu  first_use %.4f  valid %.4f  covered %.4f  union %.4f  chain %.4f\n",
                    layer, items.size(), parts.size(), first_use, validity, covers, unioning,
                    first_use + validity + covers + unioning);
    }
    std::printf("load %.1f  unions %016llx\n", bench::load(), static_cast<unsigned long long>(digest));
}

}  // namespace

int main(int argc, char** argv) {
    const char* asked = std::getenv("UNION_CHAIN_THREADS");
    const unsigned threads = asked != nullptr ? static_cast<unsigned>(std::atoi(asked)) : 8u;
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::optional<bench::BoardCase> c = bench::board_case(argc, argv, "union_chain_bench");
    if (!c) return 2;
    try {
        const SimulationConfig config = bench::ideal_ground_setup(c->net, c->source, c->volts, c->load, c->amps, c->mesh);
        for (int round = 0; round < rounds; ++round) {
            const double read_started = bench::now();
            const BoardData board = read_board_file(c->board, {}, threads);
            std::printf("read_board_file %.3f\n", bench::now() - read_started);
            chain(board, config, threads);
        }
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
