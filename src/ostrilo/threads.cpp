// The analysis's thread count: asked for, or the machine's cores up to 8.
#include "ostrilo/threads.hpp"

#include <algorithm>
#include <thread>

namespace ostrilo {

unsigned thread_count(unsigned asked) {
    if (asked != 0) return asked;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace ostrilo
