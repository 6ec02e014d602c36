// The run controller: the analysis runs of one window and the controls of its
// run pane (the run bar, the display toolbar's own groups, the Probe and
// result pages). It starts a run on what the set-up pane reads now, shows
// progress, takes the outcome back on the GUI thread and fills the result
// pages. What it needs of the window around it reaches it through RunHost,
// so that the run's rules can be read here without the rest of the frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/cockpit/analysis_run.hpp"
#include "ostrilo/model.hpp"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxGauge;
class wxNotebook;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
class wxTimer;
class wxToggleButton;
class wxWindow;

namespace ostrilo::gui {

class PCBViewer;
class Shelf;
class SortableTable;
struct PreparedResult;

// What a run needs of its window: its services, the board and the set-up,
// the board view, the shown result and the engineering views.
class RunHost {
public:
    virtual ~RunHost() = default;

    // The window: parent of the run's dialogs and owner of its timer.
    virtual wxWindow* frame() = 0;
    // True once the window closes: nothing of a run may reach it then.
    virtual bool closed() const = 0;
    // Runs a handler body, an error shown and never thrown into the toolkit.
    virtual void guarded(const std::function<void()>& body) = 0;
    virtual void log(const std::string& message) = 0;
    virtual void show_error(const std::string& text) = 0;
    virtual void show_messages() = 0;
    virtual void show_status(const std::string& text) = 0;

    virtual const std::shared_ptr<const BoardData>& board() const = 0;
    // The set-up the window holds, the set-up as its pane reads now, and the
    // read set-up made the window's at the start of a run.
    virtual const SimulationConfig& setup() const = 0;
    virtual SimulationConfig read_setup() const = 0;
    virtual void adopt_setup(const SimulationConfig& read) = 0;
    // The row selected in the source or load list (0 when there is no list).
    virtual int selected_terminal(bool source) const = 0;
    // The set-up controls and the menu items that change the set-up.
    virtual void enable_setup(bool enable) = 0;
    virtual std::vector<wxWindow*> setup_controls() const = 0;

    virtual PCBViewer& viewer() = 0;

    // The result the window shows, and a finished run's result made it.
    virtual const std::shared_ptr<Results>& results() const = 0;
    virtual const std::optional<SimulationConfig>& result_config() const = 0;
    virtual void adopt_result(std::shared_ptr<Results> results, const SimulationConfig& config,
                              std::shared_ptr<const BoardData> board) = 0;

    // The engineering views: installed or not, holding the board view for an
    // export, told that a new result is shown (against B, on the power
    // rail), refreshed from the shown result or filled from prepared rows.
    virtual bool engineering_installed() const = 0;
    virtual bool exporting() const = 0;
    virtual void result_shown() = 0;
    virtual void show_power_rail() = 0;
    virtual void refresh_engineering() = 0;
    virtual void show_engineering(PreparedResult& prepared) = 0;
    virtual void ensure_current_result_view() = 0;
};

// The run pane's controls, made by the controller (read by the window's
// styling and by tests that press them).
struct RunControls {
    wxButton* analyze = nullptr;
    wxButton* cancel = nullptr;
    wxGauge* progress = nullptr;
    wxStaticText* progress_label = nullptr;
    wxChoice* tool = nullptr;
    wxTextCtrl* probe = nullptr;
    std::map<DisplayMode, wxToggleButton*> modes;
    std::map<std::string, wxCheckBox*> view_checks;
    std::map<int, wxCheckBox*> layer_checks;
};

class RunController {
public:
    explicit RunController(RunHost& host);
    // Closes the newest run's link, so that no post of a run reaches a
    // window that is gone, and stops the finish timer.
    ~RunController();
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    // --- building the run pane ---------------------------------------------------------
    // ANALYZE, Cancel, the gauge and its text, in `parent`.
    wxSizer* build_run_bar(wxWindow* parent);
    // The mode buttons, navigation, tool choice, view and layer switches.
    void add_display_controls(Shelf& toolbar);
    // The Probe page and the result pages, after the window's Messages page.
    void add_result_pages(wxNotebook* notebook);
    // The timer that retries an outcome which arrived while a modal dialog was open.
    void install_finish_timer();
    // Makes the controls set_busy switches change at once, without the
    // theme's transitions; done once the window is built.
    void switch_controls_at_once();
    const RunControls& controls() const { return controls_; }

    // --- runs ------------------------------------------------------------------------------
    bool running() const { return running_; }
    void set_busy(bool busy);
    // The work a run performs; tests put their own here.
    void set_analysis(AnalysisFunction analysis) { analysis_ = std::move(analysis); }
    // A pending convergence-study request (mesh pitches, m), taken by the
    // next start that passes its checks.
    void set_convergence_pitches(std::vector<double> pitches) { convergence_pitches_ = std::move(pitches); }
    const std::optional<std::vector<double>>& convergence_pitches() const { return convergence_pitches_; }
    // The token of the newest run; set, it cancels that run.
    const std::shared_ptr<CancelEvent>& cancel_event() const { return cancel_event_; }
    void start();
    // Asks the newest run to stop; its outcome still arrives.
    void cancel();
    void on_progress(const std::string& message, double fraction);

    // --- result pages and the board view ---------------------------------------------------
    // The result pages by title; `table` throws std::out_of_range for a title it lacks.
    SortableTable* table(const std::string& title) const { return tables_.at(title); }
    const std::map<std::string, SortableTable*>& tables() const { return tables_; }
    void refresh_tables();
    void show_probe(const std::string& text);
    void center_pin(long item);
    void set_mode(DisplayMode mode);
    void set_display(const std::string& attribute, bool value);
    void change_layers();
    void color_scale();

private:
    void add_mode_buttons(Shelf& toolbar);
    void add_navigation_buttons(Shelf& toolbar);
    void add_tool_choice(Shelf& toolbar);
    void add_view_switches(Shelf& toolbar);
    void add_layer_switches(Shelf& toolbar);
    void finish(RunOutcome outcome);
    void show_failure(const RunOutcome& outcome);
    // The finished run's board and result bound to the board view.
    void show_in_viewer(const std::shared_ptr<const BoardData>& board, PreparedResult* prepared);
    // Fills the result pages from rows the run's worker built.
    void show_prepared_tables(PreparedResult& prepared);
    void retry_deferred_finish();
    void center_hotspot(long item);
    void center_terminal(bool source);

    RunHost& host_;
    RunControls controls_;
    wxNotebook* notebook_ = nullptr;
    std::map<std::string, SortableTable*> tables_;  // by page title
    bool running_ = false;
    std::shared_ptr<CancelEvent> cancel_event_ = std::make_shared<CancelEvent>();
    std::optional<std::vector<double>> convergence_pitches_;
    AnalysisFunction analysis_ = standard_analysis;
    std::shared_ptr<RunLink> link_;
    wxTimer* finish_timer_ = nullptr;
    std::optional<RunOutcome> deferred_outcome_;
};

}  // namespace ostrilo::gui
