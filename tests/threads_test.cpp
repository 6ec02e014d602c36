// The helper threads shared by every call that runs jobs side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ostrilo/threads.hpp"

namespace {

using namespace ostrilo;
using namespace std::chrono_literals;

// Waits up to a few seconds for `done()`; false if it never came.
template <class Done>
bool comes(const Done& done) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Helpers held by one call while another is offered to them, then a third
// is offered and ends at once: once free, they must take up the second
// call's jobs, not wait for a call yet to come while its caller (who
// offered them to the helpers alone) goes on with other work.
TEST(Threads, AnEarlierCallsJobsAreTakenUpOnceALaterCallIsDone) {
    std::atomic<bool> release{false};
    std::atomic<int> holding{0};
    std::thread holder([&] {
        run_side_by_side(64, 8, [&](std::size_t) {
            ++holding;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    });
    // Its caller and (at least) seven helpers, which the calls below, on
    // fewer threads, add none to.
    ASSERT_TRUE(comes([&] { return holding >= 8; }));
    std::this_thread::sleep_for(20ms);  // the other helpers to come to it
    std::atomic<int> done{0};
    HelpersAtWork earlier(8, 4, [&](std::size_t) { ++done; });
    std::thread later([] { run_side_by_side(2, 4, [](std::size_t) {}); });
    later.join();
    release = true;
    holder.join();
    EXPECT_TRUE(comes([&] { return done == 8; })) << done << " of 8 jobs done by the helpers";
    earlier.wait();
    EXPECT_EQ(done, 8);
}

// Calls within jobs, to any depth, on any count: each job runs once.
TEST(Threads, EveryJobOfNestedCallsRunsOnce) {
    struct Case {
        unsigned threads;
        std::size_t outer, inner;
    };
    for (const Case& c : std::vector<Case>{{1, 5, 7}, {2, 3, 1}, {4, 16, 33}, {8, 9, 100}}) {
        std::vector<std::atomic<int>> ran(c.outer * c.inner);
        {
            HelpersAtWork aside(c.outer, c.threads, [&](std::size_t k) {
                run_side_by_side(c.inner, [&](std::size_t j) { ++ran[k * c.inner + j]; });
            });
            run_side_by_side(c.outer, c.threads, [&](std::size_t k) {
                run_side_by_side(c.inner, [&](std::size_t) { std::this_thread::yield(); });
                (void)k;
            });
            aside.wait();
        }
        for (std::size_t k = 0; k < ran.size(); ++k)
            EXPECT_EQ(ran[k].load(), 1) << "job " << k << " on " << c.threads << " threads";
    }
}

}  // namespace
