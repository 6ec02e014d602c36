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

}  // namespace ostrilo
