// Starting, naming, lowering, reporting and joining the window's threads.
#include "gui/common/workers.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ostrilo/errors.hpp"

namespace ostrilo::gui {

namespace {

// The set a worker belongs to and the generation it was started in.
struct Membership {
    const void* set = nullptr;
    std::uint64_t generation = 0;
};
thread_local Membership membership;

void lower_priority() {
    // Failing to lower it is harmless.
    errno = 0;
    const int nice_now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(nice_now + 5, 19));
}

// The text of the exception under way.
std::string failure_line(const std::string& name) {
    std::string what = "Unexpected failure.";
    try {
        throw;
    } catch (const std::exception& e) {
        what = error_message(e);
    } catch (...) {
    }
    return "The thread \"" + name + "\" ended on an error: " + what;
}

void report(const WorkerSpec& spec) {
    const std::string text = failure_line(spec.name);
    try {
        if (spec.on_error) spec.on_error(text);
    } catch (...) {
        // A sink that fails has nowhere left to tell it.
    }
}

// The life of a worker on its own thread. Whatever the work held is let go
// before the thread counts as ended.
void run_worker(const WorkerSpec& spec, std::function<void()>& work) {
    pthread_setname_np(pthread_self(), spec.name.substr(0, 15).c_str());
    if (spec.below_gui) lower_priority();
    try {
        work();
    } catch (...) {
        report(spec);
    }
    work = nullptr;
}

}  // namespace

void log_worker_error(const std::string& text) { std::cerr << "ERROR: " << text << "\n" << std::flush; }

std::thread launch_worker(WorkerSpec spec, std::function<void()> work) {
    return std::thread([spec = std::move(spec), work = std::move(work)]() mutable { run_worker(spec, work); });
}

void WorkerSet::join_ended(std::list<Worker>& workers) {
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load(std::memory_order_acquire)) {
            if (it->thread.joinable()) it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

void WorkerSet::start(WorkerSpec spec, std::function<void()> work, std::function<void()> cancel) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    join_ended(workers_);
    const Membership member{this, generation_.load()};
    std::thread thread([spec = std::move(spec), work = std::move(work), member, done]() mutable {
        membership = member;
        run_worker(spec, work);
        done->store(true, std::memory_order_release);
    });
    workers_.push_back(Worker{std::move(thread), done, std::move(cancel)});
}

void WorkerSet::stop(std::optional<std::chrono::milliseconds> grace) {
    std::list<Worker> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(workers_);
    }
    for (Worker& worker : pending)
        if (worker.cancel) worker.cancel();
    if (!grace) {
        for (Worker& worker : pending)
            if (worker.thread.joinable()) worker.thread.join();
        return;
    }
    const auto until = std::chrono::steady_clock::now() + *grace;
    for (Worker& worker : pending) {
        while (!worker.done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    join_ended(pending);
    if (pending.empty()) return;
    {
        // Under the lock: no straggler is half-way through a delivery.
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1);
    }
    for (Worker& worker : pending) worker.thread.detach();  // it finds itself released
}

bool WorkerSet::deliver(const std::function<void()>& post) {
    std::lock_guard lock(mutex_);
    if (membership.set != this || membership.generation != generation_.load()) return false;
    post();
    return true;
}

bool WorkerSet::released() const {
    return membership.set == this && membership.generation != generation_.load();
}

std::size_t WorkerSet::live() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Worker& worker : workers_)
        if (!worker.done->load(std::memory_order_acquire)) ++n;
    return n;
}

}  // namespace ostrilo::gui
