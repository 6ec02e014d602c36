// The isolated board read: the real child program, and stand-in children that
// fail in each way a child can fail.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ostrilo/errors.hpp"
#include "ostrilo/imprint.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/launcher.hpp"
#include "ostrilo/text.hpp"

using namespace ostrilo;
namespace fs = std::filesystem;

namespace {

// OSTRILO_BINARY_DIR and OSTRILO_TEST_DATA are string macros that the build has to define. The
// first leads to the program in the build tree, so it must be built before these tests run.
const std::string IMPRINT = std::string(OSTRILO_BINARY_DIR) + "/src/apps/ostrilo-imprint";
const std::string FIXTURE = std::string(OSTRILO_TEST_DATA) + "/intake/fixture.kicad_pcb";

// Gives each test its own scratch folder and hands a subfolder of it to the read as temporary
// root. Scripts and pid files go into root_, beside "tmp" and not inside it, so that TearDown can
// demand an empty "tmp".
class IsolatedRead : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "isolated_read_test_XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer and cannot
        // take a temporary or a constant.
        root_ = mkdtemp(pattern.data());
        fs::create_directories(root_ / "tmp");
        settings_.program = IMPRINT;
        settings_.temp_root = (root_ / "tmp").string();
    }
    void TearDown() override {
        // Whatever happened, the read leaves no folder of its own behind.
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        // The check above is an EXPECT, so the scratch folder is removed even when that check
        // fails.
        fs::remove_all(root_);
    }

    // A stand-in child: a shell script (started directly, not through a shell).
    std::string script(const std::string& name, const std::string& body) {
        const fs::path p = root_ / name;
        // The stream is a temporary that closes at the end of this statement. The order matters:
        // Linux refuses to execute a file that is still open for writing. A second call with the
        // same name replaces the script.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        // A new file has no execute permission, and without it the kernel would not start the
        // script by its "#!" line.
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    // Turns the outcome into one string, "Type: message", so a single comparison covers both the
    // class of the error and its text. Exceptions not derived from Error pass through and fail the
    // test in gtest.
    std::string failure(const IsolatedReadSettings& settings, const std::string& board = FIXTURE) {
        try {
            read_board_file_isolated(board, settings);
        } catch (const Error& e) {
            return std::string(e.type_name()) + ": " + e.what();
        }
        return "no failure";
    }

    fs::path root_;
    IsolatedReadSettings settings_;
};

}  // namespace

TEST_F(IsolatedRead, ReturnsTheSnapshotOfAnInProcessRead) {
    // The in-process read is the reference: the snapshot that travelled through the child must
    // compare equal to it as a whole.
    EXPECT_EQ(read_board_file_isolated(FIXTURE, settings_), read_board_file(FIXTURE));
    // A relative board path reaches the child resolved.
    const fs::path here = fs::current_path();
    // The path below resolves only from the fixture's own folder: it goes up one level and back
    // down into "intake". The working directory belongs to the whole process, so it is put back
    // right after the read.
    fs::current_path(fs::path(FIXTURE).parent_path());
    const BoardData relative = read_board_file_isolated("./../intake/fixture.kicad_pcb", settings_);
    fs::current_path(here);
    EXPECT_EQ(relative.filename, fs::weakly_canonical(FIXTURE).string());
}

// The zones KiCad found stale reach the child, which reads them stale.
TEST_F(IsolatedRead, TheChildReadsTheStaleZonesItIsGiven) {
    settings_.stale_zones = {"90000000-0000-0000-0000-000000000002", "90000000-0000-0000-0000-000000000001"};
    EXPECT_EQ(read_board_file_isolated(FIXTURE, settings_), read_board_file(FIXTURE, settings_.stale_zones));
    // Shows that the ids change the result. Without this, the equality above would also hold if
    // both readers ignored the list.
    EXPECT_NE(read_board_file_isolated(FIXTURE, settings_), read_board_file(FIXTURE));
}

TEST(StaleZonesArgument, ReadsBackWhatItWrites) {
    const ZoneIds two{"b-2", "a-1"};
    // The ids are given as b-2, a-1 and written as a-1, b-2, so the argument does not depend on
    // the order in which they were given.
    EXPECT_EQ(stale_zones_argument(two), "--stale-zones=a-1,b-2");
    EXPECT_EQ(parse_stale_zones_argument(stale_zones_argument(two)), two);
    // An option with nothing after the equals sign is a valid empty set. That differs from
    // nullopt, which says that the argument is not this option.
    EXPECT_EQ(parse_stale_zones_argument("--stale-zones="), ZoneIds());
    // Empty pieces between or after commas are dropped: "a,,b," has four pieces and gives two ids.
    EXPECT_EQ(parse_stale_zones_argument("--stale-zones=a,,b,"), (ZoneIds{"a", "b"}));
    EXPECT_EQ(parse_stale_zones_argument("x"), std::nullopt);
    EXPECT_EQ(parse_stale_zones_argument("--stale"), std::nullopt);
}

TEST_F(IsolatedRead, EachChildFailureHasItsOwnSentence) {
    struct Case {
        const char* name;
        std::string body;  // empty: the real child
        std::string board;
        std::string expected;
    };
    const std::string missing = (root_ / "missing.kicad_pcb").string();
    // In the scripts $1 is the board path and $2 the snapshot path to write. The expected text is
    // built from the child's error stream with outer blanks cut off, followed by a sentence on the
    // signal if one killed it; standard output is not used. In the folder case ls prints nothing
    // and grep counts one pipe, which leaves "[1]". With "exit 3" and no output, the prefix and
    // its trailing space remain.
    const std::vector<Case> cases = {
        {"missing board", "", missing,
         "RuntimeError: KiCad board extraction failed: Cannot open board file " + missing +
             ": No such file or directory."},
        {"crash", "kill -SEGV $$", FIXTURE,
         "RuntimeError: KiCad board extraction failed: The board extractor was killed by signal 11 (SIGSEGV, "
         "Segmentation fault)."},
        {"message, then killed", "echo 'Reading the board.' >&2\nkill -TERM $$", FIXTURE,
         "RuntimeError: KiCad board extraction failed: Reading the board. The board extractor was killed by signal 15 "
         "(SIGTERM, Terminated)."},
        // The private folder holds nothing the child did not write: its
        // error output reaches the parent through a pipe.
        {"folder contents", "ls -A \"$(dirname \"$2\")\" >&2\necho \"[$(ls -l /proc/$$/fd/2 | grep -c pipe:)]\" >&2\nexit 1",
         FIXTURE, "RuntimeError: KiCad board extraction failed: [1]"},
        {"message on the error stream", "echo 'not for the user'\necho '  Board is broken.  ' >&2\nexit 1", FIXTURE,
         "RuntimeError: KiCad board extraction failed: Board is broken."},
        {"silent failure", "exit 3", FIXTURE, "RuntimeError: KiCad board extraction failed: "},
        {"damaged snapshot", "printf 'OSTRSNAP garbage' > \"$2\"", FIXTURE,
         "RuntimeError: Board extractor returned an invalid snapshot."},
        {"foreign snapshot", "cp \"$1\" \"$2\"", FIXTURE, "RuntimeError: Board extractor returned an invalid snapshot."},
    };
    for (const Case& c : cases) {
        // Each case changes a copy, so a case with an empty body still runs the real program from
        // settings_.
        IsolatedReadSettings s = settings_;
        if (!c.body.empty()) s.program = script("child.sh", c.body);
        EXPECT_EQ(failure(s, c.board), c.expected) << c.name;
    }
    IsolatedReadSettings no_snapshot = settings_;
    no_snapshot.program = script("quiet.sh", "exit 0");
    // This child reports success but writes no file. The message goes on with a folder name that
    // differs from run to run, so rfind with position 0 compares the beginning alone.
    EXPECT_EQ(failure(no_snapshot).rfind("OSError: Cannot open board snapshot ", 0), 0u);
    IsolatedReadSettings no_program = settings_;
    no_program.program = (root_ / "nowhere" / "ostrilo-imprint").string();
    // A program that cannot be started is an OSError, unlike a child that ran and failed, which
    // gives a RuntimeError.
    EXPECT_EQ(failure(no_program).rfind("OSError: Cannot start the board extractor ", 0), 0u);
}

TEST_F(IsolatedRead, ChildGetsAPrivateFolderAndTheResolvedBoardPath) {
    IsolatedReadSettings s = settings_;
    // The script sends its findings to the error stream and exits with 1, because that is how its
    // output comes back in the exception text. Without stale zones "$#" is 2.
    s.program = script("show.sh", "ls -ld \"$(dirname \"$2\")\" >&2\necho \"$# $1 $(basename \"$2\")\" >&2\nexit 1");
    const std::string message = failure(s);
    // The mode string stands for 0700: nobody but the owner may list or enter the folder.
    EXPECT_NE(message.find("drwx------"), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("/").append(TEMP_FOLDER_PREFIX)), std::string::npos) << message;
    EXPECT_NE(message.find("2 " + fs::weakly_canonical(FIXTURE).string() + " board.snapshot"), std::string::npos)
        << message;
}

TEST_F(IsolatedRead, AHangingChildIsKilledAtTheTimeOut) {
    IsolatedReadSettings s = settings_;
    // What the child started dies with it.
    const fs::path pid_file = root_ / "grandchild.pid";
    // The script starts one sleep in the background, notes its number from "$!", and then stays
    // alive itself in a second sleep. The read therefore has both a child and a grandchild to end.
    s.program = script("hang.sh", "sleep 30 &\necho $! > " + pid_file.string() + "\nsleep 30");
    s.timeout_seconds = 0.3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(s), "TimeoutError: KiCad board extraction timed out after 0.3 seconds.");
    // Both sleeps last 30 seconds, so finishing in under 10 proves that the read did not wait for
    // them, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, name, state;
        // The first three fields of the stat file are number, name and state. Reading fails once
        // the process is gone; state Z means it is dead and waits to be reaped, which counts as
        // gone too. The loop allows about two seconds.
        gone = !(stat >> pid_text >> name >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST_F(IsolatedRead, TheTemporaryFolderIsInTmpdirAnEmptyOneCountingAsUnset) {
    const char* before = std::getenv("TMPDIR");
    // The text is copied because a later setenv may invalidate the pointer from getenv. Afterwards
    // `before` serves only as a test for null.
    const std::string saved = before != nullptr ? before : "";
    fs::create_directories(root_ / "tmpdir");
    const struct {
        std::string tmpdir;
        std::string folder;
    } cases[] = {{(root_ / "tmpdir").string(), (root_ / "tmpdir").string()}, {"", "/tmp"}};
    for (const auto& c : cases) {
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        IsolatedReadSettings s = settings_;
        // The fixture's own temporary root is cleared, so that the choice falls to TMPDIR.
        s.temp_root.clear();
        // The snapshot lies in the private folder and that folder lies in the temporary one, so
        // two dirname steps lead to the folder being tested.
        s.program = script("where.sh", "dirname \"$(dirname \"$2\")\" >&2\nexit 1");
        EXPECT_EQ(failure(s), "RuntimeError: KiCad board extraction failed: " + c.folder) << repr(c.tmpdir);
    }
    // A variable that was unset is removed again, not left as an empty string, so later tests see
    // the environment they started with.
    if (before != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(root_ / "tmpdir"));
}

namespace {

// Reaps the children handed to this process and tells whether the process
// group `group` has no member left, waiting up to five seconds.
bool group_gone(pid_t group) {
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        // A dead but unreaped process still belongs to its group, and kill would still find it.
        // Hence the reaping comes before the test in each round.
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        // Signal 0 sends nothing and only checks for a receiver. ESRCH alone means that the group
        // is empty; another error means a member still exists.
        if (kill(-group, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST_F(IsolatedRead, AnInterruptedParentLeavesNoChildAndNoFolder) {
    // Orphaned children come to this process, which can then see them end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A status of 128 plus the signal number is expected after a handled signal: 130 for SIGINT
    // (2) and 143 for SIGTERM (15).
    const struct {
        const char* name;
        const char* child;  // the stand-in's body after it wrote its number
        int signal;
        int status;  // the parent's exit status; -1: killed by the signal
    } cases[] = {
        {"interrupt", "exec sleep 30", SIGINT, 130},
        {"termination", "exec sleep 30", SIGTERM, 143},
        {"a child that ignores it is killed after a second", "trap '' INT TERM\nsleep 30\nexit 0", SIGINT, 130},
        {"parent killed outright", "exec sleep 30", SIGKILL, -1},
    };
    for (const auto& c : cases) {
        const fs::path pid_file = root_ / "child.pid";
        // The number from the previous case must go first, or the loop below would take it for the
        // new child's.
        fs::remove(pid_file);
        IsolatedReadSettings s = settings_;
        // The number is written to a ".part" file and then renamed, so the test never reads half a
        // number. "exec sleep" keeps the process number of the shell, so the noted one stays
        // right.
        s.program = script("sleeper.sh", "echo $$ > " + pid_file.string() + ".part\nmv " + pid_file.string() +
                                             ".part " + pid_file.string() + "\n" + c.child);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            // The parent of the read, in its own group as a terminal's job is.
            setpgid(0, 0);
            install_interrupt_handlers();
            try {
                read_board_file_isolated(FIXTURE, s);
            } catch (...) {
                // _exit leaves without running the exit handlers of the copied test process or
                // flushing its buffers twice. Neither 3 nor 0 is an expected status, so a read
                // that ends by itself shows as a failure.
                _exit(3);
            }
            _exit(0);
        }
        pid_t child = 0;
        for (int i = 0; i < 1000 && child == 0; ++i) {
            std::ifstream(pid_file) >> child;
            if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(child, 0) << c.name;
        kill(-parent, c.signal);  // as a terminal does: the parent's group, not the child's
        int status = 0;
        // The parent must be collected here, before group_gone: that function reaps whichever
        // child has ended and would swallow this exit status.
        waitpid(parent, &status, 0);
        if (c.status < 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.name << ": " << status;
        }
        // The child's number also serves as its group's number, so this asks for the whole group
        // that the child leads, including a sleep started by its shell.
        EXPECT_TRUE(group_gone(child)) << c.name;
        if (c.status < 0) {
            // Killed outright, the parent could remove nothing.
            for (const auto& entry : fs::directory_iterator(root_ / "tmp")) fs::remove_all(entry.path());
        } else {
            EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << c.name;
        }
    }
    // Switched off again, so that orphans of later tests no longer come to this process.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Imprint, RefusesAWrongArgumentCountAndWritesNothing) {
    const fs::path out = fs::temp_directory_path() / "imprint_test.snapshot";
    // The name is fixed, so a file left by an earlier run has to go before the test can say that
    // nothing was written.
    fs::remove(out);
    std::string board = FIXTURE, path = out.string(), extra = "x";
    char prog[] = "ostrilo-imprint";
    for (int argc : {1, 2, 4}) {
        // argv has the same four entries in each round and argc says how many count. With one
        // argument that argument is the snapshot path, so a file written there would be noticed.
        char* argv[] = {prog, board.data(), path.data(), extra.data(), nullptr};
        if (argc == 2) argv[1] = path.data();
        testing::internal::CaptureStderr();
        EXPECT_EQ(imprint_main(argc, argv), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Expected a board path and internal snapshot path.\n");
        EXPECT_FALSE(fs::exists(out));
    }
    char* argv[] = {prog, board.data(), path.data(), nullptr};
    // With both paths the same function, called in this process, succeeds, and its file reads back
    // as the board that a direct read gives.
    EXPECT_EQ(imprint_main(3, argv), 0);
    EXPECT_EQ(read_snapshot_file(path), read_board_file(FIXTURE));
    fs::remove(out);
}
