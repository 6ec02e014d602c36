// The mesh pass alone on one board case, on 1 and 8 threads alternated round
// by round (1, 8, then 8, 1), so that a neighbour's load falls on both alike.
// Each run prints the pass's stage seconds, the mesh key's seconds, the
// machine's load and a digest of the whole network (cells, branches, kinds,
// ids, contact maps, spread ends, warnings), which must be the same on every
// thread count; the process's peak memory is printed at the end.
//
//   mesh_threads_bench [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]
//
// Default: one round of kit-dev-coldfire-xilinx_5213 +3.3V at 0.125 mm
// (2,454,898 nodes), the case threads_bench solves. MESH_BENCH_THREADS=N
// meshes on N threads only, so that each count can be timed in a fresh
// process (whose first touches of memory cost most).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_clock.hpp"
#include "board_case.hpp"
#include "end_fed_plane.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"

namespace {

using namespace ostrilo;

using bench::load;
using bench::now;
using bench::peak_gib;

// 64-bit FNV-1a over everything the network holds but its timings.
class Digest {
public:
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 1099511628211ull;
    }
    template <class T>
    void value(const T& v) {
        bytes(&v, sizeof v);
    }
    void text(std::string_view s) {
        value(s.size());
        bytes(s.data(), s.size());
    }
    void weights(const ContactWeights& w) {
        value(w.size());
        for (const auto& [node, share] : w) {
            value(node);
            value(share);
        }
    }
    std::uint64_t hash() const { return h_; }

private:
    std::uint64_t h_ = 1469598103934665603ull;
};

std::uint64_t digest(const Network& n) {
    Digest d;
    d.value(n.cells.size());
    for (const Cell& c : n.cells) {
        d.text(c.polygon.wkb());
        d.value(c.layer);
        d.value(c.x);
        d.value(c.y);
        d.value(c.thickness);
        d.value(c.item_ids.size());
        for (const auto& id : c.item_ids) d.text(id);
        d.text(c.net);
    }
    d.value(n.edges.rows());
    d.bytes(n.edges.data(), sizeof(std::int32_t) * static_cast<std::size_t>(n.edges.size()));
    for (const RealArray* a : {&n.resistance, &n.area, &n.length})
        d.bytes(a->data(), sizeof(double) * static_cast<std::size_t>(a->size()));
    for (const auto& k : n.kinds) d.text(k);
    for (const auto& k : n.item_ids) d.text(k);
    for (const auto& [key, node] : n.contact_nodes) {
        d.text(key);
        d.value(node);
    }
    for (const auto& [key, w] : n.contact_weights) {
        d.text(key);
        d.weights(w);
    }
    for (const auto& [branch, ends] : n.spread_ends) {
        d.value(branch);
        d.weights(ends[0]);
        d.weights(ends[1]);
    }
    d.value(n.mesh_size);
    for (const auto& w : n.warnings) d.text(w);
    return d.hash();
}

void run(const BoardData& board, const SimulationConfig& config, unsigned threads, std::uint64_t& first) {
    const double before = load();
    const double key_started = now();
    const std::string key = mesh_key(board, config);
    const double key_seconds = now() - key_started;
    const double started = now();
    std::uint64_t hash = 0;
    std::size_t nodes = 0;
    double staged = 0.0;
    {
        const Network network = build_network(board, config, {}, {}, {}, threads);
        const double built = now() - started;
        std::printf("threads %u  key %.3f", threads, key_seconds);
        for (const auto& [name, seconds] : network.timings) {
            std::printf("  %.*s %.3f", static_cast<int>(name.size() - 8), name.c_str(), seconds);
            staged += seconds;
        }
        std::printf("  rest %.3f  mesh %.3f", built - staged, built);
        hash = digest(network);
        nodes = network.node_count();
    }
    const double freed = now() - started;
    if (first == 0) first = hash;
    std::printf("  with_free %.3f  nodes %zu  load %.1f-%.1f  digest %016llx %s\n", freed, nodes, before, load(),
                static_cast<unsigned long long>(hash), hash == first ? "identical" : "DIFFER");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_board_case(argc, argv, "mesh_threads_bench", 1,
                                 [](const BoardData& board, const SimulationConfig& config, int rounds) {
        std::uint64_t first = 0;
        std::vector<unsigned> counts = {1, 8};
        if (const char* only = std::getenv("MESH_BENCH_THREADS")) counts = {static_cast<unsigned>(std::atoi(only))};
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < counts.size(); ++k) run(board, config, bench::alternated(counts, round, k), first);
        std::printf("peak_memory_gib %.3f\n", peak_gib());
        return 0;
    });
}
