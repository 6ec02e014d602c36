// Output files put in place whole or not at all, and what an interrupted run
// leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ostrilo/errors.hpp"
#include "ostrilo/outfile.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace ostrilo;
using fixtures::slurp;
using fixtures::spill;
using Folder = fixtures::TempFolder;

namespace {

// Every name of a folder with its content.
std::map<std::string, std::string> contents(const fs::path& folder) {
    // A directory is listed in no fixed order; the map sorts by name, so two states of a folder
    // can be compared whole.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = slurp(e.path());
    return out;
}

}  // namespace

TEST(OutputFiles, TemporariesAreExclusivePrivateNamesBesideTheTarget) {
    Folder folder;
    const fs::path target = folder.path() / "report.html";
    // The mask belongs to the whole process. It is fixed here so that the expected mode is known,
    // 0666 without 022 being 0644, and put back after the block.
    const mode_t old_mask = ::umask(022);
    std::string name_a, name_b;
    {
        outfile::Temporary a(target), b(target);
        name_a = a.path().filename().string();
        name_b = b.path().filename().string();
        EXPECT_EQ(a.path().parent_path(), folder.path());
        // rfind with start 0 can match at the very front only, so this asks whether the name
        // begins with the prefix.
        EXPECT_EQ(name_a.rfind(".report.html.", 0), 0u) << name_a;
        EXPECT_NE(name_a, name_b);
        EXPECT_GE(name_a.size(), std::string(".report.html.").size() + 16 + 4);
        struct stat st {};
        // lstat does not follow links, so a link at this name would fail the regular-file check
        // even if it led to a regular file.
        ASSERT_EQ(::lstat(a.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
        EXPECT_EQ(outfile::live_count(), 2);
    }
    ::umask(old_mask);
    EXPECT_TRUE(contents(folder.path()).empty());  // dropped unfinished: removed
    EXPECT_EQ(outfile::live_count(), 0);
}

TEST(OutputFiles, RemovingLiveTemporariesLeavesOnlyFinishedFiles) {
    Folder folder;
    auto kept = std::make_unique<outfile::Temporary>(folder.path() / "kept.csv");
    kept->write("kept");
    // After the commit the object still exists but no longer counts as live, so the clean-up below
    // must pass over its file.
    kept->commit();
    outfile::Temporary open(folder.path() / "open.csv");
    open.write("half");
    outfile::Temporary closed(folder.path() / "closed.csv");
    // Closing is not finishing: the file has its temporary name until a commit, and the clean-up
    // removes it like the open one.
    closed.close();
    EXPECT_EQ(contents(folder.path()).size(), 3u);
    outfile::remove_live_temporaries();
    EXPECT_EQ(contents(folder.path()), (std::map<std::string, std::string>{{"kept.csv", "kept"}}));
    EXPECT_EQ(outfile::live_count(), 0);
}

// A set is interrupted before each of its renames, as a signal would; the
// handler's clean-up then leaves exactly the old set: old files moved back,
// new files that had no old one removed, no temporary.
TEST(OutputFiles, AnInterruptedSetReplacementLeavesTheOldSet) {
    const std::vector<std::string> names = {"a.csv", "b.csv", "c.csv", "d.csv"};
    // Old versions of a, c and d exist; b is new.
    for (int stop = 1; stop <= 7; ++stop) {
        Folder folder;
        for (const auto& n : {"a.csv", "c.csv", "d.csv"}) spill(folder.path() / n, std::string("old ") + n);
        const auto before = contents(folder.path());
        int renames = 0;
        outfile::Seams seams;
        seams.rename = [&](const fs::path&, const fs::path&) {
            if (++renames == stop) {
                outfile::remove_live_temporaries();
                throw OSError("interrupted");
            }
        };
        std::vector<std::unique_ptr<outfile::Temporary>> files;
        // Plain pointers for the call; the objects stay owned by the list above.
        std::vector<outfile::Temporary*> set;
        for (const auto& n : names) {
            files.push_back(std::make_unique<outfile::Temporary>(folder.path() / n));
            files.back()->write("new " + n);
            set.push_back(files.back().get());
        }
        EXPECT_THROW(outfile::commit_all(set, seams), OSError) << stop;
        EXPECT_EQ(contents(folder.path()), before) << stop;
        // Destroying the temporaries after the clean-up must neither fail nor leave one counted
        // for the next round.
        files.clear();
        EXPECT_EQ(outfile::live_count(), 0) << stop;
    }
}

TEST(OutputFiles, ReplacingThroughALinkReplacesTheLinkItself) {
    Folder folder;
    fs::create_directory(folder.path() / "out");
    fs::create_directory(folder.path() / "elsewhere");
    spill(folder.path() / "elsewhere" / "victim", "precious");
    // One link leads to a file that exists, the other to a name that does not. Writing through
    // them would overwrite the first and create the second, so afterwards the other folder must
    // still hold the untouched file alone.
    fs::create_symlink(folder.path() / "elsewhere" / "victim", folder.path() / "out" / "doc.json");
    fs::create_symlink(folder.path() / "elsewhere" / "created", folder.path() / "out" / "dangling.json");
    outfile::replace_file(folder.path() / "out" / "doc.json", "new");
    outfile::replace_file(folder.path() / "out" / "dangling.json", "new too");
    EXPECT_FALSE(fs::is_symlink(folder.path() / "out" / "doc.json"));
    EXPECT_EQ(slurp(folder.path() / "out" / "doc.json"), "new");
    EXPECT_EQ(slurp(folder.path() / "out" / "dangling.json"), "new too");
    EXPECT_EQ(contents(folder.path() / "elsewhere"), (std::map<std::string, std::string>{{"victim", "precious"}}));
    EXPECT_EQ(contents(folder.path() / "out").size(), 2u);
}
