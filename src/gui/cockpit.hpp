// The analysis window: one frame per opened board, with the header (brand,
// help button, banner, version texts), the set-up pane on the left and the
// run pane (toolbar, board view, result notebook) on the right of an outer
// splitter, the menu bar and the status bar.
//
// One class whose member functions live in one file per concern under
// cockpit/: main_window.cpp (construction), menu.cpp, log.cpp (log and
// errors), files.cpp (file dialogs), reload.cpp, help.cpp (help, about,
// closing), slots.cpp (the widgets of neighbouring parts), setup_pane.cpp,
// setup_transfer.cpp, setup_changes.cpp and setup_terminals.cpp (set-up
// editing). The header strip and the hideable panes are parts of their own
// (header.hpp, pane_layout.hpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>

#include "gui/cockpit/analysis_run.hpp"
#include "gui/annex/comparison.hpp"
#include "gui/annex/projects.hpp"
#include "gui/cockpit/header.hpp"
#include "gui/cockpit/pane_layout.hpp"
#include "gui/cockpit/paths.hpp"
#include "gui/viewer.hpp"
#include "gui/viewer/view_state.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxCollapsiblePane;
class wxGauge;
class wxListEvent;
class wxListBox;
class wxMenuItem;
class wxNotebook;
class wxPanel;
class wxScrolledWindow;
class wxSizer;
class wxSplitterWindow;
class wxStaticText;
class wxTextCtrl;
class wxTimer;
class wxToggleButton;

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
    bool running = false;
    bool closed = false;
    bool loading = false;
    std::shared_ptr<CancelEvent> cancel_event = std::make_shared<CancelEvent>();
    std::vector<wxWindow*> setup_controls;
    std::string simulation_name = "Simulation 1";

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
    wxButton* analyze_button = nullptr;
    wxButton* cancel_button = nullptr;
    wxGauge* progress = nullptr;
    wxStaticText* progress_label = nullptr;
    Shelf* display_controls = nullptr;  // the wrapping toolbar
    wxSplitterWindow* workspace_split = nullptr;
    PCBViewer* viewer = nullptr;
    wxNotebook* notebook = nullptr;
    wxTextCtrl* messages = nullptr;

    // --- set-up pane -------------------------------------------------------------------
    wxChoice* power_choice = nullptr;
    wxChoice* return_choice = nullptr;
    wxCheckBox* ground_check = nullptr;
    wxCollapsiblePane* assumptions_pane = nullptr;
    wxStaticText* assumptions = nullptr;
    wxListBox* source_list = nullptr;
    wxListBox* load_list = nullptr;
    wxChoice* accuracy_choice = nullptr;
    wxCheckBox* adaptive_check = nullptr;
    std::map<std::string, wxTextCtrl*> fields;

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
    void export_report();
    void export_tables();
    // Adds a control to the run pane's wrapping toolbar with `gap` DIP before it.
    void add_to_toolbar(wxWindow* control, int gap = 4);
    void open_feedback();
    void about();
    std::string about_text() const;

    // --- set-up editing ------------------------------------------------------------------
    void apply_config(const SimulationConfig& record);
    SimulationConfig read_config() const;
    void change_net();
    // "Ready | <power net> | <copper items> | DC Solver": the status while no
    // result is shown.
    void show_ready_status();
    void change_accuracy();
    void mark_changed();
    void update_assumptions();
    // Sizes the assumptions pane to its text, open or closed, and the
    // scrolled set-up pane to the result.
    void fit_assumptions();
    // The wheel over a choice of the set-up pane scrolls the pane; over a
    // choice of the display toolbar it does nothing. A choice changes only
    // by click or keys, never by a wheel turned to scroll past it.
    void keep_wheel_off_choices();
    void refresh_terminals();
    void edit_terminal(bool source, const std::string& action = "edit");
    Json visualization() const;
    void save_configuration();
    void load_configuration();
    void clear_analysis();

    // --- analysis runs and result tables -----------------------------------------------
    std::map<DisplayMode, wxToggleButton*> mode_buttons;
    wxChoice* tool_choice = nullptr;
    std::map<std::string, wxCheckBox*> view_checks;
    std::map<int, wxCheckBox*> layer_checks;
    wxTextCtrl* probe = nullptr;
    std::map<std::string, SortableTable*> tables;  // by page title
    // A pending convergence-study request (mesh pitches, m), taken by the
    // next start that passes its checks.
    std::optional<std::vector<double>> convergence_pitches;
    // The work a run performs; tests put their own here.
    AnalysisFunction analysis = standard_analysis;
    // The link of the newest run, closed with the window so that no post of
    // a run reaches a window that is gone, and the timer that retries an
    // outcome which arrived while a modal dialog was open.
    struct RunResources {
        std::shared_ptr<RunLink> link;
        wxTimer* finish_timer = nullptr;
        RunResources() = default;
        RunResources(const RunResources&) = delete;
        RunResources& operator=(const RunResources&) = delete;
        ~RunResources();
    } run;
    std::optional<RunOutcome> deferred_outcome;

    void set_busy(bool busy);
    // Makes the controls set_busy switches change at once, without the
    // theme's transitions; done once the window is built.
    void switch_controls_at_once();
    void start_analysis();
    void on_progress(const std::string& message, double fraction);
    void cancel_analysis();
    void finish_analysis(RunOutcome outcome);
    // Fills the result pages from rows the run's worker built.
    void show_prepared_tables(PreparedResult& prepared);
    void retry_deferred_finish();
    void refresh_tables();
    void show_probe(const std::string& text);
    void center_hotspot(long item);
    void center_pin(long item);
    void center_terminal(bool source);
    void set_mode(DisplayMode mode);
    void set_display(const std::string& attribute, bool value);
    void change_layers();
    void color_scale();

    // --- engineering additions (annex/engineering_window.cpp, engineering_views.cpp,
    // engineering_projects.cpp, engineering_report.cpp) ---------------------------
    std::optional<NamedSimulations> simulations;  // made by install_engineering
    std::optional<StoredResult> result_a;
    wxChoice* rail_choice = nullptr;
    wxChoice* section_choice = nullptr;
    wxChoice* comparison_choice = nullptr;
    wxChoice* simulation_choice = nullptr;
    std::map<std::string, SortableTable*> engineering_tables;  // by page title, empty until installed
    std::vector<Json> bottleneck_rows;
    // True while the report export has the viewer bound to its captures: a
    // run's outcome waits until the viewer is back.
    bool exporting = false;

    void install_engineering();
    void change_rail();
    void change_section();
    void run_convergence();
    void display_options();
    void representative_peak();
    void refresh_engineering_tables();
    void center_via(long item);
    void rank_vias();
    void center_bottleneck(long item);
    void store_a();
    void ensure_current_result_view();
    void change_comparison();
    void apply_visualization(const Json& visual);
    void scenery_options();
    void remember_simulation();
    void new_simulation();
    void switch_simulation();
    // Makes the live set-up and view, as they read back now, the saved state.
    void mark_simulations_saved();
    // Refills the Named Simulation choice from `simulations`, the current one selected.
    void show_simulation_names();

    // Runs a handler body; an error becomes show_error, never an exception
    // into the toolkit.
    void guarded(const std::function<void()>& body);

    // The texts the fields were last given by apply_config, by key.
    std::map<std::string, std::string> shown_texts;

protected:
    wxStatusBar* OnCreateStatusBar(int number, long style, wxWindowID id, const wxString& name) override;

private:
    MainWindow(std::shared_ptr<const BoardData> board, BoardOrigin origin, ServiceClients clients);
    void build(const std::optional<SimulationConfig>& config);
    void build_menu();
    void build_sidebar();
    wxChoice* add_setup_choice(wxSizer* pane, const char* label, const std::vector<std::string>& entries);
    void add_net_controls(wxSizer* pane);
    void add_assumptions(wxSizer* pane);
    void add_terminal_list(wxSizer* pane, bool source);
    void add_mesh_controls(wxSizer* pane);
    void add_engineering_menu();
    void add_engineering_choices();
    void add_engineering_buttons();
    void add_simulation_choice();
    void add_engineering_pages();
    void build_workspace();
    wxSizer* build_run_bar();
    void add_mode_buttons();
    void add_navigation_buttons();
    void add_tool_choice();
    void add_view_switches();
    void add_layer_switches();
    void build_notebook();
    void board_messages();
    void close(wxCloseEvent& event);

    std::unique_ptr<PaneLayout> panes_;
    std::unique_ptr<WindowHeader> header_;
};

// The KiCad version the header shows: OSTRILO_KICAD_VERSION when set and not
// empty, else the version the board reader recorded.
std::string kicad_version_text(const BoardData& board);

// Number of the program's modal dialogs open now.
int open_modal_dialogs();

}  // namespace ostrilo::gui
