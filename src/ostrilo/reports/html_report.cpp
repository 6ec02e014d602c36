// The HTML engineering report: one self-contained document built in memory
// and put in place whole.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <unordered_map>

#include "ostrilo/errors.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/reports/html_text.hpp"
#include "ostrilo/reports/lookups.hpp"

namespace ostrilo {
namespace reports {

// Whole seconds in ISO 8601 form. The offset is a fixed +00:00, which holds because the fields
// come from gmtime_r and not from local time.
std::string utc_now() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // Fills the caller's own struct; plain gmtime returns a pointer to shared storage that another
    // call may overwrite.
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: the values 124 and 0 print as 2024-01.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Lists the sources and then the loads, nine cells to a row: role and name, four from place(),
// then voltage, current and sign convention. Results are matched to the configuration by position,
// so source_currents and load_voltages must have an entry for each configured source and load, in
// the same order.
Rows terminal_rows(const BoardData& board, const SimulationConfig& config, const Results& results) {
    // Holds pointers into board.contacts, which stay good only while that list is not changed.
    std::unordered_map<std::string, const Contact*> contacts;
    for (const auto& c : board.contacts) {
        // A source or load may name its contact by id or by label, so both lead to the same
        // contact. On a clash the entry written last wins, and within one contact the label is
        // written after the id.
        contacts[c.id] = &c;
        contacts[c.label] = &c;
    }
    const LayerIndex layers(board);
    // Appends exactly four cells whether or not the contact is found, which keeps the voltage and
    // current that follow under their own headings.
    auto place = [&](Row& row, const std::string& contact_text) {
        auto it = contacts.find(contact_text);
        if (it == contacts.end()) {
            // An unknown contact keeps the text from the configuration, so the reader can see
            // which name did not match. The row itself is still listed with its voltage and
            // current.
            row.insert(row.end(), {contact_text, std::string("Unavailable"), std::string("Unavailable"),
                                   std::string("Unavailable")});
            return;
        }
        const Contact& c = *it->second;
        std::vector<std::string> names;
        for (int layer : c.layers) names.push_back(layers.name(layer));
        row.insert(row.end(), {c.label, fmt(CellValue(c.x), "mm", 1000.0), fmt(CellValue(c.y), "mm", 1000.0),
                               join(names, ", ")});
    };
    Rows rows;
    for (std::size_t k = 0; k < config.sources.size(); ++k) {
        const Source& s = config.sources[k];
        const double current = results.source_currents[k];
        // The terminal voltage is the set voltage less the internal drop: 5 V delivering 2 A
        // through 0.01 ohm gives 4.98 V. A negative, absorbed current raises it above the set
        // voltage. An ideal source ignores its resistance field.
        const double voltage = s.ideal ? s.voltage : s.voltage - current * s.resistance;
        Row row{std::string("Source"), s.name};
        place(row, s.contact);
        row.insert(row.end(), {fmt(CellValue(voltage), "V"), fmt(CellValue(current), "A"),
                               std::string("Delivered to board; negative means absorbed")});
        rows.push_back(std::move(row));
    }
    for (std::size_t k = 0; k < config.loads.size(); ++k) {
        const Load& l = config.loads[k];
        Row row{std::string("Load"), l.name};
        place(row, l.contact);
        // The voltage is read straight from the results, while the current is obtained from
        // load_current() for the load at the same position.
        row.insert(row.end(), {fmt(CellValue(results.load_voltages[k]), "V"),
                               fmt(CellValue(load_current(config, results, k)), "A"),
                               std::string(config.ideal_ground ? "Drawn to ideal return"
                                                               : "Drawn between paired power/return ports")});
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// Each entry becomes one line of the style element, written as it stands. Neighbouring literals
// without a comma between them form one entry, so a comma added there would split a rule across
// two lines.
const char* const STYLE_LINES[] = {
    ":root { color-scheme: light; font-family: system-ui, sans-serif; color: #172d3a; background: #eef3f6; }",
    "body { max-width: 1240px; margin: 24px auto; padding: 30px; background: white; }",
    "header { border-bottom: 3px solid #008b87; padding-bottom: 18px; }",
    "h1 { margin: 0 0 8px; font-size: 28px; } h2 { margin-top: 32px; font-size: 20px; }",
    "h3 { margin-top: 24px; font-size: 16px; } p, li { line-height: 1.5; }",
    ".muted { color: #566a78; } .notice { border-left: 4px solid #bd7400; padding: 12px 16px; background: #fff5df; }",
    ".table-scroll { overflow-x: auto; } table { width: 100%; border-collapse: collapse; font-size: 13px; margin: "
    "12px 0; }",
    "th, td { padding: 9px; text-align: left; vertical-align: top; border: 1px solid #dbe4e9; overflow-wrap: "
    "anywhere; }",
    "th { background: #edf5f5; } tbody tr:nth-child(even) { background: #f8fafb; }",
    "figure { margin: 16px 0; } img { max-width: 100%; height: auto; } figcaption { color: #566a78; font-size: "
    "12px; }",
    "footer { margin-top: 32px; border-top: 1px solid #dbe4e9; padding-top: 12px; font-size: 12px; }",
    "@media print { body { margin: 0; padding: 0; max-width: none; } h2,h3 { break-after: avoid; } tr,figure { "
    "break-inside: avoid; } }",
};

// append_closing puts each entry into a list item without escaping, so the text must already be
// valid HTML: a literal "<" or "&" has to be written as an entity. As in STYLE_LINES, only a comma
// ends an entry.
const char* const ASSUMPTIONS[] = {
    "Steady-state DC resistance network; no AC impedance, inductance, capacitance, skin effect, temperature rise, "
    "or thermal current rating is predicted.",
    "Planar copper is unioned and discretized into clipped finite-volume cells. Filled zones use the board's "
    "existing fill, including clearances and holes; refill zones before analysis.",
    "Disconnected copper fragments are distinct nodes. Floating / unenergized copper stays unsolved and is exported "
    "with blank numerical results, never substituted with zero.",
    "Via barrel area = π × ((drill + 2 × plating)² − drill²) / 4. Local barrel-to-land current crowding is not "
    "resolved.",
    "Pad/via terminal injection is distributed over a finite copper contact area on one connection layer. Its "
    "conjugate terminal voltage is the area-weighted copper potential; it is not a representative mesh-cell "
    "potential.",
    "R = ρL/A; copper ρ(T) = ρ20 × [1 + α × (T − 20 °C)]. Layer copper thickness uses board data when available "
    "and the labelled manual fallback otherwise.",
    "Mesh approximation error remains, especially at curved or oblique boundaries and contact locations. Check "
    "convergence with a finer mesh before relying on a hotspot magnitude.",
    "Mesh-cell current is local throughput (half the sum of incident current magnitudes, including terminal "
    "injection or extraction). It depends on mesh resolution and is not the current through an entire track.",
    "Sources include their specified internal resistance unless explicitly ideal. Loads use their configured CC, "
    "I=V/R or I=P/V equation across paired terminals. Resistance loads are linear; power loads use damped Newton "
    "iteration with collapse and residual checks.",
    "Combined-loop maps subtract colocated same-layer return copper where available, and report exact paired-load "
    "port values. Missing return copper is unavailable; a continuous map is not an inferred routing "
    "correspondence.",
    "Cross sections sum signed solved planar branch flux with a deterministic half-open side rule. Endpoints must "
    "span the intended conductor; via transfer is excluded from planar cuts.",
    "Representative density percentiles and region averages use copper area. Display clipping never changes the "
    "raw solution. Ideal sharp-corner peaks may remain mesh dependent.",
    "Current-density and current thresholds are user warning limits, not IPC ampacity, thermal, electromigration, "
    "or safety limits.",
};

// Reads the whole file unaltered: binary mode avoids newline translation, and istreambuf_iterator
// does not skip white space as formatted input would.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The standard does not require a stream to set errno, so a zero there is replaced by ENOENT;
    // otherwise the error could carry a code that means success.
    if (!in) throw_os_error(errno ? errno : ENOENT, path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal and does not set bad(); only a failed read does.
    // Without this test a partly read file would pass as complete.
    if (in.bad()) throw_os_error(errno ? errno : EIO, path);
    return bytes;
}

// No list of images gives an empty string, so the report has no such section; a list that is
// present but empty gives the heading alone. One unreadable or non-PNG file throws and so ends the
// whole export, before the report file is written.
std::string image_section(const ReportImages& images) {
    if (!images) return "";
    std::string out = "<h2>Captured PCB result</h2>";
    for (const auto& image : *images) {
        const std::string bytes = read_bytes(image.path);
        // Compares the eight bytes of the PNG signature, because the data is labelled image/png
        // below whatever the file's extension says.
        if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
            throw ValueError("The captured result image must be a PNG file.");
        // Escaped once and used twice, inside the quoted alt attribute and as the visible caption,
        // so the escaped form has to suit both places.
        const std::string caption = escape_html(image.caption);
        // Only the last part of the path is shown, which keeps the folders of the machine out of
        // the report.
        const std::string name = image.path.filename().string();
        // A captured image is megabytes of text: laid out once, in place.
        out.reserve(out.size() + 4 * (bytes.size() / 3) + 2 * caption.size() + 2 * name.size() + 128);
        out += "<figure><img alt=\"";
        out += caption;
        out += "\" src=\"data:image/png;base64,";
        append_base64(out, bytes);
        out += "\"><figcaption>";
        out += caption;
        out += " \u00b7 ";
        append_html(out, name);
        out += "</figcaption></figure>";
    }
    return out;
}

// Mixes three origins: the configuration, the board's own thickness and the pitch of the network.
// Requested and actual mesh pitch are separate rows because the first is a setting and the second
// belongs to the mesh that was solved.
Rows setup_rows(const BoardData& board, const SimulationConfig& config, const Network& net) {
    const double resistivity = resistivity_of(config);
    // A stored thickness of zero counts as missing, so the manual value is shown and labelled as
    // such. The presence test must come first, as an empty optional must not be dereferenced.
    const bool board_thickness = board.board_thickness && *board.board_thickness != 0.0;
    // Literals are wrapped in std::string so that a cell holds text; a bare const char* can
    // convert to bool. Lengths are scaled from metres: 0.0016 is shown as 1.6 mm and 0.000035 as
    // 35 µm.
    return {
        {std::string("Power net"), config.power_net},
        {std::string("Return net"), config.return_net},
        {std::string("Return model"), std::string(config.ideal_ground
                                                      ? "IDEAL GROUND \u2014 return copper voltage drop is omitted"
                                                      : "Finite Return Network; both copper nets solved")},
        {std::string("Copper temperature"), fmt(CellValue(config.temperature), "°C")},
        {std::string("Resistivity at simulation temperature"), fmt(CellValue(resistivity), "ohm m")},
        {std::string("Resistivity at 20 °C"), fmt(CellValue(config.rho20), "ohm m")},
        {std::string("Temperature coefficient"), fmt(CellValue(config.alpha), "/°C")},
        {std::string("Manual copper thickness fallback"), fmt(CellValue(config.copper_thickness), "µm", 1e6)},
        {std::string("Via plating (manual assumption)"), fmt(CellValue(config.via_plating), "µm", 1e6)},
        {std::string("Board thickness"),
         board_thickness ? fmt(CellValue(*board.board_thickness), "mm", 1000.0) + " (board data)"
                         : fmt(CellValue(config.board_thickness), "mm", 1000.0) + " (manual assumption)"},
        {std::string("Requested mesh pitch"), fmt(CellValue(config.mesh_size), "mm", 1000.0)},
        {std::string("Actual mesh pitch"), fmt(CellValue(net.mesh_size), "mm", 1000.0)},
        {std::string("Maximum mesh nodes"), config.max_nodes},
        {std::string("Solver relative tolerance"), fmt(CellValue(config.tolerance))},
        {std::string("Voltage-drop warning threshold"), fmt(CellValue(config.drop_limit_percent), "%")},
        {std::string("Current-density warning threshold"), fmt(CellValue(config.density_limit), "A/mm²", 1e-06)},
        {std::string("Via-current warning threshold"), fmt(CellValue(config.via_current_limit), "A")},
    };
}

// The thickness and its origin are both chosen by whether layer.thickness is set, so the two cells
// agree. Unlike the board thickness in setup_rows, a stored zero is kept here and labelled "Board
// stackup".
Rows stackup_rows(const BoardData& board, const SimulationConfig& config) {
    Rows stackup;
    for (const auto& layer : board.layers)
        stackup.push_back({layer.name, static_cast<std::int64_t>(layer.id),
                           fmt(opt_value(layer.z), "mm", 1000.0),
                           fmt(CellValue(layer.thickness.value_or(config.copper_thickness)), "µm", 1e6),
                           std::string(layer.thickness ? "Board stackup" : "Manual fallback")});
    return stackup;
}

// Shows the configured values, not the solved ones, which are in terminal_rows. The contact is
// printed as configured and is not replaced by its label. An ideal source shows a phrase where its
// resistance would be.
Rows source_rows(const SimulationConfig& config) {
    Rows sources;
    for (const auto& s : config.sources)
        sources.push_back({s.name, s.contact, fmt(CellValue(s.voltage), "V"),
                           s.ideal ? std::string("Explicit ideal source") : fmt(CellValue(s.resistance), "ohm"),
                           fmt(CellValue(s.max_current), "A")});
    return sources;
}

// The load's kind decides which setting is shown: amperes for constant current, ohms for constant
// resistance, and watts for any other kind. A new kind would therefore appear as a power until it
// gets its own branch.
Rows load_rows(const SimulationConfig& config) {
    Rows loads;
    for (const auto& l : config.loads) {
        std::string value = l.kind == LOAD_CONSTANT_CURRENT      ? fmt(CellValue(l.current), "A")
                            : l.kind == LOAD_CONSTANT_RESISTANCE ? fmt(CellValue(l.resistance), "Ω")
                                                                 : fmt(CellValue(l.power), "W");
        loads.push_back({l.name, l.contact, value, l.kind});
    }
    return loads;
}

// The values are printed without scaling, so summary() must supply each one in the unit it names.
Rows summary_rows(const SimulationConfig& config, const Results& results) {
    Rows rows;
    for (const auto& s : summary(config, results)) rows.push_back({s.label, fmt(s.value, s.unit)});
    return rows;
}

// h.cell is an index into net.cells, so `net` must be the network that these results were solved
// on. Rank and cell number go in as they come, and the remaining cells describe that mesh cell.
Rows hotspot_rows(const SimulationConfig& config, const Results& results, const Network& net,
                  const LayerIndex& layers) {
    Rows rows;
    for (const auto& h : cell_hotspots(results, &config)) {
        const Cell& cell = net.cells[h.cell];
        // Densities are recognised by their exact unit text, "A/m^2", and converted: 3.5e7 is
        // shown as 35 A/mm². Other quantities keep the unit they came with, so a different
        // spelling of that unit would be printed unconverted.
        rows.push_back({h.quantity, h.rank, h.cell, layers.name(cell.layer),
                        fmt(CellValue(cell.x), "mm", 1000.0), fmt(CellValue(cell.y), "mm", 1000.0),
                        fmt(opt_value(layers.z(cell.layer)), "mm", 1000.0),
                        h.unit == "A/m^2" ? fmt(CellValue(h.value / 1e6), "A/mm²") : fmt(CellValue(h.value), h.unit),
                        join(cell.item_ids, ", ")});
    }
    return rows;
}

// Each entry is a branch of the network, not a whole via, so a via with several barrel segments
// can appear more than once. The branch number indexes the edges, item ids, kinds and resistances
// of `net` and the branch arrays of `results` alike.
Rows via_rows(const Results& results, const Network& net, const LayerIndex& layers, const ViaIndex& vias) {
    Rows rows;
    for (auto b : ranked_vias(results)) {
        const Cell& start = net.cells[net.edges(b, 0)];
        const Cell& end = net.cells[net.edges(b, 1)];
        const Via* via = vias.of(net, b);
        // Uses the via's own position when the index finds one. Otherwise it takes the midpoint of
        // the two end cells: x at 0.010 m and 0.012 m gives 0.011 m, shown as 11 mm.
        const double x = via ? via->x : (start.x + end.x) / 2, y = via ? via->y : (start.y + end.y) / 2;
        // The sign is kept, positive from the first listed layer to the second, and carries over
        // to the drop computed below: -2 A through 0.0005 ohm is shown as -0.001 V.
        const double current = results.branch_current[b];
        rows.push_back({net.item_ids[b], net.kinds[b],
                        layers.name(start.layer) + " \u2192 " + layers.name(end.layer),
                        fmt(CellValue(x), "mm", 1000.0), fmt(CellValue(y), "mm", 1000.0),
                        fmt(opt_value(layers.z(start.layer)), "mm", 1000.0) + " \u2192 " +
                            fmt(opt_value(layers.z(end.layer)), "mm", 1000.0),
                        fmt(CellValue(current), "A"), fmt(CellValue(results.branch_density[b]), "A/mm²", 1e-06),
                        fmt(CellValue(net.resistance[b]), "ohm"),
                        fmt(CellValue(current * net.resistance[b]), "V"),
                        fmt(CellValue(results.branch_loss[b]), "W")});
    }
    return rows;
}

// Merges the warnings of the board, the network and the results, so a message recorded in more
// than one place is not repeated. The result is finished HTML: each message is escaped here, and
// append_closing adds the whole without escaping it again.
std::string warnings_html(const BoardData& board, const Network& net, const Results& results) {
    std::string warning_html = "<p>No recorded warnings.</p>";
    const auto warnings = dedupe({&board.warnings, &net.warnings, &results.warnings});
    if (!warnings.empty()) {
        warning_html = "<ul>";
        for (const auto& w : warnings) warning_html += "<li>" + escape_html(w) + "</li>";
        warning_html += "</ul>";
    }
    return warning_html;
}

// Plain text rather than HTML, since append_head escapes it.
std::string return_notice(const SimulationConfig& config) {
    return config.ideal_ground ? "IDEAL GROUND: return copper resistance and return voltage drop are omitted."
                               : "FINITE RETURN NETWORK: both copper nets solved; load voltage is VCC \u2212 GND. "
                                 "Ground rise is referenced to the first source return port.";
}

// An unsaved board leaves the two names empty, and they are tested separately because the project
// name is derived through board_file_name() while the second row shows board.filename itself. The
// creation time is passed in so that this table and the footer show the same moment.
Rows metadata_rows(const BoardData& board, const std::string& created) {
    const std::string project = stem_of(board_file_name(board));
    return {
        {std::string("Project"), project.empty() ? std::string("Unsaved board") : project},
        {std::string("Board filename"), board.filename.empty() ? std::string("Unsaved board") : board.filename},
        {std::string("KiCad version"), board.kicad_version},
        {std::string("Railvane version"), std::string(VERSION)},
        {std::string("Generated (UTC)"), created},
    };
}

// Everything the document shows, laid out before a byte of it is written.
struct ReportContent {
    // Two sorts of text share this line. `created`, `shown_name` and `return_notice` are plain and
    // get escaped when appended; `images`, `warnings` and `engineering` are finished HTML and go
    // in as they are. Escaping the second sort would show its tags to the reader, and skipping it
    // for the first would let a board name act as markup.
    std::string created, shown_name, return_notice, images, warnings, engineering;
    // Rows without headings: the headings stand in the append functions, so the cell order of each
    // row builder must match the list given there.
    Rows metadata, setup, stackup, sources, loads, summary, hotspots, vias, terminals;
};

// Opens the html and body elements, which append_closing ends, so this must run first. The
// character set is declared ahead of the title because the title already holds a non-ASCII dash.
void append_head(std::string& html, const ReportContent& c) {
    html += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\">\n<title>";
    html += escape_html(APP_NAME);
    html += " \u2014 ";
    html += escape_html(c.shown_name);
    html += "</title>\n<style>\n";
    for (const char* line : STYLE_LINES) {
        html += line;
        html += '\n';
    }
    html += "</style></head><body>\n<header><h1>";
    html += escape_html(APP_NAME);
    html += "</h1><div class=\"muted\">";
    html += escape_html(AUTHOR);
    html += "</div></header>\n<p class=\"notice\"><strong>";
    html += escape_html(c.return_notice);
    html += "</strong> DC electrical analysis at a fixed, uniform copper temperature.</p>\n";
    html += table({"Document", "Value"}, c.metadata);
}

// Covers what was asked for, the settings, layers, sources and loads, before append_results shows
// what was solved.
void append_setup(std::string& html, const ReportContent& c) {
    html += "\n<h2>Simulation setup</h2>";
    html += table({"Setting", "Value"}, c.setup);
    html += "\n<h3>Layer stackup</h3>";
    html += table({"Copper layer", "Layer ID", "Z coordinate", "Copper thickness", "Thickness origin"}, c.stackup);
    html += "\n<p>Z is reported only when supplied by the board snapshot. Missing Z coordinates are unavailable; they "
            "are not zero.</p>\n<h3>Sources</h3>";
    html += table({"Name", "Contact ID", "Voltage", "Internal resistance / boundary", "Current warning limit"},
                  c.sources);
    html += "\n<h3>Loads</h3>";
    html += table({"Name", "Contact ID", "Current", "Boundary condition"}, c.loads);
}

// The long literals are HTML and carry their own tags; one of them closes a paragraph and opens
// the contact results inside the same string, so an edit must keep the tags balanced across the
// pieces.
void append_results(std::string& html, const ReportContent& c) {
    html += "\n<h2>Executive Electrical Summary</h2>";
    html += table({"Metric", "Value"}, c.summary);
    html += "\n";
    // Already a set of h3 sections, placed here so that they fall under the summary's h2 heading.
    html += c.engineering;
    html += "\n<p>Voltage drop on each copper island is measured from the set voltage of the first configured source "
            "on that island. A negative drop means the local voltage exceeds that reference.\nSource internal loss is separate from copper loss. Power "
            "conservation is source power = load power + copper loss + source internal loss.\nThe KCL residual is "
            "the maximum absolute nodal current error divided by max(1 A, sum of absolute source currents, total "
            "load current).\nThe copper equivalent resistance is P_copper / I_load² at this operating point; with "
            "multiple sources it is not a two-terminal resistance measurement.</p>\n<h3>Contact results</h3><p>"
            "Terminal voltage is the area-weighted potential associated with the distributed finite-area "
            "contact.</p>\n";
    // Nine headings for the rows of terminal_rows, where the contact, X, Y and layer cells come
    // from its place() helper.
    html += table({"Role", "Name", "Contact", "X", "Y", "Layers", "Terminal voltage", "Current", "Current convention"},
                  c.terminals);
    html += "\n";
    // Empty when no images were given, in which case only the line breaks around it remain.
    html += c.images;
    html += "\n<h2>Worst solved mesh locations</h2>\n<p>Up to ten cells per quantity, ranked descending. Coordinates "
            "identify cell centroids. Unsolved cells are excluded.</p>\n";
    html += table({"Quantity", "Rank", "Cell", "Layer", "X", "Y", "Z", "Value", "Copper item IDs"}, c.hotspots);
    html += "\n<h2>Highest via / plated-hole branch currents</h2>\n<p>Up to ten barrel segments ranked by absolute "
            "current. Signed current flows from the first listed layer to the second.\nOne multilayer via can have "
            "several barrel segments; segment currents must not be added as independent via currents.</p>\n";
    // Eleven headings, in the order via_rows fills its cells. "Signed current" and "Signed drop"
    // share one sign, as the drop is that current times the branch resistance.
    html += table({"Item", "Kind", "Layers", "X", "Y", "Z range", "Signed current", "Density", "Resistance",
                   "Signed drop", "Loss"},
                  c.vias);
}

// Must run last, since it ends the list, the footer, the body and the document.
void append_closing(std::string& html, const ReportContent& c) {
    html += "\n<h2>Warnings</h2>";
    html += c.warnings;
    html += "\n<h2>Engineering Assumptions and Model Limits</h2><ul>\n";
    for (const char* item : ASSUMPTIONS) {
        html += "<li>";
        html += item;
        html += "</li>\n";
    }
    html += "</ul><footer>";
    html += escape_html(APP_NAME);
    html += " \u00b7 ";
    html += escape_html(AUTHOR);
    html += " \u00b7 Version ";
    html += escape_html(VERSION);
    html += " \u00b7 ";
    // Escaped like the other plain text, because the time may come from a function the caller
    // supplied.
    html += escape_html(c.created);
    html += "</footer>\n</body></html>";
}

}  // namespace

// Works in three stages: check the results, fill the ReportContent, then join the document and
// write it. Exceptions from the first two stages, such as a bad image or missing findings, come
// before the file is replaced, so an earlier report at `path` is still there. The `path` passed in
// is returned unchanged.
std::filesystem::path export_html(const std::filesystem::path& path, const BoardData& board,
                                  const SimulationConfig& config, const Results& results,
                                  const ReportImages& images, const HtmlOptions& options) {
    // Comes first because the row builders below index the result arrays by positions taken from
    // the configuration.
    validate_results(config, results);
    ReportContent c;
    // A caller can supply its own clock, which makes the printed time predictable; without one the
    // system time is used. It is read once, so the two places that show it agree.
    c.created = options.now ? options.now() : utc_now();
    // Stands in when the results carry no network, so the builders can take a plain reference. It
    // has to be a named object that lives as long as `net`, which may refer to it.
    const Network empty;
    const Network& net = results.network ? *results.network : empty;
    c.images = image_section(images);
    const LayerIndex layers(board);
    c.setup = setup_rows(board, config, net);
    c.stackup = stackup_rows(board, config);
    c.sources = source_rows(config);
    c.loads = load_rows(config);
    c.summary = summary_rows(config, results);
    c.hotspots = hotspot_rows(config, results, net, layers);
    // The temporary index lives until the end of this statement, which is long enough because
    // via_rows returns finished cells and keeps no pointer into it.
    c.vias = via_rows(results, net, layers, ViaIndex(board));
    c.warnings = warnings_html(board, net, results);
    c.return_notice = return_notice(config);
    // The findings come through a function so that this file does not depend on the engineering
    // module. The export_html overload without HtmlOptions passes engineering_findings; a caller
    // with its own options must set one, or the call ends here before anything is written.
    if (!options.engineering) throw ValueError("The report needs a source of engineering findings.");
    c.engineering = engineering_html(board, config, results, options.engineering(board, config, results));
    const std::string file_name = board_file_name(board);
    c.shown_name = file_name.empty() ? "Unsaved board" : file_name;
    c.metadata = metadata_rows(board, c.created);
    c.terminals = terminal_rows(board, config, results);

    std::string html;
    // The embedded images can outweigh the rest of the document by far, so their size is reserved
    // in advance. The 64 KiB for the other text is only an estimate, and the string grows if more
    // is needed.
    html.reserve(64 * 1024 + c.images.size());
    append_head(html, c);
    append_setup(html, c);
    append_results(html, c);
    append_closing(html, c);

    // Through a temporary and a rename of the name itself: a link at `path` is
    // replaced, never followed, and a full disk leaves the old report whole.
    outfile::replace_file(path, html, options.seams);
    return path;
}

}  // namespace reports

// Wraps one path as a list of one image, with the section's own heading as its caption. The file
// is not opened here; a missing or non-PNG file is reported only when image_section reads it
// during the export.
ReportImages single_capture(const std::filesystem::path& path) {
    return std::vector<ReportImage>{{"Captured PCB result", path}};
}

}  // namespace ostrilo
