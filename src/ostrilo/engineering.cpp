/*
 * Derives reports from a solved copper network: currents through cuts, density statistics, via
 * groups, bottlenecks, convergence checks, comparisons and streamlines. The functions read cells,
 * branches, densities and voltages from a finished result; only convergence_analysis runs the
 * solver, once per mesh pitch, and passes its rows to convergence_study. Bottleneck rows for thin
 * tracks go through automatic_track_section to integrate_section, and via grouping first labels
 * the planar copper regions and then resolves where each barrel branch ends. A figure that cannot
 * be given generally travels as NaN, so comparisons are written to come out false for it. No
 * mutable state is kept between calls.
 */
#include "ostrilo/engineering.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "ostrilo/errors.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

// Marks a figure that has no value. It compares false with everything, itself included, so tests
// below are often written as !(x >= limit) to send NaN down the rejecting path.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Falls back to one shared empty array when the entry is absent or not an array, so callers can
// iterate without checking. The reference otherwise points into the result's stats and lives no
// longer than they do.
const Json& via_metrics_of(const Results& result) {
    static const Json empty = Json::array();
    auto it = result.stats.find("via_metrics");
    if (it == result.stats.end() || !it->is_array()) return empty;
    return *it;
}

// Connected regions of planar copper: cells joined by a chain of planar
// branches share a label.
std::vector<std::int64_t> region_labels(const Network& network) {
    // A union-find over cell indices, where each cell starts as its own root.
    const auto n = static_cast<std::int64_t>(network.cells.size());
    std::vector<std::int64_t> parent(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), std::int64_t{0});
    auto find = [&](std::int64_t a) {
        while (parent[a] != a) {
            // Path halving: each visited cell is linked to its grandparent, which keeps later
            // lookups short.
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    };
    for (Eigen::Index e = 0; e < network.edges.rows(); ++e) {
        const std::string& kind = network.kinds.at(static_cast<std::size_t>(e));
        // The prefix test also accepts the directional kinds such as copper_x. Every other kind is
        // treated as a barrel and must not merge regions, or copper on different layers would
        // share a label.
        if (kind.rfind("copper", 0) != 0) continue;
        std::int64_t a = find(network.edges(e, 0)), b = find(network.edges(e, 1));
        // The smaller root wins, so a region's label is its lowest cell index. Edges (2,5) and
        // (5,7) give cells 2, 5 and 7 the label 2, whatever the order of the edges.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    // Flattens the forest so that callers can read a label directly, without following parents.
    for (std::int64_t i = 0; i < n; ++i) parent[i] = find(i);
    return parent;
}

// The region each end of every barrel branch stands for: its own copper
// region, except where that region is a land that only the same barrel
// touches on its way through (two of its segments and nothing else, as an
// inner layer's unconnected pad). Such a land carries the barrel's current on
// unchanged, so the end stands for the region the barrel reaches beyond it:
// parallel barrels joining two planes through unconnected inner lands then
// join the same two regions on every interface.
std::vector<std::array<std::int64_t, 2>> barrel_end_regions(const Network& network,
                                                            const std::vector<std::int64_t>& labels,
                                                            const Json& metrics) {
    // Traced for one barrel with segments s1 = (A, L) and s2 = (L, B), where L is a land that
    // nothing else touches: s1 walks from L through s2 to B, and s2 walks from L through s1 to A.
    // Both segments end up as {A, B}.
    const Eigen::Index branches = network.edges.rows();
    // The barrel of each segment, as its record names it.
    std::unordered_map<Eigen::Index, std::string> barrel_of;
    for (const Json& record : metrics) {
        // Records without a usable branch or id are passed over. Their segments then have no known
        // barrel, so passed_through refuses the regions they touch and the walk stops there.
        if (!record.contains("branch") || !record.at("branch").is_number_integer() || !record.contains("id") ||
            !record.at("id").is_string())
            continue;
        const auto branch = record.at("branch").get<Eigen::Index>();
        if (branch >= 0 && branch < branches) barrel_of[branch] = record.at("id").get<std::string>();
    }
    auto barrel = [&](Eigen::Index e) { return network.kinds.at(static_cast<std::size_t>(e)).rfind("copper", 0) != 0; };
    // Per region the barrel branches that touch it, up to three.
    std::unordered_map<std::int64_t, std::vector<Eigen::Index>> touching;
    for (Eigen::Index e = 0; e < branches; ++e) {
        if (!barrel(e)) continue;
        for (int side = 0; side < 2; ++side) {
            std::vector<Eigen::Index>& list = touching[labels[network.edges(e, side)]];
            // Three entries are enough to tell "exactly two" from "more", so the list stops
            // growing there. The check against the last entry keeps a branch with both ends in one
            // region from counting twice; it suffices because both sides of a branch are handled
            // in succession.
            if (list.size() < 3 && (list.empty() || list.back() != e)) list.push_back(e);
        }
    }
    // Returns the two segments meeting at a region when they are the only barrel branches there
    // and both carry the same via id, and null otherwise. Null is what ends the walk below.
    auto passed_through = [&](std::int64_t region) -> const std::vector<Eigen::Index>* {
        auto it = touching.find(region);
        if (it == touching.end() || it->second.size() != 2) return nullptr;
        const auto& pair = it->second;
        auto a = barrel_of.find(pair[0]), b = barrel_of.find(pair[1]);
        return a != barrel_of.end() && b != barrel_of.end() && a->second == b->second ? &pair : nullptr;
    };
    // Entries of planar branches keep their initial {0, 0}. Since 0 is also a valid label, only
    // entries of barrel branches carry meaning.
    std::vector<std::array<std::int64_t, 2>> out(static_cast<std::size_t>(branches));
    for (Eigen::Index e = 0; e < branches; ++e) {
        if (!barrel(e)) continue;
        for (int side = 0; side < 2; ++side) {
            Eigen::Index at = e;
            std::int64_t region = labels[network.edges(e, side)];
            // Each step leaves by the barrel's other segment: a barrel has
            // fewer segments than the network has branches.
            for (Eigen::Index steps = 0; steps < branches; ++steps) {
                const std::vector<Eigen::Index>* pair = passed_through(region);
                if (pair == nullptr) break;
                at = (*pair)[0] == at ? (*pair)[1] : (*pair)[0];
                const std::int64_t first = labels[network.edges(at, 0)];
                // Picks the end of the new segment that is not the region just left, which moves
                // the walk one interface further.
                region = first == region ? labels[network.edges(at, 1)] : first;
            }
            out[static_cast<std::size_t>(e)][static_cast<std::size_t>(side)] = region;
        }
    }
    return out;
}

// Gives a pointer into the item's metadata, or null when the key is missing or holds another type;
// a number stored as a different type is not converted. The pointer must not outlive the item's
// metadata.
const double* meta_real(const CopperItem& item, const char* key) {
    auto it = item.metadata.find(key);
    if (it == item.metadata.end()) return nullptr;
    return std::get_if<double>(&it->second);
}

// Works like meta_real for values stored as a coordinate pair, with the same null result and
// lifetime.
const std::pair<double, double>* meta_point(const CopperItem& item, const char* key) {
    auto it = item.metadata.find(key);
    if (it == item.metadata.end()) return nullptr;
    return std::get_if<std::pair<double, double>>(&it->second);
}

// Measures length through GEOS, whose zero return code means failure and becomes an exception
// here. An empty geometry has length 0 and never reaches GEOS.
double line_length(const Geom& g) {
    if (g.empty()) return 0.0;
    double length = 0.0;
    if (!GEOSLength_r(geos(), g.get(), &length)) throw RuntimeError(geos_last_error());
    return length;
}

// The median of a list (the mean of the two middle values for an even count).
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The bounds of a polygon that fills its envelope (an axis-aligned
// rectangle), absent for any other shape.
std::optional<Bounds> as_box(const Geom& g) {
    if (g.type_id() != GEOS_POLYGON) return std::nullopt;
    const Bounds b = g.bounds();
    const double envelope = (b.xmax - b.xmin) * (b.ymax - b.ymin);
    // Area equals envelope only for a filled rectangle: a right triangle covers half of its
    // envelope and is refused. The tolerance is relative, so it works at any cell size, and the
    // negated test also refuses degenerate or NaN envelopes.
    if (!(envelope > 0.0) || std::abs(g.area() - envelope) > 1e-12 * envelope) return std::nullopt;
    return b;
}

// The overlap is the product of the two interval overlaps: [0,2]x[0,2] and [1,3]x[1,3] share 1 * 1
// = 1. Boxes that only touch along an edge give 0.
double box_overlap(const Bounds& a, const Bounds& b) {
    const double w = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
    const double h = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
    return w > 0.0 && h > 0.0 ? w * h : 0.0;
}

const char* SECTION_DEFINITION =
    "Signed solved mesh-branch flux; positive normal is (dy,-dx). Finite section endpoints must span the "
    "intended conductor. Planar cuts exclude via barrel transfer.";

}  // namespace

// A cell without a net counts as power copper. Filters on net should go through here, or such
// cells would be missed.
std::string cell_net(const Cell& cell, const SimulationConfig& config) {
    return cell.net.empty() ? config.power_net : cell.net;
}

// Sums the solved currents of planar branches whose centre-to-centre line crosses the cut from
// start to end, on one layer and net. An empty net_arg selects the power net. The copper width
// comes separately from the board's geometry, so current and width have different origins: one
// from the mesh, the other from the drawn shapes.
Json integrate_section(const BoardData& board, const Results& result, const SimulationConfig& config, Pt start,
                       Pt end, int layer, const std::string& net_arg) {
    const std::string net = net_arg.empty() ? config.power_net : net_arg;
    const Pt p = start, q = end;
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double length = std::hypot(dx, dy);
    // The negated comparison also rejects a NaN length. Everything below divides by the length, so
    // this check has to come first.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(q.x) || !std::isfinite(q.y) ||
        !(length >= 1e-09))
        throw AnalysisError("Draw a nonzero cross-section line across copper.");
    const Network& network = *result.network;
    // The unit normal lies to the right of the drawing direction. A cut from (0,0) to (0,1) has
    // normal (1,0), so flow towards +x counts as positive; swapping start and end flips the sign.
    const double nx = dy / length, ny = -dx / length;
    // Added to both signed distances, this puts a cell centre lying exactly on the cut on the
    // positive side. With centres at x = 0, 1, 2 and a cut at x = 1, only the branch 0-1 crosses;
    // without a fixed side for such centres the result would hang on rounding.
    const double epsilon = std::max(1e-15, network.mesh_size * 1e-10);
    std::vector<std::int64_t> keys;
    std::vector<double> signed_currents;
    double current = 0.0;
    double peak = NaN;
    bool any = false;
    for (Eigen::Index e = 0; e < network.edges.rows(); ++e) {
        const std::string& kind = network.kinds[static_cast<std::size_t>(e)];
        if (kind != "copper" && kind != "copper_x" && kind != "copper_y") continue;
        const Cell& a = network.cells[static_cast<std::size_t>(network.edges(e, 0))];
        const Cell& b = network.cells[static_cast<std::size_t>(network.edges(e, 1))];
        const double side_a = (a.x - p.x) * nx + (a.y - p.y) * ny + epsilon;
        const double side_b = (b.x - p.x) * nx + (b.y - p.y) * ny + epsilon;
        if ((side_a < 0) == (side_b < 0)) continue;
        // The fraction of the way from a to b at which the distance is zero: distances -1 and 3
        // give t = -1 / -4 = 0.25.
        const double t = side_a != side_b ? side_a / (side_a - side_b) : 0.0;
        const double hx = a.x + (b.x - a.x) * t, hy = a.y + (b.y - a.y) * t;
        const double along = ((hx - p.x) * dx + (hy - p.y) * dy) / (length * length);
        // The range is half open, so a crossing at the point shared by two cuts laid end to end
        // belongs to the second one only.
        if (!(along >= 0.0 && along < 1.0)) continue;
        if (a.layer != layer || cell_net(a, config) != net) continue;
        const double i = result.branch_current(e);
        if (!std::isfinite(i)) continue;
        // The branch current is taken as running from the edge's first cell to its second. It
        // keeps its sign when the second cell lies further along the normal and is negated
        // otherwise, so the sum does not depend on how edges are oriented.
        const double s = side_b - side_a > 0 ? i : -i;
        keys.push_back(e);
        signed_currents.push_back(s);
        current += s;
        const double d = result.branch_density(e);
        // The flag separates "nothing crossed yet" from a peak that is NaN because a crossed
        // branch had no density. Once a NaN has entered, the peak stays NaN instead of reporting a
        // maximum over only part of the cut.
        if (!any) {
            peak = d;
            any = true;
        } else if (std::isnan(d) || std::isnan(peak)) {
            peak = NaN;
        } else if (d > peak) {
            peak = d;
        }
    }
    // Copper whose envelope misses the cut's cannot add to the width; leaving
    // it out of the union keeps a cut on a large board cheap.
    const Geom segment = make_linestring({p, q});
    const Bounds cut = segment.bounds();
    std::vector<Geom> copper;
    for (const CopperItem& item : board.items) {
        if (item.layer != layer || item.net != net || item.polygon.empty()) continue;
        const Bounds b = item.polygon.bounds();
        if (b.xmax < cut.xmin || b.xmin > cut.xmax || b.ymax < cut.ymin || b.ymin > cut.ymax) continue;
        copper.push_back(item.polygon);
    }
    double width = 0.0;
    // The items are merged before measuring, so overlapping copper counts once: two tracks of
    // width 1 that overlap by half give 1.5, not 2.
    if (!copper.empty()) width = line_length(intersection(unary_union(copper), segment));
    double thickness = config.copper_thickness;
    for (const Layer& l : board.layers) {
        if (l.id != layer) continue;
        // A layer thickness that is absent or zero leaves the configured default in place. The
        // value divides the current below.
        if (l.thickness && *l.thickness != 0.0) thickness = *l.thickness;
        break;
    }
    Json out = Json::object();
    out["net"] = net;
    out["layer"] = layer;
    out["start"] = Json::array({p.x, p.y});
    out["end"] = Json::array({q.x, q.y});
    out["current"] = current;
    out["width"] = width;
    // A magnitude, unlike the signed current. For 2 A through a width of 1e-3 and a thickness of
    // 3.5e-5 it is 2 / 3.5e-8, about 5.7e7. A cut that meets no drawn copper has no area to divide
    // by and gives NaN.
    out["average_density"] = width > 0.0 ? std::abs(current) / (width * thickness) : NaN;
    out["peak_density"] = peak;
    out["crossed_branches"] = keys;
    out["branch_currents"] = signed_currents;
    out["normal"] = Json::array({nx, ny});
    out["definition"] = SECTION_DEFINITION;
    return out;
}

// Lays a cut square across a track at the axis point nearest to (x, y) and integrates it. Nothing
// is returned for other item kinds, for missing start, end or width metadata, or for a track too
// short to have a direction.
std::optional<Json> automatic_track_section(const BoardData& board, const Results& result,
                                            const SimulationConfig& config, const CopperItem& item, double x,
                                            double y) {
    if (item.kind != "track") return std::nullopt;
    const auto* start = meta_point(item, "start");
    const auto* end = meta_point(item, "end");
    const double* width = meta_real(item, "width");
    if (start == nullptr || end == nullptr || width == nullptr) return std::nullopt;
    const double dx = end->first - start->first, dy = end->second - start->second;
    const double length = std::hypot(dx, dy);
    if (length < 1e-12) return std::nullopt;
    // The cut runs along the track's left normal, and integrate_section takes its positive normal
    // to the right of the cut. The two turns cancel, so a positive current flows from the track's
    // start to its end.
    const double nx = -dy / length, ny = dx / length;
    // A point off the axis would centre the cut beside the track and cut only
    // part of it, so the cut goes through the nearest point of the axis.
    const double along = ((x - start->first) * dx + (y - start->second) * dy) / (length * length);
    const double cx = start->first + along * dx, cy = start->second + along * dy;
    // The cut is 1.3 track widths long and overhangs each edge by 0.15 widths, so rounding at the
    // edges cannot shorten the measured copper. The overhang adds no width unless other copper of
    // the same net lies there.
    const double half = *width * 0.65;
    return integrate_section(board, result, config, Pt{cx - half * nx, cy - half * ny},
                             Pt{cx + half * nx, cy + half * ny}, item.layer, item.net);
}

// Summarises cell densities weighted by cell area, over all cells or over a chosen list. Cells
// without a finite density are left out, and an empty selection yields NaN for every figure. An
// index listed twice weighs twice.
Json density_summary(const Results& result, const std::optional<std::vector<std::int64_t>>& indices) {
    const auto& cells = result.network->cells;
    const auto n = static_cast<std::int64_t>(cells.size());
    std::vector<std::int64_t> selected;
    if (indices) {
        selected.reserve(indices->size());
        for (std::int64_t i : *indices) {
            // Negative indices count from the end: with 10 cells, -1 means cell 9, while -11 and
            // 10 both throw.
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
        // A cell without a polygon has no area to offer and gets the weight 1.
        finite.emplace_back(v, poly.null() ? 1.0 : poly.area());
    }
    Json out = Json::object();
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
    // Running area in order of rising density. The percentile target is taken from the last of
    // these sums rather than from total, because adding in another order can differ in the last
    // digits.
    for (std::size_t i = 0; i < sorted.size(); ++i) running[i] = (sum += sorted[i].second);
    // Returns the lowest density at which the running area reaches the share p. Densities 1, 2, 3
    // with areas 5, 4, 1 give running sums 5, 9, 10; the 99th percentile looks for 9.9 and lands
    // on 3, while a share of 0.9 would give 2.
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

// Groups neighbouring barrel segments that share net, layer pair and end regions, to show how
// evenly they split their current. The key's regions come from barrel_end_regions, so vias that
// lie close together but join different copper stay apart.
std::vector<Json> via_groups(const BoardData& board, const Results& result, double distance) {
    std::vector<Json> groups;
    const Json& metrics = via_metrics_of(result);
    if (metrics.empty()) return groups;
    const Network& network = *result.network;
    const std::vector<std::int64_t> labels = region_labels(network);
    const std::vector<std::array<std::int64_t, 2>> ends = barrel_end_regions(network, labels, metrics);

    // One rule for a repeated via id everywhere: the first in list order.
    std::unordered_map<std::string, const Via*> by_id;
    for (const Via& via : board.vias) by_id.emplace(via.id, &via);

    using Key = std::tuple<std::string, Json, Json, std::int64_t, std::int64_t>;
    // Holds pointers into the board's vias and the result's metrics. Both outlive the call, so
    // nothing needs to be copied until a group is built.
    struct Candidate {
        Key key;
        const Via* via;
        const Json* record;
    };
    std::vector<Candidate> candidates;
    for (const Json& record : metrics) {
        auto found = by_id.find(record.at("id").get<std::string>());
        if (found == by_id.end()) continue;
        const Json& current = record.at("current");
        // A segment without a solved current has no share to compare and would turn the group's
        // sum into NaN.
        if (!current.is_number() || !std::isfinite(current.get<double>())) continue;
        const auto branch = record.at("branch").get<std::int64_t>();
        // barrel_end_regions ignores an out-of-range branch, but here the number indexes its
        // output, so it has to be rejected first.
        if (branch < 0 || branch >= network.edges.rows()) throw LookupError("Branch index out of range.");
        std::string net = record.contains("net") ? record.at("net").get<std::string>() : found->second->net;
        candidates.push_back({Key{std::move(net), record.at("from_layer"), record.at("to_layer"),
                                  ends[static_cast<std::size_t>(branch)][0], ends[static_cast<std::size_t>(branch)][1]},
                              found->second, &record});
    }

    std::vector<bool> used(candidates.size(), false);
    const std::string definition = "Spatial cluster within " + fmt_g(distance * 1000.0, 6) +
                                   " mm, same planar connectivity and layer interface; signed segment currents.";
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        if (used[j]) continue;
        std::vector<std::size_t> cluster{j};
        used[j] = true;
        // The cluster grows while it is being walked, so size() is read afresh on each pass.
        // Membership spreads from via to via: three in a row at 0.8 mm with a distance of 1 mm
        // form one group, although the outer two are 1.6 mm apart.
        for (std::size_t m = 0; m < cluster.size(); ++m) {
            const Via& centre = *candidates[cluster[m]].via;
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                if (used[k] || candidates[k].key != candidates[j].key) continue;
                if (!(std::hypot(centre.x - candidates[k].via->x, centre.y - candidates[k].via->y) <= distance))
                    continue;
                cluster.push_back(k);
                used[k] = true;
            }
        }
        // A lone segment has nothing to be compared with and yields no group.
        if (cluster.size() < 2) continue;
        double sum = 0.0, mag_sum = 0.0;
        std::size_t highest = 0, lowest = 0;
        std::vector<double> mags;
        Json per_via = Json::array();
        for (std::size_t m = 0; m < cluster.size(); ++m) {
            const Json& record = *candidates[cluster[m]].record;
            const double current = record.at("current").get<double>();
            sum += current;
            mags.push_back(std::abs(current));
            mag_sum += mags.back();
            // Both comparisons are strict, so among equal magnitudes the segment that joined the
            // cluster first is named.
            if (mags[m] > mags[highest]) highest = m;
            if (mags[m] < mags[lowest]) lowest = m;
            per_via.push_back(record);
        }
        const double mean = mag_sum / static_cast<double>(mags.size());
        const double spread = 100.0 * (mags[highest] - mags[lowest]);
        const Key& key = candidates[j].key;
        Json group = Json::object();
        group["net"] = std::get<0>(key);
        group["from_layer"] = std::get<1>(key);
        group["to_layer"] = std::get<2>(key);
        group["count"] = static_cast<std::int64_t>(cluster.size());
        group["current"] = sum;
        group["per_via"] = std::move(per_via);
        // The spread of the magnitudes relative to their mean: currents of 3 and 1 give 100 * 2 /
        // 2 = 100 percent. Signs count only in the group's current, so +1 and -1 sum to 0 with no
        // imbalance. The floor makes a group without any current 0 rather than NaN.
        group["imbalance_percent"] = spread / std::max(mean, 1e-30);
        group["highest"] = candidates[cluster[highest]].record->at("id");
        group["lowest"] = candidates[cluster[lowest]].record->at("id");
        group["definition"] = definition;
        groups.push_back(std::move(group));
    }
    return groups;
}

// Finds, for each copper item, its densest cell and compares it with the median density around it,
// then adds vias above the configured current limit. The rows and their sort keys grow in step and
// are ordered together at the end.
std::vector<Json> bottlenecks(const BoardData& board, const Results& result, const SimulationConfig& config) {
    const Network& network = *result.network;
    const auto& cells = network.cells;
    std::vector<Json> rows;
    std::vector<double> densities;  // sort key of each row

    StrTree cell_tree;
    // Every cell is inserted in order, so the numbers a query returns are cell indices.
    for (const Cell& cell : cells) cell_tree.insert(cell.polygon);
    std::unordered_map<std::string, std::vector<std::size_t>> by_item;
    for (std::size_t i = 0; i < cells.size(); ++i)
        for (const std::string& id : cells[i].item_ids) by_item[id].push_back(i);
    // Eight mesh cells, but at least 3 mm: a mesh of 0.0005 searches 0.004, and one of 0.0002
    // would give 0.0016 and is raised to 0.003.
    const double radius = network.mesh_size * 8.0 > 0.003 ? network.mesh_size * 8.0 : 0.003;

    for (const CopperItem& item : board.items) {
        auto found = by_item.find(item.id);
        if (found == by_item.end()) continue;
        std::optional<std::size_t> peak;
        for (std::size_t i : found->second) {
            const double d = result.cell_density(static_cast<Eigen::Index>(i));
            if (!std::isfinite(d)) continue;
            // The strict comparison keeps the first of several equally dense cells.
            if (!peak || d > result.cell_density(static_cast<Eigen::Index>(*peak))) peak = i;
        }
        if (!peak) continue;
        const Cell& peak_cell = cells[*peak];
        const double value = result.cell_density(static_cast<Eigen::Index>(*peak));
        std::vector<double> near;
        for (std::size_t k : cell_tree.query(make_box(peak_cell.x - radius, peak_cell.y - radius,
                                                      peak_cell.x + radius, peak_cell.y + radius))) {
            const Cell& cell = cells[k];
            if (cell.layer != peak_cell.layer || cell_net(cell, config) != item.net) continue;
            // The tree query covers a square, so the corners beyond the radius are cut away here.
            if (!(std::hypot(cell.x - peak_cell.x, cell.y - peak_cell.y) <= radius)) continue;
            const double d = result.cell_density(static_cast<Eigen::Index>(k));
            if (std::isfinite(d)) near.push_back(d);
        }
        const double median = near.empty() ? 0.0 : median_of(near);
        // The floor avoids a division by zero. When the neighbourhood has no density to offer, any
        // real current gives an enormous ratio and the item is listed.
        const double ratio = value / std::max(median, 1e-30);
        const double* width = meta_real(item, "width");
        const bool narrow = item.kind == "track" && width != nullptr && *width < 0.001;
        // Tracks narrower than 1 mm are listed whatever their ratio; other items need a peak of at
        // least 1.8 times the median. The negated test also drops a ratio that is NaN.
        if (!narrow && !(ratio >= 1.8)) continue;
        std::string category = narrow                ? "Narrow Copper Neck"
                               : item.kind == "pad"  ? "Pad Entry Crowding"
                               : item.kind == "zone" ? "Plane Constriction"
                                                     : "Large Voltage Gradient";
        if (item.net == config.return_net) category = "Ground Return Bottleneck: " + category;
        std::optional<Json> section;
        // Only narrow tracks get a cut. If it cannot be laid, the row simply has no current field.
        if (narrow) section = automatic_track_section(board, result, config, item, peak_cell.x, peak_cell.y);
        const double v = result.voltage(static_cast<Eigen::Index>(*peak));
        // Power copper: from its own island's reference where the solve gave one.
        const double reference = result.drop_reference.size() > 0
                                     ? drop_reference_at(result, static_cast<std::int64_t>(*peak))
                                     : config.sources.at(0).voltage;
        // Power copper is measured from its reference voltage, all other copper from zero.
        const double drop = item.net == config.power_net ? std::abs(reference - v) : std::abs(v);
        Json row = Json::object();
        row["kind"] = category;
        row["net"] = item.net;
        row["layer"] = peak_cell.layer;
        row["x"] = peak_cell.x;
        row["y"] = peak_cell.y;
        row["cell"] = static_cast<std::int64_t>(*peak);
        row["density"] = value;
        if (near.empty())
            row["nearby_median"] = 0;
        else
            row["nearby_median"] = median;
        row["ratio"] = ratio;
        if (width != nullptr) row["width"] = *width;
        if (section) row["current"] = section->at("current");
        row["drop"] = drop;
        row["evidence"] = "Actual " + item.kind + " " + item.id + "; local peak / nearby median = " +
                          fmt_g(ratio, 3) + "; geometry width " +
                          (width != nullptr && *width != 0.0 ? real_repr(*width * 1000.0) : "unavailable") +
                          " mm.";
        rows.push_back(std::move(row));
        densities.push_back(value);
    }

    std::unordered_map<std::string, const Via*> by_id;
    for (const Via& via : board.vias) by_id.emplace(via.id, &via);
    for (const Json& record : via_metrics_of(result)) {
        const Json& current = record.at("current");
        if (!current.is_number()) continue;
        const double i = current.get<double>();
        // The limit itself is still allowed; only a larger magnitude, in either direction, makes a
        // row.
        if (!std::isfinite(i) || !(std::abs(i) > config.via_current_limit)) continue;
        auto found = by_id.find(record.at("id").get<std::string>());
        if (found == by_id.end()) continue;
        Json row = Json::object();
        row["kind"] = "Via Bottleneck";
        row["net"] = found->second->net;
        row["layer"] = record.at("from_layer");
        row["x"] = found->second->x;
        row["y"] = found->second->y;
        row["density"] = record.at("density");
        row["current"] = current;
        row["drop"] = record.at("drop");
        row["evidence"] = "Solved barrel current exceeds the user's configured warning threshold.";
        // The record's density may be something other than a number. The row keeps it as it
        // stands, while its sort key becomes NaN.
        densities.push_back(record.at("density").is_number() ? record.at("density").get<double>() : NaN);
        rows.push_back(std::move(row));
    }

    // Highest density first; a NaN density sorts last rather than poisoning the order.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double da = densities[a], db = densities[b];
        // All NaN keys rank as equal to each other and below every number, which keeps the
        // ordering consistent as std::stable_sort requires.
        if (std::isnan(db)) return !std::isnan(da);
        if (std::isnan(da)) return false;
        return da > db;
    });
    std::vector<Json> out;
    // Each row index occurs once in the order, so a row is moved out at most once. The cap applies
    // after sorting and therefore drops the lowest densities.
    for (std::size_t k = 0; k < order.size() && k < 100; ++k) out.push_back(std::move(rows[order[k]]));
    return out;
}

namespace {

// A value that is present but not a number, such as null, becomes NaN. A missing key is an error
// and throws.
double stat_real(const Results& result, const char* key) {
    const Json& value = result.stats.at(key);
    return value.is_number() ? value.get<double>() : NaN;
}

// The smallest load voltage; NaN without loads or when any load is unsolved.
double minimum_load_voltage(const std::vector<double>& voltages) {
    if (voltages.empty()) return NaN;
    double low = voltages.front();
    for (double v : voltages) {
        if (std::isnan(v)) return NaN;
        if (v < low) low = v;
    }
    return low;
}

// Percent change relative to the newer value: from 4 to 5 is 20 percent. The floor stands in for a
// newer value near zero, so 0 after 0 gives 0 rather than NaN. A NaN on either side passes
// through.
double relative_change(double now, double before, double floor) {
    const double d = std::abs(now) < floor ? floor : std::abs(now);
    return std::abs(now - before) / d * 100.0;
}

}  // namespace

// Adds to each run its change from the run before it and judges convergence on the last pair. The
// runs must come in order of refinement; the first row has no predecessor and gets no change
// fields.
Json convergence_study(const std::vector<Json>& runs) {
    Json rows = Json::array();
    for (const Json& run : runs) {
        Json row = run;
        if (!rows.empty()) {
            // A reference into the array, valid only until the row is appended at the end of this
            // pass.
            const Json& prev = rows.back();
            const auto before = prev.at("load_voltages").get<std::vector<double>>();
            const auto now = row.at("load_voltages").get<std::vector<double>>();
            const std::size_t pairs = std::min(before.size(), now.size());
            double change = 0.0;
            for (std::size_t k = 0; k < pairs; ++k) {
                const double c = relative_change(now[k], before[k], 1e-12);
                // An unsolved load cannot count as converged.
                if (std::isnan(c)) {
                    change = NaN;
                    break;
                }
                // Keeps the worst load, so one that still moves is not hidden by others that have
                // settled. Without any load pair the change stays 0.
                if (k == 0 || c > change) change = c;
            }
            row["voltage_change_percent"] = change;
            for (const char* key : {"copper_loss", "peak_density"}) {
                const double value = row.at(key).is_number() ? row.at(key).get<double>() : NaN;
                const double before_q = prev.at(key).is_number() ? prev.at(key).get<double>() : NaN;
                row[std::string(key) + "_change_percent"] = relative_change(value, before_q, 1e-30);
            }
        }
        rows.push_back(std::move(row));
    }
    const auto n = rows.size();
    // Two runs on the same mesh agree exactly and prove nothing, so node count or actual mesh size
    // must differ between the last two rows.
    const bool distinct = n >= 2 && (rows[n - 1].at("nodes") != rows[n - 2].at("nodes") ||
                                     rows[n - 1].at("actual_mesh") != rows[n - 2].at("actual_mesh"));
    auto below = [&](const char* key, double limit) {
        // This exit also protects the lookup below, because with fewer than two rows the change
        // fields do not exist.
        if (!distinct) return false;
        const Json& v = rows[n - 1].at(key);
        // A NaN change is still a number in the JSON value, but it fails the comparison and so is
        // reported as not converged.
        return v.is_number() && v.get<double>() < limit;
    };
    Json flags = Json::object();
    flags["terminal_voltage_converged"] = below("voltage_change_percent", 0.01);
    flags["copper_loss_converged"] = below("copper_loss_change_percent", 1.0);
    flags["peak_density_converged"] = below("peak_density_change_percent", 1.0);
    flags["distinct_meshes"] = distinct;
    flags["criteria"] =
        "Voltage <0.01%, loss <1%, peak <1% between last two distinct meshes; numerical indicators, not physical "
        "sign-off.";
    // The rows are moved only now, after the flags have been read from them.
    Json study = Json::object();
    study["rows"] = std::move(rows);
    study["flags"] = std::move(flags);
    return study;
}

// Solves the board once per pitch, from coarse to fine, and returns the finest result together
// with the study. An exception during any run discards the runs before it.
std::pair<Results, Json> convergence_analysis(const BoardData& board, const SimulationConfig& config,
                                              const std::vector<double>& pitches, const Progress& progress,
                                              const Cancel& cancel) {
    if (pitches.empty() || std::any_of(pitches.begin(), pitches.end(),
                                       [](double p) { return !std::isfinite(p) || p <= 0.0; }))
        throw AnalysisError("Convergence pitches must be positive finite values.");
    std::vector<double> order = pitches;
    std::sort(order.begin(), order.end(), std::greater<double>());
    // unique drops only adjacent repeats and relies on the sort before it: 0.001, 0.0005, 0.001
    // becomes 0.001, 0.0005. A repeated pitch would cost a solve and compare a mesh with itself.
    order.erase(std::unique(order.begin(), order.end()), order.end());

    std::vector<Json> rows;
    Results last;
    for (double pitch : order) {
        check_cancel(cancel);
        SimulationConfig run = config;
        run.mesh_size = pitch;
        // Each run replaces the one before, so after the loop this holds the finest mesh. Earlier
        // runs survive only as rows.
        last = analyze(board, run, progress, cancel);
        Json row = Json::object();
        row["mesh"] = pitch;
        // The pitch the network really has is recorded next to the requested one, since
        // convergence_study tells meshes apart by it.
        row["actual_mesh"] = last.network->mesh_size;
        row["nodes"] = static_cast<std::int64_t>(last.network->cells.size());
        row["load_voltages"] = last.load_voltages;
        row["copper_loss"] = stat_real(last, "copper_loss");
        row["peak_density"] = stat_real(last, "max_density");
        row["representative_density"] = density_summary(last).at("percentile_99_9");
        rows.push_back(std::move(row));
    }
    Json study = convergence_study(rows);
    // The result gets its own copy here, because study itself is moved into the returned pair.
    last.convergence = study;
    return {std::move(last), std::move(study)};
}

// The difference is B minus A, so a positive value means that B is larger. A quantity without a
// value on either side gives a NaN difference, while its row is still listed.
std::vector<Json> compare_results(const Results& a, const Results& b) {
    struct Quantity {
        const char* label;
        double va, vb;
        const char* unit;
    };
    const Quantity quantities[] = {
        {"Minimum Load Voltage", minimum_load_voltage(a.load_voltages), minimum_load_voltage(b.load_voltages), "V"},
        {"Maximum Drop", stat_real(a, "max_drop"), stat_real(b, "max_drop"), "V"},
        {"Copper Loss", stat_real(a, "copper_loss"), stat_real(b, "copper_loss"), "W"},
        {"Raw Peak J", stat_real(a, "max_density"), stat_real(b, "max_density"), "A/m\u00b2"},
    };
    std::vector<Json> rows;
    for (const Quantity& q : quantities) {
        Json row = Json::object();
        row["quantity"] = q.label;
        row["A"] = q.va;
        row["B"] = q.vb;
        row["difference"] = q.vb - q.va;
        row["unit"] = q.unit;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gives each power cell its voltage against the return copper at the same spot. Cells outside the
// power net stay NaN, as do power cells with no return cell at their centre, unless a load contact
// fills them in at the end.
RealArray loop_voltage(const Results& result, const SimulationConfig& config) {
    const Network& network = *result.network;
    const auto& cells = network.cells;
    RealArray out = RealArray::Constant(static_cast<Eigen::Index>(cells.size()), NaN);
    std::vector<std::size_t> returns;
    StrTree tree;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cell_net(cells[i], config) == config.return_net) {
            returns.push_back(i);
            tree.insert(cells[i].polygon);
        }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        if (cell_net(cell, config) != config.power_net) continue;
        const auto ei = static_cast<Eigen::Index>(i);
        // With an ideal ground the return sits at zero everywhere, so the cell's own voltage is
        // already the loop voltage.
        if (config.ideal_ground) {
            out(ei) = result.voltage(ei);
            continue;
        }
        if (returns.empty()) continue;
        for (std::size_t k : tree.query_intersects(make_point(cell.x, cell.y))) {
            // Query numbers refer to the returns list, the only cells inserted, and must be mapped
            // back to cell indices. The first hit on the same layer is used.
            if (cells[returns[k]].layer != cell.layer) continue;
            out(ei) = result.voltage(ei) - result.voltage(static_cast<Eigen::Index>(returns[k]));
            break;
        }
    }
    // Runs last so that the solved load voltage replaces whatever was set on the contact's cells.
    // Loads and metrics are matched by position, up to the shorter list.
    const std::size_t pairs = std::min(config.loads.size(), result.load_metrics.size());
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::string& contact = config.loads[k].contact;
        auto node = network.contact_nodes.find(contact);
        if (node == network.contact_nodes.end()) throw LookupError(repr(contact));
        const double v = result.load_metrics[k].at("voltage").get<double>();
        auto weights = network.contact_weights.find(contact);
        if (weights != network.contact_weights.end())
            for (const auto& [n, w] : weights->second) out(n) = v;
        else
            out(node->second) = v;
    }
    return out;
}

// Maps A's values onto B's cells by overlap area and returns B minus A there. Supplied arrays take
// the place of the mode's own values and must follow the cell order of their result. A cell of B
// that A does not cover stays NaN.
RealArray difference_values(const Results& a, const Results& b, const std::string& mode,
                            const std::optional<RealArray>& a_values, const std::optional<RealArray>& b_values) {
    RealArray values_a = a_values ? *a_values : a.values(mode);
    const RealArray values_b = b_values ? *b_values : b.values(mode);
    // Power loss is a total per cell and must be split by area, unlike a density or voltage.
    // Values supplied by the caller are averaged instead, whatever the mode.
    const bool extensive = mode == MODE_POWER_LOSS && !a_values;
    const auto& cells_a = a.network->cells;
    const auto& cells_b = b.network->cells;
    if (extensive)
        for (std::size_t i = 0; i < cells_a.size(); ++i)
            values_a(static_cast<Eigen::Index>(i)) /= cells_a[i].polygon.area();
    RealArray out = RealArray::Constant(static_cast<Eigen::Index>(cells_b.size()), NaN);
    // Most cells are whole grid squares: their overlaps are products of
    // interval overlaps, and GEOS is asked only about the cut cells.
    const std::vector<std::optional<Bounds>> boxes_a = [&] {
        std::vector<std::optional<Bounds>> boxes;
        for (const Cell& cell : cells_a) boxes.push_back(as_box(cell.polygon));
        return boxes;
    }();
    StrTree tree;
    for (const Cell& cell : cells_a) tree.insert(cell.polygon);
    for (std::size_t j = 0; j < cells_b.size(); ++j) {
        const Cell& c = cells_b[j];
        const std::optional<Bounds> box = as_box(c.polygon);
        double covered = 0.0, carried = 0.0;
        for (std::size_t i : tree.query_intersects(c.polygon)) {
            const Cell& other = cells_a[i];
            if (other.layer != c.layer || other.net != c.net) continue;
            const double v = values_a(static_cast<Eigen::Index>(i));
            // An unsolved cell of A adds no coverage, so a B cell that depends on it fails the
            // coverage test below instead of using a partial figure.
            if (!std::isfinite(v)) continue;
            const double overlap = box && boxes_a[i] ? box_overlap(*box, *boxes_a[i])
                                                     : intersection(c.polygon, other.polygon).area();
            covered += overlap;
            carried += overlap * v;
        }
        // Nearly full coverage is required, with room for rounding in the overlaps. A partly
        // covered cell would otherwise mix a change of shape into the difference.
        if (!(covered >= 0.999999 * c.polygon.area())) continue;
        // Averages by area: values 3 and 5 that each cover half of a cell of area 1 give (1.5 +
        // 2.5) / 1 = 4. Losses keep their sum.
        if (!extensive) carried /= covered;
        out(static_cast<Eigen::Index>(j)) = values_b(static_cast<Eigen::Index>(j)) - carried;
    }
    return out;
}

// Traces lines along the current on one layer and net, each grown from a seed in both directions.
// Seeds come from the caller or from the densest cells, and at most max_lines of them are
// followed.
std::vector<std::vector<Pt>> streamlines(const Results& result, const std::string& net, int layer,
                                         const SimulationConfig& config, const std::optional<std::vector<Pt>>& seeds,
                                         int max_lines) {
    std::vector<std::vector<Pt>> lines;
    const Network& network = *result.network;
    const auto& cells = network.cells;
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i].layer == layer && cell_net(cells[i], config) == net &&
            std::isfinite(result.cell_density(static_cast<Eigen::Index>(i))))
            selected.push_back(i);
    // A negative max_lines has to leave here, before its conversion to an unsigned limit would
    // make it huge.
    if (selected.empty() || max_lines <= 0) return lines;
    StrTree tree;
    for (std::size_t i : selected) tree.insert(cells[i].polygon);

    struct Sample {
        Pt direction;
        double step;
    };
    // Gives the unit direction of the current in the cell under p and a step length suited to that
    // cell. It is empty off the copper or where the current is too weak to have a direction, and
    // each of these ends a line.
    auto sample = [&](Pt p) -> std::optional<Sample> {
        const auto hits = tree.query_intersects(make_point(p.x, p.y));
        if (hits.empty()) return std::nullopt;
        const auto i = static_cast<Eigen::Index>(selected[hits.front()]);
        const double vx = result.jx(i), vy = result.jy(i);
        const double n = std::hypot(vx, vy);
        if (!(n > 1e-12)) return std::nullopt;
        const Bounds box = cells[static_cast<std::size_t>(i)].polygon.bounds();
        // At 0.3 of the shorter side, a step cannot jump over a full cell; the floor keeps the
        // step from vanishing in sliver cells.
        double h = 0.3 * std::min(box.xmax - box.xmin, box.ymax - box.ymin);
        if (!(h > 1e-08)) h = 1e-08;
        return Sample{{vx / n, vy / n}, h};
    };

    std::vector<Pt> starts;
    const auto limit = static_cast<std::size_t>(max_lines);
    if (seeds) {
        starts = *seeds;
    } else {
        std::vector<std::size_t> order = selected;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return result.cell_density(static_cast<Eigen::Index>(a)) >
                   result.cell_density(static_cast<Eigen::Index>(b));
        });
        // Accepting cells from the densest down, each more than three mesh sizes from all earlier
        // seeds, spreads the lines out instead of crowding them around one hot spot.
        const double spacing = 3.0 * network.mesh_size;
        for (std::size_t i : order) {
            const Pt c{cells[i].x, cells[i].y};
            if (std::all_of(starts.begin(), starts.end(),
                            [&](const Pt& s) { return std::hypot(c.x - s.x, c.y - s.y) > spacing; }))
                starts.push_back(c);
            if (starts.size() >= limit) break;
        }
    }
    if (starts.size() > limit) starts.resize(limit);

    for (const Pt& seed : starts) {
        std::vector<Pt> halves[2];
        for (int half = 0; half < 2; ++half) {
            const double s = half == 0 ? -1.0 : 1.0;
            Pt p = seed;
            std::set<std::pair<std::int64_t, std::int64_t>> visited;
            // The limit bounds a half line at 500 points, even when the current keeps winding.
            for (int iteration = 0; iteration < 500; ++iteration) {
                const auto here = sample(p);
                if (!here) break;
                const double h = here->step;
                // A midpoint step: the direction is read again half a step ahead and used for the
                // whole step, which follows bends better than the direction at the start alone.
                const auto mid = sample({p.x + s * here->direction.x * h * 0.5, p.y + s * here->direction.y * h * 0.5});
                if (!mid) break;
                const Pt t{p.x + s * mid->direction.x * h, p.y + s * mid->direction.y * h};
                // A point off the copper is dropped before it is stored, so every traced point
                // lies on a cell with current.
                if (!sample(t)) break;
                // Points are rounded to a grid of half a step, and returning to a visited square
                // means the line circles. With h = 1e-4 the grid is 5e-5, so two points one step
                // apart fall in different squares and an ordinary step does not trigger the stop.
                const double g = 0.5 * std::max(h, 1e-06);
                const std::pair<std::int64_t, std::int64_t> key{static_cast<std::int64_t>(std::nearbyint(t.x / g)),
                                                                static_cast<std::int64_t>(std::nearbyint(t.y / g))};
                if (!visited.insert(key).second) break;
                halves[half].push_back(t);
                p = t;
            }
        }
        // The upstream half was collected walking away from the seed, so it is reversed. The
        // finished line then runs with the current, from upstream through the seed to downstream.
        std::vector<Pt> line(halves[0].rbegin(), halves[0].rend());
        line.push_back(seed);
        line.insert(line.end(), halves[1].begin(), halves[1].end());
        // Lines of fewer than four points, the seed included, are left out as too short to show a
        // course.
        if (line.size() >= 4) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace ostrilo
