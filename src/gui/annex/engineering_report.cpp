// The HTML report of the last completed run with the board view's captured
// maps: the viewer is bound to the run for the captures and put back the way
// the user had it before anything is said about the outcome.
#include <exception>

#include "gui/annex.hpp"
#include "gui/annex/report_export.hpp"
#include "gui/viewer.hpp"
#include "ostrilo/reports.hpp"

namespace ostrilo::gui {

namespace {

// What the export changes on the viewer and puts back.
struct SavedView {
    std::shared_ptr<const BoardData> board;
    std::shared_ptr<Results> results;
    std::shared_ptr<const SimulationConfig> config;
    DisplayMode mode;
    std::string rail;
    Comparison comparison;
    std::shared_ptr<const Results> comparison_a;
    std::optional<std::pair<double, double>> manual_scale;
    std::string scale_mode;

    explicit SavedView(const ViewerState& v)
        : board(v.board),
          results(v.results),
          config(v.config),
          mode(v.mode),
          rail(v.rail),
          comparison(v.comparison),
          comparison_a(v.comparison_a),
          manual_scale(v.manual_scale),
          scale_mode(v.scale_mode) {}

    // The view's own settings come back even when binding fails (memory
    // short after the captures): the user is never left in the last
    // capture's mode.
    void restore(PCBViewer& v) const {
        std::exception_ptr failed;
        try {
            v.set_board(board);
            if (results)
                v.set_results(results, config);
            else
                v.clear_results();
        } catch (...) {
            failed = std::current_exception();
        }
        v.mode = mode;
        v.rail = rail;
        v.comparison = comparison;
        v.comparison_a = comparison_a;
        v.manual_scale = manual_scale;
        v.scale_mode = scale_mode;
        if (config) v.net = rail == RAIL_RETURN ? config->return_net : config->power_net;
        v.invalidate();
        if (failed) std::rethrow_exception(failed);
    }
};

// Holds a run's outcome back while the viewer shows the captures.
struct ExportGuard {
    bool& flag;
    explicit ExportGuard(bool& f) : flag(f) { flag = true; }
    ~ExportGuard() { flag = false; }
};

}  // namespace

void EngineeringViews::export_report() {
    if (!results() || !result_config() || !result_board()) {
        host_->show_error("Run ANALYZE before exporting a report.");
        return;
    }
    const bool finite_return = !result_config()->ideal_ground;
    const auto path = host_->file_path(
        "Export HTML report", "HTML report (*.html)|*.html", ".html", true,
        [finite_return](const std::string& chosen) { return report_files(chosen, finite_return); });
    if (!path || path->empty()) return;
    // The run is held here: nothing may replace it between the captures.
    const auto run_results = results();
    const SimulationConfig run_config = *result_config();
    const auto run_board = result_board();
    const SavedView saved(viewer());
    std::optional<std::string> failure;
    {
        ExportGuard guard(exporting_);
        try {
            viewer().set_board(run_board);
            viewer().set_results(run_results, std::make_shared<const SimulationConfig>(run_config));
            viewer().comparison = Comparison::b;
            viewer().manual_scale.reset();
            viewer().scale_mode = "Full Range";
            export_with_captures(
                *path, capture_plan(*path, finite_return),
                [&](const CaptureStep& step, const std::filesystem::path& png) {
                    viewer().rail = step.rail;
                    viewer().net = step.rail == RAIL_RETURN ? run_config.return_net : run_config.power_net;
                    viewer().mode = step.mode;
                    viewer().capture(png);
                },
                [&](const std::filesystem::path& report, const ReportImages& images) {
                    export_html(report, *run_board, run_config, *run_results, images);
                });
        } catch (const std::exception& e) {
            failure = error_message(e);
        } catch (...) {
            failure = "Unexpected failure.";
        }
        try {
            saved.restore(viewer());
        } catch (const std::exception& e) {
            if (!failure) failure = error_message(e);
        }
    }
    if (failure) {
        host_->show_error(*failure);
        return;
    }
    host_->log("Report saved: " + *path);
}

}  // namespace ostrilo::gui
