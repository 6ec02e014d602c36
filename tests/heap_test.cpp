// The tunables the program restarts with for huge pages.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <optional>
#include <string>

#include "ostrilo/heap.hpp"
#include "temp_folder.hpp"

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

// The restart runs this very program again: started with the probe's file
// named, the second run writes down the name the system gives it and the
// tunables it was started with, and ends.
TEST(HugePageRestart, TheProgramStartsAgainUnderItsOwnNameWithTheTunable) {
    if (const char* probe = std::getenv("OSTRILO_RESTART_PROBE")) {
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        std::ofstream(probe) << name << "\n" << (tunables != nullptr ? tunables : "") << "\n";
        return;
    }
    const ostrilo::fixtures::TempFolder folder;
    const std::string probe = (folder.path() / "probe.txt").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("OSTRILO_RESTART_PROBE", probe.c_str(), 1);
        ::unsetenv("GLIBC_TUNABLES");
        char program[] = "any-name-at-all";
        char filter[] = "--gtest_filter=HugePageRestart.TheProgramStartsAgainUnderItsOwnNameWithTheTunable";
        char* argv[] = {program, filter, nullptr};
        ostrilo::restart_on_huge_pages(argv);
        ::_exit(3);  // not restarted
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(probe);
    std::string name, tunables;
    std::getline(in, name);
    std::getline(in, tunables);
    EXPECT_EQ(name, "heap_test");
    EXPECT_EQ(tunables, "glibc.malloc.hugetlb=1");
}

}  // namespace
