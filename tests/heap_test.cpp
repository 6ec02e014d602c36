// The tunables the program restarts with for huge pages.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ostrilo/heap.hpp"

namespace {

using ostrilo::huge_page_tunables;

TEST(HugePageTunables, AddedToWhatIsThereUnlessTheUserNamedThem) {
    struct Case {
        const char* current;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=1", std::nullopt},
        // The user's own choice stands, off or on, wherever it is listed.
        {"glibc.malloc.hugetlb=0", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
        // Names that only begin or end alike are other tunables.
        {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
        {"xglibc.malloc.hugetlb=0", "xglibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(huge_page_tunables(c.current), c.expected) << (c.current != nullptr ? c.current : "(unset)");
}

}  // namespace
