// Large heap blocks on transparent huge pages. A run's time is much of it
// the first touch of fresh memory (the mesh's cells, the factor's values):
// the kernel faults each page in and clears it, and on 4 KiB pages, under a
// hypervisor above all, that costs several seconds a gigabyte. glibc's
// malloc advises huge pages for the blocks it maps when its
// `glibc.malloc.hugetlb` tunable is 1; tunables are read only as a program
// starts, so the program starts itself again with it set.
#pragma once

#include <optional>
#include <string>

namespace ostrilo {

// The GLIBC_TUNABLES value (`current`, null when unset) that adds
// glibc.malloc.hugetlb=1 to what is there; none when the tunable is named
// already, whatever its value (the user's choice stands).
std::optional<std::string> huge_page_tunables(const char* current);

// Runs this program again in this process (the same arguments, streams and
// process id) with the tunable added to the environment. Returns when the
// tunable is named already, or when the program could not be started again
// (it then goes on as it is).
void restart_on_huge_pages(char** argv);

// While one lives, a heap glibc's malloc makes for a thread is made ready
// whole (its 64 MiB at once) instead of 128 KiB at a time: only a 2 MiB
// stretch made ready in one piece can get a huge page, so threads that
// build millions of small blocks (the cutting threads' cells) otherwise
// fault their heaps in 4 KiB at a time, and at eight threads the kernel's
// share of a run grows by seconds. Made before such threads start their
// work, ended when it is done: beyond that the pad would keep up to a
// heap's worth of freed memory mapped on every thread. Several may live
// at once; the pad goes back when the last ends.
class WholeThreadHeaps {
public:
    WholeThreadHeaps();
    ~WholeThreadHeaps();
    WholeThreadHeaps(const WholeThreadHeaps&) = delete;
    WholeThreadHeaps& operator=(const WholeThreadHeaps&) = delete;
};

}  // namespace ostrilo
