// Integrated cross sections: the signed current through a cut across the
// copper of one layer and net, drawn by the user or laid across a track.
#include <algorithm>
#include <cmath>

#include "ostrilo/engineering/lookups.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo {
namespace {

double line_length(const Geom& g) {
    if (g.empty()) return 0.0;
    double length = 0.0;
    if (!GEOSLength_r(geos(), g.get(), &length)) throw RuntimeError(geos_last_error());
    return length;
}

const char* SECTION_DEFINITION =
    "Signed solved mesh-branch flux; positive normal is (dy,-dx). Finite section endpoints must span the "
    "intended conductor. Planar cuts exclude via barrel transfer.";

}  // namespace

namespace {

// The solved planar branches of one layer and net that the cut crosses
// within its length, with their currents signed by the side they cross to.
struct CutFlux {
    std::vector<std::int64_t> keys;
    std::vector<double> signed_currents;
    double current = 0.0;
    double peak = NaN;
};

CutFlux cut_flux(const Results& result, const SimulationConfig& config, Pt p, Pt q, int layer,
                 const std::string& net) {
    const Network& network = *result.network;
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double length = std::hypot(dx, dy);
    const double nx = dy / length, ny = -dx / length;
    const double epsilon = std::max(1e-15, network.mesh_size * 1e-10);
    CutFlux flux;
    bool any = false;
    for (Eigen::Index e = 0; e < network.edges.rows(); ++e) {
        const std::string& kind = network.kinds[static_cast<std::size_t>(e)];
        if (kind != "copper" && kind != "copper_x" && kind != "copper_y") continue;
        const Cell& a = network.cells[static_cast<std::size_t>(network.edges(e, 0))];
        const Cell& b = network.cells[static_cast<std::size_t>(network.edges(e, 1))];
        const double side_a = (a.x - p.x) * nx + (a.y - p.y) * ny + epsilon;
        const double side_b = (b.x - p.x) * nx + (b.y - p.y) * ny + epsilon;
        if ((side_a < 0) == (side_b < 0)) continue;
        const double t = side_a != side_b ? side_a / (side_a - side_b) : 0.0;
        const double hx = a.x + (b.x - a.x) * t, hy = a.y + (b.y - a.y) * t;
        const double along = ((hx - p.x) * dx + (hy - p.y) * dy) / (length * length);
        if (!(along >= 0.0 && along < 1.0)) continue;
        if (a.layer != layer || cell_net(a, config) != net) continue;
        const double i = result.branch_current(e);
        if (!std::isfinite(i)) continue;
        const double s = side_b - side_a > 0 ? i : -i;
        flux.keys.push_back(e);
        flux.signed_currents.push_back(s);
        flux.current += s;
        const double d = result.branch_density(e);
        if (!any) {
            flux.peak = d;
            any = true;
        } else if (std::isnan(d) || std::isnan(flux.peak)) {
            flux.peak = NaN;
        } else if (d > flux.peak) {
            flux.peak = d;
        }
    }
    return flux;
}

// The length of the cut that lies on the copper of one layer and net.
double copper_width(const BoardData& board, Pt p, Pt q, int layer, const std::string& net) {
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
    if (!copper.empty()) width = line_length(intersection(unary_union(copper), segment));
    return width;
}

double layer_thickness(const BoardData& board, const SimulationConfig& config, int layer) {
    double thickness = config.copper_thickness;
    for (const Layer& l : board.layers) {
        if (l.id != layer) continue;
        if (l.thickness && *l.thickness != 0.0) thickness = *l.thickness;
        break;
    }
    return thickness;
}

}  // namespace

Json integrate_section(const BoardData& board, const Results& result, const SimulationConfig& config, Pt start,
                       Pt end, int layer, const std::string& net_arg) {
    const std::string net = net_arg.empty() ? config.power_net : net_arg;
    const Pt p = start, q = end;
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double length = std::hypot(dx, dy);
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(q.x) || !std::isfinite(q.y) ||
        !(length >= 1e-09))
        throw AnalysisError("Draw a nonzero cross-section line across copper.");
    const double nx = dy / length, ny = -dx / length;
    CutFlux flux = cut_flux(result, config, p, q, layer, net);
    const double width = copper_width(board, p, q, layer, net);
    const double thickness = layer_thickness(board, config, layer);
    Json out = Json::object();
    out["net"] = net;
    out["layer"] = layer;
    out["start"] = Json::array({p.x, p.y});
    out["end"] = Json::array({q.x, q.y});
    out["current"] = flux.current;
    out["width"] = width;
    out["average_density"] = width > 0.0 ? std::abs(flux.current) / (width * thickness) : NaN;
    out["peak_density"] = flux.peak;
    out["crossed_branches"] = flux.keys;
    out["branch_currents"] = flux.signed_currents;
    out["normal"] = Json::array({nx, ny});
    out["definition"] = SECTION_DEFINITION;
    return out;
}

std::optional<Json> automatic_track_section(const BoardData& board, const Results& result,
                                            const SimulationConfig& config, const CopperItem& item, double x,
                                            double y) {
    if (item.kind != CopperKind::Track) return std::nullopt;
    const auto* start = meta_point(item, "start");
    const auto* end = meta_point(item, "end");
    const double* width = meta_real(item, "width");
    if (start == nullptr || end == nullptr || width == nullptr) return std::nullopt;
    const double dx = end->first - start->first, dy = end->second - start->second;
    const double length = std::hypot(dx, dy);
    if (length < 1e-12) return std::nullopt;
    const double nx = -dy / length, ny = dx / length;
    // A point off the axis would centre the cut beside the track and cut only
    // part of it, so the cut goes through the nearest point of the axis.
    const double along = ((x - start->first) * dx + (y - start->second) * dy) / (length * length);
    const double cx = start->first + along * dx, cy = start->second + along * dy;
    const double half = *width * 0.65;
    return integrate_section(board, result, config, Pt{cx - half * nx, cy - half * ny},
                             Pt{cx + half * nx, cy + half * ny}, item.layer, item.net);
}

}  // namespace ostrilo
