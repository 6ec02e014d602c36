// The restart with glibc's malloc on transparent huge pages.
#include "ostrilo/heap.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "ostrilo/program.hpp"

namespace ostrilo {

namespace {

constexpr const char* HUGE_PAGES = "glibc.malloc.hugetlb=1";

// Whether a colon-separated tunables list names glibc.malloc.hugetlb.
bool names_huge_pages(const std::string& tunables) {
    const std::string name = "glibc.malloc.hugetlb=";
    for (std::size_t at = 0; at <= tunables.size();) {
        const std::size_t end = std::min(tunables.find(':', at), tunables.size());
        if (tunables.compare(at, name.size(), name) == 0 && end - at >= name.size()) return true;
        at = end + 1;
    }
    return false;
}

// A thread heap's largest size, and glibc's default pad.
constexpr int WHOLE_HEAP = 64 << 20;
constexpr int DEFAULT_PAD = 128 << 10;
// Setting the pad turns glibc's sliding threshold for mapping blocks of
// their own off, and left at its starting 128 KiB every mid-sized block
// would be mapped and faulted in afresh each time. Fixed at 8 MiB, a
// window's frames are still reused from the heaps; where the sliding one
// stops (32 MiB), blocks freed in the heaps kept a run's peak some 20 bytes
// a node higher.
constexpr int OWN_MAPPING_FROM = 8 << 20;

std::mutex& pad_lock() {
    static std::mutex lock;
    return lock;
}
int whole_heap_holders = 0;  // guarded by pad_lock()

}  // namespace

WholeThreadHeaps::WholeThreadHeaps() {
    const std::lock_guard guard(pad_lock());
    if (whole_heap_holders++ > 0) return;
    mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_FROM);
    mallopt(M_TOP_PAD, WHOLE_HEAP);
}

WholeThreadHeaps::~WholeThreadHeaps() {
    const std::lock_guard guard(pad_lock());
    if (--whole_heap_holders == 0) mallopt(M_TOP_PAD, DEFAULT_PAD);
}

std::optional<std::string> huge_page_tunables(const char* current) {
    const std::string tunables = current != nullptr ? current : "";
    if (names_huge_pages(tunables)) return std::nullopt;
    return tunables.empty() ? std::string(HUGE_PAGES) : tunables + ":" + HUGE_PAGES;
}

void restart_on_huge_pages(char** argv) {
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> tunables = huge_page_tunables(current);
    if (!tunables || argv == nullptr || argv[0] == nullptr) return;
    const std::optional<std::string> before = current != nullptr ? std::optional<std::string>(current) : std::nullopt;
    if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
    // The program's own file, not a name looked up on PATH: the same
    // program starts again whatever argv[0] says. Started by its path, not
    // as /proc/self/exe, it keeps its name ("exe" otherwise) in ps, top and
    // pkill.
    const std::string self = program_path();
    ::execv(self.empty() ? "/proc/self/exe" : self.c_str(), argv);
    // Not restarted: the run goes on with small pages, and the environment
    // its children inherit is the one it was given.
    if (before) ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace ostrilo
