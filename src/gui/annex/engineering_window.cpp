// The engineering additions of the window: the Engineering menu, the Rail,
// Section and Compare choices and the Display… and Vias… buttons on the
// toolbar, the Named Simulation choice, the six engineering pages, and the
// commands behind them that work on the last completed run (comparison with
// a stored result A, rail view, convergence runs, display options, the
// representative peak, the engineering tables and their navigation).
#include <algorithm>
#include <exception>
#include <utility>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include "gui/annex.hpp"
#include "gui/annex/engineering_tables.hpp"
#include "gui/annex/engineering_view.hpp"
#include "gui/shelf.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "gui/viewer.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// Keeps the order of the given texts, so a selection index in the choice is also the index in the
// source vector. change_section and rank_vias rely on this.
wxArrayString choices_of(const std::vector<std::string>& texts) {
    wxArrayString out;
    for (const std::string& text : texts) out.Add(u8(text));
    return out;
}

// The Compare choice's entries, in the order it offers them.
std::vector<std::string> comparison_labels() {
    std::vector<std::string> labels;
    // Comparison::b comes first because add_engineering_choices selects entry 0, so the choice
    // starts on the current result.
    for (const Comparison c : {Comparison::b, Comparison::a, Comparison::difference})
        labels.emplace_back(comparison_label(c));
    return labels;
}

}  // namespace

// Only takes ownership of the host. The choices, the tables and the simulation record do not exist
// until install_engineering has run.
EngineeringViews::EngineeringViews(std::unique_ptr<EngineeringHost> host) : host_(std::move(host)) {}

EngineeringViews::~EngineeringViews() = default;

// Builds the additions in a fixed order. The simulation record must exist before
// add_simulation_choice, which lists its names at once, and any stored result A is dropped.
void EngineeringViews::install_engineering() {
    simulation_name_ = SINGLE_SIMULATION_NAME;
    simulations_.emplace(host_->config());
    result_a_.reset();
    add_engineering_menu();
    add_engineering_choices();
    add_engineering_buttons();
    add_simulation_choice();
    add_engineering_pages();
    theme(&host_->toolbar());
    // Layout and FitInside work from the children present when they are called, so both come after
    // all the controls have been added.
    host_->run_pane().Layout();
    host_->sidebar().FitInside();
    // What the window starts with is the state that counts as unchanged.
    mark_simulations_saved();
}

// Takes over the named simulations and the stored result A from another instance. This instance
// must already be installed, because show_simulation_names writes to its choice. The copied record
// includes its saved state, so changes that were unsaved there still count as unsaved here.
void EngineeringViews::continue_from(EngineeringViews& previous) {
    // Puts the live set-up of the previous instance into its record first; without this the copy
    // on the next line would miss the latest edits.
    previous.remember_simulation();
    simulations_ = previous.simulations_;
    simulation_name_ = previous.simulation_name_;
    show_simulation_names();
    result_a_ = previous.result_a_;
    if (result_a_) viewer().comparison_a = result_a_->results;
}

// Each entry runs through the host's guarded call. Entries marked as mutations are also handed to
// the host through add_mutation_item, here the convergence run and the new named simulation.
void EngineeringViews::add_engineering_menu() {
    struct Item {
        const char* label;
        std::function<void()> handler;
        bool mutation;
    };
    const Item items[] = {
        {"Convergence Analysis…", [this] { run_convergence(); }, true},
        {"PCB Context…", [this] { scenery_options(); }, false},
        {"Display options…", [this] { display_options(); }, false},
        {"Representative peak…", [this] { representative_peak(); }, false},
        {"Via Current view", [this] { host_->set_mode(DisplayMode::ViaCurrent); }, false},
        {"Store completed result as A", [this] { store_a(); }, false},
        {"New named simulation…", [this] { new_simulation(); }, true},
    };
    auto* menu = new wxMenu();
    for (const Item& item : items) {
        wxMenuItem* entry = menu->Append(wxID_ANY, u8(item.label));
        // Copied out of the local array, which is gone once this method returns, while the menu
        // binding lives on and needs the handler later.
        const auto handler = item.handler;
        host_->frame().Bind(wxEVT_MENU, [this, handler](wxCommandEvent&) { host_->guarded(handler); }, entry->GetId());
        if (item.mutation) host_->add_mutation_item(entry);
    }
    // Position 1 makes this the second menu from the left. The menu bar owns the menu from here
    // on, so nothing deletes it by hand.
    host_->frame().GetMenuBar()->Insert(1, menu, u8("Engineering"));
}

// Adds three labelled choices to the toolbar and stores each pointer in its member through the
// group's double pointer. The layer names are taken in board order, which change_section needs to
// turn an index back into a layer.
void EngineeringViews::add_engineering_choices() {
    std::vector<std::string> layer_names;
    for (const Layer& layer : board().layers) layer_names.push_back(layer.name);
    struct Group {
        const char* label;
        wxChoice** choice;
        std::vector<std::string> entries;
        const char* tooltip;
        std::function<void()> handler;
    };
    const Group groups[] = {
        {"Rail", &rail_choice_, RAILS, "Power rail, return rail or differential loop display",
         [this] { change_rail(); }},
        {"Section", &section_choice_, layer_names, "Section layer for conductor current cross sections",
         [this] { change_section(); }},
        {"Compare", &comparison_choice_, comparison_labels(), "Stored A, current B or difference display",
         [this] { change_comparison(); }},
    };
    for (const Group& group : groups) {
        // The label and its choice share one panel, so the toolbar handles the pair as a single
        // control.
        auto* panel = new wxPanel(&host_->toolbar());
        auto* choice = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices_of(group.entries));
        // A board without layers gives an empty Section list, which has no entry 0 to select. The
        // selection then stays at -1, which change_section ignores. Selecting by code sends no
        // choice event, so no handler runs here.
        if (!group.entries.empty()) choice->SetSelection(0);
        const auto handler = group.handler;
        choice->Bind(wxEVT_CHOICE, [this, handler](wxCommandEvent&) { host_->guarded(handler); });
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(panel, wxID_ANY, u8(std::string(group.label) + ":")), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
        row->Add(choice, 0, wxALIGN_CENTER_VERTICAL);
        panel->SetSizer(row);
        choice->SetToolTip(u8(group.tooltip));
        *group.choice = choice;
        host_->toolbar().AddControl(panel, 8);
    }
}

void EngineeringViews::add_engineering_buttons() {
    struct ButtonSpec {
        const char* label;
        const char* tooltip;
        std::function<void()> handler;
    };
    const ButtonSpec buttons[] = {
        {"Display…", "Engineering display options", [this] { display_options(); }},
        {"Vias…", "Rank solved vias by current, current density, voltage drop or power loss", [this] { rank_vias(); }},
    };
    for (const ButtonSpec& spec : buttons) {
        auto* button = new wxButton(&host_->toolbar(), wxID_ANY, u8(spec.label), wxDefaultPosition, wxSize(-1, 27),
                                    wxBU_EXACTFIT);
        button->SetToolTip(u8(spec.tooltip));
        // A copy again, since the button outlives the local array of specifications.
        const auto handler = spec.handler;
        button->Bind(wxEVT_BUTTON, [this, handler](wxCommandEvent&) { host_->guarded(handler); });
        host_->toolbar().AddControl(button);
    }
}

void EngineeringViews::add_simulation_choice() {
    simulation_choice_ = new wxChoice(&host_->sidebar(), wxID_ANY);
    show_simulation_names();
    simulation_choice_->SetName(u8("Named Simulation"));
    simulation_choice_->Bind(wxEVT_CHOICE,
                             [this](wxCommandEvent&) { host_->guarded([this] { switch_simulation(); }); });
    host_->add_setup_control(simulation_choice_);
    // Index 0 places the choice above everything the sidebar's sizer already holds.
    host_->sidebar().GetSizer()->Insert(0, simulation_choice_, 0, wxEXPAND | wxALL, 8);
}

// Makes one table for each engineering page and files it under the page's name. The later updates
// find their table by that name with at(), which throws for a name that has no page. The notebook
// owns the tables as their parent window; the map only points to them.
void EngineeringViews::add_engineering_pages() {
    engineering_tables_.clear();
    for (const std::string& page : ENGINEERING_PAGES) {
        const auto& columns = engineering_columns(page);
        auto* table = new SortableTable(&host_->notebook(), Columns(columns.begin(), columns.end()));
        engineering_tables_[page] = table;
        host_->notebook().AddPage(table, u8(page), false);
    }
    host_->result_table("Vias").Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        // The row number is read here and captured by value, so the guarded handler does not
        // depend on the event object.
        const long item = event.GetIndex();
        host_->guarded([this, item] { center_via(item); });
    });
    engineering_tables_.at("Bottlenecks")->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        const long item = event.GetIndex();
        host_->guarded([this, item] { center_bottleneck(item); });
    });
}

void EngineeringViews::show_simulation_names() {
    // Set replaces the whole list and loses the selection, so the current name has to be selected
    // again afterwards.
    simulation_choice_->Set(choices_of(simulations_->names()));
    simulation_choice_->SetStringSelection(u8(simulation_name_));
}

// Moves the two choices to the current result and the power rail. Selecting by code sends no
// choice event, so neither change_comparison nor change_rail runs, and the viewer's own state is
// not touched here. The pointer tests let the call pass before the choices exist.
void EngineeringViews::show_fresh_result() {
    if (comparison_choice_) comparison_choice_->SetStringSelection(u8(comparison_label(Comparison::b)));
    name_rail(RAIL_POWER);
}

void EngineeringViews::name_rail(const std::string& rail) {
    if (rail_choice_) rail_choice_->SetStringSelection(u8(rail));
}

void EngineeringViews::change_section() {
    const int at = section_choice_->GetSelection();
    // Rejects -1, which means no selection, and an index past the layers of the present board; the
    // section layer then stays as it was. With four layers, indices 0 to 3 pass.
    if (at < 0 || at >= static_cast<int>(board().layers.size())) return;
    viewer().section_layer = board().layers[static_cast<std::size_t>(at)].id;
}

// --- comparison ------------------------------------------------------------------------

void EngineeringViews::store_a() {
    if (!results() || !result_config()) return;
    // Keeps results, set-up and board together, so that change_comparison can show A on the
    // geometry it was solved for even after another board has been loaded.
    result_a_ = StoredResult{results(), *result_config(), result_board()};
    viewer().comparison_a = results();
    // The comparison uses A from now on. Until another run completes, A and the current result are
    // the same object.
    refresh_engineering_tables();
    host_->log("Stored completed result as A. Run another simulation or reload an edited PCB for B.");
}

// Turns the chosen label into a view. comparison_step decides from the selection and from whether
// A and a current result exist; this method only carries out its flags. The flags are tested one
// by one, so the choice may be put back to B or a hint logged even when nothing is bound.
void EngineeringViews::change_comparison() {
    const Comparison selection = comparison_named(utf8(comparison_choice_->GetStringSelection()));
    const ComparisonStep step = comparison_step(selection, result_a_.has_value(), results() != nullptr);
    if (step.back_to_b) comparison_choice_->SetStringSelection(u8(comparison_label(Comparison::b)));
    if (step.ask_to_store) host_->log("Store a completed result as A first.");
    if (!step.bind) return;
    if (step.bind_a) {
        // Both branches set the board before the results, so the results meet the board they
        // belong to.
        viewer().set_board(result_a_->board);
        // The set-up is copied into a new shared object, so storing another A later does not alter
        // the one the viewer holds.
        viewer().set_results(result_a_->results, std::make_shared<const SimulationConfig>(result_a_->config));
    } else {
        viewer().set_board(result_board());
        viewer().set_results(results(), std::make_shared<const SimulationConfig>(*result_config()));
    }
    viewer().comparison = selection;
    // A and its set-up go to the viewer whichever side is bound. Without a stored A both are
    // cleared, so nothing of an earlier one remains.
    if (result_a_) {
        viewer().comparison_a = result_a_->results;
        viewer().comparison_a_config = std::make_shared<const SimulationConfig>(result_a_->config);
    } else {
        viewer().comparison_a.reset();
        viewer().comparison_a_config.reset();
    }
    rail_choice_->SetStringSelection(u8(RAIL_POWER));
    viewer().invalidate();
}

// Returns from the stored result A to the current result B. center_via and center_bottleneck call
// it first because their table rows describe B, whose board may differ from A's. A difference view
// is left alone.
void EngineeringViews::ensure_current_result_view() {
    if (!comparison_choice_ || viewer().comparison != Comparison::a) return;
    comparison_choice_->SetStringSelection(u8(comparison_label(Comparison::b)));
    change_comparison();
}

// --- rail, convergence, display options, representative peak ----------------------------

void EngineeringViews::change_rail() {
    const std::string rail = utf8(rail_choice_->GetStringSelection());
    // The set-up of the displayed result counts when there is one, and the live set-up only
    // otherwise. For example, with a finite-return result on display, Return stays available even
    // if ideal ground has since been ticked in the live set-up.
    const SimulationConfig& setup = viewer().results && viewer().config ? *viewer().config : host_->config();
    if (rail != RAIL_POWER && setup.ideal_ground) {
        // Only the choice is put back to the power rail. The method returns before it touches the
        // viewer, so the display stays as it was.
        rail_choice_->SetStringSelection(u8(RAIL_POWER));
        host_->log("Return/loop maps require a completed finite-return analysis. Ideal-ground load voltage equals "
            "power-rail voltage.");
        return;
    }
    viewer().rail = rail;
    // The loop display is kept to the two voltage modes; from another mode, such as via current,
    // it switches to Voltage.
    if (rail == RAIL_LOOP && viewer().mode != DisplayMode::Voltage && viewer().mode != DisplayMode::VoltageDrop)
        host_->set_mode(DisplayMode::Voltage);
    // Only the return rail shows the return net; the power rail and the loop both use the power
    // net.
    viewer().net = rail == RAIL_RETURN ? setup.return_net : setup.power_net;
    // The peak held so far came from the earlier rail selection, so it is dropped before the
    // redraw.
    viewer().peak.reset();
    viewer().invalidate();
}

void EngineeringViews::run_convergence() {
    if (host_->running()) return;
    // Declared outside the inner block so that the text outlives the dialog, which is destroyed
    // before the convergence run starts.
    std::string entered;
    {
        wxTextEntryDialog dialog(&host_->frame(),
                                 u8("Mesh pitches in mm, coarse to fine (comma separated).\nEach resolution solves "
                                    "the actual copper; sharp-corner peaks may remain mesh dependent."),
                                 u8("Convergence Analysis"), u8("0.5, 0.25, 0.125"));
        theme(&dialog);
        if (dialog.ShowModal() != wxID_OK) return;
        entered = utf8(dialog.GetValue());
    }
    // Only a ValueError, such as one raised for pitches that cannot be used, is shown here. Other
    // exceptions pass on to the guarded call around the menu handler.
    try {
        host_->start_convergence(parse_pitches(entered));
    } catch (const ValueError& e) {
        host_->show_error(error_message(e));
    }
}

// Edits four viewer settings through controls that are read only after OK, so Cancel leaves those
// settings as they were. The PCB Context button is separate: it opens its own options at once,
// whichever way this dialog is closed afterwards.
void EngineeringViews::display_options() {
    wxDialog dialog(&host_->frame(), wxID_ANY, u8("Engineering display options"), wxDefaultPosition, wxSize(460, 420));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, u8("Scale mode")), 0, wxALL, 8);
    auto* scale = new wxChoice(&dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices_of(SCALE_MODES));
    scale->SetStringSelection(u8(viewer().scale_mode));
    sizer->Add(scale, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, u8("Arrow density")), 0, wxALL, 8);
    auto* arrows = new wxChoice(&dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices_of(ARROW_DENSITIES));
    arrows->SetStringSelection(u8(viewer().arrow_density));
    sizer->Add(arrows, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    auto* flow = new wxCheckBox(&dialog, wxID_ANY, u8("Current Flow Lines (calculated J vectors)"));
    flow->SetValue(viewer().flow_lines);
    sizer->Add(flow, 0, wxALL, 10);
    auto* labels = new wxCheckBox(&dialog, wxID_ANY, u8("Show Via Current Labels (zoom dependent)"));
    labels->SetValue(viewer().via_labels);
    sizer->Add(labels, 0, wxALL, 10);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY,
                                u8("Percentiles change display only. Raw maxima remain available.\nUse Color scale to "
                                   "set manual bounds.")),
               0, wxALL, 8);
    auto* context = new wxButton(&dialog, wxID_ANY, u8("PCB Context…"));
    context->SetToolTip(u8("Components, pads/vias, other nets/layers, references and dim layer colors"));
    context->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { host_->guarded([this] { scenery_options(); }); });
    sizer->Add(context, 0, wxLEFT | wxBOTTOM, 10);
    sizer->Add(dialog.CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    dialog.SetSizer(sizer);
    if (dialog.ShowModal() != wxID_OK) return;
    // A stored text that is not in the list leaves its choice without a selection. The viewer then
    // keeps its old value instead of receiving an empty one.
    if (scale->GetSelection() >= 0) viewer().scale_mode = utf8(scale->GetStringSelection());
    if (arrows->GetSelection() >= 0) viewer().arrow_density = utf8(arrows->GetStringSelection());
    viewer().flow_lines = flow->GetValue();
    viewer().via_labels = labels->GetValue();
    // Manual bounds live only as long as the Manual mode. Going from Manual to another mode
    // discards them, so a later return to Manual finds none and opens the color scale for new
    // ones. Confirming Manual with bounds already set keeps them.
    if (viewer().scale_mode != "Manual") {
        viewer().manual_scale.reset();
    } else if (!viewer().manual_scale) {
        host_->color_scale();
    }
    viewer().invalidate();
}

// Summarises the density over what is on display: cells of the shown layers whose net is visible.
// It reads the viewer's results, so with A on display the figures are those of A. The indices are
// positions in the network's full cell list, not in the filtered one.
void EngineeringViews::representative_peak() {
    if (!viewer().results || !viewer().results->network) return;
    std::vector<std::int64_t> indices;
    const auto& cells = viewer().results->network->cells;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (viewer().layers.count(cells[i].layer) && viewer().visible_net(cells[i]))
            indices.push_back(static_cast<std::int64_t>(i));
    }
    host_->show_probe(peak_summary_text(density_summary(*viewer().results, indices)));
}

// --- engineering tables and navigation ----------------------------------------------------

void EngineeringViews::refresh_engineering_tables() {
    if (engineering_tables_.empty()) return;
    // Fills the pages from the current result, not from the one on display. Missing inputs go in
    // as null pointers. The callbacks place each page's rows in its table and pass messages to the
    // log, and bottleneck_rows_ is handed over to be updated.
    refresh_pages(
        results(), result_board().get(), result_config() ? &*result_config() : nullptr,
        result_a_ ? std::shared_ptr<const Results>(result_a_->results) : nullptr, EngineeringCalls::standard(),
        [this](const std::string& page, TextRows rows) {
            engineering_tables_.at(page)->set_rows(table_rows(std::move(rows)));
        },
        bottleneck_rows_, [this](const std::string& line) { host_->log(line); });
}

// Puts pages that were worked out beforehand into their tables, or computes everything here when
// none were prepared. The rows are moved out of the arguments, so the caller must not use them
// again.
void EngineeringViews::show_prepared(bool prepared, PreparedPages& pages, std::optional<std::vector<Json>>& bottlenecks,
                                     const std::vector<std::string>& log_lines) {
    if (engineering_tables_.empty()) return;
    if (!prepared) {
        refresh_engineering_tables();
        return;
    }
    for (auto& [page, rows] : pages.pages) engineering_tables_.at(page)->set_rows(std::move(rows));
    // An empty optional keeps the bottleneck rows of the previous refresh.
    if (bottlenecks) bottleneck_rows_ = std::move(*bottlenecks);
    for (const std::string& line : log_lines) host_->log(line);
    // Raised only after the finished pages and the log lines are in place, so a failure in one
    // page does not hide the others. The comparison below is then skipped.
    if (pages.error) std::rethrow_exception(pages.error);
    if (result_a_)
        engineering_tables_.at("Comparison")
            ->set_rows(table_rows(
                comparison_rows(EngineeringCalls::standard().compare_results(*result_a_->results, *results()))));
}

// Finds the via by the id in the row's first cell and zooms to it. If no via of the present board
// has that id, the view does not move.
void EngineeringViews::center_via(long item) {
    ensure_current_result_view();
    const TableRow* row = host_->result_table("Vias").row_at(item);
    if (!row || row->cells.empty()) return;
    const std::string& id = row->cells.front();
    for (const Via& via : board().vias) {
        if (via.id != id) continue;
        // The window reaches 0.003 to each side of the via: a via at x = 0.020 is shown from 0.017
        // to 0.023.
        viewer().fit_bounds(Bounds{via.x - 0.003, via.y - 0.003, via.x + 0.003, via.y + 0.003});
        viewer().probe(via.x, via.y);
        return;
    }
}

void EngineeringViews::rank_vias() {
    if (!results()) return;
    wxSingleChoiceDialog dialog(&host_->frame(),
                                u8("Rank solved barrel segments by magnitude. Double-click a row to zoom."),
                                u8("Via Current Ranking"), choices_of(VIA_RANKINGS));
    theme(&dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    const int at = dialog.GetSelection();
    // The dialog's texts and the ranking keys are separate lists paired by position, so an entry
    // added to one needs its partner at the same place in the other.
    if (at < 0 || at >= static_cast<int>(VIA_RANK_KEYS.size())) return;
    host_->result_table("Vias").set_rows(
        table_rows(ranked_via_rows(*results(), VIA_RANK_KEYS[static_cast<std::size_t>(at)])));
    // The tab is found by its title, so its position may change freely. If no tab has that title,
    // the selection stays where it is.
    for (std::size_t page = 0; page < host_->notebook().GetPageCount(); ++page) {
        if (utf8(host_->notebook().GetPageText(page)) == "Vias") {
            host_->notebook().SetSelection(page);
            break;
        }
    }
}

void EngineeringViews::center_bottleneck(long item) {
    ensure_current_result_view();
    const TableRow* row = engineering_tables_.at("Bottlenecks")->row_at(item);
    // Cells 3 and 4 hold the coordinates, so a row needs at least five cells.
    if (!row || row->cells.size() < 5) return;
    const auto x = parse_real(row->cells[3]);
    const auto y = parse_real(row->cells[4]);
    if (!x || !y) throw ValueError("The bottleneck row does not name a board point.");
    // The table's coordinates are a thousand times the board's: a cell of 12.5 becomes 0.0125.
    viewer().center(*x / 1000.0, *y / 1000.0);
    viewer().probe(*x / 1000.0, *y / 1000.0);
}

}  // namespace ostrilo::gui
