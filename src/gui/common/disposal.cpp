#include "gui/common/disposal.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "gui/common/workers.hpp"

namespace ostrilo::gui {

namespace {

struct Freeing {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<void>> queue;
    std::size_t busy = 0;  // taken off the queue and not yet freed
    bool stopping = false;
    std::thread thread;
    // A program that never called finish_disposals still frees everything
    // before it ends (a thread left joinable would end it abnormally).
    ~Freeing() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.notify_one();
        }
        if (thread.joinable()) thread.join();
    }
};

Freeing& freeing() {
    static Freeing f;
    return f;
}

void free_loop() {
    Freeing& f = freeing();
    std::unique_lock lock(f.mutex);
    for (;;) {
        f.wake.wait(lock, [&] { return !f.queue.empty() || f.stopping; });
        if (f.queue.empty()) return;
        std::shared_ptr<void> item = std::move(f.queue.front());
        f.queue.pop_front();
        ++f.busy;
        lock.unlock();
        item.reset();
        lock.lock();
        --f.busy;
    }
}

}  // namespace

void dispose_later(std::shared_ptr<void> holder) {
    if (!holder) return;
    Freeing& f = freeing();
    {
        std::lock_guard lock(f.mutex);
        // While the thread is being ended no new one is started.
        if (!f.thread.joinable() && !f.stopping) {
            try {
                // Like the analysis worker, it yields to the GUI thread it relieves.
                f.thread = launch_worker(WorkerSpec{"ostrilo free", true, log_worker_error}, free_loop);
            } catch (const std::system_error&) {
                // No thread: freed here after all, outside the lock below.
            }
        }
        if (f.thread.joinable()) {
            f.queue.push_back(std::move(holder));
            f.wake.notify_one();
            return;
        }
    }
    holder.reset();
}

void finish_disposals() {
    Freeing& f = freeing();
    std::thread ending;
    {
        std::lock_guard lock(f.mutex);
        if (!f.thread.joinable()) return;
        f.stopping = true;
        f.wake.notify_one();
        ending = std::move(f.thread);
    }
    ending.join();
    std::lock_guard lock(f.mutex);
    f.stopping = false;
}

std::size_t pending_disposals() {
    Freeing& f = freeing();
    std::lock_guard lock(f.mutex);
    return f.queue.size() + f.busy;
}

}  // namespace ostrilo::gui
