// Report export: the six CSV tables and the self-contained HTML engineering
// report of one solved run.
//
// Both outputs are read by engineers in spreadsheets and browsers and by
// scripts, so their bytes are the interface. A value that is missing or not
// finite is never written as a number and never as zero: a CSV field is left
// empty, the HTML report says "Unavailable / unsolved".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrilo/model.hpp"
#include "ostrilo/outfile.hpp"

namespace ostrilo {

// Where export_csv put each table, in the order cells, vias, pins, nets,
// hotspots, summary (which is not the order of writing).
struct CsvPaths {
    std::filesystem::path cells, vias, pins, nets, hotspots, summary;
    std::vector<std::pair<std::string, std::filesystem::path>> items() const;
};

// Writes the six tables of one run. `path` names the cells table; a suffix
// other than ".csv" (in any case) is replaced by ".csv", and the other five
// lie beside it as <stem>_vias.csv, <stem>_pins.csv, <stem>_nets.csv,
// <stem>_hotspots.csv and <stem>_summary.csv. Every table is first written to
// a temporary file in the target folder; only when all six are complete are
// they renamed into place, so a failure leaves earlier tables of the same
// names untouched. Throws ValueError when the result does not fit its set-up
// or mesh (before any file is touched) and OSError when a file cannot be
// written.
CsvPaths export_csv(const std::filesystem::path& path, const BoardData& board, const SimulationConfig& config,
                    const Results& results, const outfile::Seams& seams = {});

// One capture of the board view embedded into the report.
struct ReportImage {
    std::string caption;
    std::filesystem::path path;
};

// The captures to embed: none (no capture heading), or a list shown under the
// heading "Captured PCB result" in the given order (an empty list gives the
// heading alone).
using ReportImages = std::optional<std::vector<ReportImage>>;

// A single capture, captioned "Captured PCB result".
ReportImages single_capture(const std::filesystem::path& path);

// Writes the HTML engineering report to exactly `path` (no suffix rule) and
// returns it. Everything is built in memory first: a result that does not fit
// its set-up or mesh, a capture that is not a PNG ("The captured result image
// must be a PNG file.") or any other failure leaves no file and an existing
// one unchanged.
std::filesystem::path export_html(const std::filesystem::path& path, const BoardData& board,
                                  const SimulationConfig& config, const Results& results,
                                  const ReportImages& images = std::nullopt);

// The building blocks of both exports. They are exposed for the tests and for
// callers that show the same figures (the result tables of the main window);
// their texts are those of the written files.
namespace reports {

// One value of a table cell: absent, a real, a whole number, a truth value or
// a text. Each kind has a fixed text in each output.
using CellValue = std::variant<std::monostate, double, std::int64_t, bool, std::string>;
using Row = std::vector<CellValue>;
using Rows = std::vector<Row>;

inline constexpr const char* UNAVAILABLE = "Unavailable / unsolved";

// A JSON value as a cell value: numbers, texts, truth values and null map to
// their kinds; a one-element array counts as its element; any other array or
// object has no number (an absent value).
CellValue cell_from_json(const Json& value);

// The double a cell value holds, if any (a text when it reads as a decimal
// number, a truth value as 1 or 0).
std::optional<double> number_of(const CellValue& value);

// True exactly when the value holds a finite number.
bool finite(const CellValue& value);
bool finite(const Json& value);

// Seven significant digits of value * scale and the unit behind a space, or
// "Unavailable / unsolved" when the value is not a finite number.
std::string fmt(const CellValue& value, std::string_view unit = "", double scale = 1.0);
std::string fmt(const Json& value, std::string_view unit = "", double scale = 1.0);

// A numeric CSV cell: the real value * scale, or the empty text.
CellValue csv_number(const CellValue& value, double scale = 1.0);

// The spreadsheet formula guard: a text whose first non-blank character is
// "=", "+", "-" or "@" gets an apostrophe in front; all else is unchanged.
CellValue safe_csv(const CellValue& value);
std::string safe_csv_text(std::string_view text);

// The text of a cell in an HTML table ("None", shortest reals, decimal
// integers, "True"/"False", texts as they are).
std::string cell_text(const CellValue& value);

// The text form of a statistic: as cell_text for plain values; lists as
// "[a, b]" and maps as "{'key': value}", texts inside them quoted.
std::string json_text(const Json& value);

// Replaces & < > " ' by their character references.
std::string escape_html(std::string_view text);

// One complete HTML table on one line; an empty row list gives one
// "No data." row spanning every header.
std::string table(const std::vector<std::string>& headers, const Rows& rows);

// Largest / smallest finite entry, NaN when there is none.
double maximum(const RealArray& values);
double minimum(const RealArray& values);
double maximum(const std::vector<double>& values);
double minimum(const std::vector<double>& values);

// One CSV table: byte-order mark, header record, then rows drawn one at a time
// from `next` (which fills the row and answers false when there is none
// left). Records end in CR LF; fields are quoted only when they hold a comma,
// a double quote, CR or LF; every data text passes the formula guard.
using RowSource = std::function<bool(Row& row)>;
void write_csv(const std::filesystem::path& path, const std::vector<std::string>& headers, const RowSource& next);
void write_csv(const std::filesystem::path& path, const std::vector<std::string>& headers, const Rows& rows);

// The gate of both exports: throws ValueError with one sentence at the first
// array that does not fit the mesh, or when the source and load results do
// not fit the set-up.
void validate_results(const SimulationConfig& config, const Results& results);

// Layer look-ups by copper layer id (the later of two layers with one id wins).
std::string layer_name(const BoardData& board, int layer_id);
std::optional<double> layer_z(const BoardData& board, int layer_id);

// Branch indices of the plated barrels, ascending.
std::vector<std::int64_t> via_indices(const Results& results);

// Solved voltage of a contact (weighted over its contact cells), NaN when it
// cannot be resolved.
double contact_voltage(const Results& results, const std::string& contact_id);

// One row of the run summary: label, value in SI units (absent when the run
// does not carry it), unit.
struct SummaryRow {
    std::string label;
    CellValue value;
    std::string unit;
};
std::vector<SummaryRow> summary(const SimulationConfig& config, const Results& results);

// One ranked mesh cell of a quantity.
struct HotspotRow {
    std::string quantity;
    std::int64_t rank = 0;
    std::int64_t cell = 0;
    double value = 0.0;
    std::string unit;
};
// Up to ten cells per quantity ("Voltage drop / ground rise", "Current
// density", "Power loss"), highest first, ties by ascending cell. Without a
// set-up the run counts as an ideal-ground run.
std::vector<HotspotRow> cell_hotspots(const Results& results, const SimulationConfig* config = nullptr);

// Rows of the report's contact-results table: every source, then every load.
Rows terminal_rows(const BoardData& board, const SimulationConfig& config, const Results& results);

// What the engineering section asks of the engineering module.
struct EngineeringFindings {
    std::vector<Json> bottlenecks;
    Json density = Json::object();
    std::vector<Json> via_groups;
};
using EngineeringSource =
    std::function<EngineeringFindings(const BoardData&, const SimulationConfig&, const Results&)>;
// The findings of the engineering module for one run.
EngineeringFindings engineering_findings(const BoardData& board, const SimulationConfig& config,
                                         const Results& results);

// The report's engineering section (eight sub-sections) from the findings.
std::string engineering_html(const BoardData& board, const SimulationConfig& config, const Results& results,
                             const EngineeringFindings& findings);

// The report with its engineering findings and generation time supplied by
// the caller; export_html uses the engineering module and the clock.
struct HtmlOptions {
    EngineeringSource engineering;  // required
    std::function<std::string()> now;  // ISO 8601 UTC time; the clock when empty
    outfile::Seams seams;  // of the report's replacement; none in the program
};
std::filesystem::path export_html(const std::filesystem::path& path, const BoardData& board,
                                  const SimulationConfig& config, const Results& results,
                                  const ReportImages& images, const HtmlOptions& options);

// The current UTC time as 2025-03-04T10:11:12+00:00.
std::string utc_now();

// Standard Base64 with padding and no line breaks.
std::string base64(std::string_view bytes);

}  // namespace reports
}  // namespace ostrilo
