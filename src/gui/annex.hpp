// The engineering views of the analysis window: the Engineering menu, the
// Rail, Section and Compare choices and the Display… and Vias… buttons on
// the toolbar, the Named Simulation choice, the six engineering pages, the
// stored comparison result A, the named simulations and their project
// document, and the HTML report with the board view's captured maps.
//
// The views know the frame only through EngineeringHost, so the frame
// depends on them and not back. The parts live in annex/:
// engineering_window.cpp (the controls and the commands on the last run),
// engineering_views.cpp (view state, context overlay), engineering_projects.cpp
// (named simulations), engineering_report.cpp (the report export).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/annex/comparison.hpp"
#include "gui/annex/projects.hpp"
#include "gui/common/table_rows.hpp"
#include "ostrilo/model.hpp"

class wxFrame;
class wxMenuItem;
class wxNotebook;
class wxScrolledWindow;
class wxWindow;
class wxChoice;

namespace ostrilo::gui {

class PCBViewer;
class Shelf;
class SortableTable;

// What the engineering views use of the frame that holds them.
class EngineeringHost {
public:
    virtual ~EngineeringHost() = default;

    // --- the frame: parent of the dialogs, holder of the menu bar ---------------------
    virtual wxFrame& frame() = 0;
    virtual void log(const std::string& message) = 0;
    virtual void show_error(const std::string& text) = 0;
    // Runs a handler body; an error becomes show_error.
    virtual void guarded(const std::function<void()>& body) = 0;
    // The chosen path, or none when cancelled (the frame's file dialog).
    using WrittenFiles = std::function<std::vector<std::string>(const std::string& chosen)>;
    virtual std::optional<std::string> file_path(const std::string& title, const std::string& wildcard,
                                                 const std::string& extension, bool save,
                                                 const WrittenFiles& writes) = 0;

    // --- the board, the set-up and the last completed run ---------------------------
    virtual const BoardData& board() = 0;
    // The set-up last applied (the fields may hold edits since).
    virtual const SimulationConfig& config() = 0;
    // The set-up the fields hold; ValueError when one does not read.
    virtual SimulationConfig read_config() = 0;
    virtual void apply_config(const SimulationConfig& record) = 0;
    virtual void clear_analysis() = 0;
    virtual bool running() = 0;
    virtual const std::shared_ptr<Results>& results() = 0;
    virtual const std::optional<SimulationConfig>& result_config() = 0;
    virtual const std::shared_ptr<const BoardData>& result_board() = 0;
    // Starts a run that solves the set-up at each of `pitches` (m).
    virtual void start_convergence(std::vector<double> pitches) = 0;

    // --- the run pane ------------------------------------------------------------------
    virtual PCBViewer& viewer() = 0;
    virtual Shelf& toolbar() = 0;
    virtual wxWindow& run_pane() = 0;
    virtual wxNotebook& notebook() = 0;
    // A page of the result notebook that the run pane fills ("Vias").
    virtual SortableTable& result_table(const std::string& title) = 0;
    virtual void set_mode(DisplayMode mode) = 0;
    // The view switch `name` (its toolbar box too, where there is one).
    virtual void show_switch(const std::string& name, bool value) = 0;
    // The layers the toolbar offers, and showing just `shown` of them.
    virtual std::vector<int> layer_ids() = 0;
    virtual void show_layers(const std::vector<int>& shown) = 0;
    virtual void color_scale() = 0;
    virtual void show_probe(const std::string& text) = 0;

    // --- the set-up pane and the menu --------------------------------------------------
    virtual wxScrolledWindow& sidebar() = 0;
    // A control that a run disables while it works.
    virtual void add_setup_control(wxWindow* control) = 0;
    // A menu entry that changes the set-up, disabled while a run works.
    virtual void add_mutation_item(wxMenuItem* item) = 0;
};

class EngineeringViews {
public:
    explicit EngineeringViews(std::unique_ptr<EngineeringHost> host);
    ~EngineeringViews();
    EngineeringViews(const EngineeringViews&) = delete;
    EngineeringViews& operator=(const EngineeringViews&) = delete;

    // Adds the views to the built frame, with one simulation holding the
    // frame's set-up; what the window starts with counts as unchanged.
    void install_engineering();
    // Takes over from the window this one replaces on reload: its named
    // simulations (the live state kept first) and its stored result A.
    void continue_from(EngineeringViews& previous);

    // --- what the run pane asks --------------------------------------------------------
    bool installed() const { return !engineering_tables_.empty(); }
    // True while the report export has the viewer bound to its captures: a
    // run's outcome waits until the viewer is back.
    bool exporting() const { return exporting_; }
    // The choices as a fresh result shows it: "B" on the power rail.
    void show_fresh_result();
    // The Rail choice names the rail the map shows.
    void name_rail(const std::string& rail);
    // Fills the engineering pages from rows a run's worker built (`prepared`
    // false: the worker built none, so they are built here).
    void show_prepared(bool prepared, PreparedPages& pages, std::optional<std::vector<Json>>& bottlenecks,
                       const std::vector<std::string>& log_lines);
    void refresh_engineering_tables();
    // Back to "B" when the board view shows the stored A.
    void ensure_current_result_view();

    // --- the commands --------------------------------------------------------------------
    void change_rail();
    void change_section();
    void run_convergence();
    void display_options();
    void representative_peak();
    void center_via(long item);
    void rank_vias();
    void center_bottleneck(long item);
    void store_a();
    void change_comparison();
    void scenery_options();
    void export_report();

    // --- view state and named simulations ---------------------------------------------
    Json visualization() const;
    void apply_visualization(const Json& visual);
    void remember_simulation();
    void new_simulation();
    void switch_simulation();
    // Makes the live set-up and view, as they read back now, the saved state.
    void mark_simulations_saved();
    // Refills the Named Simulation choice from the simulations, the current one selected.
    void show_simulation_names();
    void save_configuration();
    void load_configuration();

    // --- what they show ---------------------------------------------------------------------
    const std::string& simulation_name() const { return simulation_name_; }
    const NamedSimulations& simulations() const { return *simulations_; }
    const std::optional<StoredResult>& result_a() const { return result_a_; }
    wxChoice* rail_choice() const { return rail_choice_; }
    wxChoice* section_choice() const { return section_choice_; }
    wxChoice* comparison_choice() const { return comparison_choice_; }
    wxChoice* simulation_choice() const { return simulation_choice_; }
    // The engineering pages by title, empty until installed.
    const std::map<std::string, SortableTable*>& pages() const { return engineering_tables_; }
    // The Bottlenecks page's records, row for row.
    const std::vector<Json>& bottlenecks() const { return bottleneck_rows_; }

private:
    void add_engineering_menu();
    void add_engineering_choices();
    void add_engineering_buttons();
    void add_simulation_choice();
    void add_engineering_pages();

    // What the views read of the frame most.
    PCBViewer& viewer() const { return host_->viewer(); }
    const BoardData& board() const { return host_->board(); }
    const std::shared_ptr<Results>& results() const { return host_->results(); }
    const std::optional<SimulationConfig>& result_config() const { return host_->result_config(); }
    const std::shared_ptr<const BoardData>& result_board() const { return host_->result_board(); }

    std::unique_ptr<EngineeringHost> host_;
    std::string simulation_name_ = "Simulation 1";
    std::optional<NamedSimulations> simulations_;  // made by install_engineering
    std::optional<StoredResult> result_a_;
    wxChoice* rail_choice_ = nullptr;
    wxChoice* section_choice_ = nullptr;
    wxChoice* comparison_choice_ = nullptr;
    wxChoice* simulation_choice_ = nullptr;
    std::map<std::string, SortableTable*> engineering_tables_;  // by page title
    std::vector<Json> bottleneck_rows_;
    bool exporting_ = false;
};

}  // namespace ostrilo::gui
