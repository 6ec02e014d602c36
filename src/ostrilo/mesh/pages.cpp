// Huge-page advice and faulting in by pieces, through madvise.
#include "ostrilo/mesh/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "ostrilo/mesh/ordered.hpp"

namespace ostrilo::meshing {
namespace {

// Below this an array is not worth a system call.
constexpr std::size_t WORTH_ADVISING = std::size_t{4} << 20;
// The pieces faulted in side by side: whole huge pages.
constexpr std::size_t FAULT_PIECE = std::size_t{8} << 20;

struct PageRange {
    std::uintptr_t begin = 0, end = 0;
};

// The whole pages inside [data, data + bytes).
PageRange whole_pages(const void* data, std::size_t bytes) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    PageRange r{(at + page - 1) / page * page, (at + bytes) / page * page};
    if (r.end < r.begin) r.end = r.begin;
    return r;
}

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (data == nullptr || bytes < WORTH_ADVISING) return;
    const PageRange r = whole_pages(data, bytes);
    if (r.end > r.begin) madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void fault_in(const void* data, std::size_t bytes, unsigned threads, const Cancel& cancel) {
#ifdef MADV_POPULATE_WRITE
    if (data == nullptr || bytes < WORTH_ADVISING) return;
    const PageRange r = whole_pages(data, bytes);
    const std::size_t count = (r.end - r.begin + FAULT_PIECE - 1) / FAULT_PIECE;
    run_in_order(
        count, threads, cancel,
        [&](std::size_t i, const Cancel&, unsigned) {
            const std::uintptr_t begin = r.begin + i * FAULT_PIECE;
            const std::uintptr_t end = std::min(r.end, begin + FAULT_PIECE);
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
        },
        [](std::size_t) {});
#else
    (void)data;
    (void)bytes;
    (void)threads;
    (void)cancel;
#endif
}

}  // namespace ostrilo::meshing
