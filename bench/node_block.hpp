// One board's node block as the Cholesky factor sees it, for the
// benchmarks of its ordering and analysis.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ostrilo/cache/records.hpp"
#include "ostrilo/mesh.hpp"

namespace ostrilo::bench {

using cache_detail::CholInt;

// The network's plain branches as an upper-triangle pattern (diagonal
// stored), each row's point its cell's centre.
struct Block {
    std::vector<CholInt> p, i;
    NodePoints points;
};

// FNV-1a over arrays of integers, one after another: equal across builds
// means the same orderings and factor structures.
class Fingerprint {
public:
    void add(const void* data, std::size_t count) {
        const auto* v = static_cast<const CholInt*>(data);
        for (std::size_t k = 0; k < count; ++k)
            for (int b = 0; b < 4; ++b) h_ = (h_ ^ ((static_cast<unsigned>(v[k]) >> (8 * b)) & 0xffu)) * 1099511628211ull;
    }
    unsigned long long value() const { return h_; }

private:
    unsigned long long h_ = 1469598103934665603ull;
};

inline Block node_block(const Network& network) {
    const CholInt n = static_cast<CholInt>(network.cells.size());
    std::vector<std::vector<CholInt>> above(static_cast<std::size_t>(n));
    for (Eigen::Index b = 0; b < network.edges.rows(); ++b) {
        if (network.spread_ends.count(b) != 0) continue;
        const CholInt a = static_cast<CholInt>(network.edges(b, 0));
        const CholInt c = static_cast<CholInt>(network.edges(b, 1));
        above[static_cast<std::size_t>(std::max(a, c))].push_back(std::min(a, c));
    }
    Block out;
    out.p.push_back(0);
    for (CholInt c = 0; c < n; ++c) {
        auto& rows = above[static_cast<std::size_t>(c)];
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        out.i.insert(out.i.end(), rows.begin(), rows.end());
        out.i.push_back(c);
        out.p.push_back(static_cast<CholInt>(out.i.size()));
        out.points.x.push_back(network.cells[static_cast<std::size_t>(c)].x);
        out.points.y.push_back(network.cells[static_cast<std::size_t>(c)].y);
    }
    return out;
}

}  // namespace ostrilo::bench
