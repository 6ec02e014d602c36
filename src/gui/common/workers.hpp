// The window's threads, started one way: named, at the priority their work
// calls for, an exception that escapes their work told rather than lost, and
// kept in a set that joins them before the program ends. Plain C++; no
// toolkit header, so the service clients and the freeing thread use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrilo::gui {

// Told the text of an exception that escaped a worker's work: one line that
// names the thread and the error. Called on the worker.
using WorkerErrorSink = std::function<void(const std::string& text)>;

// What the window does with an error it has no window for: one "ERROR: "
// line on standard error.
void log_worker_error(const std::string& text);

struct WorkerSpec {
    std::string name;  // the system keeps its first 15 bytes
    // Yields to the GUI thread, which must answer the user at once while
    // the work goes on.
    bool below_gui = false;
    WorkerErrorSink on_error = log_worker_error;
};

// Starts a thread that runs `work` as `spec` says. What `work` holds is
// destroyed on the thread once it has returned. Throws std::system_error
// when the system refuses a thread.
std::thread launch_worker(WorkerSpec spec, std::function<void()> work);

// Workers kept until they have ended and been joined. Thread-safe.
class WorkerSet {
public:
    // `cancel`, when given, asks the work to end early; stop calls it.
    // Throws std::system_error when the system refuses a thread.
    void start(WorkerSpec spec, std::function<void()> work, std::function<void()> cancel = {});
    // Cancels every worker started so far and joins it. With a `grace`, it
    // waits that long at most: a worker still running then is let go, it
    // finds itself released and what it delivers later is dropped.
    void stop(std::optional<std::chrono::milliseconds> grace = std::nullopt);
    // On a worker of this set: runs `post` (which hands an outcome on) and
    // answers true, unless the worker has been let go; then the answer is
    // false. Never runs while a stop lets workers go.
    bool deliver(const std::function<void()>& post);
    // True on a worker of this set that a stop has let go.
    bool released() const;
    // Workers started and not yet ended.
    std::size_t live() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::function<void()> cancel;
    };
    static void join_ended(std::list<Worker>& workers);

    mutable std::mutex mutex_;
    std::list<Worker> workers_;
    // Raised by a stop that lets a worker go: a worker of an earlier
    // generation has been released.
    std::atomic<std::uint64_t> generation_{1};
};

}  // namespace ostrilo::gui
