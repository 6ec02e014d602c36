// The probe report of one board point: copper of the shown net under it, or a
// barrel whose drilled hole holds it, or the context shown there; with a
// bound result the solved values of the cells found, an automatic section
// across a straight track and the barrel branches of what was picked.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gui/viewer/state.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// Applied to each list separately, so a context report can reach eight lines: four for copper and
// four for context items.
constexpr std::size_t kMaxLines = 4;

// An empty geometry counts as not covering the point and is never handed to covers().
bool point_covered(const Geom& g, const Geom& point) { return !g.empty() && covers(g, point); }

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
}

// Changes only a leading ASCII lower-case letter: "drill" becomes "Drill", and an empty key stays
// empty.
std::string capitalised(const std::string& key) {
    std::string s = key;
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}
}  // namespace

// Coordinates are in metres and shown in millimetres, so 0.0125 reads as 12.5 mm. Each way out
// passes through deliver(), so the callback and the redraw also happen when nothing is found. A
// point with neither copper nor context leaves `selected` as it was.
std::string ViewerState::probe(double x, double y) {
    const Geom point = make_point(x, y);
    context_selected.reset();
    std::vector<std::string> lines = {"PDN Probe",
                                      "X " + fmt_f(x * 1000.0, 4) + " mm   Y " + fmt_f(y * 1000.0, 4) + " mm"};
    const ProbePick pick = pick_copper(point, x, y);
    if (pick.barrel) lines.push_back("Barrel selected at drilled hole; hole is not planar copper.");

    if (pick.items.empty()) {
        const std::vector<std::string> context = context_report(point);
        if (context.empty()) {
            lines.push_back("No selected-net copper at this location.");
        } else {
            // A context hit replaces the cell selection, so the two kinds of selection are not
            // both set by one probe.
            selected.reset();
            context_selected = Pt{x, y};
            lines.insert(lines.end(), context.begin(), context.end());
            lines.push_back("Not part of current PDN analysis. Electrical values are unavailable.");
        }
        return deliver(lines);
    }

    append(lines, item_report(pick.items));
    // The steps below dereference the results, so without them the report ends with the geometry
    // of the items.
    if (!results) {
        lines.push_back("Electrical values: UNKNOWN — run analysis.");
        return deliver(lines);
    }
    std::vector<std::int64_t> cells = probed_cells(pick, point, x, y);
    // Allows as many cells as there are shown layers: two cells found with one layer shown are cut
    // to one. Each cell found lies on a shown layer, so a list that was not empty keeps at least
    // one entry for back().
    if (cells.size() > layers.size()) cells.resize(layers.size());
    if (!cells.empty()) selected = cells.back();
    for (std::int64_t i : cells) append(lines, cell_report(i));
    // section_line() dereferences config, hence the test. The first item that yields a section
    // ends the search, so at most one section is reported.
    if (config) {
        for (const CopperItem* item : pick.items) {
            const auto current = section_line(*item, x, y);
            if (!current) continue;
            // Position 2 is just after the title and the coordinates, which are present from the
            // start, so the section current leads the results.
            lines.insert(lines.begin() + 2, *current);
            lines.push_back(
                "Automatic section normal to the physical straight track; signed solved branch currents are "
                "integrated.");
            break;
        }
    }
    append(lines, barrel_report(pick.items));
    return deliver(lines);
}

// Joins the lines with newlines between them and none at the end. The callback is optional; the
// report is returned either way.
std::string ViewerState::deliver(const std::vector<std::string>& lines) {
    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) report += '\n';
        report += lines[i];
    }
    if (on_probe) on_probe(report);
    invalidate();
    return report;
}

// Copper of the shown net under the point; failing that, the items of a
// shown barrel whose drilled hole holds it.
ViewerState::ProbePick ViewerState::pick_copper(const Geom& point, double x, double y) const {
    ProbePick pick;
    const BoardData& b = *board;
    // The tree query only supplies candidates; the tests on layer, outline and net decide.
    for (std::size_t i : item_tree_->query(point)) {
        const CopperItem& item = b.items[i];
        if (layers.count(item.layer) && point_covered(item.polygon, point) && item.net == net)
            pick.items.push_back(&item);
    }
    // Copper under the point wins, and the vias are searched only when there is none.
    if (!pick.items.empty()) return pick;
    for (const Via& via : b.vias) {
        if (via.net != net) continue;
        const bool shown = std::any_of(via.layers.begin(), via.layers.end(), [&](int l) { return layers.count(l) > 0; });
        // A distance equal to half of via.diameter still counts as a hit.
        if (!shown || std::hypot(via.x - x, via.y - y) > via.diameter / 2.0) continue;
        // Gathers the via's items on shown layers by comparing ids, wherever their outlines lie,
        // because the point itself is on no copper of this net.
        for (const CopperItem& item : b.items)
            if (layers.count(item.layer) && cut_last_colon(item.id) == via.id) pick.items.push_back(&item);
        pick.barrel = via.id;
        // The first via that holds the point ends the search, so pick.barrel names a single via.
        break;
    }
    return pick;
}

// What the context shows at the point, other nets' copper first: no lines
// when it shows nothing there.
std::vector<std::string> ViewerState::context_report(const Geom& point) const {
    const BoardData& b = *board;
    std::vector<const CopperItem*> background;
    // Copper items and context items live in separate trees whose indices refer to different
    // arrays, so the two result lists must not be mixed.
    for (std::size_t i : item_tree_->query(point)) {
        const CopperItem& item = b.items[i];
        if (point_covered(item.polygon, point) &&
            copper_context_visible(context_settings, item, net, layers, hide_unrelated, show_vias))
            background.push_back(&item);
    }
    std::vector<const ContextItem*> context;
    for (std::size_t i : context_tree_->query(point)) {
        const ContextItem& item = b.context_items[i];
        if (point_covered(item.geometry, point) && component_context_visible(context_settings, item, layers, b.layers))
            context.push_back(&item);
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < background.size() && i < kMaxLines; ++i) {
        const CopperItem& item = *background[i];
        // A pad label is cut at its first dot, so "U1.5" gives "U1". Without a dot find() returns
        // npos and substr() keeps the whole label.
        const std::string component = item.kind == CopperKind::Pad ? item.label.substr(0, item.label.find('.')) : "(copper)";
        lines.push_back("Component: " + component + " · Net: " + (item.net.empty() ? "(no net)" : item.net) +
                        " · Layer: " + layer_text(item.layer) + " · " + std::string(text_of(item.kind)));
    }
    for (std::size_t i = 0; i < context.size() && i < kMaxLines; ++i) {
        const ContextItem& item = *context[i];
        // The reference is preferred, then the label, and the fixed text stands in when both are
        // empty.
        const std::string who = !item.reference.empty() ? item.reference
                                : !item.label.empty()   ? item.label
                                                        : "(board drawing)";
        lines.push_back("Component: " + who + " · Net: " + (item.net.empty() ? "(drawing)" : item.net) +
                        " · Layer: " + item.layer_name);
    }
    return lines;
}

// Limits the number of items, not of lines: each item adds one line plus one for each dimension it
// has.
std::vector<std::string> ViewerState::item_report(const std::vector<const CopperItem*>& items) const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < items.size() && i < kMaxLines; ++i) {
        const CopperItem& item = *items[i];
        lines.push_back(std::string(text_of(item.kind)) + " · " + (item.label.empty() ? item.id : item.label) + " · " + item.net + " · " +
                        layer_text(item.layer));
        // The list fixes the order of the dimension lines. A key that is missing or does not hold
        // a double is skipped; a width of 0.00025 m prints as 0.25 mm.
        for (const char* key : {"width", "length", "diameter", "drill"}) {
            auto it = item.metadata.find(key);
            if (it == item.metadata.end()) continue;
            if (const double* v = std::get_if<double>(&it->second))
                lines.push_back(capitalised(key) + ": " + fmt_f(*v * 1000.0, 4) + " mm");
        }
    }
    return lines;
}

// The shown cells the probe reports: the barrel's end cells on shown layers,
// or the shown cells under the point.
std::vector<std::int64_t> ViewerState::probed_cells(const ProbePick& pick, const Geom& point, double x,
                                                    double y) const {
    const Network& nw = *results->network;
    std::vector<std::int64_t> cells;
    if (!pick.barrel) {
        // Cells of other nets or hidden layers are dropped here, so the caller can index and
        // report the remaining ones directly.
        for (std::size_t i : cell_tree_->query(x, y)) {
            const Cell& c = nw.cells[i];
            if (layers.count(c.layer) && visible_net(c) && point_covered(c.polygon, point))
                cells.push_back(static_cast<std::int64_t>(i));
        }
        return cells;
    }
    for (std::int64_t k : barrel_branches_) {
        if (nw.item_ids[static_cast<std::size_t>(k)] != *pick.barrel) continue;
        for (int e = 0; e < 2; ++e) {
            const std::int64_t c = nw.edges(static_cast<Eigen::Index>(k), e);
            // A branch end may be negative or lie past the cell array; such an end has no cell to
            // report.
            if (c < 0 || static_cast<std::size_t>(c) >= nw.cells.size()) continue;
            if (!layers.count(nw.cells[static_cast<std::size_t>(c)].layer)) continue;
            // Consecutive branches of a barrel can share a cell: ends 10-20 and 20-30 give 10, 20,
            // 30, in order of first appearance.
            if (std::find(cells.begin(), cells.end(), c) == cells.end()) cells.push_back(c);
        }
    }
    return cells;
}

// The largest incident branch current ignores branches without a value.
double ViewerState::largest_incident_current(std::int64_t i) const {
    const Results& r = *results;
    double largest = 0.0;
    bool any = false, any_number = false;
    // The branches of cell i occupy incident_ from incident_start_[i] up to, but not including,
    // incident_start_[i + 1]. With starts 0, 3, 5, cell 1 owns entries 3 and 4.
    for (auto p = incident_start_[static_cast<std::size_t>(i)]; p < incident_start_[static_cast<std::size_t>(i) + 1]; ++p) {
        const double cur = r.branch_current[static_cast<Eigen::Index>(incident_[static_cast<std::size_t>(p)])];
        any = true;
        if (std::isnan(cur)) continue;
        largest = any_number ? std::max(largest, std::abs(cur)) : std::abs(cur);
        any_number = true;
    }
    // A cell without branches reports 0, while one whose branches all lack a value reports NaN.
    // Currents of NaN, -0.8 and 0.5 give 0.8.
    if (any && !any_number) largest = std::numeric_limits<double>::quiet_NaN();
    return largest;
}

// A cell without a finite voltage gets a single line, as its other figures would have no meaning.
// Otherwise stored SI values are scaled only for display.
std::vector<std::string> ViewerState::cell_report(std::int64_t i) const {
    const Results& r = *results;
    const auto ii = static_cast<Eigen::Index>(i);
    const Cell& c = r.network->cells[static_cast<std::size_t>(i)];
    const std::string lname = layer_text(c.layer);
    const double v = r.voltage[ii];
    if (!std::isfinite(v)) return {lname + ": UNKNOWN — unenergized copper island"};
    const double largest = largest_incident_current(i);
    std::vector<std::string> lines;
    lines.push_back("Cell " + std::to_string(i) + " · " + lname + " · copper " + fmt_g(c.thickness * 1e6, 3) + " µm");
    lines.push_back("Voltage: " + fmt_f(v, 6) + " V");
    // On the return net the voltage itself is the drop; elsewhere it is the reference less the
    // voltage, so 3.3 V against 3.28 V gives 20 mV. Without a config the cell is reported as rail.
    if (config && c.net == config->return_net)
        lines.push_back("Ground Return Drop: " + fmt_f(v * 1000.0, 4) + " mV");
    else
        lines.push_back("Positive Rail Drop: " + fmt_f((r.reference_voltage - v) * 1000.0, 4) + " mV");
    lines.push_back("Mesh Cell Throughput (advanced): " + fmt_g(r.cell_current[ii], 6) + " A");
    lines.push_back("Mesh Branch Current (largest incident): " + fmt_g(largest, 6) + " A");
    // One A/mm² is 1e6 A/m², so a stored density of 2e7 prints as 20.
    lines.push_back("Local Current Density: " + fmt_g(r.cell_density[ii] * 1e-6, 6) + " A/mm²");
    lines.push_back("Jx: " + fmt_g(r.jx[ii] * 1e-6, 5) + "   Jy: " + fmt_g(r.jy[ii] * 1e-6, 5) + " A/mm²");
    lines.push_back("Local loss: " + fmt_g(r.cell_loss[ii] * 1000.0, 6) + " mW");
    return lines;
}

// The current through an automatic section across the item at the point,
// when the item is a straight track that takes one.
std::optional<std::string> ViewerState::section_line(const CopperItem& item, double x, double y) const {
    const auto cut = automatic_track_section(*board, *results, *config, item, x, y);
    if (!cut) return std::nullopt;
    const Json& cur = cut->at("current");
    // A section whose current is not a JSON number still yields a line, with NaN as its value. The
    // sign is dropped when printing, so the line gives magnitude and no direction.
    const double current = cur.is_number() ? cur.get<double>() : std::nan("");
    return "Integrated Cross-Section Current: " + fmt_f(std::abs(current), 6) + " A · " + item.net + " · " +
           layer_text(item.layer);
}

std::vector<std::string> ViewerState::barrel_report(const std::vector<const CopperItem*>& items) const {
    const Results& r = *results;
    const Network& nw = *r.network;
    // Holds each item's id both whole and after cut_last_colon(), so a branch matches under either
    // form. Being a set, it stores an id shared by several items once.
    std::set<std::string> ids;
    for (const CopperItem* item : items) {
        ids.insert(item->id);
        ids.insert(cut_last_colon(item->id));
    }
    std::vector<std::string> lines;
    // Every matching branch adds five lines and kMaxLines does not apply, so a via with three
    // branches adds fifteen.
    for (std::int64_t k : barrel_branches_) {
        if (!ids.count(nw.item_ids[static_cast<std::size_t>(k)])) continue;
        const auto kk = static_cast<Eigen::Index>(k);
        const std::int64_t a = nw.edges(kk, 0), bb = nw.edges(kk, 1);
        lines.push_back("Barrel: " + fmt_g(nw.resistance[kk] * 1000.0, 6) + " mΩ · length " +
                        fmt_g(nw.length[kk] * 1000.0, 4) + " mm");
        lines.push_back("Via current: " + fmt_g(r.branch_current[kk], 6) + " A");
        lines.push_back("Via density: " + fmt_g(r.branch_density[kk] * 1e-6, 6) + " A/mm²");
        // Signed, first end less second: 3.300 V and 3.298 V give 2 mV, and the reverse order
        // gives -2 mV.
        lines.push_back("Via drop: " +
                        fmt_g((r.voltage[static_cast<Eigen::Index>(a)] - r.voltage[static_cast<Eigen::Index>(bb)]) * 1000.0, 6) +
                        " mV");
        lines.push_back("Via loss: " + fmt_g(r.branch_loss[kk] * 1000.0, 6) + " mW");
    }
    return lines;
}

}  // namespace ostrilo::gui
