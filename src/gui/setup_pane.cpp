// The set-up pane: one column of controls in the scrolled left pane, in the
// order the user reads them. It holds no values of its own: apply_config
// fills it, read_config reads it.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/listbox.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui/default_config.hpp"
#include "gui/main_window.hpp"
#include "gui/setup_text.hpp"
#include "gui/wxtext.hpp"

namespace ostrilo::gui {

namespace {
wxArrayString items(const std::vector<std::string>& texts) {
    wxArrayString out;
    for (const std::string& t : texts) out.Add(u8(t));
    return out;
}
}  // namespace

// Controls are added to the sizer in the order they are made, so the order of statements here is
// the order on screen. Input controls are also put in setup_controls, while titles, labels and the
// assumptions pane are not. Handlers run their work through guarded.
void MainWindow::build_sidebar() {
    auto* pane = new wxBoxSizer(wxVERTICAL);
    const auto title = [&](const char* text) {
        auto* label = new wxStaticText(sidebar, wxID_ANY, u8(text));
        label->SetFont(wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
        pane->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    };
    // Makes a label with a drop-down under it and registers the drop-down in setup_controls.
    // Nothing is selected here; the caller keeps the returned pointer and binds its own handler.
    const auto choice = [&](const char* label, const std::vector<std::string>& entries) {
        pane->Add(new wxStaticText(sidebar, wxID_ANY, u8(label)), 0, wxLEFT | wxRIGHT | wxTOP, 10);
        auto* control = new wxChoice(sidebar, wxID_ANY, wxDefaultPosition, wxDefaultSize, items(entries));
        pane->Add(control, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
        setup_controls.push_back(control);
        return control;
    };

    title("SIMULATION SETUP");
    power_choice = choice("Power net", board->nets);
    // The ideal reference is appended to a copy, so it can be picked as the return but not as the
    // power net. On a board with three nets the return list has four entries, the ideal one last
    // at index 3.
    std::vector<std::string> returns = board->nets;
    returns.emplace_back(IDEAL_REFERENCE);
    return_choice = choice("Return net", returns);
    // A new power net goes through change_net, whereas a new return net only marks the set-up as
    // changed.
    power_choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { guarded([this] { change_net(); }); });
    return_choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { guarded([this] { mark_changed(); }); });

    ground_check = new wxCheckBox(sidebar, wxID_ANY, u8("Ideal Ground (return = 0 V)"));
    ground_check->SetToolTip(u8("Uncheck to solve both copper nets using paired source/load return contacts."));
    ground_check->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { guarded([this] { mark_changed(); }); });
    setup_controls.push_back(ground_check);
    pane->Add(ground_check, 0, wxALL, 10);

    // wxCP_NO_TLW_RESIZE stops the pane from resizing the whole window when it opens or folds,
    // which leaves the new layout to the handler bound below.
    assumptions_pane = new wxCollapsiblePane(sidebar, wxID_ANY, u8("Analysis Assumptions"), wxDefaultPosition,
                                             wxDefaultSize, wxCP_DEFAULT_STYLE | wxCP_NO_TLW_RESIZE);
    // Content of a collapsible pane must be a child of the window GetPane returns, not of the pane
    // itself, or it would not fold away with it.
    wxWindow* inner = assumptions_pane->GetPane();
    assumptions = new wxStaticText(inner, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE);
    auto* inner_sizer = new wxBoxSizer(wxVERTICAL);
    inner_sizer->Add(assumptions, 0, wxEXPAND | wxALL, 8);
    inner->SetSizer(inner_sizer);
    // Layout moves the controls under the pane to their new places, then FitInside recomputes the
    // scrolled area. Without the second step the scrollbar would keep the old height and could cut
    // off the end of the column.
    assumptions_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) {
        sidebar->Layout();
        sidebar->FitInside();
    });
    pane->Add(assumptions_pane, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

    // Both sections come from one body, sources first. The handlers capture source by value, so
    // each list and button keeps its own side after the loop has ended.
    for (const bool source : {true, false}) {
        title(source ? "SOURCES" : "LOADS");
        // At 63 pixels the toolkit could not fit the list's scrollbar once
        // the lines overflowed, and complained at every layout.
        auto* list = new wxListBox(sidebar, wxID_ANY, wxDefaultPosition, wxSize(-1, 78));
        (source ? source_list : load_list) = list;
        // A double click passes no action, so edit_terminal uses its default one; the buttons name
        // theirs.
        list->Bind(wxEVT_LISTBOX_DCLICK,
                   [this, source](wxCommandEvent&) { guarded([this, source] { edit_terminal(source); }); });
        pane->Add(list, 0, wxEXPAND | wxALL, 8);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        for (const auto& [label, action] : {std::pair<const char*, const char*>{"Add", "add"},
                                            {"Edit", "edit"},
                                            {"Remove", "remove"}}) {
            auto* button = new wxButton(sidebar, wxID_ANY, u8(label), wxDefaultPosition, wxSize(76, 27));
            // The handler outlives this pass of the loop, so it captures its own copy of the
            // action text.
            const std::string act = action;
            button->Bind(wxEVT_BUTTON, [this, source, act](wxCommandEvent&) {
                guarded([this, source, act] { edit_terminal(source, act); });
            });
            setup_controls.push_back(button);
            row->Add(button, 1, wxRIGHT, 4);
        }
        setup_controls.push_back(list);
        pane->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    }

    title("MESH AND MATERIALS");
    accuracy_choice = choice("Accuracy", ACCURACY_ENTRIES);
    accuracy_choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { guarded([this] { change_accuracy(); }); });
    adaptive_check = new wxCheckBox(sidebar, wxID_ANY, u8("Adaptive local refinement"));
    adaptive_check->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { guarded([this] { mark_changed(); }); });
    setup_controls.push_back(adaptive_check);
    pane->Add(adaptive_check, 0, wxALL, 10);

    // The map is emptied first, so it holds only the text controls made below, each under the key
    // of its spec. Code that has the key can then find the control without knowing its place in
    // the column.
    fields.clear();
    for (const FieldSpec& spec : field_specs()) {
        pane->Add(new wxStaticText(sidebar, wxID_ANY, u8(spec.label)), 0, wxLEFT | wxRIGHT | wxTOP, 9);
        auto* field = new wxTextCtrl(sidebar, wxID_ANY);
        // wxEVT_TEXT is sent for SetValue as well as for typing, so filling a field from code that
        // way also marks the set-up as changed. ChangeValue sends no such event.
        field->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { guarded([this] { mark_changed(); }); });
        fields[spec.key] = field;
        setup_controls.push_back(field);
        pane->Add(field, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
    }
    // The sidebar takes ownership of the sizer here, once the column is complete.
    sidebar->SetSizer(pane);
}

}  // namespace ostrilo::gui
