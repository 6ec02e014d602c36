/*
 * Turns a result's stored JSON records into rows of text for the engineering pages, and typed
 * pitches into metres. refresh_pages drives the six pages: it looks up the contact labels once,
 * runs one row builder after another and hands each page over before the next is begun. The
 * builders read the records through a few small helpers, some of which throw on a missing key
 * while others show a blank or NaN, and that choice decides whether a faulty record stops the
 * refresh. The records are in SI units, and the factors 1000 and 1e-6 bring them to the units in
 * the column titles. Nothing is kept between calls except the constant column tables.
 */
#include "gui/annex/engineering_tables.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "ostrilo/engineering.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// Stands for a value that was not given, such as a load without a requested current; a NaN cell
// instead means that a number was expected and not found.
const std::string DASH = "\xe2\x80\x94";    // —
const std::string ARROW = " \xe2\x86\x92 ";  // →

// A stored number; absent, null or not a number reads as NaN.
double number(const Json& record, const char* key) {
    if (!record.is_object()) return std::nan("");
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nan("");
    return it->get<double>();
}

// A field the record must hold: a missing key is the record's fault and ends the page.
const Json& field(const Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key))
        throw ValueError(std::string("Engineering record lacks '") + key + "'.");
    return record.at(key);
}

// Strict about the key, lenient about the value: a missing key throws through field(), while null
// or text under the key is formatted as NaN. The factor is applied before formatting, so a drop of
// 0.0125 V with factor 1000 is shown as 12.5 mV.
std::string g(const Json& record, const char* key, int digits, double factor = 1.0) {
    const Json& value = field(record, key);
    const double v = value.is_number() ? value.get<double>() : std::nan("");
    return fmt_g(v * factor, digits);
}

// For names and ids, where a gap may show as blank: an absent or null entry gives an empty text
// instead of the exception field() would raise. An id stored as a number is still readable,
// through cell_text.
std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : cell_text(*it);
}

}  // namespace

const std::vector<std::pair<std::string, int>>& engineering_columns(const std::string& page) {
    // The order of the columns is a contract with the row builders below, which push their cells
    // by position only. A column added, removed or moved here needs the same change in the builder
    // of that page.
    static const std::map<std::string, std::vector<std::pair<std::string, int>>> columns = {
        {"Loads",
         {{"Name / Pad", 150},
          {"Type", 140},
          {"Requested A", 100},
          {"Solved A", 100},
          {"VCC V", 100},
          {"GND V", 100},
          {"Load V", 100},
          {"Positive mV", 105},
          {"Ground mV", 105},
          {"Loop mV", 100}}},
        {"Sources",
         {{"Name / Pad", 170}, {"Return", 160}, {"Current A", 110}, {"Power W", 110}, {"Internal loss W", 130}}},
        {"Via Groups",
         {{"Net / Interface", 170},
          {"Count", 70},
          {"Group A", 100},
          {"Imbalance %", 110},
          {"Highest", 180},
          {"Lowest", 180},
          {"Per-via A", 700}}},
        {"Bottlenecks",
         {{"Finding", 230},
          {"Net", 90},
          {"Layer", 80},
          {"X mm", 90},
          {"Y mm", 90},
          {"J A/mm\xc2\xb2", 100},
          {"Local drop mV", 120},
          {"Evidence", 650}}},
        {"Convergence",
         {{"Mesh mm", 90},
          {"Cells", 80},
          {"Load V", 220},
          {"Loss mW", 100},
          {"Raw J A/mm\xc2\xb2", 130},
          {"99.9% J", 110},
          {"\xce\x94V %", 100},
          {"\xce\x94loss %", 100},
          {"\xce\x94peak %", 100}}},
        {"Comparison", {{"Quantity", 220}, {"A", 160}, {"B", 160}, {"B \xe2\x88\x92 A", 160}, {"Unit", 100}}},
    };
    // Static like the table itself, because the function returns a reference that must outlive the
    // call; an unknown page title gets this empty list.
    static const std::vector<std::pair<std::string, int>> none;
    auto it = columns.find(page);
    return it == columns.end() ? none : it->second;
}

std::string cell_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_float()) return real_repr(value.get<double>());
    // Null is spelled out here, unlike in text_of, which shows it as blank. What is left after
    // this line is an array or object, shown as its JSON text.
    if (value.is_null()) return "None";
    return value.dump();
}

std::map<std::string, std::string> contact_labels(const BoardData& board) {
    std::map<std::string, std::string> labels;
    // emplace does not overwrite, so when two contacts share an id the first one on the board
    // gives the label.
    for (const Contact& contact : board.contacts) labels.emplace(contact.id, contact.label);
    return labels;
}

// An empty id, as text_of gives for an absent contact, comes back empty unless a contact really
// has that id; source_rows relies on this to recognise a source without a return contact.
std::string contact_label(const std::map<std::string, std::string>& labels, const std::string& id) {
    auto it = labels.find(id);
    return it == labels.end() ? id : it->second;
}

TextRows load_rows(const Results& result, const std::map<std::string, std::string>& labels) {
    TextRows rows;
    for (const Json& load : result.load_metrics) {
        const auto found = load.find("requested_current");
        // An absent request becomes a null value, so absent, null and non-numeric requests all end
        // as a dash. The solved values below go through g() instead, and a missing one ends the
        // page.
        const Json requested = found == load.end() ? Json() : *found;
        rows.push_back({text_of(load, "name") + " / " + contact_label(labels, text_of(load, "contact")),
                        text_of(load, "kind"),
                        requested.is_number() ? fmt_g(requested.get<double>(), 6) : DASH,
                        g(load, "current", 7),
                        g(load, "vcc", 7),
                        g(load, "gnd", 7),
                        g(load, "voltage", 7),
                        g(load, "positive_drop", 7, 1000.0),
                        g(load, "ground_drop", 7, 1000.0),
                        g(load, "loop_drop", 7, 1000.0)});
    }
    return rows;
}

TextRows source_rows(const Results& result, const std::map<std::string, std::string>& labels) {
    TextRows rows;
    for (const Json& source : result.source_metrics) {
        std::string back = contact_label(labels, text_of(source, "return_contact"));
        rows.push_back({text_of(source, "name") + " / " + contact_label(labels, text_of(source, "contact")),
                        back.empty() ? "Ideal" : back, g(source, "current", 7), g(source, "power", 7),
                        g(source, "internal_loss", 7)});
    }
    return rows;
}

TextRows via_group_rows(const std::vector<Json>& groups) {
    TextRows rows;
    for (const Json& group : groups) {
        std::string per_via;
        // Joins all vias of the group into one cell, for example "v1: 0.5; v2: 0.25". A group
        // without the per_via key throws, but a via without a current only shows NaN in its place.
        for (const Json& member : field(group, "per_via")) {
            if (!per_via.empty()) per_via += "; ";
            per_via += text_of(member, "id") + ": " + fmt_g(number(member, "current"), 7);
        }
        rows.push_back({text_of(group, "net") + " / " + cell_text(field(group, "from_layer")) + ARROW +
                            cell_text(field(group, "to_layer")),
                        cell_text(field(group, "count")), g(group, "current", 7), g(group, "imbalance_percent", 5),
                        text_of(group, "highest"), text_of(group, "lowest"), per_via});
    }
    return rows;
}

TextRows bottleneck_rows(const std::vector<Json>& bottlenecks) {
    TextRows rows;
    for (const Json& row : bottlenecks) {
        // Positions go from metres to millimetres and density from A/m² to A/mm², so 3.5e7 is
        // shown as 35. Rows keep the order of the records and none is skipped, so row i always
        // belongs to record i.
        rows.push_back({cell_text(field(row, "kind")), cell_text(field(row, "net")), cell_text(field(row, "layer")),
                        g(row, "x", 6, 1000.0), g(row, "y", 6, 1000.0), g(row, "density", 6, 1e-6),
                        g(row, "drop", 6, 1000.0), cell_text(field(row, "evidence"))});
    }
    return rows;
}

TextRows convergence_rows(const Results& result) {
    TextRows rows;
    if (!result.convergence.is_object() || !result.convergence.contains("rows")) return rows;
    for (const Json& row : result.convergence.at("rows")) {
        // A study solves every load on each mesh, so the voltages of one row share a single cell,
        // separated by commas.
        std::string voltages;
        for (const Json& v : field(row, "load_voltages")) {
            if (!voltages.empty()) voltages += ", ";
            voltages += fmt_g(v.is_number() ? v.get<double>() : std::nan(""), 8);
        }
        // A change that the row does not hold is a dash, while one that is held but is not a
        // number shows as NaN. The other cells of the row are required and throw when their key is
        // missing.
        auto change = [&](const char* key) {
            return row.contains(key) ? fmt_g(number(row, key), 5) : DASH;
        };
        rows.push_back({g(row, "mesh", 5, 1000.0), cell_text(field(row, "nodes")), voltages,
                        g(row, "copper_loss", 7, 1000.0), g(row, "peak_density", 7, 1e-6),
                        g(row, "representative_density", 7, 1e-6), change("voltage_change_percent"),
                        change("copper_loss_change_percent"), change("peak_density_change_percent")});
    }
    return rows;
}

std::optional<std::string> convergence_line(const Results& result) {
    if (!result.convergence.is_object() || !result.convergence.contains("rows") ||
        result.convergence.at("rows").empty())
        return std::nullopt;
    // The flags are written in the notation of a Python dict: keys and texts quoted by repr, truth
    // values as True or False. A study with rows but no flags gives "Convergence: {}".
    std::string text = "Convergence: {";
    bool first = true;
    if (result.convergence.contains("flags")) {
        for (const auto& [key, value] : result.convergence.at("flags").items()) {
            if (!first) text += ", ";
            first = false;
            text += repr(key) + ": " + (value.is_string() ? repr(value.get<std::string>()) : cell_text(value));
        }
    }
    return text + "}";
}

// The difference and the unit are taken from the record as they are; unlike the other pages,
// nothing is computed or scaled here.
TextRows comparison_rows(const std::vector<Json>& comparison) {
    TextRows rows;
    for (const Json& row : comparison) {
        rows.push_back({cell_text(field(row, "quantity")), g(row, "A", 8), g(row, "B", 8), g(row, "difference", 8),
                        cell_text(field(row, "unit"))});
    }
    return rows;
}

EngineeringCalls EngineeringCalls::standard() {
    EngineeringCalls calls;
    // The ostrilo:: prefix is needed: inside this member function the bare name would find the
    // struct's own field instead of the library function. The same holds for the two below.
    calls.via_groups = [](const BoardData& board, const Results& result) { return ostrilo::via_groups(board, result); };
    calls.bottlenecks = [](const BoardData& board, const Results& result, const SimulationConfig& config) {
        return ostrilo::bottlenecks(board, result, config);
    };
    calls.compare_results = [](const Results& a, const Results& b) { return ostrilo::compare_results(a, b); };
    return calls;
}

void refresh_pages(const std::shared_ptr<const Results>& result, const BoardData* board,
                   const SimulationConfig* config, const std::shared_ptr<const Results>& stored_a,
                   const EngineeringCalls& calls,
                   const std::function<void(const std::string& page, TextRows rows)>& set_rows,
                   std::vector<Json>& bottleneck_records, const std::function<void(const std::string&)>& log) {
    // All three are needed, since the bottleneck search also takes the configuration. A stored run
    // A alone does not fill the comparison page either, as there is no B to set against it.
    if (!result || board == nullptr || config == nullptr) {
        for (const std::string& page : ENGINEERING_PAGES) set_rows(page, {});
        return;
    }
    const auto labels = contact_labels(*board);
    set_rows("Loads", load_rows(*result, labels));
    set_rows("Sources", source_rows(*result, labels));
    set_rows("Via Groups", via_group_rows(calls.via_groups(*board, *result)));
    bottleneck_records = calls.bottlenecks(*board, *result, *config);
    set_rows("Bottlenecks", bottleneck_rows(bottleneck_records));
    TextRows convergence = convergence_rows(*result);
    set_rows("Convergence", std::move(convergence));
    // Logged only after the convergence rows were built and handed over, so a faulty row throws
    // before any line is written. Each refresh of a result with convergence rows logs the line
    // again.
    if (auto line = convergence_line(*result)) log(*line);
    // The stored run is passed first and is therefore A, the current result B, as the "B − A"
    // column expects. Without a stored run the page is emptied, so rows of an earlier comparison
    // do not stay behind.
    if (stored_a)
        set_rows("Comparison", comparison_rows(calls.compare_results(*stored_a, *result)));
    else
        set_rows("Comparison", {});
}

TextRows ranked_via_rows(const Results& result, const std::string& key) {
    std::vector<Json> metrics;
    // Copies the records so that sorting leaves the result untouched. A result without via metrics
    // gives no rows and no error.
    if (result.stats.is_object() && result.stats.contains("via_metrics") && result.stats.at("via_metrics").is_array())
        for (const Json& m : result.stats.at("via_metrics")) metrics.push_back(m);
    // NaN has no place in a magnitude order: such segments go last, as one group.
    std::stable_sort(metrics.begin(), metrics.end(), [&](const Json& a, const Json& b) {
        // Current and drop carry a sign that only tells direction, so -2 A ranks above 1.5 A. The
        // cells built further down still show the sign.
        const double x = std::fabs(number(a, key.c_str()));
        const double y = std::fabs(number(b, key.c_str()));
        // True only when a is a number and b is not; two NaNs count as equal. With x > y alone a
        // NaN would equal both 1 and 2, which differ from each other, and std::stable_sort
        // requires a consistent order.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return x > y;
    });
    TextRows rows;
    for (const Json& m : metrics) {
        // Read through number() and not g(), so a via that lacks one of its metrics stays in the
        // list with NaN in that cell.
        rows.push_back({text_of(m, "id"), text_of(m, "from_layer") + ARROW + text_of(m, "to_layer"),
                        fmt_g(number(m, "current"), 7), fmt_g(number(m, "density") * 1e-6, 7),
                        fmt_g(number(m, "drop") * 1000.0, 7), fmt_g(number(m, "loss") * 1000.0, 7)});
    }
    return rows;
}

std::vector<double> parse_pitches(const std::string& text) {
    std::vector<double> pitches;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // For "0.5, 0.25" the first comma is at 3, which gives "0.5" and then " 0.25", stored as
        // 0.0005 and 0.00025. At least one piece is always taken, even from an empty text, and a
        // trailing comma adds an empty last piece.
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto value = parse_real(piece);
        if (!value) throw ValueError("could not convert string to float: " + repr(piece));
        pitches.push_back(*value / 1000.0);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const std::set<double> distinct(pitches.begin(), pitches.end());
    bool finite = true;
    for (double p : pitches) finite = finite && std::isfinite(p);
    // The set is sorted, so its first element is the smallest pitch and one test covers them all.
    // "0.5, 0.5" holds a single distinct value and is refused.
    if (distinct.size() < 2 || !finite || *distinct.begin() <= 0.0)
        throw ValueError("Enter at least two different positive pitches.");
    // The pitches are returned as typed: "0.25, 0.5, 0.5" passes with its order and its repeated
    // value, so a caller that needs them sorted or distinct must see to it.
    return pitches;
}

std::string title_key(const std::string& key) {
    std::string out;
    bool start = true;
    for (char c : key) {
        if (c == '_') c = ' ';
        // The cast matters: std::isalpha is undefined for a negative char, which a UTF-8 byte can
        // be.
        const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
        if (letter) {
            out += static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                           : std::tolower(static_cast<unsigned char>(c)));
            start = false;
        } else {
            out += c;
            // Anything that is not a letter starts a new word, digits included, so "p99x" becomes
            // "P99X".
            start = true;
        }
    }
    return out;
}

std::string peak_summary_text(const Json& summary) {
    std::string lines;
    for (const auto& [key, value] : summary.items()) {
        if (!lines.empty()) lines += "\n";
        // An entry that is not a number keeps its line and shows NaN. A value of 3.5e7 A/m² under
        // "percentile_99_9" reads "Percentile 99 9: 35 A/mm²".
        const double v = value.is_number() ? value.get<double>() : std::nan("");
        lines += title_key(key) + ": " + fmt_g(v * 1e-06, 7) + " A/mm\xc2\xb2";
    }
    return "Current-density engineering summary (selected net/layers)\n" + lines +
           "\nPercentiles use copper area; region average is area weighted. Raw maximum is retained. Sharp-corner "
           "maxima require mesh convergence.";
}

}  // namespace ostrilo::gui
