// The run pane: the run bar (ANALYZE, Cancel, the gauge and its text), the
// display toolbar, and the board view above the result notebook (Messages,
// Probe and the result pages). The frame lays the pane out; the run
// controller makes its controls. Every binding holds the values it passes
// from the moment it is made.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/tglbtn.h>

#include "gui/cockpit.hpp"
#include "gui/cockpit/run_controller.hpp"
#include "gui/cockpit/slots.hpp"
#include "gui/cockpit/tables.hpp"
#include "gui/shelf.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/viewer/ramp.hpp"
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

namespace {

const char* const CURRENT_TIP =
    "Mesh throughput: local incident branch-flow magnitude. Use Current Cross Section for integrated conductor "
    "current.";

// Shortens three modes for the toolbar; the others show their full text. The label is display
// only, since the buttons pass the DisplayMode value itself.
std::string mode_label(DisplayMode mode) {
    if (mode == DisplayMode::VoltageDrop) return "V Drop";
    if (mode == DisplayMode::Current) return "Mesh Throughput";
    if (mode == DisplayMode::CurrentDensity) return "J Density";
    return std::string(text_of(mode));
}

// The name is both the tooltip and the key the click handler compares; the label is only what the
// button shows.
struct Navigation {
    const char* name;
    const char* label;
};

// Each name needs its own branch in add_navigation_buttons, or its button does nothing. "Fit
// Selection", for example, is matched by that name although the button reads "Fit Sel.".
constexpr Navigation NAVIGATION[] = {
    {"Fit Board", "Fit Board"}, {"Fit Net", "Fit Net"}, {"Fit Selection", "Fit Sel."}, {"Source", "Source"},
    {"Load", "Load"},           {"Locate Peak", "Peak"}, {"Previous", "Previous"},
};

// The attribute must be one that set_display knows: for any other text it changes no switch and
// only redraws.
struct ViewSwitch {
    const char* label;
    const char* attribute;
    bool ticked;
};

// The ticked value sets the box alone. SetValue sends no event, so set_display does not run at the
// start and these values have to agree with the viewer's own initial ones.
constexpr ViewSwitch VIEW_SWITCH_TABLE[] = {
    {"Arrows", "arrows", true},
    {"Mesh", "mesh_visible", false},
    {"Hide other nets", "hide_unrelated", false},
    {"Invert", "invert", false},
    {"Visible-area scale", "area_scale", false},
};

}  // namespace

void MainWindow::add_to_toolbar(wxWindow* control, int gap) {
    display_controls->AddControl(control, gap);
}

// The order matters: the shelf and the splitter must exist before the controls they parent, and
// the board view and notebook before the split that joins them.
void MainWindow::build_workspace() {
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(runs_->build_run_bar(right), 0, wxEXPAND | wxALL, 9);

    display_controls = new Shelf(right);
    runs_->add_display_controls(*display_controls);
    column->Add(display_controls, 0, wxEXPAND | wxLEFT | wxRIGHT, 9);

    workspace_split = new wxSplitterWindow(right, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_LIVE_UPDATE);
    viewer = make_board_view(workspace_split, board, [this](const std::string& text) { runs_->show_probe(text); });
    build_notebook();
    // A negative sash position is measured from the bottom edge, so the notebook starts about 175
    // pixels high and the board view gets the rest.
    workspace_split->SplitHorizontally(viewer, notebook, -175);
    // A minimum above zero also keeps the user from dragging the sash to an edge and so closing
    // one of the panes.
    workspace_split->SetMinimumPaneSize(FromDIP(80));
    // With gravity 1.0 all height gained or lost in a resize goes to the upper pane, so the
    // notebook keeps its height.
    workspace_split->SetSashGravity(1.0);
    column->Add(workspace_split, 1, wxEXPAND | wxTOP, FromDIP(3));
    right->SetSizer(column);

    runs_->install_finish_timer();
    // Comes after build_notebook, because the table pages are made there.
    runs_->refresh_tables();
}

// Needs workspace_split as the parent. Pages appear in the order they are added, so Messages stays
// first, before Probe and the result pages.
void MainWindow::build_notebook() {
    notebook = new wxNotebook(workspace_split, wxID_ANY);
    messages = new wxTextCtrl(notebook, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
    notebook->AddPage(messages, u8("Messages"));
    runs_->add_result_pages(notebook);
}

// The controls belong to `parent`, but the returned sizer belongs to no one until the caller adds
// it to another sizer, as build_workspace does.
wxSizer* RunController::build_run_bar(wxWindow* parent) {
    auto* run_bar = new wxBoxSizer(wxHORIZONTAL);
    controls_.analyze = new wxButton(parent, wxID_ANY, u8("ANALYZE"), wxDefaultPosition, wxSize(135, 34));
    controls_.analyze->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { host_.guarded([this] { start(); }); });
    controls_.cancel = new wxButton(parent, wxID_ANY, u8("Cancel"), wxDefaultPosition, wxSize(75, 34));
    controls_.cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { host_.guarded([this] { cancel(); }); });
    // No run is going yet, so there is nothing to cancel.
    controls_.cancel->Disable();
    run_bar->Add(controls_.analyze, 0, wxRIGHT, 6);
    run_bar->Add(controls_.cancel, 0, wxRIGHT, 12);
    // The gauge counts in whole numbers; with a range of 1000 one step is 0.1 % of a run.
    controls_.progress = new wxGauge(parent, wxID_ANY, 1000, wxDefaultPosition, wxSize(180, 14));
    // Proportion 1 gives the gauge the bar's spare width, while the buttons and the label keep
    // theirs.
    run_bar->Add(controls_.progress, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    // Without NO_AUTORESIZE every new text would resize the label to fit
    // it, past the edge of the pane, and the ellipsis would never show.
    controls_.progress_label = new wxStaticText(parent, wxID_ANY, u8("Ready"), wxDefaultPosition, wxSize(145, -1),
                                                wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    run_bar->Add(controls_.progress_label, 0, wxALIGN_CENTER_VERTICAL);
    return run_bar;
}

void RunController::add_display_controls(Shelf& toolbar) {
    add_mode_buttons(toolbar);
    add_navigation_buttons(toolbar);
    add_tool_choice(toolbar);
    add_view_switches(toolbar);
    add_layer_switches(toolbar);
}

// The toggle buttons act as one group through set_mode, which sets every button from the chosen
// mode. Clicking the pressed button first releases it in the toolkit, then set_mode presses it
// again, so one mode always stays marked after a click.
void RunController::add_mode_buttons(Shelf& toolbar) {
    for (const DisplayMode mode : MODES) {
        auto* button = new wxToggleButton(&toolbar, wxID_ANY, u8(mode_label(mode)), wxDefaultPosition,
                                          wxSize(-1, 27), wxBU_EXACTFIT);
        button->SetToolTip(u8(mode == DisplayMode::Current ? std::string(CURRENT_TIP) : std::string(text_of(mode))));
        // This only draws the button pressed and sends no event, so the viewer must itself start
        // in CurrentDensity.
        button->SetValue(mode == DisplayMode::CurrentDensity);
        button->Bind(wxEVT_TOGGLEBUTTON,
                     [this, mode](wxCommandEvent&) { host_.guarded([this, mode] { set_mode(mode); }); });
        toolbar.AddControl(button, 4);
        controls_.modes[mode] = button;
    }
}

void RunController::add_navigation_buttons(Shelf& toolbar) {
    for (const Navigation& nav : NAVIGATION) {
        auto* button = new wxButton(&toolbar, wxID_ANY, u8(nav.label), wxDefaultPosition, wxSize(-1, 27),
                                    wxBU_EXACTFIT);
        button->SetToolTip(u8(nav.name));
        // Held as std::string so that the comparisons below compare the text and not the addresses
        // of two literals.
        const std::string name = nav.name;
        button->Bind(wxEVT_BUTTON, [this, name](wxCommandEvent&) {
            host_.guarded([this, name] {
                PCBViewer& viewer = host_.viewer();
                if (name == "Fit Board") viewer.fit_board();
                if (name == "Fit Net") viewer.fit_net();
                if (name == "Fit Selection") viewer.fit_selection();
                if (name == "Source") center_terminal(true);
                if (name == "Load") center_terminal(false);
                // Peak and Previous share one call and differ only in the step, 1 or -1.
                if (name == "Locate Peak") viewer.locate_peak(1);
                if (name == "Previous") viewer.locate_peak(-1);
            });
        });
        toolbar.AddControl(button, 4);
    }
}

void RunController::add_tool_choice(Shelf& toolbar) {
    // These texts are also the values written to viewer.tool, so changing one here changes what
    // the viewer receives.
    wxString tools[] = {u8("Probe"), u8("Pan"), u8("Current Cross Section")};
    wxChoice* choice = new wxChoice(&toolbar, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, tools);
    controls_.tool = choice;
    // Selecting in code sends no event: viewer.tool keeps its own initial value until the user
    // makes a choice.
    choice->SetSelection(0);
    choice->Bind(wxEVT_CHOICE, [this, choice](wxCommandEvent&) {
        host_.guarded([this, choice] { host_.viewer().tool = utf8(choice->GetStringSelection()); });
    });
    choice->SetToolTip(u8("Probe, Pan, or integrate conductor current across a cross section"));
    toolbar.AddControl(choice, 8);
}

void RunController::add_view_switches(Shelf& toolbar) {
    for (const ViewSwitch& row : VIEW_SWITCH_TABLE) {
        auto* box = new wxCheckBox(&toolbar, wxID_ANY, u8(row.label));
        box->SetValue(row.ticked);
        const std::string attribute = row.attribute;
        box->Bind(wxEVT_CHECKBOX, [this, attribute, box](wxCommandEvent&) {
            host_.guarded([this, attribute, box] { set_display(attribute, box->GetValue()); });
        });
        toolbar.AddControl(box, 8);
        // Keyed by attribute, not by label, so a label can be reworded without losing the box.
        controls_.view_checks[attribute] = box;
    }
    auto* scale = new wxButton(&toolbar, wxID_ANY, u8("Scale…"), wxDefaultPosition, wxSize(-1, 27),
                               wxBU_EXACTFIT);
    scale->SetToolTip(u8("Color scale and manual display bounds"));
    scale->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { host_.guarded([this] { color_scale(); }); });
    toolbar.AddControl(scale, 8);
}

// Makes one box per layer of the board held when the toolbar is built, so the host must have a
// board by then.
void RunController::add_layer_switches(Shelf& toolbar) {
    toolbar.AddControl(new wxStaticText(&toolbar, wxID_ANY, u8("Layers:")), 5);
    for (const Layer& layer : host_.board()->layers) {
        auto* box = new wxCheckBox(&toolbar, wxID_ANY, u8(layer.name));
        box->SetToolTip(u8("Show " + layer.name));
        box->SetValue(true);
        // The handler need not know which box changed, because change_layers collects the ids of
        // all ticked boxes anew. With layers 1, 2 and 3 and box 2 cleared, the viewer gets {1, 3}.
        box->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { host_.guarded([this] { change_layers(); }); });
        controls_.layer_checks[layer.id] = box;
        toolbar.AddControl(box, 8);
    }
}

// Pages follow the order of result_pages(), and the title is the key in tables_, the same title
// under which prepare_result stores the rows.
void RunController::add_result_pages(wxNotebook* notebook) {
    notebook_ = notebook;
    controls_.probe = new wxTextCtrl(notebook, wxID_ANY, u8("Select Probe and click actual PCB copper after analysis."),
                                     wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY);
    notebook->AddPage(controls_.probe, u8("Probe"));
    for (const TablePage& page : result_pages()) {
        auto* table = new SortableTable(notebook, page.columns);
        tables_[page.title] = table;
        notebook->AddPage(table, u8(page.title));
    }
    // at() throws std::out_of_range when no page has this title, so renaming the Hotspots or Pins
    // page without changing these lines fails while the window is being built.
    tables_.at("Hotspots")->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        // The row is read from the event here, so the guarded body needs only a number and not the
        // event.
        const long item = event.GetIndex();
        host_.guarded([this, item] { center_hotspot(item); });
    });
    tables_.at("Pins")->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        const long item = event.GetIndex();
        host_.guarded([this, item] { center_pin(item); });
    });
}

}  // namespace ostrilo::gui
