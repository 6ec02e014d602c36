// One analysis run off the GUI thread, without the toolkit: the worker
// thread "Brastoke DC solver" that runs the analysis on shared copies of the
// board, the set-up and the cancel token, relays every progress report and
// posts exactly one outcome back through a posting function the window
// supplies. Whether the run was cancelled is told by the kind of the
// exception that ended it, never by the words of an error text.
//
// Every worker is kept in a process-wide set until it has ended, so the
// program can cancel and join all of them before it exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// The name the worker is known by. The system's thread name is cut to the
// 15 characters that Linux keeps.
inline constexpr const char* WORKER_NAME = "Brastoke DC solver";

enum class RunKind { complete, cancelled, failed };

struct PreparedResult;

struct RunOutcome {
    RunKind kind = RunKind::failed;
    std::shared_ptr<Results> result;               // complete runs only
    std::shared_ptr<SimulationConfig> config;      // the run's own copy of the set-up
    std::shared_ptr<const BoardData> board;        // the board the run read
    std::string error;                             // cancelled and failed runs: never empty
    // Complete runs: what the window shows of the result, made on the
    // worker; null when it could not be made there (the window then makes
    // it itself, and meets the same error in its own turn).
    std::shared_ptr<PreparedResult> prepared;
};

// Makes the outcome's prepared part on the worker, after the result and
// before the post. It may raise AnalysisCancelled, which cancels the run.
using Prepare = std::function<std::shared_ptr<PreparedResult>(const RunOutcome& outcome, const Cancel& cancel)>;

// The work of one run: analyze, or a convergence study when `pitches` is not
// empty (which then sets config.mesh_size to the finest network's pitch).
using AnalysisFunction = std::function<Results(const BoardData& board, SimulationConfig& config,
                                               const std::vector<double>& pitches, const Progress& progress,
                                               const Cancel& cancel)>;
Results standard_analysis(const BoardData& board, SimulationConfig& config, const std::vector<double>& pitches,
                          const Progress& progress, const Cancel& cancel);

// Hands a call to the GUI thread; called from the worker, so it must be
// safe to call from any thread.
using Post = std::function<void(std::function<void()>)>;

// The GUI side of a run. Only the GUI thread reads or changes it; the
// worker only carries it inside the calls it posts. Closing it makes every
// later post of the run do nothing.
struct RunLink {
    bool alive = true;
    std::function<void(const std::string& message, double fraction)> on_progress;
    std::function<void(RunOutcome outcome)> on_finish;
    void close() {
        alive = false;
        on_progress = {};
        on_finish = {};
    }
};

struct RunRequest {
    std::shared_ptr<const BoardData> board;
    std::shared_ptr<SimulationConfig> config;
    std::vector<double> pitches;
    std::shared_ptr<CancelEvent> cancel;
    AnalysisFunction analysis = standard_analysis;
    Prepare prepare;  // empty: nothing is prepared
};

// Starts the worker for one run and returns at once. The worker posts
// on_progress calls, at most one waiting at a time, each showing the latest
// report when it runs, and then exactly one on_finish.
void start_analysis_worker(RunRequest request, Post post, std::shared_ptr<RunLink> link);

// The text of a failed run: "<Type>: <message>", then a line saying where it
// was raised.
std::string failure_text(const std::exception& error);

// Cancels every worker that has not ended and waits for each to end, for
// the factorisations that cancelled runs left running and for the frees
// handed to the freeing thread.
void stop_analysis_workers();
// Workers started and not yet ended.
std::size_t live_analysis_workers();

}  // namespace ostrilo::gui
