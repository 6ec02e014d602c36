// The representative current density: area-weighted percentiles and mean of
// the cell density over a region.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "ostrilo/engineering/lookups.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo {

namespace {
}  // namespace

// The percentiles come from a stable sort by density and a running sum of the cell areas: a
// percentile is the density of the first cell at which that sum reaches the wanted share, with no
// interpolation between cells.
Json density_summary(const Results& result, const std::optional<std::vector<std::int64_t>>& indices) {
    const auto& cells = result.network->cells;
    const auto n = static_cast<std::int64_t>(cells.size());
    std::vector<std::int64_t> selected;
    if (indices) {
        selected.reserve(indices->size());
        for (std::int64_t i : *indices) {
            // Negative indices count from the end: with 10 cells, -1 becomes 9, while -11 becomes
            // -1 and throws. A repeated index is kept, so its cell weighs in once per mention.
            const std::int64_t j = i < 0 ? i + n : i;
            if (j < 0 || j >= n) throw LookupError("Cell index " + std::to_string(i) + " is out of range.");
            selected.push_back(j);
        }
    } else {
        selected.resize(static_cast<std::size_t>(n));
        std::iota(selected.begin(), selected.end(), std::int64_t{0});
    }
    std::vector<std::pair<double, double>> finite;  // (value, weight)
    finite.reserve(selected.size());
    for (std::int64_t i : selected) {
        const double v = result.cell_density(i);
        if (!std::isfinite(v)) continue;
        const Geom& poly = cells[static_cast<std::size_t>(i)].polygon;
        // A cell without a polygon weighs 1, so if none has one the figures reduce to plain
        // counts.
        finite.emplace_back(v, poly.null() ? 1.0 : poly.area());
    }
    Json out = Json::object();
    // Returning here also protects the front() and back() calls below, which need at least one
    // entry.
    if (finite.empty()) {
        out["absolute_maximum"] = NaN;
        out["percentile_99_9"] = NaN;
        out["percentile_99"] = NaN;
        out["region_average"] = NaN;
        return out;
    }
    double maximum = finite.front().first, weighted = 0.0, total = 0.0;
    for (const auto& [v, w] : finite) {
        if (v > maximum) maximum = v;
        weighted += v * w;
        total += w;
    }
    std::vector<std::pair<double, double>> sorted = finite;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> running(sorted.size());
    double sum = 0.0;
    // The running sum must not decrease, as lower_bound searches it. Densities 1, 2, 10 with areas
    // 5, 4, 1 give sums 5, 9, 10; the 0.99 target is 9.9, which selects 10.
    for (std::size_t i = 0; i < sorted.size(); ++i) running[i] = (sum += sorted[i].second);
    auto percentile = [&](double p) {
        const double target = p * running.back();
        auto k = static_cast<std::size_t>(std::lower_bound(running.begin(), running.end(), target) - running.begin());
        if (k >= sorted.size()) k = sorted.size() - 1;
        return sorted[k].first;
    };
    // Copper of no area carries no representative figure at all.
    const bool weighed = total != 0.0 && std::isfinite(total);
    out["absolute_maximum"] = weighed ? maximum : NaN;
    out["percentile_99_9"] = weighed ? percentile(0.999) : NaN;
    out["percentile_99"] = weighed ? percentile(0.99) : NaN;
    out["region_average"] = weighed ? weighted / total : NaN;
    return out;
}

}  // namespace ostrilo
