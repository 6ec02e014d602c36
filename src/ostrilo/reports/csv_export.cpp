// The CSV export: where the six tables go, their rows, and the set put in
// place all or nothing.
#include <cmath>
#include <memory>
#include <unordered_map>

#include "ostrilo/errors.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/reports/csv_cells.hpp"
#include "ostrilo/reports/lookups.hpp"

namespace ostrilo {
namespace reports {
namespace {

// Headers and rows meet by position alone, so each list here must keep the order of the code that
// fills it. For the cells table that code is format_cell_rows in csv_cells.cpp, which emits these
// same eighteen columns one by one; a column added or moved here needs the same change there.
const std::vector<std::string> CELL_HEADERS = {
    "cell", "net", "layer_id", "layer", "x_m", "y_m", "z_m", "copper_thickness_m", "voltage_V", "voltage_drop_V",
    "cell_throughput_current_A", "current_density_A_per_m2", "current_density_A_per_mm2", "power_loss_W",
    "jx_A_per_m2", "jy_A_per_m2", "status", "copper_item_ids"};
const std::vector<std::string> VIA_HEADERS = {
    "branch", "item_id", "kind", "net", "x_m", "y_m", "from_layer_id", "to_layer_id", "from_layer", "to_layer",
    "from_z_m", "to_z_m", "barrel_length_m", "barrel_area_m2", "resistance_ohm", "signed_current_A",
    "current_density_A_per_m2", "signed_voltage_drop_V", "power_loss_W", "status"};
const std::vector<std::string> PIN_HEADERS = {
    "contact_id", "label", "kind", "net", "x_m", "y_m", "layer_ids", "layers", "voltage_V",
    "terminal_current_injected_A", "role", "status"};
const std::vector<std::string> HOTSPOT_HEADERS = {
    "quantity", "rank", "entity_kind", "cell", "branch", "layer_id", "layer", "x_m", "y_m", "z_m", "value", "unit",
    "copper_item_ids"};
const std::vector<std::string> SUMMARY_HEADERS = {"metric", "value", "unit"};
const std::vector<std::string> NET_HEADERS = {
    "net", "role", "model", "solved_cells", "unsolved_cells", "specified_load_current_A", "copper_loss_W"};

// Writes each table to a temporary beside its destination; the set is put in
// place all or nothing once every table is written.
struct PendingTables {
    const outfile::Seams& seams;
    // Held by pointer so that each temporary keeps its address while the vector grows, and owned
    // here until the struct goes out of scope, which is after commit or during unwinding.
    std::vector<std::unique_ptr<outfile::Temporary>> files;

    // Takes rows that are already built in memory, which suits the small tables; the cells table
    // goes through stream directly so that it need not exist as Rows.
    void write(const std::filesystem::path& final_path, const std::vector<std::string>& headers, const Rows& rows) {
        stream(final_path, headers, [&](CsvFile& out) {
            for (const auto& row : rows) {
                out.record(row);
                out.drain();
            }
        });
    }

    // Runs one table from opening to closing: temporary, header, whatever the body writes, then
    // close. Because close comes before the return, no table is still being written when the next
    // one starts or when commit runs. An exception from the body leaves before commit is reached.
    void stream(const std::filesystem::path& final_path, const std::vector<std::string>& headers,
                const std::function<void(CsvFile&)>& body) {
        files.push_back(std::make_unique<outfile::Temporary>(final_path, seams));
        CsvFile out(*files.back());
        out.header(headers);
        body(out);
        out.close();
    }

    // Call once, after the last table. The pointers collected here are borrowed from files, and
    // passing them as one set is what makes the outcome depend on all six tables together.
    void commit() {
        std::vector<outfile::Temporary*> set;
        for (auto& file : files) set.push_back(file.get());
        outfile::commit_all(set, seams);
    }
};

// Where the six tables go: `path` names the cells table, with its suffix made
// ".csv", and the other five lie beside it.
CsvPaths csv_destinations(const std::filesystem::path& path) {
    std::filesystem::path destination = path;
    const std::string name = destination.filename().string();
    // A path ending in a separator, such as "out/", has an empty filename, and "." and ".." name
    // directories, so none of them can give the tables a name.
    if (name.empty() || name == "." || name == "..")
        throw ValueError("The CSV path " + repr(path.string()) + " has no file name.");
    // The suffix is compared in lower case: "run.CSV" is kept as it is, while "run.txt" becomes
    // "run.csv".
    if (lower(suffix_of(name)) != ".csv") destination.replace_filename(stem_of(name) + ".csv");
    // Taken after the suffix has been settled, so the siblings follow the final name: both
    // "run.txt" and "run.csv" lead to "run_vias.csv".
    const std::string stem = stem_of(destination.filename().string());
    auto sibling = [&](const char* table_name) {
        return destination.parent_path() / (stem + "_" + table_name + ".csv");
    };
    // Filled by position, and every field is a path, so two entries in the wrong order would still
    // compile and send a table to another table's file.
    return CsvPaths{destination,        sibling("vias"),     sibling("pins"),
                    sibling("nets"),    sibling("hotspots"), sibling("summary")};
}

// Gives one row for each branch that via_indices picks out. The two ends of a branch are the cells
// in columns 0 and 1 of edges, and that order decides which layer is "from" and which is "to".
Rows via_table(const SimulationConfig& config, const Results& results, const Network& net, const LayerIndex& layers,
               const ViaIndex& vias) {
    Rows via_rows;
    for (auto b : via_indices(results)) {
        const Cell& start = net.cells[net.edges(b, 0)];
        const Cell& end = net.cells[net.edges(b, 1)];
        // Null when no board via matches the branch. The position then falls back to the midpoint
        // of the two end cells: x of 0.010 and 0.012 gives 0.011.
        const Via* via = vias.of(net, b);
        // Keeps its sign, and the voltage drop inherits it: -2 A through 0.001 ohm is a drop of
        // -0.002 V. A current that is not finite makes the drop not finite as well and turns the
        // status to "unsolved".
        const double current = results.branch_current[b];
        via_rows.push_back({b, net.item_ids[b], net.kinds[b], start.net.empty() ? config.power_net : start.net,
                            via ? via->x : (start.x + end.x) / 2, via ? via->y : (start.y + end.y) / 2,
                            static_cast<std::int64_t>(start.layer), static_cast<std::int64_t>(end.layer),
                            layers.name(start.layer), layers.name(end.layer),
                            csv_number(opt_value(layers.z(start.layer))),
                            csv_number(opt_value(layers.z(end.layer))), net.length[b], net.area[b],
                            net.resistance[b], csv_number(current), csv_number(results.branch_density[b]),
                            csv_number(current * net.resistance[b]), csv_number(results.branch_loss[b]),
                            std::string(std::isfinite(current) ? "solved" : "unsolved")});
    }
    return via_rows;
}

// What the set-up asks of one contact: its roles and the current it injects
// into the board (absent when no terminal names it).
struct PinTerminal {
    // Return contacts set this too, so it can hold a value while both flags below are false.
    std::optional<double> current;
    bool is_source = false, is_load = false;
};

// Adds up every terminal that names the contact, with current into the board counted as positive.
// On the power side sources add and loads subtract, so a contact shared by a 3 A source and a 1 A
// load reports 2 A. On the return side the signs are reversed, because the same current leaves the
// board at a source's return and enters it at a load's return.
PinTerminal pin_terminal(const Contact& contact, const SimulationConfig& config, const Results& results) {
    // A terminal may refer to a contact by id or by label; the comparison is exact, including
    // case.
    auto names_it = [&](const std::string& text) { return text == contact.id || text == contact.label; };
    PinTerminal pin;
    double power_side = 0.0;
    for (std::size_t k = 0; k < config.sources.size(); ++k)
        if (names_it(config.sources[k].contact)) {
            pin.is_source = true;
            power_side += results.source_currents[k];
        }
    for (std::size_t k = 0; k < config.loads.size(); ++k)
        if (names_it(config.loads[k].contact)) {
            pin.is_load = true;
            power_side -= load_current(config, results, k);
        }
    // Tests the flags and not the sum, so currents that cancel are reported as 0 while a contact
    // without a terminal stays blank.
    if (pin.is_source || pin.is_load) pin.current = power_side;
    // With an ideal ground the return contacts are not looked at, and a contact used only as a
    // return keeps a blank current and an empty role.
    if (!config.ideal_ground) {
        bool matched = false;
        double return_side = 0.0;
        for (std::size_t k = 0; k < config.sources.size(); ++k)
            if (names_it(config.sources[k].return_contact)) {
                matched = true;
                return_side -= results.source_currents[k];
            }
        // A result without solved load currents stands for the
        // requested ones here as on the power side.
        for (std::size_t k = 0; k < config.loads.size(); ++k)
            if (names_it(config.loads[k].return_contact)) {
                matched = true;
                return_side += load_current(config, results, k);
            }
        // Adds to the power side where there is one and starts from zero otherwise, so a contact
        // that serves as one terminal's supply and another's return reports the net of both.
        if (matched) pin.current = pin.current.value_or(0.0) + return_side;
    }
    return pin;
}

Rows pin_table(const BoardData& board, const SimulationConfig& config, const Results& results,
               const LayerIndex& layers) {
    Rows pins;
    for (const auto& contact : board.contacts) {
        const double voltage = contact_voltage(results, contact.id);
        const PinTerminal pin = pin_terminal(contact, config, results);
        // Filled in step, so the entries of the two joined columns pair up by position: the second
        // id in "0|2" belongs to the second name.
        std::vector<std::string> ids, names;
        for (int layer : contact.layers) {
            ids.push_back(std::to_string(layer));
            names.push_back(layers.name(layer));
        }
        std::string role = pin.is_source && pin.is_load ? "source|load"
                           : pin.is_source              ? "source"
                           : pin.is_load                ? "load"
                                                        : "";
        // A blank current means that no terminal applies to the contact, which is different from a
        // terminal carrying 0 A.
        pins.push_back({contact.id, contact.label, contact.kind, contact.net, contact.x, contact.y,
                        join(ids, "|"), join(names, "|"), csv_number(voltage),
                        pin.current ? csv_number(*pin.current) : CellValue(std::string()), role,
                        std::string(std::isfinite(voltage) ? "solved" : "unsolved / outside selected net")});
    }
    return pins;
}

// Mesh cells, then the ten strongest barrels.
Rows hotspot_table(const SimulationConfig& config, const Results& results, const Network& net,
                   const LayerIndex& layers, const ViaIndex& vias) {
    Rows hotspot_rows;
    for (const auto& h : cell_hotspots(results, &config)) {
        const Cell& cell = net.cells[h.cell];
        // Mesh rows fill the cell column and leave the branch column blank; the barrel rows below
        // do the reverse, so the two kinds share one set of headers.
        hotspot_rows.push_back({h.quantity, h.rank, std::string("mesh cell"), h.cell, std::string(),
                                static_cast<std::int64_t>(cell.layer), layers.name(cell.layer), cell.x, cell.y,
                                csv_number(opt_value(layers.z(cell.layer))), h.value, h.unit,
                                join(cell.item_ids, "|")});
    }
    // Barrels are ranked on their own from 1, in the order ranked_vias returns them, and do not
    // continue the ranks of the mesh cells.
    std::int64_t rank = 0;
    for (auto b : ranked_vias(results)) {
        const Cell& start = net.cells[net.edges(b, 0)];
        const Cell& end = net.cells[net.edges(b, 1)];
        const Via* via = vias.of(net, b);
        auto z0 = layers.z(start.layer), z1 = layers.z(end.layer);
        // Stays blank unless both depths are present and finite, since half a pair gives no
        // middle. Depths of 0 and 0.0016 give 0.0008.
        CellValue z_mid = std::string();
        if (z0 && z1 && std::isfinite(*z0) && std::isfinite(*z1)) z_mid = csv_number((*z0 + *z1) / 2);
        // The value is the magnitude of the current; its direction is found only in the via table.
        hotspot_rows.push_back({std::string("Absolute barrel-segment current"), ++rank, net.kinds[b],
                                std::string(), b,
                                std::to_string(start.layer) + "|" + std::to_string(end.layer),
                                layers.name(start.layer) + " \u2192 " + layers.name(end.layer),
                                via ? via->x : (start.x + end.x) / 2, via ? via->y : (start.y + end.y) / 2, z_mid,
                                std::abs(results.branch_current[b]), std::string("A"), net.item_ids[b]});
    }
    return hotspot_rows;
}

// The rows that describe the document and the model before the figures.
Rows document_rows(const BoardData& board, const SimulationConfig& config) {
    const std::string none;
    return {
        {std::string("Application"), std::string(APP_NAME), none},
        {std::string("Author"), std::string(AUTHOR), none},
        {std::string("Version"), std::string(VERSION), none},
        {std::string("Board filename"), board.filename, none},
        {std::string("KiCad version"), board.kicad_version, none},
        {std::string("Generated UTC"), utc_now(), none},
        {std::string("Power net"), config.power_net, none},
        {std::string("Return net"), config.return_net, none},
        {std::string("Return model"), std::string(config.ideal_ground
                                                      ? "Ideal ground; return voltage drop omitted"
                                                      : "Finite Return Network; both copper nets solved"),
         none},
        {std::string("Copper temperature"), config.temperature, std::string("degC")},
        {std::string("Copper resistivity at temperature"), resistivity_of(config), std::string("ohm m")},
        {std::string("Manual copper thickness fallback"), config.copper_thickness, std::string("m")},
        {std::string("Manual via plating assumption"), config.via_plating, std::string("m")},
        {std::string("Solver relative tolerance"), config.tolerance, none},
        {std::string("Source-power convention"), std::string("Before source internal resistance"), none},
        {std::string("Current convention"),
         std::string("Via: first layer to second; pin: positive injected into board"), none},
        {std::string("Missing values"), std::string("Blank means unavailable or unsolved, not zero"), none},
    };
}

// Document rows, run summary, warnings, load figures.
Rows summary_table(const BoardData& board, const SimulationConfig& config, const Results& results,
                   const Network& net) {
    Rows summary_rows;
    for (const auto& s : summary(config, results)) summary_rows.push_back({s.label, csv_number(s.value), s.unit});
    const std::string none;
    const Rows document = document_rows(board, config);
    // Put in front of the figures already collected, so the sheet opens with what it describes.
    summary_rows.insert(summary_rows.begin(), document.begin(), document.end());
    for (const auto& w : dedupe({&board.warnings, &net.warnings, &results.warnings}))
        summary_rows.push_back({std::string("Warning"), w, none});
    // Each load gives seven rows in this order. The key is both the field looked up in the metric
    // and the end of the row's label, so renaming one changes the output as well as the lookup.
    static const std::pair<const char*, const char*> load_keys[] = {
        {"current", "A"}, {"vcc", "V"}, {"gnd", "V"}, {"voltage", "V"},
        {"positive_drop", "V"}, {"ground_drop", "V"}, {"loop_drop", "V"}};
    for (const auto& metric : results.load_metrics) {
        const std::string load_name = json_text(required(metric, "name"));
        for (const auto& [key, unit] : load_keys)
            summary_rows.push_back(
                {"Load " + load_name + " " + key, cell_from_json(required(metric, key)), std::string(unit)});
    }
    return summary_rows;
}

// The power row, then the return row. A net without a solved cell has no
// loss figure at all rather than a loss of zero.
Rows net_table(const SimulationConfig& config, const Results& results, const Network& net) {
    Rows net_rows;
    // The total over all loads, worked out once and repeated in both rows; it is not a share for
    // each net.
    const CellValue specified = total_load_current(config, results);
    const std::pair<const std::string*, const char*> roles[] = {{&config.power_net, "power"},
                                                                 {&config.return_net, "return"}};
    for (const auto& [net_name, role] : roles) {
        std::int64_t cells = 0, solved = 0;
        double loss = 0.0;
        bool any_loss = false;
        for (std::size_t i = 0; i < net.cells.size(); ++i) {
            // A cell without a net name counts as part of the power net, the same rule the via and
            // cells tables use, so the counts here agree with the rows there.
            const std::string& cell_net = net.cells[i].net.empty() ? config.power_net : net.cells[i].net;
            if (cell_net != *net_name) continue;
            ++cells;
            const auto at = static_cast<Eigen::Index>(i);
            if (std::isfinite(results.voltage[at])) ++solved;
            // One NaN would turn the whole sum into NaN, so such cells are passed over: 0.2, NaN
            // and 0.3 add up to 0.5. The flag records that at least one real figure went in.
            if (!std::isnan(results.cell_loss[at])) {
                loss += results.cell_loss[at];
                any_loss = true;
            }
        }
        // Only the return row can be marked as omitted; the power net is described as resistive
        // copper under either ground model.
        const bool omitted = std::string(role) == "return" && config.ideal_ground;
        net_rows.push_back({*net_name, std::string(role),
                            std::string(omitted ? "Ideal ground; omitted return drop" : "Resistive copper"),
                            solved, cells - solved, specified,
                            solved > 0 && any_loss ? CellValue(loss) : CellValue(std::string())});
    }
    return net_rows;
}

}  // namespace

// Settles the destinations first, so a bad path throws before a temporary is made, then writes all
// six tables and commits last. A failure while any table is being built or written therefore skips
// the commit.
CsvPaths export_csv_impl(const std::filesystem::path& path, const BoardData& board, const SimulationConfig& config,
                         const Results& results, const outfile::Seams& seams) {
    const CsvPaths paths = csv_destinations(path);
    // Stands in when the results carry no network. It is a named local because net may refer to it
    // until the function ends. The cells table then has its header alone, and the nets table still
    // has two rows, with counts of zero and blank losses.
    const Network empty;
    const Network& net = results.network ? *results.network : empty;
    // Shared by the via, pin and hotspot tables; write_cell_rows builds its own from the board.
    const LayerIndex layers(board);

    PendingTables pending{seams, {}};
    // Cells: streamed in blocks of rows.
    pending.stream(paths.cells, CELL_HEADERS, [&](CsvFile& out) { write_cell_rows(out, board, config, results, net); });
    const ViaIndex vias(board);
    pending.write(paths.vias, VIA_HEADERS, via_table(config, results, net, layers, vias));
    pending.write(paths.pins, PIN_HEADERS, pin_table(board, config, results, layers));
    pending.write(paths.hotspots, HOTSPOT_HEADERS, hotspot_table(config, results, net, layers, vias));
    pending.write(paths.summary, SUMMARY_HEADERS, summary_table(board, config, results, net));
    pending.write(paths.nets, NET_HEADERS, net_table(config, results, net));
    pending.commit();
    return paths;
}

}  // namespace reports

// Lists nets before hotspots and summary, which is not the order in which the tables are written.
std::vector<std::pair<std::string, std::filesystem::path>> CsvPaths::items() const {
    return {{"cells", cells}, {"vias", vias}, {"pins", pins}, {"nets", nets}, {"hotspots", hotspots},
            {"summary", summary}};
}

// Checks the results against the configuration before any path or file is handled. The function it
// calls does not repeat the check, so code that calls that one directly has to validate first.
CsvPaths export_csv(const std::filesystem::path& path, const BoardData& board, const SimulationConfig& config,
                    const Results& results, const outfile::Seams& seams) {
    reports::validate_results(config, results);
    return reports::export_csv_impl(path, board, config, results, seams);
}

}  // namespace ostrilo
