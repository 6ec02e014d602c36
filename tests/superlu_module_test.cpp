// The sparse LU reaches SuperLU only through its module: the library's abort
// hook is the module's and not the process's, an allocation the library
// gives up on inside the module still ends as the memory sentence, and a
// module that cannot be loaded is told in words.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/cache/lu_module.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// The address sanitizer's allocator ends the program on an allocation it
// cannot make; here it answers null, as the C library's does under a capped
// address space, for any block over 256 MB.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
#endif

namespace ostrilo {
namespace {

FactorHint sparse_lu_under(ColumnOrdering ordering) {
    FactorHint hint;
    hint.options.method = FactorMethod::SparseLU;
    hint.options.ordering = ordering;
    return hint;
}

// Nodes 0 .. n-1 in series through conductance g, node 0 tied to ground
// through g0: with 1 A into the last node, node i sits at 1/g0 + i/g.
SparseMatrix series_chain(int n, double g, double g0) {
    std::vector<Eigen::Triplet<double, int>> t;
    for (int i = 0; i < n; ++i) {
        const double own = (i == 0 ? g0 : 0.0) + (i > 0 ? g : 0.0) + (i + 1 < n ? g : 0.0);
        t.emplace_back(i, i, own);
        if (i + 1 < n) {
            t.emplace_back(i, i + 1, -g);
            t.emplace_back(i + 1, i, -g);
        }
    }
    SparseMatrix m(n, n);
    m.setFromTriplets(t.begin(), t.end());
    return m;
}

// The loaded object whose path ends in `name`; empty when none is.
std::string loaded_path_ending(const std::string& name) {
    struct Search {
        std::string name, found;
    } search{"/" + name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (path.size() >= s->name.size() && path.compare(path.size() - s->name.size(), s->name.size(), s->name) == 0) {
                s->found = path;
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

TEST(SuperLuModule, TheLibraryAndItsAbortHookStayOutOfTheProcesssScope) {
    // A sparse LU loads the module and answers right.
    const int n = 50;
    const double g = 4.0, g0 = 0.5;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
    rhs[n - 1] = 1.0;
    const FactorHint hint = sparse_lu_under(ColumnOrdering::MmdAtPlusA);
    const FactorSolution s = factor_solve(series_chain(n, g, g0), rhs, false, nullptr, &hint);
    ASSERT_FALSE(s.cholesky);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(s.answer(i, 0), 1.0 / g0 + i / g, 1e-12) << "node " << i;

    // Loaded, both of them, but only in the module's own lookup scope: the
    // program links neither, and defines no symbol of the library's.
    const std::string module = loaded_path_ending("ostrilo-superlu.so");
    ASSERT_FALSE(module.empty());
    EXPECT_FALSE(loaded_path_ending("libsuperlu.so.5").empty());
    for (const char* symbol : {"superlu_abort_and_exit", "dgstrf", "get_perm_c", "ostrilo_superlu_table"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, symbol), nullptr) << symbol;

    // Within the module's scope the hook is the module's own, not the one
    // the library ships (which ends the process).
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* hook = dlsym(handle, "superlu_abort_and_exit");
    Dl_info where{};
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(dladdr(hook, &where), 0);
    EXPECT_EQ(std::string(where.dli_fname), module);
    dlclose(handle);
}

// A dense first row on a diagonal: the minimum-degree ordering on A'A
// first counts the product's entries, n(n-1) off the diagonal, then asks
// for them at once (some 576 MB): more than the allocator gives here.
SparseMatrix dense_first_row(int n) {
    std::vector<Eigen::Triplet<double, int>> t;
    for (int i = 0; i < n; ++i) t.emplace_back(i, i, 4.0);
    for (int j = 1; j < n; ++j) t.emplace_back(0, j, 1.0);
    SparseMatrix m(n, n);
    m.setFromTriplets(t.begin(), t.end());
    return m;
}

// 0: the memory sentence for the library's own allocation, then a right
// answer from the same process; else which step went wrong.
int allocation_given_up_then_a_solve() {
    const FactorHint hint = sparse_lu_under(ColumnOrdering::MmdAtA);
    const SparseMatrix m = dense_first_row(12000);
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(m.rows());
    try {
#if defined(__SANITIZE_ADDRESS__)
        // What the library had allocated before it gave up stays allocated:
        // it frees nothing on that path.
        const __lsan::ScopedDisabler leaks_of_the_abandoned_ordering;
#endif
        factor_solve(m, b, false, nullptr, &hint);
        return 4;  // ordered after all
    } catch (const MemoryError& e) {
        const std::string text = e.what();
        // The library's own words follow (not "stopped after allocating",
        // which dgstrf reports without the hook).
        const std::string expected = "Not enough memory to factorise the sparse system of 12,000 equations (sparse LU: ";
        if (text.rfind(expected, 0) != 0) return 1;
    } catch (const FactorError&) {
        return 2;
    } catch (...) {
        return 3;
    }
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(20);
    rhs[19] = 1.0;
    const FactorSolution s = factor_solve(series_chain(20, 2.0, 1.0), rhs, false, nullptr, &hint);
    for (int i = 0; i < 20; ++i)
        if (std::abs(s.answer(i, 0) - (1.0 + i / 2.0)) > 1e-12) return 5;
    return 0;
}

TEST(SuperLuModule, AnAllocationTheLibraryGivesUpOnIsAMemoryErrorNotAnExit) {
    // The library ends the process (status 255) on such a failure unless
    // its call to the abort hook reaches the module's.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reserves more address space than the limit leaves";
#elif defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(allocation_given_up_then_a_solve(), 0);
#else
    // In a child whose address space may grow by only 256 MB.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
        const rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(90);
        _exit(allocation_given_up_then_a_solve());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(SuperLuModule, AModuleThatCannotBeLoadedIsToldWhy) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("ostrilo-superlu-test-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string missing = (folder / "missing" / "ostrilo-superlu.so").string();
    const std::string not_elf = (folder / "ostrilo-superlu.so").string();
    std::ofstream(not_elf) << "not a shared object\n";
    // The module of the build, and the library under it, which loads but
    // has no entry of ours.
    cache_detail::superlu_module();
    const std::string module = loaded_path_ending("ostrilo-superlu.so");
    const std::string library = loaded_path_ending("libsuperlu.so.5");
    ASSERT_FALSE(module.empty());
    ASSERT_FALSE(library.empty());
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::string reason;  // a part of the failure's text
    };
    const std::vector<Case> cases = {
        {"missing", {missing}, missing + ": cannot open shared object file"},
        {"not a shared object", {missing, not_elf}, not_elf + ": "},
        {"no entry", {library}, library + " has no entry ostrilo_superlu_table"},
        {"none to try", {}, "no place to look for it"},
    };
    for (const Case& c : cases) {
        std::string failure;
        EXPECT_EQ(cache_detail::load_superlu_module(c.candidates, failure), nullptr) << c.name;
        EXPECT_NE(failure.find(c.reason), std::string::npos) << c.name << ": " << failure;
    }
    // A missing one is passed over for the next.
    std::string failure;
    const OstriloSuperLu* table = cache_detail::load_superlu_module({missing, module}, failure);
    ASSERT_NE(table, nullptr) << failure;
    EXPECT_EQ(table->version, OSTRILO_SUPERLU_TABLE_VERSION);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ostrilo
