// The rows of the six engineering pages (loads, sources, via groups,
// bottlenecks, convergence, comparison), the ranked via rows, the pitch list
// of a convergence request and the current-density summary text. Plain
// functions of a result and its board; no toolkit header.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/model.hpp"

namespace ostrilo::gui {

using TextRow = std::vector<std::string>;
using TextRows = std::vector<TextRow>;

// Page titles in notebook order, and their columns (title, width in pixels).
inline const std::vector<std::string> ENGINEERING_PAGES = {"Loads",       "Sources",     "Via Groups",
                                                           "Bottlenecks", "Convergence", "Comparison"};
const std::vector<std::pair<std::string, int>>& engineering_columns(const std::string& page);

// The text of a value taken unchanged from a record: a text as it is, a whole
// number in decimal, a truth value True/False, a real in its shortest form.
std::string cell_text(const Json& value);

// Contact id -> label of every contact of `board`; `contact_label` gives the
// label of an id, or the id itself when no contact has it.
std::map<std::string, std::string> contact_labels(const BoardData& board);
std::string contact_label(const std::map<std::string, std::string>& labels, const std::string& id);

TextRows load_rows(const Results& result, const std::map<std::string, std::string>& labels);
TextRows source_rows(const Results& result, const std::map<std::string, std::string>& labels);
TextRows via_group_rows(const std::vector<Json>& groups);
TextRows bottleneck_rows(const std::vector<Json>& bottlenecks);
// The rows of a convergence study ("rows" of the result's convergence map;
// none for a plain run), coarsest first.
TextRows convergence_rows(const Results& result);
// "Convergence: {'terminal_voltage_converged': True, ...}", or none when the
// result holds no convergence rows.
std::optional<std::string> convergence_line(const Results& result);
TextRows comparison_rows(const std::vector<Json>& comparison);

// The engineering functions a refresh calls; tests put counting or failing
// ones in.
struct EngineeringCalls {
    std::function<std::vector<Json>(const BoardData&, const Results&)> via_groups;
    std::function<std::vector<Json>(const BoardData&, const Results&, const SimulationConfig&)> bottlenecks;
    std::function<std::vector<Json>(const Results&, const Results&)> compare_results;
    static EngineeringCalls standard();
};

// One refresh of the six pages. Each page's rows go to `set_rows` as soon as
// they are built, so an error raised while building one page leaves the
// pages before it filled and the later ones as they were, and goes to the
// caller. Without a result every page gets no rows and nothing is called.
// `bottleneck_records` is replaced once the bottleneck records are known;
// `log` receives the convergence line.
void refresh_pages(const std::shared_ptr<const Results>& result, const BoardData* board,
                   const SimulationConfig* config, const std::shared_ptr<const Results>& stored_a,
                   const EngineeringCalls& calls,
                   const std::function<void(const std::string& page, TextRows rows)>& set_rows,
                   std::vector<Json>& bottleneck_records, const std::function<void(const std::string&)>& log);

// Via ranking: the choices of the dialog and the record key each ranks by.
inline const std::vector<std::string> VIA_RANKINGS = {"Highest Current", "Highest J", "Highest Voltage Drop",
                                                      "Highest Power Loss"};
inline const std::vector<std::string> VIA_RANK_KEYS = {"current", "density", "drop", "loss"};
// The via metrics of `result` by the magnitude of `key`, largest first, in
// the columns of the Vias table; equal magnitudes keep their order and
// values that are not numbers come last, in their order.
TextRows ranked_via_rows(const Results& result, const std::string& key);

// The pitches of a convergence request, in metres, from millimetres typed
// "0.5, 0.25, 0.125": split at commas, each piece trimmed. Raises
// ValueError for a piece that is not a number and "Enter at least two
// different positive pitches." for fewer than two different values, a value
// that is not finite or one that is not positive.
std::vector<double> parse_pitches(const std::string& text);

// The Probe page's current-density summary of a density summary map.
std::string peak_summary_text(const Json& summary);
// "percentile_99_9" -> "Percentile 99 9".
std::string title_key(const std::string& key);

}  // namespace ostrilo::gui
