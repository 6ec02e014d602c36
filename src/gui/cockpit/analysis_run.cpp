#include "gui/cockpit/analysis_run.hpp"

#include <mutex>

#include "gui/common/disposal.hpp"
#include "gui/common/workers.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/solver.hpp"

namespace ostrilo::gui {

namespace {

// Never destroyed, like the service workers' set.
WorkerSet& analysis_workers() {
    static WorkerSet* set = new WorkerSet;
    return *set;
}

// The latest progress report not yet shown, and whether a call to show it
// is already on its way to the GUI thread.
struct ProgressMailbox {
    std::mutex mutex;
    std::string message;
    double fraction = 0.0;
    bool pending = false;
};

// At most one progress call waits for the GUI thread, and it shows the
// latest report when it runs: a window kept busy for a while (or a solver
// reporting faster than the window paints) then finds one call, not a queue
// of stale ones to work through.
Progress progress_relay(const Post& post, const std::shared_ptr<RunLink>& link) {
    auto mailbox = std::make_shared<ProgressMailbox>();
    return [post, link, mailbox](const std::string& message, double fraction) {
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->message = message;
            mailbox->fraction = fraction;
            if (mailbox->pending) return;
            mailbox->pending = true;
        }
        post([link, mailbox] {
            std::string latest;
            double at = 0.0;
            {
                std::lock_guard lock(mailbox->mutex);
                mailbox->pending = false;
                latest = std::move(mailbox->message);
                at = mailbox->fraction;
            }
            if (link->alive && link->on_progress) link->on_progress(latest, at);
        });
    };
}

void run(const RunRequest& request, const Post& post, const std::shared_ptr<RunLink>& link) {
    const Progress progress = progress_relay(post, link);
    RunOutcome outcome;
    outcome.config = request.config;
    outcome.board = request.board;
    try {
        Results result = request.analysis(*request.board, *request.config, request.pitches, progress,
                                          Cancel(request.cancel.get()));
        // A cancel that came after the solver's last check still drops the result.
        check_cancel(Cancel(request.cancel.get()));
        outcome.result = std::make_shared<Results>(std::move(result));
        if (request.prepare) {
            try {
                outcome.prepared = request.prepare(outcome, Cancel(request.cancel.get()));
            } catch (const AnalysisCancelled&) {
                throw;
            } catch (...) {
                // Left to the window, which raises the same error where the
                // result is shown, as it would without a preparation.
                outcome.prepared.reset();
            }
            check_cancel(Cancel(request.cancel.get()));
        }
        outcome.kind = RunKind::complete;
    } catch (const AnalysisCancelled& e) {
        outcome.kind = RunKind::cancelled;
        outcome.error = e.what();
        // Freed here rather than on the GUI thread.
        outcome.result.reset();
        outcome.prepared.reset();
    } catch (const std::exception& e) {
        outcome.kind = RunKind::failed;
        outcome.error = failure_text(e);
        outcome.result.reset();
    } catch (...) {
        outcome.kind = RunKind::failed;
        outcome.result.reset();
        outcome.error = "Error: Unexpected failure.\n    raised in the analysis on the thread \"" +
                        std::string(WORKER_NAME) + "\"";
    }
    post([link, outcome = std::move(outcome)]() mutable {
        if (link->alive && link->on_finish) link->on_finish(std::move(outcome));
    });
}

}  // namespace

Results standard_analysis(const BoardData& board, SimulationConfig& config, const std::vector<double>& pitches,
                          const Progress& progress, const Cancel& cancel) {
    if (!pitches.empty()) {
        auto [result, study] = convergence_analysis(board, config, pitches, progress, cancel);
        (void)study;  // the result carries it in its convergence field
        if (result.network) config.mesh_size = result.network->mesh_size;
        return std::move(result);
    }
    return analyze(board, config, progress, cancel);
}

std::string failure_text(const std::exception& error) {
    return std::string(error_type_name(error)) + ": " + error_message(error) +
           "\n    raised in the analysis on the thread \"" +
           WORKER_NAME + "\"";
}

void start_analysis_worker(RunRequest request, Post post, std::shared_ptr<RunLink> link) {
    std::shared_ptr<CancelEvent> cancel = request.cancel;
    // The solver (and the thread team its factorisation starts from here)
    // yields to the GUI thread, which must answer the user at once while it
    // runs.
    WorkerSpec spec{WORKER_NAME, true, log_worker_error};
    auto work = [request = std::move(request), post = std::move(post), link = std::move(link)] {
        run(request, post, link);
    };
    analysis_workers().start(std::move(spec), std::move(work), [cancel] {
        if (cancel) cancel->set();
    });
}

void stop_analysis_workers() {
    analysis_workers().stop();
    // A cancel leaves a factorisation running that no worker waits for.
    join_abandoned_factorisations();
    finish_disposals();
}

std::size_t live_analysis_workers() { return analysis_workers().live(); }

}  // namespace ostrilo::gui
