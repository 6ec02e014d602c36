// The freeing thread: what is handed over is freed there, not on the
// caller's thread, in the order given, and finishing waits for all of it.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/common/disposal.hpp"

namespace ostrilo::gui {
namespace {

using namespace std::chrono_literals;

struct Ends {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
};

// Records its own end; the first one freed holds the thread up a while, so
// a finish that did not wait would find the rest still there.
struct Recorder {
    std::shared_ptr<Ends> ends;
    int number = 0;
    Recorder(std::shared_ptr<Ends> e, int n) : ends(std::move(e)), number(n) {}
    Recorder(Recorder&& other) noexcept : ends(std::move(other.ends)), number(other.number) {}
    ~Recorder() {
        if (!ends) return;  // moved from
        if (number == 0) std::this_thread::sleep_for(50ms);
        std::lock_guard lock(ends->mutex);
        ends->order.push_back(number);
        ends->threads.push_back(std::this_thread::get_id());
    }
};

TEST(Disposal, HandOversAreFreedOnTheirOwnThreadInOrderAndFinishingWaitsForThem) {
    // Twice: a finish ends the thread, and the next hand-over starts it again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto ends = std::make_shared<Ends>();
        for (int n = 0; n < 5; ++n) {
            if (n % 2 == 0)
                dispose_later_value(Recorder(ends, n));
            else
                dispose_later(std::make_shared<Recorder>(ends, n));
        }
        dispose_later(nullptr);  // nothing to free
        finish_disposals();
        EXPECT_EQ(pending_disposals(), 0u);
        std::lock_guard lock(ends->mutex);
        EXPECT_EQ(ends->order, (std::vector<int>{0, 1, 2, 3, 4}));
        for (const std::thread::id& id : ends->threads) {
            EXPECT_NE(id, std::this_thread::get_id());
            EXPECT_EQ(id, ends->threads.front());
        }
    }
}

}  // namespace
}  // namespace ostrilo::gui
