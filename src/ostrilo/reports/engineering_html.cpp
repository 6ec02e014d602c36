// The report's engineering section: the findings of the engineering module
// and the run's own metrics as eight tables.
#include <algorithm>
#include <unordered_map>

#include "ostrilo/reports/lookups.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace reports {

namespace {

// Contacts as the report names them: by label where the board has one.
class ContactLabels {
public:
    explicit ContactLabels(const BoardData& board) {
        // Ids are the keys, so when two contacts share an id the later one's label wins.
        for (const auto& c : board.contacts) labels_[c.id] = c.label;
    }
    // An id the board does not know is shown as it stands. A known contact with an empty label
    // gives an empty string, not its id.
    std::string pad(const Json& contact) const {
        const std::string id = json_text(contact);
        auto it = labels_.find(id);
        return it != labels_.end() ? it->second : id;
    }
    // "Ideal" stands in only for an empty name from pad(); an unknown but non-empty return id is
    // still printed as the id.
    std::string return_pad(const Json& contact) const {
        std::string p = pad(contact);
        return p.empty() ? "Ideal" : p;
    }

private:
    // Contact id to label, both held as copies, so lookups do not depend on the board's strings.
    std::unordered_map<std::string, std::string> labels_;
};

std::string layer_of(const LayerIndex& layers, const Json& v) { return layers.name(static_cast<int>(as_index(v))); }

// One row of six cells per source, matched to the headings in engineering_html by position alone.
// A cell added or moved here needs the same change in that heading list.
Rows source_metric_rows(const Results& results, const ContactLabels& contacts) {
    Rows sources;
    for (const auto& m : results.source_metrics)
        sources.push_back({cell_from_json(required(m, "name")), contacts.pad(required(m, "contact")),
                           contacts.return_pad(required(m, "return_contact")), fmt(required(m, "current"), "A"),
                           fmt(required(m, "power"), "W"), fmt(required(m, "internal_loss"), "W")});
    return sources;
}

// Eleven cells per load, in heading order. Current and the three voltages stay in A and V, while
// the three drops are scaled by 1000: 0.025 V reads as 25 mV.
Rows load_metric_rows(const Results& results, const ContactLabels& contacts) {
    Rows loads;
    for (const auto& m : results.load_metrics)
        loads.push_back({cell_from_json(required(m, "name")), contacts.pad(required(m, "contact")),
                         contacts.return_pad(required(m, "return_contact")), cell_from_json(required(m, "kind")),
                         fmt(required(m, "current"), "A"), fmt(required(m, "vcc"), "V"), fmt(required(m, "gnd"), "V"),
                         fmt(required(m, "voltage"), "V"), fmt(required(m, "positive_drop"), "mV", 1000.0),
                         fmt(required(m, "ground_drop"), "mV", 1000.0), fmt(required(m, "loop_drop"), "mV", 1000.0)});
    return loads;
}

// Positions and densities arrive in SI units. The factor 1e-06 takes A/m² to A/mm², so 3.5e7 is
// shown as 35, and 1000 takes metres to millimetres and volts to millivolts.
Rows bottleneck_rows(const std::vector<Json>& bottlenecks, const LayerIndex& layers) {
    Rows rows;
    for (const auto& f : bottlenecks)
        rows.push_back({cell_from_json(required(f, "kind")), cell_from_json(required(f, "net")),
                        layer_of(layers, required(f, "layer")), fmt(required(f, "x"), "mm", 1000.0),
                        fmt(required(f, "y"), "mm", 1000.0), fmt(required(f, "density"), "A/mm²", 1e-06),
                        fmt(required(f, "drop"), "mV", 1000.0), cell_from_json(required(f, "evidence"))});
    return rows;
}

// Folds the vias of a group into the last of its eight cells, so a group stays one row however
// many vias it has: two members read like "v1: 0.5 A; v2: 0.25 A".
Rows via_group_rows(const std::vector<Json>& via_groups) {
    Rows groups;
    for (const auto& g : via_groups) {
        // Declared inside the loop so that each group starts with an empty list; outside it, a
        // group would also show the vias of those before it.
        std::vector<std::string> members;
        for (const auto& member : required(g, "per_via"))
            members.push_back(json_text(required(member, "id")) + ": " +
                              fmt_g(as_double(required(member, "current")), 7) + " A");
        groups.push_back({cell_from_json(required(g, "net")),
                          json_text(required(g, "from_layer")) + " \u2192 " + json_text(required(g, "to_layer")),
                          cell_from_json(required(g, "count")), fmt(required(g, "current"), "A"),
                          fmt(required(g, "imbalance_percent"), "%"), cell_from_json(required(g, "highest")),
                          cell_from_json(required(g, "lowest")), join(members, "; ")});
    }
    return groups;
}

// Without a study, or with one that has no "rows", the result is empty and the loop does not run.
// The text for that case comes from convergence_flags().
Rows convergence_rows(const Results& results) {
    Rows convergence;
    // A named local, because study_rows may refer to it until the loop ends. With a temporary in
    // its place, the conditional below would yield a value and copy the study's rows.
    const Json no_rows = Json::array();
    const Json& study_rows =
        results.convergence.is_object() && results.convergence.contains("rows") ? results.convergence.at("rows")
                                                                                 : no_rows;
    for (const auto& r : study_rows) {
        std::vector<std::string> volts;
        // The voltages of the loads share one cell, in the order the study lists them, such as
        // "4.95 V, 3.28 V".
        for (const auto& v : required(r, "load_voltages")) volts.push_back(fmt_g(as_double(v), 8) + " V");
        // The three change percentages are read through optional_entry() and the other fields
        // through required(): a mesh row may come without a change figure, but not without its own
        // results.
        convergence.push_back({fmt(required(r, "mesh"), "mm", 1000.0), cell_from_json(required(r, "nodes")),
                               join(volts, ", "), fmt(required(r, "copper_loss"), "mW", 1000.0),
                               fmt(required(r, "peak_density"), "A/mm²", 1e-06),
                               fmt(optional_entry(r, "voltage_change_percent"), "%"),
                               fmt(optional_entry(r, "copper_loss_change_percent"), "%"),
                               fmt(optional_entry(r, "peak_density_change_percent"), "%")});
    }
    return convergence;
}

// The labels come from the JSON keys themselves, so a new statistic appears without a change here,
// but its value must be a density in A/m², as each is scaled to A/mm². Anything but an object
// gives no rows.
Rows density_rows(const Json& density) {
    Rows densities;
    if (density.is_object())
        for (const auto& [key, value] : density.items()) {
            // Works on a copy, since the key belongs to the JSON object. A key such as area_mean
            // is shown as "area mean".
            std::string label = key;
            std::replace(label.begin(), label.end(), '_', ' ');
            densities.push_back({label, fmt(value, "A/mm²", 1e-06)});
        }
    return densities;
}

// Widths are in metres and densities in A/m², so 0.002 and 1e7 are shown as 2 mm and 10 A/mm². The
// current keeps its sign, which the "definition" cell goes with under the heading "Convention".
Rows section_rows(const Results& results, const LayerIndex& layers) {
    Rows sections;
    for (const auto& s : results.sections)
        sections.push_back({cell_from_json(required(s, "net")), layer_of(layers, required(s, "layer")),
                            fmt(required(s, "current"), "A"), fmt(required(s, "width"), "mm", 1000.0),
                            fmt(required(s, "average_density"), "A/mm²", 1e-06),
                            cell_from_json(required(s, "definition"))});
    return sections;
}

// Keys are shown unchanged and values as plain JSON text, with no unit or scaling. The
// "via_metrics" entry is left out of this table.
Rows statistic_rows(const Results& results) {
    Rows stats;
    if (results.stats.is_object())
        for (const auto& [key, value] : results.stats.items())
            if (key != "via_metrics") stats.push_back({key, json_text(value)});
    return stats;
}

// The default text stays unless the study is an object with a "flags" entry. This is tested apart
// from "rows", so a study with one and not the other still works. The result is plain text, which
// engineering_html escapes.
std::string convergence_flags(const Results& results) {
    std::string flags = "Not run. Refine the mesh before interpreting a sharp-corner maximum.";
    if (results.convergence.is_object() && results.convergence.contains("flags"))
        flags = json_text(results.convergence.at("flags"));
    return flags;
}

}  // namespace

// Prepares the rows of the eight tables first, then appends the section in reading order, which
// differs from the order the rows are built in. It returns an HTML fragment that starts at an h3
// heading, to be placed under a heading of the enclosing document.
std::string engineering_html(const BoardData& board, const SimulationConfig&, const Results& results,
                             const EngineeringFindings& findings) {
    // Built once and shared by the row builders below, so that each of them does not index the
    // board again.
    const ContactLabels contacts(board);
    const LayerIndex layers(board);
    const Rows sources = source_metric_rows(results, contacts);
    const Rows loads = load_metric_rows(results, contacts);
    const Rows bottlenecks = bottleneck_rows(findings.bottlenecks, layers);
    const Rows groups = via_group_rows(findings.via_groups);
    const Rows convergence = convergence_rows(results);
    const Rows densities = density_rows(findings.density);
    const Rows sections = section_rows(results, layers);
    const Rows stats = statistic_rows(results);
    const std::string flags = convergence_flags(results);

    std::string out;
    out += "<h3>Source Conditions and Sharing</h3>";
    out += table({"Source", "Power pad", "Return pad", "Solved current", "Source power", "Internal loss"}, sources);
    out += "<h3>Load Voltages \u2014 Positive Rail Drops, Ground Return Drops, Total Loop Drops</h3>";
    out += table({"Load", "Power pad", "Return pad", "Equation", "Solved current", "VCC", "GND",
                  "Actual differential load voltage", "Positive Rail Drop", "Ground Return Drop", "Total Loop Drop"},
                 loads);
    out += "<p>Each load's drops reference the set voltage of the first configured source on the load's own copper "
           "island and the first source's return terminal; positive-rail drop includes that source's internal "
           "resistance.</p>";
    out += "<h3>Representative Current Density</h3>";
    out += table({"Statistic", "Value"}, densities);
    out += "<h3>Integrated Cross Sections</h3>";
    out += table({"Net", "Layer", "Signed current", "Copper width", "Average normal J", "Convention"}, sections);
    out += "<h3>Via Array Analysis</h3>";
    out += table({"Net", "Interface", "Count", "Group current", "Imbalance", "Highest", "Lowest", "Per-via currents"},
                 groups);
    out += "<p>Groups use a 3 mm spatial connectivity heuristic and identical planar regions / layer interfaces; "
           "serial barrel currents are never added as parallel vias.</p>";
    out += "<h3>Bottlenecks</h3>";
    out += table({"Finding", "Net", "Layer", "X", "Y", "Local J", "Local drop", "Evidence"}, bottlenecks);
    out += "<h3>Mesh Convergence</h3>";
    out += table({"Mesh", "Cells", "Load V", "Loss", "Raw peak J", "\u0394V", "\u0394loss", "\u0394peak"},
                 convergence);
    // The flags come from the results, so they are escaped; the fixed paragraphs above are written
    // as HTML and go in unchanged.
    out += "<p>" + escape_html(flags) + "</p>";
    out += "<h3>Solver Statistics</h3>";
    out += table({"Quantity", "Value"}, stats);
    return out;
}

}  // namespace reports
}  // namespace ostrilo
