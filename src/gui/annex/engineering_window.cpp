// The engineering additions of the window: the Engineering menu, the Rail,
// Section and Compare choices and the Display… and Vias… buttons on the
// toolbar, the Named Simulation choice, the six engineering pages, and the
// commands behind them that work on the last completed run (comparison with
// a stored result A, rail view, convergence runs, display options, the
// representative peak, the engineering tables and their navigation).
#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include "gui/annex/engineering_tables.hpp"
#include "gui/annex/engineering_view.hpp"
#include "gui/cockpit.hpp"
#include "gui/shelf.hpp"
#include "gui/cockpit/sortable_table.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

wxArrayString choices_of(const std::vector<std::string>& texts) {
    wxArrayString out;
    for (const std::string& text : texts) out.Add(u8(text));
    return out;
}

// The Compare choice's entries, in the order it offers them.
std::vector<std::string> comparison_labels() {
    std::vector<std::string> labels;
    for (const Comparison c : {Comparison::b, Comparison::a, Comparison::difference})
        labels.emplace_back(comparison_label(c));
    return labels;
}

}  // namespace

void MainWindow::install_engineering() {
    simulation_name = SINGLE_SIMULATION_NAME;
    simulations.emplace(config);
    result_a.reset();
    add_engineering_menu();
    add_engineering_choices();
    add_engineering_buttons();
    add_simulation_choice();
    add_engineering_pages();
    theme(display_controls);
    right->Layout();
    sidebar->FitInside();
    // What the window starts with is the state that counts as unchanged.
    mark_simulations_saved();
}

void MainWindow::add_engineering_menu() {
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
        {"Via Current view", [this] { set_mode(DisplayMode::ViaCurrent); }, false},
        {"Store completed result as A", [this] { store_a(); }, false},
        {"New named simulation…", [this] { new_simulation(); }, true},
    };
    auto* menu = new wxMenu();
    for (const Item& item : items) {
        wxMenuItem* entry = menu->Append(wxID_ANY, u8(item.label));
        const auto handler = item.handler;
        Bind(wxEVT_MENU, [this, handler](wxCommandEvent&) { guarded(handler); }, entry->GetId());
        if (item.mutation) mutation_menu_items.push_back(entry);
    }
    GetMenuBar()->Insert(1, menu, u8("Engineering"));
}

void MainWindow::add_engineering_choices() {
    std::vector<std::string> layer_names;
    for (const Layer& layer : board->layers) layer_names.push_back(layer.name);
    struct Group {
        const char* label;
        wxChoice** choice;
        std::vector<std::string> entries;
        const char* tooltip;
        std::function<void()> handler;
    };
    const Group groups[] = {
        {"Rail", &rail_choice, RAILS, "Power rail, return rail or differential loop display",
         [this] { change_rail(); }},
        {"Section", &section_choice, layer_names, "Section layer for conductor current cross sections",
         [this] { change_section(); }},
        {"Compare", &comparison_choice, comparison_labels(), "Stored A, current B or difference display",
         [this] { change_comparison(); }},
    };
    for (const Group& group : groups) {
        auto* panel = new wxPanel(display_controls);
        auto* choice = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices_of(group.entries));
        if (!group.entries.empty()) choice->SetSelection(0);
        const auto handler = group.handler;
        choice->Bind(wxEVT_CHOICE, [this, handler](wxCommandEvent&) { guarded(handler); });
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(panel, wxID_ANY, u8(std::string(group.label) + ":")), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
        row->Add(choice, 0, wxALIGN_CENTER_VERTICAL);
        panel->SetSizer(row);
        choice->SetToolTip(u8(group.tooltip));
        *group.choice = choice;
        display_controls->AddControl(panel, 8);
    }
}

void MainWindow::add_engineering_buttons() {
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
        auto* button = new wxButton(display_controls, wxID_ANY, u8(spec.label), wxDefaultPosition, wxSize(-1, 27),
                                    wxBU_EXACTFIT);
        button->SetToolTip(u8(spec.tooltip));
        const auto handler = spec.handler;
        button->Bind(wxEVT_BUTTON, [this, handler](wxCommandEvent&) { guarded(handler); });
        display_controls->AddControl(button);
    }
}

void MainWindow::add_simulation_choice() {
    simulation_choice = new wxChoice(sidebar, wxID_ANY);
    show_simulation_names();
    simulation_choice->SetName(u8("Named Simulation"));
    simulation_choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { guarded([this] { switch_simulation(); }); });
    setup_controls.push_back(simulation_choice);
    sidebar->GetSizer()->Insert(0, simulation_choice, 0, wxEXPAND | wxALL, 8);
}

void MainWindow::add_engineering_pages() {
    engineering_tables.clear();
    for (const std::string& page : ENGINEERING_PAGES) {
        const auto& columns = engineering_columns(page);
        auto* table = new SortableTable(notebook, Columns(columns.begin(), columns.end()));
        engineering_tables[page] = table;
        notebook->AddPage(table, u8(page), false);
    }
    tables.at("Vias")->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        const long item = event.GetIndex();
        guarded([this, item] { center_via(item); });
    });
    engineering_tables.at("Bottlenecks")->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        const long item = event.GetIndex();
        guarded([this, item] { center_bottleneck(item); });
    });
}

void MainWindow::show_simulation_names() {
    simulation_choice->Set(choices_of(simulations->names()));
    simulation_choice->SetStringSelection(u8(simulation_name));
}

void MainWindow::change_section() {
    const int at = section_choice->GetSelection();
    if (at < 0 || at >= static_cast<int>(board->layers.size())) return;
    viewer->section_layer = board->layers[static_cast<std::size_t>(at)].id;
}

// --- comparison ------------------------------------------------------------------------

void MainWindow::store_a() {
    if (!results || !result_config) return;
    result_a = StoredResult{results, *result_config, result_board};
    viewer->comparison_a = results;
    refresh_engineering_tables();
    log("Stored completed result as A. Run another simulation or reload an edited PCB for B.");
}

void MainWindow::change_comparison() {
    const Comparison selection = comparison_named(utf8(comparison_choice->GetStringSelection()));
    const ComparisonStep step = comparison_step(selection, result_a.has_value(), results != nullptr);
    if (step.back_to_b) comparison_choice->SetStringSelection(u8(comparison_label(Comparison::b)));
    if (step.ask_to_store) log("Store a completed result as A first.");
    if (!step.bind) return;
    if (step.bind_a) {
        viewer->set_board(result_a->board);
        viewer->set_results(result_a->results, std::make_shared<const SimulationConfig>(result_a->config));
    } else {
        viewer->set_board(result_board);
        viewer->set_results(results, std::make_shared<const SimulationConfig>(*result_config));
    }
    viewer->comparison = selection;
    if (result_a) {
        viewer->comparison_a = result_a->results;
        viewer->comparison_a_config = std::make_shared<const SimulationConfig>(result_a->config);
    } else {
        viewer->comparison_a.reset();
        viewer->comparison_a_config.reset();
    }
    rail_choice->SetStringSelection(u8(RAIL_POWER));
    viewer->invalidate();
}

void MainWindow::ensure_current_result_view() {
    if (!comparison_choice || viewer->comparison != Comparison::a) return;
    comparison_choice->SetStringSelection(u8(comparison_label(Comparison::b)));
    change_comparison();
}

// --- rail, convergence, display options, representative peak ----------------------------

void MainWindow::change_rail() {
    const std::string rail = utf8(rail_choice->GetStringSelection());
    const SimulationConfig& setup = viewer->results && viewer->config ? *viewer->config : config;
    if (rail != RAIL_POWER && setup.ideal_ground) {
        rail_choice->SetStringSelection(u8(RAIL_POWER));
        log("Return/loop maps require a completed finite-return analysis. Ideal-ground load voltage equals "
            "power-rail voltage.");
        return;
    }
    viewer->rail = rail;
    if (rail == RAIL_LOOP && viewer->mode != DisplayMode::Voltage && viewer->mode != DisplayMode::VoltageDrop)
        set_mode(DisplayMode::Voltage);
    viewer->net = rail == RAIL_RETURN ? setup.return_net : setup.power_net;
    viewer->peak.reset();
    viewer->invalidate();
}

void MainWindow::run_convergence() {
    if (running) return;
    std::string entered;
    {
        wxTextEntryDialog dialog(this,
                                 u8("Mesh pitches in mm, coarse to fine (comma separated).\nEach resolution solves "
                                    "the actual copper; sharp-corner peaks may remain mesh dependent."),
                                 u8("Convergence Analysis"), u8("0.5, 0.25, 0.125"));
        theme(&dialog);
        if (dialog.ShowModal() != wxID_OK) return;
        entered = utf8(dialog.GetValue());
    }
    try {
        convergence_pitches = parse_pitches(entered);
        start_analysis();
    } catch (const ValueError& e) {
        show_error(error_message(e));
    }
}

void MainWindow::display_options() {
    wxDialog dialog(this, wxID_ANY, u8("Engineering display options"), wxDefaultPosition, wxSize(460, 420));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, u8("Scale mode")), 0, wxALL, 8);
    auto* scale = new wxChoice(&dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices_of(SCALE_MODES));
    scale->SetStringSelection(u8(viewer->scale_mode));
    sizer->Add(scale, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, u8("Arrow density")), 0, wxALL, 8);
    auto* arrows = new wxChoice(&dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices_of(ARROW_DENSITIES));
    arrows->SetStringSelection(u8(viewer->arrow_density));
    sizer->Add(arrows, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    auto* flow = new wxCheckBox(&dialog, wxID_ANY, u8("Current Flow Lines (calculated J vectors)"));
    flow->SetValue(viewer->flow_lines);
    sizer->Add(flow, 0, wxALL, 10);
    auto* labels = new wxCheckBox(&dialog, wxID_ANY, u8("Show Via Current Labels (zoom dependent)"));
    labels->SetValue(viewer->via_labels);
    sizer->Add(labels, 0, wxALL, 10);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY,
                                u8("Percentiles change display only. Raw maxima remain available.\nUse Color scale to "
                                   "set manual bounds.")),
               0, wxALL, 8);
    auto* context = new wxButton(&dialog, wxID_ANY, u8("PCB Context…"));
    context->SetToolTip(u8("Components, pads/vias, other nets/layers, references and dim layer colors"));
    context->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guarded([this] { scenery_options(); }); });
    sizer->Add(context, 0, wxLEFT | wxBOTTOM, 10);
    sizer->Add(dialog.CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    dialog.SetSizer(sizer);
    if (dialog.ShowModal() != wxID_OK) return;
    if (scale->GetSelection() >= 0) viewer->scale_mode = utf8(scale->GetStringSelection());
    if (arrows->GetSelection() >= 0) viewer->arrow_density = utf8(arrows->GetStringSelection());
    viewer->flow_lines = flow->GetValue();
    viewer->via_labels = labels->GetValue();
    if (viewer->scale_mode != "Manual") {
        viewer->manual_scale.reset();
    } else if (!viewer->manual_scale) {
        color_scale();
    }
    viewer->invalidate();
}

void MainWindow::representative_peak() {
    if (!viewer->results || !viewer->results->network) return;
    std::vector<std::int64_t> indices;
    const auto& cells = viewer->results->network->cells;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (viewer->layers.count(cells[i].layer) && viewer->visible_net(cells[i]))
            indices.push_back(static_cast<std::int64_t>(i));
    }
    show_probe(peak_summary_text(density_summary(*viewer->results, indices)));
}

// --- engineering tables and navigation ----------------------------------------------------

void MainWindow::refresh_engineering_tables() {
    if (engineering_tables.empty()) return;
    refresh_pages(
        results, result_board.get(), result_config ? &*result_config : nullptr,
        result_a ? std::shared_ptr<const Results>(result_a->results) : nullptr, EngineeringCalls::standard(),
        [this](const std::string& page, TextRows rows) { engineering_tables.at(page)->set_rows(table_rows(std::move(rows))); },
        bottleneck_rows, [this](const std::string& line) { log(line); });
}

void MainWindow::center_via(long item) {
    ensure_current_result_view();
    const TableRow* row = tables.at("Vias")->row_at(item);
    if (!row || row->cells.empty()) return;
    const std::string& id = row->cells.front();
    for (const Via& via : board->vias) {
        if (via.id != id) continue;
        viewer->fit_bounds(Bounds{via.x - 0.003, via.y - 0.003, via.x + 0.003, via.y + 0.003});
        viewer->probe(via.x, via.y);
        return;
    }
}

void MainWindow::rank_vias() {
    if (!results) return;
    wxSingleChoiceDialog dialog(this, u8("Rank solved barrel segments by magnitude. Double-click a row to zoom."),
                                u8("Via Current Ranking"), choices_of(VIA_RANKINGS));
    theme(&dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    const int at = dialog.GetSelection();
    if (at < 0 || at >= static_cast<int>(VIA_RANK_KEYS.size())) return;
    tables.at("Vias")->set_rows(table_rows(ranked_via_rows(*results, VIA_RANK_KEYS[static_cast<std::size_t>(at)])));
    for (std::size_t page = 0; page < notebook->GetPageCount(); ++page) {
        if (utf8(notebook->GetPageText(page)) == "Vias") {
            notebook->SetSelection(page);
            break;
        }
    }
}

void MainWindow::center_bottleneck(long item) {
    ensure_current_result_view();
    const TableRow* row = engineering_tables.at("Bottlenecks")->row_at(item);
    if (!row || row->cells.size() < 5) return;
    const auto x = parse_real(row->cells[3]);
    const auto y = parse_real(row->cells[4]);
    if (!x || !y) throw ValueError("The bottleneck row does not name a board point.");
    viewer->center(*x / 1000.0, *y / 1000.0);
    viewer->probe(*x / 1000.0, *y / 1000.0);
}

}  // namespace ostrilo::gui
