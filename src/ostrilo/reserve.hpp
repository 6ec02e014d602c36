// Address space held back while an analysis runs, for the work that cannot
// stop safely in the middle. GEOS's rectangle clipper is not exception-safe:
// an allocation that fails inside it unwinds into its own half-built state
// and crashes the process. While a MemoryReserve is alive, the first failed
// allocation gives the reserve up (std::new_handler) and succeeds on the
// retry instead of throwing; the work then ends at its next check_memory(),
// before it starts another such operation, with std::bad_alloc.
#pragma once

#include <cstddef>

namespace ostrilo {

class MemoryReserve {
public:
    // Enough for the operations in flight on every meshing thread to finish.
    static constexpr std::size_t DEFAULT_BYTES = std::size_t{64} << 20;

    // Reserves (and installs the handler) for the first live reserve of the
    // process; nested or concurrent ones share it. When even the reserve
    // cannot be had, memory counts as exhausted from the start.
    explicit MemoryReserve(std::size_t bytes = DEFAULT_BYTES);
    ~MemoryReserve();
    MemoryReserve(const MemoryReserve&) = delete;
    MemoryReserve& operator=(const MemoryReserve&) = delete;
};

// True once the live reserve was given up (or could not be had).
bool memory_exhausted() noexcept;

// Throws std::bad_alloc when memory_exhausted().
void check_memory();

}  // namespace ostrilo
