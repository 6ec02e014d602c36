/*
 * Turns a board and a solved result into rows of finished text, one builder for each result page,
 * and lists the builders with their column headings in a registry. A builder takes the shared
 * TableSource, returns no rows when the data it depends on is absent, and scales stored SI figures
 * to the units in the headings. Pins and Hotspots both work out a voltage drop against a
 * reference, except on the net given by rise_net_of, where the voltage itself is shown. Statistics
 * takes its units from a table by key, while Vias reads its metrics from the same statistics
 * object.
 */
#include "gui/cockpit/tables.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <numeric>

#include "ostrilo/circuit.hpp"
#include "ostrilo/reports.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// A voltage column: "UNKNOWN" when it could not be determined.
std::string known(double value, const std::string& text) { return std::isfinite(value) ? text : "UNKNOWN"; }

// The text of a via-metric entry's field: texts as they are, numbers as a
// statistic's plain value.
std::string field_text(const Json& entry, std::initializer_list<const char*> keys) {
    // Keys are tried in the order given and the first one present wins, even if its value is
    // empty; with none present the cell is blank.
    for (const char* key : keys) {
        auto found = entry.find(key);
        if (found == entry.end()) continue;
        if (found->is_string()) return found->get<std::string>();
        return reports::json_text(*found);
    }
    return {};
}

// Throws instead of leaving a gap, and vias_rows does not catch it, so one incomplete metric ends
// the building of the whole Vias page.
double required_number(const Json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !(found->is_number() || found->is_boolean()))
        throw LookupError(std::string("A via metric lacks its \"") + key + "\" value.");
    // A truth value counts as 1 or 0, as it does in statistic_text.
    return found->is_boolean() ? (found->get<bool>() ? 1.0 : 0.0) : found->get<double>();
}

// The stored value times the factor gives the shown unit. A factor must be a positive power of
// ten, because statistic_text turns it into a whole exponent; 25.4, for example, would be rounded
// to 10.
struct StatUnit {
    double factor;
    const char* unit;
};

const std::map<std::string, StatUnit>& stat_units() {
    static const std::map<std::string, StatUnit> units = {
        {"mesh_size", {1000.0, "mm"}},
        {"solve_seconds", {1.0, "s"}},
        {"residual", {1.0, "relative"}},
        {"source_voltage_residual", {1.0, "V"}},
        {"total_load_current", {1.0, "A"}},
        {"copper_loss", {1000.0, "mW"}},
        {"source_loss", {1000.0, "mW"}},
        {"source_power", {1.0, "W"}},
        {"load_power", {1.0, "W"}},
        {"current_balance", {1.0, "A"}},
        {"power_balance", {1.0, "W"}},
        {"max_drop", {1000.0, "mV"}},
        {"max_density", {1e-6, "A/mm²"}},
        {"min_voltage", {1.0, "V"}},
        {"max_voltage", {1.0, "V"}},
    };
    return units;
}

// Removes spaces only, not tabs or line ends. It is needed for figures without a unit, where
// joining number and unit leaves a trailing blank: "3 " becomes "3".
std::string strip_blanks(const std::string& text) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

}  // namespace

std::string cell_text(double value) { return real_repr(value); }
std::string cell_text(std::int64_t value) { return std::to_string(value); }
std::string cell_text(int value) { return std::to_string(value); }
std::string cell_text(bool value) { return value ? "True" : "False"; }

// Non-finite densities are left out before sorting, since a NaN would compare as neither larger
// nor smaller and break the ordering that the sort algorithms require.
std::vector<std::int64_t> hotspot_cells(const RealArray& density, std::size_t limit) {
    std::vector<std::int64_t> order;
    for (Eigen::Index i = 0; i < density.size(); ++i)
        if (std::isfinite(density[i])) order.push_back(i);
    const auto denser = [&density](std::int64_t a, std::int64_t b) { return density[a] > density[b]; };
    if (order.size() > limit) {
        // Equal densities keep ascending index order: the index breaks ties,
        // which is what a stable sort of the ascending list gives.
        const auto ranked = [&density](std::int64_t a, std::int64_t b) {
            return density[a] != density[b] ? density[a] > density[b] : a < b;
        };
        // Only the first `limit` places are put in order, which costs less than sorting a large
        // mesh in full. Densities {3, NaN, 7, 3} with a limit of 2 give the candidates 0, 2, 3 and
        // the result 2, 0: cell 0 beats cell 3 by its index.
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(), ranked);
        order.resize(limit);
    } else {
        // The list was filled in ascending index order, so a stable sort needs no tie-break.
        std::stable_sort(order.begin(), order.end(), denser);
    }
    return order;
}

// A mesh_size of 0.0005 has factor 1000, hence exponent 3, and reads "0.5 mm"; a max_density of
// 2.5e7 has factor 1e-6, hence exponent -6, and reads "25 A/mm²". The logarithm is rounded because
// it may miss the whole number slightly.
std::string statistic_text(const std::string& key, const Json& value) {
    if (value.is_number() || value.is_boolean()) {
        const auto unit = stat_units().find(key);
        // A key missing from the unit table is shown unscaled and without a unit, so a new
        // statistic still appears.
        const double factor = unit == stat_units().end() ? 1.0 : unit->second.factor;
        const std::string name = unit == stat_units().end() ? "" : unit->second.unit;
        const double number = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
        // The factors are powers of ten: a stored figure near the ends of
        // the range of a double moves its exponent, never to "inf" or "0".
        return strip_blanks(fmt_g_scaled(number, static_cast<int>(std::lround(std::log10(factor))), 8) + " " + name);
    }
    if (value.is_string()) return value.get<std::string>();
    return reports::json_text(value);
}

// Lists the contacts even before a solve: without a result that has a network, both voltage
// columns read "UNKNOWN".
std::vector<TableRow> pins_rows(const TableSource& source) {
    std::vector<TableRow> rows;
    if (!source.board) return rows;
    const Results* result = source.results && source.results->network ? source.results : nullptr;
    // Terminals show the weighted voltage over their contact area.
    std::map<std::string, double> terminals;
    // Keyed by the reference exactly as the set-up writes it, which may be an id or a label; a
    // contact used by several loads or sources is computed once.
    if (result && source.config) {
        const auto add = [&](const std::string& contact) {
            if (!terminals.count(contact))
                terminals[contact] = contact_voltage(*result, contact, source.config->power_net);
        };
        for (const Load& load : source.config->loads) add(load.contact);
        for (const Source& s : source.config->sources) add(s.contact);
    }
    const std::string* rise = rise_net_of(result ? source.config : nullptr);
    rows.reserve(source.board->contacts.size());
    for (const Contact& contact : source.board->contacts) {
        double voltage = NaN;
        double reference = NaN;
        if (result) {
            auto terminal = terminals.find(contact.id);
            // The id is tried first and the label second, matching the two ways a set-up can name
            // a contact.
            if (terminal == terminals.end()) terminal = terminals.find(contact.label);
            const auto& nodes = result->network->contact_nodes;
            auto node = nodes.find(contact.id);
            // A terminal's weighted voltage takes precedence over the single node's. A contact
            // with neither, or with a node index outside the voltage array, keeps NaN and so reads
            // "UNKNOWN".
            if (terminal != terminals.end()) {
                voltage = terminal->second;
            } else if (node != nodes.end() && node->second >= 0 && node->second < result->voltage.size()) {
                voltage = result->voltage[node->second];
            }
            reference = contact_reference(*result, contact.id, &contact.net);
            // The result's overall reference stands in when this contact has none of its own.
            if (std::isnan(reference)) reference = result->reference_voltage;
        }
        // Return copper of a finite return shows its rise above the return
        // reference, as the drop figures everywhere else do.
        const double drop = rise && contact.net == *rise ? voltage : reference - voltage;
        // With a reference of 5 V and a voltage of 4.95 V the drop column shows 50 mV; on the rise
        // net a voltage of 0.02 V shows 20 mV. Positions go from metres to millimetres. The row
        // key is the id, although the first column shows the label.
        rows.push_back(TableRow({contact.label, contact.net, fmt_f(contact.x * 1000.0, 4),
                                 fmt_f(contact.y * 1000.0, 4), known(voltage, fmt_f(voltage, 6)),
                                 known(voltage, fmt_f(drop * 1000.0, 5))},
                                contact.id));
    }
    return rows;
}

std::vector<TableRow> vias_rows(const TableSource& source) {
    std::vector<TableRow> rows;
    if (!source.results) return rows;
    const Json& stats = source.results->stats;
    if (!stats.is_object()) return rows;
    auto metrics = stats.find("via_metrics");
    // Absent or wrongly typed metrics give an empty page, whereas a bad entry inside the array
    // throws.
    if (metrics == stats.end() || !metrics->is_array()) return rows;
    for (const Json& entry : *metrics) {
        // Two spellings are accepted for the id and layer keys. A density of 2.5e7 A/m² is shown
        // as 25 A/mm², and drop and loss are shown in thousandths.
        rows.push_back(TableRow({field_text(entry, {"id", "item_id"}),
                                 field_text(entry, {"layer_from", "from_layer"}) + " → " +
                                     field_text(entry, {"layer_to", "to_layer"}),
                                 fmt_g(required_number(entry, "current"), 7),
                                 fmt_g(required_number(entry, "density") * 1e-6, 6),
                                 fmt_g(required_number(entry, "drop") * 1000.0, 6),
                                 fmt_g(required_number(entry, "loss") * 1000.0, 6)},
                                field_text(entry, {"id", "item_id"})));
    }
    return rows;
}

std::vector<TableRow> statistics_rows(const TableSource& source) {
    std::vector<TableRow> rows;
    if (!source.results || !source.results->stats.is_object()) return rows;
    for (const auto& [key, value] : source.results->stats.items()) {
        // The via metrics have a page of their own, so they are not repeated here as raw JSON.
        if (key == "via_metrics") continue;
        std::string quantity = key;
        std::replace(quantity.begin(), quantity.end(), '_', ' ');
        // The shown name has blanks for underscores, but the unit lookup and the row key need the
        // original spelling.
        rows.push_back(TableRow({quantity, statistic_text(key, value)}, key));
    }
    return rows;
}

std::vector<TableRow> hotspots_rows(const TableSource& source) {
    std::vector<TableRow> rows;
    if (!source.results || !source.results->network || !source.board) return rows;
    const Results& result = *source.results;
    const auto& cells = result.network->cells;
    std::map<int, std::string> names;
    // If two layers share an id, emplace keeps the first name.
    for (const Layer& layer : source.board->layers) names.emplace(layer.id, layer.name);
    const std::string* rise = rise_net_of(source.config);
    for (const std::int64_t index : hotspot_cells(result.cell_density)) {
        // A density without a matching cell is skipped after ranking, so the page can hold fewer
        // rows than the limit.
        if (index >= static_cast<std::int64_t>(cells.size())) continue;
        const Cell& cell = cells[static_cast<std::size_t>(index)];
        const auto name = names.find(cell.layer);
        // A cell beyond the voltage array keeps its row and density; only its drop becomes NaN.
        const double voltage = index < result.voltage.size() ? result.voltage[index] : NaN;
        const double drop = rise && cell.net == *rise ? voltage : drop_reference_at(result, index) - voltage;
        rows.push_back(TableRow({std::to_string(index), name != names.end() ? name->second : std::to_string(cell.layer),
                                 fmt_f(cell.x * 1000.0, 4), fmt_f(cell.y * 1000.0, 4),
                                 fmt_g(result.cell_density[index] * 1e-6, 6), fmt_g(drop * 1000.0, 6)},
                                std::to_string(index)));
    }
    return rows;
}

// Built on first use and then shared. Columns and cells are matched by position alone, so a change
// to a builder's cell order must be made in its headings too.
const std::vector<TablePage>& result_pages() {
    static const std::vector<TablePage> pages = {
        {"Pins",
         {{"Contact", 150}, {"Net", 100}, {"X mm", 90}, {"Y mm", 90}, {"Voltage V", 120}, {"Drop mV", 110}},
         pins_rows},
        {"Vias",
         {{"Barrel", 180},
          {"Layer segment", 150},
          {"Current A", 115},
          {"Density A/mm²", 135},
          {"Drop mV", 110},
          {"Loss mW", 100}},
         vias_rows},
        {"Statistics", {{"Quantity", 320}, {"Value", 650}}, statistics_rows},
        {"Hotspots",
         {{"Cell", 70}, {"Layer", 100}, {"X mm", 90}, {"Y mm", 90}, {"Density A/mm²", 140}, {"Drop mV", 110}},
         hotspots_rows},
    };
    return pages;
}

}  // namespace ostrilo::gui
