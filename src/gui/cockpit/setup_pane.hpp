// The set-up pane: the controls of the scrolled left pane that show and edit
// one set-up (nets, ground model, sources and loads, mesh and materials), and
// what an edit sets off. The window around it is reached only through
// SetupFrame, so the pane cannot depend on more of the window than it names.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrilo/model.hpp"

class wxCheckBox;
class wxChoice;
class wxCollapsiblePane;
class wxListBox;
class wxScrolledWindow;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace ostrilo::gui {

// What the set-up pane needs of the window that holds it.
struct SetupFrame {
    // The window's board, read afresh at each use.
    std::function<const BoardData&()> board;
    // The window's set-up record, which the pane shows and edits.
    std::function<SimulationConfig&()> config;
    std::function<void(const std::string& line)> log;
    // Runs a handler body; an error is shown to the user, never thrown into the toolkit.
    std::function<void(const std::function<void()>& body)> guarded;
    std::function<void(const std::string& text)> status;
    // Whether a run is going on: the set-up then holds still.
    std::function<bool()> running;
    // Whether a result is shown, and the power net of the set-up it came from
    // (none when no result is shown).
    std::function<bool()> showing_result;
    std::function<std::optional<std::string>()> result_net;
    // Drops the shown result: it belongs to another net.
    std::function<void()> clear_analysis;
    // The board view draws `net` from now on.
    std::function<void(const std::string& net)> show_net;
};

class SetupPane {
public:
    // Builds the controls into `sidebar`, the scrolled pane the window made
    // for them. Until the first apply_config the controls count no edits.
    SetupPane(wxScrolledWindow* sidebar, SetupFrame frame);
    SetupPane(const SetupPane&) = delete;
    SetupPane& operator=(const SetupPane&) = delete;

    // Shows `record` and makes it the window's set-up.
    void apply_config(const SimulationConfig& record);
    // The set-up as the controls show it now; ValueError names a field that
    // does not read.
    SimulationConfig read_config() const;
    // "Ready | <power net> | <copper items> | DC Solver": the status while no
    // result is shown.
    void show_ready_status();
    // The wheel over a choice of the set-up pane scrolls the pane: a choice
    // changes only by click or keys, never by a wheel turned to scroll past it.
    void keep_wheel_off_choices();
    // The assumptions in the accent colour, which the theme would overwrite.
    void accent_assumptions();
    void refresh_terminals();
    // `action` "add", "edit" or "remove" on the source or the load list.
    void edit_terminal(bool source, const std::string& action = "edit");

    // True while a set-up is being put into the controls.
    bool loading() const { return loading_; }
    // Every control a run disables, in pane order; other parts of the window
    // add theirs that belong with the set-up.
    const std::vector<wxWindow*>& controls() const { return controls_; }
    void add_control(wxWindow* control) { controls_.push_back(control); }

    // The widgets, for tests that act as the user would.
    wxChoice* power_choice() const { return power_choice_; }
    wxChoice* return_choice() const { return return_choice_; }
    wxCheckBox* ground_check() const { return ground_check_; }
    wxCollapsiblePane* assumptions_pane() const { return assumptions_pane_; }
    wxStaticText* assumptions() const { return assumptions_; }
    wxListBox* terminal_list(bool source) const { return source ? source_list_ : load_list_; }
    wxChoice* accuracy_choice() const { return accuracy_choice_; }
    wxTextCtrl* field(const std::string& key) const { return fields_.at(key); }

private:
    void build();
    // The window the pane's dialogs belong to.
    wxWindow* window() const;
    wxChoice* add_setup_choice(wxSizer* pane, const char* label, const std::vector<std::string>& entries);
    void add_net_controls(wxSizer* pane);
    void add_assumptions(wxSizer* pane);
    void add_terminal_list(wxSizer* pane, bool source);
    void add_mesh_controls(wxSizer* pane);
    void change_net();
    void change_accuracy();
    void mark_changed();
    void update_assumptions();
    // Sizes the assumptions pane to its text, open or closed, and the
    // scrolled set-up pane to the result.
    void fit_assumptions();

    const BoardData& board() const { return frame_.board(); }

    SetupFrame frame_;
    wxScrolledWindow* sidebar_;
    bool loading_ = true;
    std::vector<wxWindow*> controls_;
    wxChoice* power_choice_ = nullptr;
    wxChoice* return_choice_ = nullptr;
    wxCheckBox* ground_check_ = nullptr;
    wxCollapsiblePane* assumptions_pane_ = nullptr;
    wxStaticText* assumptions_ = nullptr;
    wxListBox* source_list_ = nullptr;
    wxListBox* load_list_ = nullptr;
    wxChoice* accuracy_choice_ = nullptr;
    wxCheckBox* adaptive_check_ = nullptr;
    std::map<std::string, wxTextCtrl*> fields_;
    // The texts the fields were last given by apply_config, by key.
    std::map<std::string, std::string> shown_texts_;
};

}  // namespace ostrilo::gui
