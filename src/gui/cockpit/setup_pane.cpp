// The set-up pane's controls: one column in the scrolled left pane, in the
// order the user reads them. They hold no values of their own: apply_config
// fills them, read_config reads them.
#include <algorithm>

#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/listbox.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui/cockpit/setup_pane.hpp"

#include "gui/cockpit/default_config.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

namespace {
wxArrayString items(const std::vector<std::string>& texts) {
    wxArrayString out;
    for (const std::string& t : texts) out.Add(u8(t));
    return out;
}

// The height at which a list shows `rows` whole lines: a fixed height cut
// its last line in half, so that "J1.1" read as "U1.1". The toolkit's own
// measures are used: a line is its text cell and the gap between lines,
// the frame is what the scrolled list adds around its lines.
int whole_rows_height(wxListBox* list, int rows) {
    GtkTreeView* tree = list->m_treeview;
    int line = 0;
    if (GtkTreeViewColumn* column = gtk_tree_view_get_column(tree, 0)) {
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        for (GList* c = cells; c != nullptr; c = c->next) {
            int natural = 0;
            gtk_cell_renderer_get_preferred_height(GTK_CELL_RENDERER(c->data), GTK_WIDGET(tree), nullptr, &natural);
            // A column may hold several cells side by side, so the tallest one sets the line's
            // height.
            line = std::max(line, natural);
        }
        // Frees the list alone; the renderers in it still belong to the column.
        g_list_free(cells);
    }
    int separator = 0;
    gtk_widget_style_get(GTK_WIDGET(tree), "vertical-separator", &separator, nullptr);
    line += separator;
    GtkWidget* frame = list->GetHandle();
    // The content height must be set before the frame is measured, as the preferred height read
    // below then includes both the lines and the border. With cells of 20 and a gap of 2, three
    // rows ask for 66 pixels of content. The setting stays on the widget afterwards.
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(frame), rows * line);
    int height = 0;
    gtk_widget_get_preferred_height(frame, &height, nullptr);
    return height;
}

// Turns the pane by the wheel's lines, as the pane's own scrollbar would.
void scroll_by_wheel(wxScrolledWindow* pane, const wxMouseEvent& event) {
    // Sideways turns are ignored, and a zero delta would divide by zero below.
    if (event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL || event.GetWheelDelta() == 0) return;
    // Rotation is negative when the wheel turns towards the user, while view positions grow
    // downwards, hence the sign. A rotation of -120 with delta 120 and 3 lines per action gives
    // +3.
    int lines = -event.GetWheelRotation() * event.GetLinesPerAction() / event.GetWheelDelta();
    // Fine-grained wheels send small steps that whole-number division loses: -30 * 3 / 120 gives
    // 0. Such a step still moves one line, here down.
    if (lines == 0) lines = event.GetWheelRotation() < 0 ? 1 : -1;
    int x = 0, y = 0;
    pane->GetViewStart(&x, &y);
    pane->Scroll(-1, std::max(0, y + lines));
}

// Visits the choices at every depth below the window, but not the window itself. Only children
// that exist at the time of the call are found.
template <class Visit>
void each_choice(wxWindow* window, const Visit& visit) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* choice = dynamic_cast<wxChoice*>(child)) visit(choice);
        each_choice(child, visit);
    }
}
}  // namespace

// The handlers do not call Skip, so the wheel event ends here and does not go on to the choice's
// own handling. Call this once the choices exist: one created later gets no handler.
void SetupPane::keep_wheel_off_choices() {
    each_choice(sidebar_, [this](wxChoice* choice) {
        choice->Bind(wxEVT_MOUSEWHEEL, [this](wxMouseEvent& event) { scroll_by_wheel(sidebar_, event); });
    });
}

namespace {

void add_title(wxWindow* parent, wxSizer* pane, const char* text) {
    auto* label = new wxStaticText(parent, wxID_ANY, u8(text));
    label->SetFont(wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    pane->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 12);
}

}  // namespace

// frame_ is set before build runs, and build already asks it for the board's nets. The board
// callback must therefore work at construction; the others are first needed when a control sends
// an event.
SetupPane::SetupPane(wxScrolledWindow* sidebar, SetupFrame frame) : frame_(std::move(frame)), sidebar_(sidebar) {
    build();
}

wxWindow* SetupPane::window() const { return wxGetTopLevelParent(sidebar_); }

void SetupPane::accent_assumptions() { assumptions_->SetForegroundColour(wxColour(0xf1, 0xc8, 0x77)); }

// The order of the calls is the order on screen and, as the toolkit follows creation order, that
// of the Tab key. It also decides the order of controls_.
void SetupPane::build() {
    auto* pane = new wxBoxSizer(wxVERTICAL);
    add_title(sidebar_, pane, "SIMULATION SETUP");
    add_net_controls(pane);
    add_assumptions(pane);
    for (const bool source : {true, false}) add_terminal_list(pane, source);
    add_title(sidebar_, pane, "MESH AND MATERIALS");
    add_mesh_controls(pane);
    sidebar_->SetSizer(pane);
}

// Adds a caption and a choice with nothing selected yet, and enters the choice in controls_ so
// that a run disables it. The caller binds the event; the parent window owns the widget.
wxChoice* SetupPane::add_setup_choice(wxSizer* pane, const char* label, const std::vector<std::string>& entries) {
    pane->Add(new wxStaticText(sidebar_, wxID_ANY, u8(label)), 0, wxLEFT | wxRIGHT | wxTOP, 10);
    auto* control = new wxChoice(sidebar_, wxID_ANY, wxDefaultPosition, wxDefaultSize, items(entries));
    pane->Add(control, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
    controls_.push_back(control);
    return control;
}

// The return choice offers the board's nets and, as its last entry, IDEAL_REFERENCE. The handlers
// here and below capture this, so the pane must live as long as its controls. Each body goes
// through guarded, which keeps errors out of the toolkit.
void SetupPane::add_net_controls(wxSizer* pane) {
    power_choice_ = add_setup_choice(pane, "Power net", board().nets);
    std::vector<std::string> returns = board().nets;
    returns.emplace_back(IDEAL_REFERENCE);
    return_choice_ = add_setup_choice(pane, "Return net", returns);
    power_choice_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { frame_.guarded([this] { change_net(); }); });
    return_choice_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { frame_.guarded([this] { mark_changed(); }); });

    ground_check_ = new wxCheckBox(sidebar_, wxID_ANY, u8("Ideal Ground (return = 0 V)"));
    ground_check_->SetToolTip(u8("Uncheck to solve both copper nets using paired source/load return contacts."));
    ground_check_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { frame_.guarded([this] { mark_changed(); }); });
    controls_.push_back(ground_check_);
    pane->Add(ground_check_, 0, wxALL, 10);
}

void SetupPane::add_assumptions(wxSizer* pane) {
    // wxCP_NO_TLW_RESIZE keeps opening the pane from resizing the whole window. The pane is not
    // entered in controls_, so it can still be opened while a run disables the set-up.
    assumptions_pane_ = new wxCollapsiblePane(sidebar_, wxID_ANY, u8("Analysis Assumptions"), wxDefaultPosition,
                                              wxDefaultSize, wxCP_DEFAULT_STYLE | wxCP_NO_TLW_RESIZE);
    wxWindow* inner = assumptions_pane_->GetPane();
    // With wxST_NO_AUTORESIZE a new text does not change the label's size, so fit_assumptions has
    // to follow every change of text as well as every opening or closing.
    assumptions_ = new wxStaticText(inner, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxST_NO_AUTORESIZE);
    auto* inner_sizer = new wxBoxSizer(wxVERTICAL);
    inner_sizer->Add(assumptions_, 0, wxEXPAND | wxALL, 8);
    inner->SetSizer(inner_sizer);
    assumptions_pane_->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) { fit_assumptions(); });
    pane->Add(assumptions_pane_, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
}

// One body serves both lists; source picks the title and the member that keeps the list, and
// travels in each handler to edit_terminal.
void SetupPane::add_terminal_list(wxSizer* pane, bool source) {
    add_title(sidebar_, pane, source ? "SOURCES" : "LOADS");
    auto* list = new wxListBox(sidebar_, wxID_ANY, wxDefaultPosition, wxSize(-1, 63));
    // The minimum height is measured from this list's own font and theme, so it must follow the
    // list's creation. A width of -1 leaves the width to the sizer.
    list->SetMinSize(wxSize(-1, whole_rows_height(list, 3)));
    (source ? source_list_ : load_list_) = list;
    // A double click passes no action and so takes edit_terminal's default, "edit".
    list->Bind(wxEVT_LISTBOX_DCLICK,
               [this, source](wxCommandEvent&) { frame_.guarded([this, source] { edit_terminal(source); }); });
    pane->Add(list, 0, wxEXPAND | wxALL, 8);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    // The first pair spells out its type because the list's type is deduced from it; the bare
    // braces after it give the compiler none.
    for (const auto& [label, action] : {std::pair<const char*, const char*>{"Add", "add"},
                                        {"Edit", "edit"},
                                        {"Remove", "remove"}}) {
        auto* button = new wxButton(sidebar_, wxID_ANY, u8(label), wxDefaultPosition, wxSize(76, 27));
        // Each handler keeps its own copy of the action, as it is called long after the loop has
        // ended.
        const std::string act = action;
        button->Bind(wxEVT_BUTTON, [this, source, act](wxCommandEvent&) {
            frame_.guarded([this, source, act] { edit_terminal(source, act); });
        });
        controls_.push_back(button);
        row->Add(button, 1, wxRIGHT, 4);
    }
    controls_.push_back(list);
    pane->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
}

// The text fields follow the order of field_specs, so a new entry there gets its caption, field
// and handler without a change here.
void SetupPane::add_mesh_controls(wxSizer* pane) {
    accuracy_choice_ = add_setup_choice(pane, "Accuracy", ACCURACY_ENTRIES);
    accuracy_choice_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { frame_.guarded([this] { change_accuracy(); }); });
    adaptive_check_ = new wxCheckBox(sidebar_, wxID_ANY, u8("Adaptive local refinement"));
    adaptive_check_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { frame_.guarded([this] { mark_changed(); }); });
    controls_.push_back(adaptive_check_);
    pane->Add(adaptive_check_, 0, wxALL, 10);

    fields_.clear();
    for (const FieldSpec& spec : field_specs()) {
        pane->Add(new wxStaticText(sidebar_, wxID_ANY, u8(spec.label)), 0, wxLEFT | wxRIGHT | wxTOP, 9);
        auto* field = new wxTextCtrl(sidebar_, wxID_ANY);
        // SetValue also sends wxEVT_TEXT, so a field filled by code through it reaches
        // mark_changed just as typing does.
        field->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { frame_.guarded([this] { mark_changed(); }); });
        // Other code looks fields up by these keys with at, which throws on an unknown one;
        // renaming a key means changing those places too.
        fields_[spec.key] = field;
        controls_.push_back(field);
        pane->Add(field, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
    }
}

}  // namespace ostrilo::gui
