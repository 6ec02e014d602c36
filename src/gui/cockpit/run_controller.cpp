// Running an analysis from the window: the checks and copies at the start,
// the worker, progress into the gauge and its text, cancelling, and taking
// the outcome back on the GUI thread.
#include <cmath>
#include <stdexcept>
#include <utility>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/menuitem.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "gui/cockpit.hpp"
#include "gui/common/disposal.hpp"
#include "gui/cockpit/run_preparation.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/common/wxtext.hpp"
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

MainWindow::RunResources::~RunResources() {
    if (link) link->close();
    if (finish_timer) {
        finish_timer->Stop();
        delete finish_timer;
    }
}

void MainWindow::switch_controls_at_once() {
    for (wxWindow* control : setup_controls) switch_at_once(control);
    switch_at_once(analyze_button);
    switch_at_once(cancel_button);
}

void MainWindow::set_busy(bool busy) {
    running = busy;
    for (wxWindow* control : setup_controls) control->Enable(!busy);
    for (wxMenuItem* item : mutation_menu_items) item->Enable(!busy);
    analyze_button->Enable(!busy);
    cancel_button->Enable(busy);
    // Nothing changes size: a layout here would only make the toolkit
    // measure and place the whole set-up pane again at the start and the
    // end of every run.
}

void MainWindow::start_analysis() {
    if (running) return;
    SimulationConfig read;
    try {
        read = read_config();
        validate_config(read);
        if (read.loads.empty()) throw ValueError("Add at least one load.");
    } catch (const ValueError& e) {
        show_error(e.what());
        return;
    } catch (const std::overflow_error& e) {
        show_error(e.what());
        return;
    }
    config = read;
    RunRequest request;
    request.config = std::make_shared<SimulationConfig>(read);
    request.board = board;
    cancel_event = std::make_shared<CancelEvent>();
    request.cancel = cancel_event;
    request.pitches = convergence_pitches.value_or(std::vector<double>{});
    convergence_pitches.reset();
    request.analysis = analysis ? analysis : AnalysisFunction(standard_analysis);
    PreparationInputs inputs;
    inputs.board = board;
    inputs.engineering = engineering().installed();
    inputs.view = viewer->snapshot();
    if (viewer->results) inputs.shown_network = viewer->results->network;
    request.prepare = [inputs](const RunOutcome& outcome, const Cancel& cancel) {
        return prepare_result(inputs, *outcome.board, outcome.result, *outcome.config, cancel);
    };
    set_busy(true);
    progress->SetValue(0);
    progress_label->SetLabel(u8("Building copper mesh…"));
    // Only a constant-current load draws its current field; the other kinds
    // keep it unused, and what they draw is known only once solved.
    double load_current = 0.0;
    for (const Load& load : read.loads)
        if (load.kind == LOAD_CONSTANT_CURRENT) load_current += load.current;
    log("ANALYZE " + read.power_net + ": " + std::to_string(read.sources.size()) + " source(s), " +
        fmt_g(load_current, 6) + " A, mesh " + fmt_g_scaled(read.mesh_size, 3, 6) + " mm.");

    if (run.link) run.link->close();
    run.link = std::make_shared<RunLink>();
    run.link->on_progress = [this](const std::string& message, double fraction) { on_progress(message, fraction); };
    run.link->on_finish = [this](RunOutcome outcome) { finish_analysis(std::move(outcome)); };
    try {
        start_analysis_worker(std::move(request), post_to_gui, run.link);
    } catch (const std::exception& e) {
        // No thread: nothing will ever post an outcome, so the window must
        // not stay busy.
        run.link->close();
        set_busy(false);
        progress_label->SetLabel(u8("Analysis failed"));
        show_error("The analysis could not be started: " + error_message(e));
    }
}

void MainWindow::on_progress(const std::string& message, double fraction) {
    if (closed) return;
    progress->SetValue(gauge_value(fraction));
    progress_label->SetLabel(u8(first_characters(message, 75)));
    SetStatusText(u8(message));
}

void MainWindow::cancel_analysis() {
    cancel_event->set();
    cancel_button->Disable();
    progress_label->SetLabel(u8("Cancellation requested…"));
}

void MainWindow::retry_deferred_finish() {
    if (!deferred_outcome) return;
    if (open_modal_dialogs() > 0 || engineering().exporting()) {
        run.finish_timer->StartOnce(40);
        return;
    }
    RunOutcome outcome = std::move(*deferred_outcome);
    deferred_outcome.reset();
    finish_analysis(std::move(outcome));
}

void MainWindow::finish_analysis(RunOutcome outcome) {
    if (closed) return;
    // A dialog's own loop runs posted calls; the result must not change
    // under a dialog that works on it.
    if (open_modal_dialogs() > 0 || engineering().exporting()) {
        deferred_outcome = std::move(outcome);
        run.finish_timer->StartOnce(40);
        return;
    }
    set_busy(false);
    if (outcome.kind != RunKind::complete) {
        const bool cancelled = outcome.kind == RunKind::cancelled;
        std::string text = outcome.error;
        if (text.empty()) text = cancelled ? "Analysis cancelled." : "Error: Analysis failed.";
        progress_label->SetLabel(u8(cancelled ? "Cancelled" : "Analysis failed"));
        log(text);
        SetStatusText(progress_label->GetLabel() + u8(" | see Messages"));
        show_messages();
        if (!cancelled)
            wxMessageBox(u8(text.substr(0, text.find('\n'))), u8(APP_NAME), wxOK | wxICON_ERROR, this);
        return;
    }
    // The replaced result goes to the freeing thread with the board view's
    // hold on it, so its last owner lets it go there.
    dispose_later(std::exchange(results, outcome.result));
    result_config = *outcome.config;
    result_board = outcome.board;
    const std::shared_ptr<PreparedResult> prepared = std::move(outcome.prepared);
    // The board the run read is most often the one shown: binding it again
    // would only drop the context tiles, to be drawn again the same.
    if (viewer->board != outcome.board)
        viewer->set_board(outcome.board);
    else
        viewer->context_selected.reset();
    // A new result is shown against B, and the Compare choice below says so:
    // a Difference left standing would draw the new B − A under a choice
    // that reads B.
    viewer->comparison = Comparison::b;
    if (prepared)
        viewer->set_results(results, std::make_shared<const SimulationConfig>(*result_config),
                            std::move(prepared->index));
    else
        viewer->set_results(results, std::make_shared<const SimulationConfig>(*result_config));
    if (prepared && prepared->view) viewer->adopt_prepared(std::move(*prepared->view));
    progress->SetValue(1000);
    progress_label->SetLabel(u8("Complete"));
    for (const std::string& warning : results->warnings) log("WARNING: " + warning);
    const Json& stats = results->stats;
    log("Complete: " + count_text(stats, "nodes") + " nodes, " + count_text(stats, "branches") +
        " branches; residual " + fmt_g(stat(stats, "residual"), 3) + "; current balance " +
        fmt_g(stat(stats, "current_balance"), 3) + " A; power balance " + fmt_g(stat(stats, "power_balance"), 3) +
        " W.");
    SetStatusText(u8("Complete | " + result_config->power_net + " | " + fmt_f(stat(stats, "total_load_current"), 3) +
                     " A | Max Drop: " + fmt_f(stat(stats, "max_drop") * 1000.0, 3) +
                     " mV | Solve: " + fmt_f(stat(stats, "solve_seconds"), 2) + " s"));
    engineering().show_fresh_result();
    if (!prepared) {
        refresh_tables();
        engineering().refresh_engineering_tables();
        return;
    }
    show_prepared_tables(*prepared);
}

void MainWindow::show_prepared_tables(PreparedResult& prepared) {
    for (auto& [title, rows] : prepared.result_pages.pages) {
        auto table = tables.find(title);
        if (table != tables.end()) table->second->set_rows(std::move(rows));
    }
    if (prepared.result_pages.error) std::rethrow_exception(prepared.result_pages.error);
    engineering().show_prepared(prepared.engineering, prepared.engineering_pages, prepared.bottleneck_records,
                                prepared.engineering_log);
}

}  // namespace ostrilo::gui
