// Running an analysis from the window: the checks and copies at the start,
// the worker, progress into the gauge and its text, cancelling, and taking
// the outcome back on the GUI thread.
#include <cmath>
#include <stdexcept>
#include <utility>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "gui/cockpit/run_controller.hpp"
#include "gui/cockpit.hpp"
#include "gui/common/disposal.hpp"
#include "gui/cockpit/run_preparation.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/common/wxtext.hpp"
#include "gui/viewer.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

double stat(const Json& stats, const char* key) {
    if (!stats.is_object()) return std::nan("");
    auto found = stats.find(key);
    if (found == stats.end()) return std::nan("");
    if (found->is_boolean()) return found->get<bool>() ? 1.0 : 0.0;
    return found->is_number() ? found->get<double>() : std::nan("");
}

std::string count_text(const Json& stats, const char* key) {
    if (stats.is_object()) {
        auto found = stats.find(key);
        if (found != stats.end() && found->is_number_integer()) return thousands(found->get<std::int64_t>());
        if (found != stats.end() && found->is_number()) return thousands(found->get<double>(), 0);
    }
    return "nan";
}

void post_to_gui(std::function<void()> call) {
    if (wxTheApp) wxTheApp->CallAfter(std::move(call));
}

// The theme animates every change of a control's state: switching the
// set-up pane at the start and at the end of a run would redraw all of it
// at every frame for a fifth of a second, just when the run begins and when
// its maps are first painted. The switched controls change at once instead
// (named before the window is shown, as a new name restyles a widget).
void switch_at_once(wxWindow* control) {
    static constexpr const char* kName = "ostrilo-switched";
    static const bool styled = [] {
        GdkScreen* screen = gdk_screen_get_default();
        if (!screen) return false;
        GtkCssProvider* provider = gtk_css_provider_new();
        const bool loaded = gtk_css_provider_load_from_data(
            provider, "#ostrilo-switched, #ostrilo-switched * { transition: none; }", -1, nullptr);
        if (loaded)
            gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
        return loaded;
    }();
    GtkWidget* widget = control->GetHandle();
    if (styled && widget) gtk_widget_set_name(widget, kName);
}

// Thousandths of the gauge: below 0 (and NaN) is 0, from 1 on is 1000.
int gauge_value(double fraction) {
    double v = fraction > 0.0 ? fraction : 0.0;
    v = v < 1.0 ? v : 1.0;
    return static_cast<int>(v * 1000.0);
}

}  // namespace

RunController::RunController(RunHost& host) : host_(host) {}

RunController::~RunController() {
    if (link_) link_->close();
    if (finish_timer_) {
        finish_timer_->Stop();
        delete finish_timer_;
    }
}

void RunController::install_finish_timer() {
    finish_timer_ = new wxTimer(host_.frame());
    host_.frame()->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { host_.guarded([this] { retry_deferred_finish(); }); },
                        finish_timer_->GetId());
}

void RunController::switch_controls_at_once() {
    for (wxWindow* control : host_.setup_controls()) switch_at_once(control);
    switch_at_once(controls_.analyze);
    switch_at_once(controls_.cancel);
}

void RunController::set_busy(bool busy) {
    running_ = busy;
    host_.enable_setup(!busy);
    controls_.analyze->Enable(!busy);
    controls_.cancel->Enable(busy);
    // Nothing changes size: a layout here would only make the toolkit
    // measure and place the whole set-up pane again at the start and the
    // end of every run.
}

void RunController::start() {
    if (running_) return;
    SimulationConfig read;
    try {
        read = host_.read_setup();
        validate_config(read);
        if (read.loads.empty()) throw ValueError("Add at least one load.");
    } catch (const ValueError& e) {
        host_.show_error(e.what());
        return;
    } catch (const std::overflow_error& e) {
        host_.show_error(e.what());
        return;
    }
    host_.adopt_setup(read);
    RunRequest request;
    request.config = std::make_shared<SimulationConfig>(read);
    request.board = host_.board();
    cancel_event_ = std::make_shared<CancelEvent>();
    request.cancel = cancel_event_;
    request.pitches = convergence_pitches_.value_or(std::vector<double>{});
    convergence_pitches_.reset();
    request.analysis = analysis_ ? analysis_ : AnalysisFunction(standard_analysis);
    PreparationInputs inputs;
    inputs.board = host_.board();
    inputs.engineering = host_.engineering_installed();
    PCBViewer& viewer = host_.viewer();
    inputs.view = viewer.snapshot();
    if (viewer.results) inputs.shown_network = viewer.results->network;
    request.prepare = [inputs](const RunOutcome& outcome, const Cancel& cancel) {
        return prepare_result(inputs, *outcome.board, outcome.result, *outcome.config, cancel);
    };
    set_busy(true);
    controls_.progress->SetValue(0);
    controls_.progress_label->SetLabel(u8("Building copper mesh…"));
    // Only a constant-current load draws its current field; the other kinds
    // keep it unused, and what they draw is known only once solved.
    double load_current = 0.0;
    for (const Load& load : read.loads)
        if (load.kind == LOAD_CONSTANT_CURRENT) load_current += load.current;
    host_.log("ANALYZE " + read.power_net + ": " + std::to_string(read.sources.size()) + " source(s), " +
              fmt_g(load_current, 6) + " A, mesh " + fmt_g_scaled(read.mesh_size, 3, 6) + " mm.");

    if (link_) link_->close();
    link_ = std::make_shared<RunLink>();
    link_->on_progress = [this](const std::string& message, double fraction) { on_progress(message, fraction); };
    link_->on_finish = [this](RunOutcome outcome) { finish(std::move(outcome)); };
    try {
        start_analysis_worker(std::move(request), post_to_gui, link_);
    } catch (const std::exception& e) {
        // No thread: nothing will ever post an outcome, so the window must
        // not stay busy.
        link_->close();
        set_busy(false);
        controls_.progress_label->SetLabel(u8("Analysis failed"));
        host_.show_error("The analysis could not be started: " + error_message(e));
    }
}

void RunController::on_progress(const std::string& message, double fraction) {
    if (host_.closed()) return;
    controls_.progress->SetValue(gauge_value(fraction));
    controls_.progress_label->SetLabel(u8(first_characters(message, 75)));
    host_.show_status(message);
}

void RunController::cancel() {
    cancel_event_->set();
    controls_.cancel->Disable();
    controls_.progress_label->SetLabel(u8("Cancellation requested…"));
}

void RunController::retry_deferred_finish() {
    if (!deferred_outcome_) return;
    if (open_modal_dialogs() > 0 || host_.exporting()) {
        finish_timer_->StartOnce(40);
        return;
    }
    RunOutcome outcome = std::move(*deferred_outcome_);
    deferred_outcome_.reset();
    finish(std::move(outcome));
}

void RunController::finish(RunOutcome outcome) {
    if (host_.closed()) return;
    // A dialog's own loop runs posted calls; the result must not change
    // under a dialog that works on it.
    if (open_modal_dialogs() > 0 || host_.exporting()) {
        deferred_outcome_ = std::move(outcome);
        finish_timer_->StartOnce(40);
        return;
    }
    set_busy(false);
    if (outcome.kind != RunKind::complete) {
        show_failure(outcome);
        return;
    }
    // The replaced result goes to the freeing thread with the board view's
    // hold on it, so its last owner lets it go there.
    host_.adopt_result(outcome.result, *outcome.config, outcome.board);
    const std::shared_ptr<Results>& results = host_.results();
    const SimulationConfig& result_config = *host_.result_config();
    const std::shared_ptr<PreparedResult> prepared = std::move(outcome.prepared);
    show_in_viewer(outcome.board, prepared.get());
    controls_.progress->SetValue(1000);
    controls_.progress_label->SetLabel(u8("Complete"));
    for (const std::string& warning : results->warnings) host_.log("WARNING: " + warning);
    const Json& stats = results->stats;
    host_.log("Complete: " + count_text(stats, "nodes") + " nodes, " + count_text(stats, "branches") +
              " branches; residual " + fmt_g(stat(stats, "residual"), 3) + "; current balance " +
              fmt_g(stat(stats, "current_balance"), 3) + " A; power balance " +
              fmt_g(stat(stats, "power_balance"), 3) + " W.");
    host_.show_status("Complete | " + result_config.power_net + " | " + fmt_f(stat(stats, "total_load_current"), 3) +
                      " A | Max Drop: " + fmt_f(stat(stats, "max_drop") * 1000.0, 3) +
                      " mV | Solve: " + fmt_f(stat(stats, "solve_seconds"), 2) + " s");
    host_.result_shown();
    if (!prepared) {
        refresh_tables();
        host_.refresh_engineering();
        return;
    }
    show_prepared_tables(*prepared);
}

void RunController::show_failure(const RunOutcome& outcome) {
    const bool cancelled = outcome.kind == RunKind::cancelled;
    std::string text = outcome.error;
    if (text.empty()) text = cancelled ? "Analysis cancelled." : "Error: Analysis failed.";
    controls_.progress_label->SetLabel(u8(cancelled ? "Cancelled" : "Analysis failed"));
    host_.log(text);
    host_.show_status(utf8(controls_.progress_label->GetLabel()) + " | see Messages");
    host_.show_messages();
    if (!cancelled)
        wxMessageBox(u8(text.substr(0, text.find('\n'))), u8(APP_NAME), wxOK | wxICON_ERROR, host_.frame());
}

void RunController::show_in_viewer(const std::shared_ptr<const BoardData>& board, PreparedResult* prepared) {
    PCBViewer& viewer = host_.viewer();
    // The board the run read is most often the one shown: binding it again
    // would only drop the context tiles, to be drawn again the same.
    if (viewer.board != board)
        viewer.set_board(board);
    else
        viewer.context_selected.reset();
    // A new result is shown against B, and the Compare choice below says so:
    // a Difference left standing would draw the new B − A under a choice
    // that reads B.
    viewer.comparison = Comparison::b;
    const auto config = std::make_shared<const SimulationConfig>(*host_.result_config());
    if (prepared)
        viewer.set_results(host_.results(), config, std::move(prepared->index));
    else
        viewer.set_results(host_.results(), config);
    if (prepared && prepared->view) viewer.adopt_prepared(std::move(*prepared->view));
}

void RunController::show_prepared_tables(PreparedResult& prepared) {
    for (auto& [title, rows] : prepared.result_pages.pages) {
        auto table = tables_.find(title);
        if (table != tables_.end()) table->second->set_rows(std::move(rows));
    }
    if (prepared.result_pages.error) std::rethrow_exception(prepared.result_pages.error);
    host_.show_engineering(prepared);
}

}  // namespace ostrilo::gui
