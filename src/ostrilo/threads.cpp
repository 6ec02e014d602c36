// The analysis's thread count: asked for, or the machine's cores up to 8.
#include "ostrilo/threads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace ostrilo {

namespace {
std::atomic<unsigned> asked_threads{0};
}  // namespace

void set_meshing_threads(unsigned threads) { asked_threads.store(threads); }

unsigned meshing_threads() {
    const unsigned asked = asked_threads.load();
    if (asked != 0) return asked;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace ostrilo
