// The analysis window: one frame per opened board, with the header (brand,
// help button, banner, version texts), the set-up pane on the left and the
// run pane (toolbar, board view, result notebook) on the right of an outer
// splitter, the menu bar and the status bar.
//
// One class whose member functions live in one file per concern under
// cockpit/: main_window.cpp (construction), menu.cpp, log.cpp (log and
// errors), files.cpp (file dialogs), reload.cpp, help.cpp (help, about,
// closing), slots.cpp (the widgets of neighbouring parts), engineering_host.cpp
// and run_host.cpp (what the engineering views and the runs use of the
// frame). The header strip, the set-up pane, the hideable panes, the runs and
// the engineering views are parts of their own (header.hpp, setup_pane.hpp,
// pane_layout.hpp, run_controller.hpp, annex.hpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>

#include "gui/annex.hpp"
#include "gui/cockpit/analysis_run.hpp"
#include "gui/cockpit/header.hpp"
#include "gui/cockpit/pane_layout.hpp"
#include "gui/cockpit/paths.hpp"
#include "gui/cockpit/run_controller.hpp"
#include "gui/cockpit/setup_pane.hpp"
#include "gui/viewer.hpp"
#include "gui/viewer/view_state.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"

class wxCheckBox;
class wxChoice;
class wxMenuItem;
class wxNotebook;
class wxPanel;
class wxScrolledWindow;
class wxSizer;
class wxSplitterWindow;
class wxStaticText;
class wxTextCtrl;

namespace ostrilo::gui {

class BannerClient;
class FeedbackClient;
class Shelf;
class SortableTable;

// The two service clients a window hands to the window that replaces it on
// reload. No banner client given: the window makes its own. No feedback
// client given: the feedback dialog opens without one and cannot send.
struct ServiceClients {
    std::shared_ptr<BannerClient> banner;
    std::shared_ptr<FeedbackClient> feedback;
};

class MainWindow : public wxFrame {
public:
    // Builds the window, hidden. A construction that fails part-way destroys
    // the half-built frame (nothing hidden keeps the program alive) and
    // rethrows. `config` absent: the default set-up for the board.
    static MainWindow* open(std::shared_ptr<const BoardData> board, const std::optional<SimulationConfig>& config,
                            BoardOrigin origin, ServiceClients clients = {});

    // --- shell state -----------------------------------------------------------------
    ServiceClients clients;
    BoardOrigin origin;
    std::shared_ptr<const BoardData> board;
    SimulationConfig config;
    std::shared_ptr<Results> results;  // the viewer's cross-sections append to it
    std::optional<SimulationConfig> result_config;
    std::shared_ptr<const BoardData> result_board;
    bool closed = false;

    std::string view_net;  // the net the board view draws: the power net

    // --- menu ------------------------------------------------------------------------
    std::vector<wxMenuItem*> mutation_menu_items;
    wxMenuItem* reload_menu_item = nullptr;

    // --- header and panes ------------------------------------------------------------
    WindowHeader& header() { return *header_; }
    wxPanel* base = nullptr;
    wxSplitterWindow* splitter = nullptr;
    wxScrolledWindow* sidebar = nullptr;
    wxPanel* right = nullptr;

    // --- run pane ----------------------------------------------------------------------
    // The runs and the run pane's controls (run bar, display groups, Probe
    // and result pages).
    RunController& runs() { return *runs_; }
    const RunController& runs() const { return *runs_; }
    Shelf* display_controls = nullptr;  // the wrapping toolbar
    wxSplitterWindow* workspace_split = nullptr;
    PCBViewer* viewer = nullptr;
    wxNotebook* notebook = nullptr;
    wxTextCtrl* messages = nullptr;

    // --- the set-up pane ------------------------------------------------------------------
    SetupPane& setup() { return *setup_; }
    const SetupPane& setup() const { return *setup_; }

    // --- the hideable panes ---------------------------------------------------------------
    PaneLayout& panes() { return *panes_; }
    const PaneLayout& panes() const { return *panes_; }

    // --- log and errors ------------------------------------------------------------------
    // Appends one line (continuation lines of a multi-line text indented, so
    // no line of it can pass for a "WARNING: " line); nothing once closed.
    void log(const std::string& message);
    // "ERROR: " line, the Messages page to the front, a modal error box;
    // on a closing window standard error only.
    void show_error(const std::string& text);
    // The Messages page to the front with its newest line in view.
    void show_messages();

    // --- file dialogs --------------------------------------------------------------------
    // The chosen path, or none when cancelled. A save asks before replacing
    // the files the save will really write (see written_files).
    // `writes`, when given, names the files a save to the chosen path writes
    // (in place of written_files).
    using WrittenFiles = std::function<std::vector<std::string>(const std::string& chosen)>;
    std::optional<std::string> file_path(const std::string& title, const std::string& wildcard,
                                         const std::string& extension, bool save = true,
                                         const WrittenFiles& writes = {});

    // --- commands --------------------------------------------------------------------------
    void reload_board();
    void capture_image();
    void export_tables();
    // Adds a control to the run pane's wrapping toolbar with `gap` DIP before it.
    void add_to_toolbar(wxWindow* control, int gap = 4);
    void open_feedback();
    void about();
    std::string about_text() const;

    void clear_analysis();

    // --- engineering views ---------------------------------------------------------------
    EngineeringViews& engineering() { return *engineering_; }
    const EngineeringViews& engineering() const { return *engineering_; }

    // Runs a handler body; an error becomes show_error, never an exception
    // into the toolkit.
    void guarded(const std::function<void()>& body);

protected:
    wxStatusBar* OnCreateStatusBar(int number, long style, wxWindowID id, const wxString& name) override;

private:
    MainWindow(std::shared_ptr<const BoardData> board, BoardOrigin origin, ServiceClients clients);
    void build(const std::optional<SimulationConfig>& config);
    void build_menu();
    void build_workspace();
    void build_notebook();
    void board_messages();
    void close(wxCloseEvent& event);
    // What the set-up pane may ask of the window.
    SetupFrame setup_frame();

    std::unique_ptr<SetupPane> setup_;
    std::unique_ptr<PaneLayout> panes_;
    std::unique_ptr<WindowHeader> header_;
    std::unique_ptr<RunHost> run_host_;
    std::unique_ptr<RunController> runs_;  // after its host: it goes first
    std::unique_ptr<EngineeringViews> engineering_;
};

// The KiCad version the header shows: OSTRILO_KICAD_VERSION when set and not
// empty, else the version the board reader recorded.
std::string kicad_version_text(const BoardData& board);

// Number of the program's modal dialogs open now.
int open_modal_dialogs();

}  // namespace ostrilo::gui
