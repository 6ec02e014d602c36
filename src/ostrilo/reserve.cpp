#include "ostrilo/reserve.hpp"

#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

namespace ostrilo {
namespace {

enum Phase : int { NONE, HELD, RELEASING, RELEASED };

struct Reserve {
    std::mutex lock;  // scopes only; the handler never takes it
    int scopes = 0;
    std::new_handler previous = nullptr;
    void* block = nullptr;
    std::size_t bytes = 0;
    std::atomic<int> phase{NONE};
    std::atomic<unsigned> releases{0};
    std::atomic<bool> exhausted{false};
};

Reserve& reserve() {
    static Reserve r;
    return r;
}

// The number of releases this thread has already retried after.
thread_local unsigned retried_after = 0;

void on_allocation_failure() {
    Reserve& r = reserve();
    int held = HELD;
    if (r.phase.compare_exchange_strong(held, RELEASING, std::memory_order_acq_rel)) {
        r.exhausted.store(true, std::memory_order_release);
        munmap(r.block, r.bytes);
        r.releases.fetch_add(1, std::memory_order_acq_rel);
        r.phase.store(RELEASED, std::memory_order_release);
        retried_after = r.releases.load(std::memory_order_acquire);
        return;
    }
    // Another thread is giving the reserve up, or has: each thread that
    // failed before that release tries once more after it, as the space
    // came free for it too.
    while (r.phase.load(std::memory_order_acquire) == RELEASING) std::this_thread::yield();
    const unsigned releases = r.releases.load(std::memory_order_acquire);
    if (retried_after != releases) {
        retried_after = releases;
        return;
    }
    throw std::bad_alloc();
}

}  // namespace

MemoryReserve::MemoryReserve(std::size_t bytes) {
    Reserve& r = reserve();
    std::lock_guard guard(r.lock);
    if (r.scopes++ > 0) return;
    // Address space, not memory: the block is never touched, and under an
    // address-space limit it is what the failed allocation lacked.
    void* block = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
        r.block = nullptr;
        r.exhausted.store(true, std::memory_order_release);
        r.phase.store(RELEASED, std::memory_order_release);
    } else {
        r.block = block;
        r.bytes = bytes;
        r.exhausted.store(false, std::memory_order_release);
        r.phase.store(HELD, std::memory_order_release);
    }
    r.previous = std::set_new_handler(on_allocation_failure);
}

MemoryReserve::~MemoryReserve() {
    Reserve& r = reserve();
    std::lock_guard guard(r.lock);
    if (--r.scopes > 0) return;
    std::set_new_handler(r.previous);
    r.previous = nullptr;
    // The handler may still be running on a thread that failed last.
    while (r.phase.load(std::memory_order_acquire) == RELEASING) std::this_thread::yield();
    int held = HELD;
    if (r.phase.compare_exchange_strong(held, NONE, std::memory_order_acq_rel)) munmap(r.block, r.bytes);
    r.phase.store(NONE, std::memory_order_release);
    r.block = nullptr;
    r.exhausted.store(false, std::memory_order_release);
}

bool memory_exhausted() noexcept { return reserve().exhausted.load(std::memory_order_acquire); }

void check_memory() {
    if (memory_exhausted()) throw std::bad_alloc();
}

}  // namespace ostrilo
