// The command line: argument parsing and its texts, the output forms, and the
// built program run as a user runs it (statuses, standard output and error,
// files written or left alone).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/launcher.hpp"
#include "temp_folder.hpp"

// Checks the command line at two levels. Some tests call the parsing, formatting and path
// functions inside the test process and compare their results; the others start the built program
// and judge its exit status, its two output streams and the files it leaves. Most starts go
// through run_program, which captures the streams in a scratch folder and removes the captures
// again, so runs sharing a folder have to follow one another. A started program inherits this
// process's environment through environ, which makes environment variables shared state: a test
// changes them here before the start.
extern char** environ;

namespace fs = std::filesystem;
using namespace ostrilo;
using fixtures::slurp;
using Folder = fixtures::TempFolder;

namespace {

// What one run left behind. A status of -1 means the program gave no exit status of its own: it
// could not be started, or a signal ended it.
struct ProgramRun {
    int status = -1;
    std::string out, err;
    double seconds = 0.0;  // from the start to the end of the program
};

// Where the program's standard output goes.
enum class Stdout { File, Full, Closed };

// Runs the built program with `args`, no shell in between.
ProgramRun run_program(const std::vector<std::string>& args, const fs::path& scratch, Stdout to = Stdout::File) {
    // The path comes from the build folder compiled into the test, so the program under test is
    // the one from the same build, not one found on PATH.
    const fs::path program = fs::path(OSTRILO_BINARY_DIR) / "src" / "apps" / "ostrilo";
    const fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions take effect in the child, before the program starts. File truncates a capture
    // file; Full gives a descriptor that opens normally but refuses each write for lack of space;
    // Closed leaves number 1 free, so the next file the program opens could receive it.
    switch (to) {
        case Stdout::File:
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        case Stdout::Full: posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0); break;
        case Stdout::Closed: posix_spawn_file_actions_addclose(&actions, 1); break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // argv holds plain pointers into these strings, so the vector must be complete before the
    // first pointer is taken and must outlive the spawn. By convention the program's own path
    // comes first, and the null pointer pushed last ends the list.
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) return run;
    posix_spawn_file_actions_destroy(&actions);
    // A program that hangs is killed, so that the test fails instead.
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the program still runs, so the loop can watch the
    // clock between calls. After 120 seconds the program is killed, and the blocking waitpid then
    // collects it so that no zombie stays behind.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        // The pause keeps the wait from using up a processor, at the price of a measured time that
        // can be about 2 ms too long.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only a normal exit carries a status. A crash or the SIGKILL above gives -1, which matches
    // none of the statuses the tests expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    // With Full and Closed no stdout.txt was created; fs::remove then returns false instead of
    // throwing.
    fs::remove(out);
    fs::remove(err);
    return run;
}

// Two steps up from the test data: with data in /x/tests/data the examples are in /x/examples. The
// two paths below build on this one, so it has to stay defined before them.
const fs::path kExample = fs::path(OSTRILO_TEST_DATA).parent_path().parent_path() / "examples";
const fs::path kBoard = kExample / "railvane_demo.kicad_pcb";
const fs::path kSetup = kExample / "railvane_demo.kitrel.json";

}  // namespace

// Calls parse_arguments without starting the program. A result either holds args, or holds a
// status and the complete text to print; the error cases, the help cases and the accepted command
// lines are checked in turn.
TEST(LauncherArguments, ParseLikeTheUsualParsers) {
    struct Case {
        std::vector<std::string> argv;
        int status;           // 0 with args, 0 help, 2 usage error
        std::string message;  // the error line's text after "ostrilo: error: ", or "" for none
    };
    // The choice of error matters as much as its wording. "-5.kicad_pcb" starts with a dash and is
    // not a number, so it counts as an option, and the missing board is reported before the
    // unknown option. In "--report --csv t b" the word after --report looks like an option and
    // therefore cannot be its value. "--c" is a prefix of two options, so it is refused rather
    // than resolved to one.
    const std::vector<Case> errors = {
        {{}, 2, "the following arguments are required: board"},
        {{"--gui"}, 2, "the following arguments are required: board"},
        {{"b.kicad_pcb", "--bogus"}, 2, "unrecognized arguments: --bogus"},
        {{"b.kicad_pcb", "extra", "-x"}, 2, "unrecognized arguments: extra -x"},
        {{"-5.kicad_pcb"}, 2, "the following arguments are required: board"},
        {{"b.kicad_pcb", "--config"}, 2, "argument --config: expected one argument"},
        {{"--report", "--csv", "t", "b"}, 2, "argument --report: expected one argument"},
        {{"--c", "x", "b"}, 2, "ambiguous option: --c could match --config, --csv"},
        {{"b", "--gui=1"}, 2, "argument --gui: ignored explicit argument '1'"},
    };
    for (const auto& c : errors) {
        const ParsedArguments p = parse_arguments(c.argv);
        EXPECT_FALSE(p.args.has_value());
        EXPECT_EQ(p.status, c.status);
        // The whole text is compared: the usage first, then exactly one error line.
        EXPECT_EQ(p.output, usage_text() + "ostrilo: error: " + c.message + "\n");
    }
    // Help wins over errors: it is given without a board, and with an unknown option after it.
    // "--he" shows that a prefix is enough as long as it fits one option.
    for (const std::vector<std::string>& help : {std::vector<std::string>{"-h"}, {"b", "--help", "--bogus"}, {"--he"}}) {
        const ParsedArguments p = parse_arguments(help);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.output, help_text());
    }

    // One accepted line covers several rules. "--conf" is long enough to mean only --config, the
    // second --report replaces the first, and --csv takes an empty string as its value.
    const ParsedArguments p =
        parse_arguments({"--conf=a.json", "--gui", "--report", "r1.html", "-5", "--report", "r2.html",
                         "--csv", ""});
    ASSERT_TRUE(p.args.has_value());
    EXPECT_EQ(p.args->board, "-5");  // a negative-number look-alike is a value
    EXPECT_TRUE(p.args->gui);
    EXPECT_EQ(p.args->config, "a.json");
    EXPECT_EQ(p.args->report, "r2.html");
    // An empty value is still a given value, unlike an option left out, which has no value at all,
    // as the config of the next command line shows.
    EXPECT_EQ(p.args->csv, "");
    // After "--" words are no longer read as options, which is how a file name starting with
    // dashes can be given.
    const ParsedArguments dashed = parse_arguments({"--", "--odd-name.kicad_pcb"});
    ASSERT_TRUE(dashed.args.has_value());
    EXPECT_EQ(dashed.args->board, "--odd-name.kicad_pcb");
    EXPECT_FALSE(dashed.args->config.has_value());
}

TEST(LauncherArguments, HelpTextNamesEveryArgument) {
    // Compared byte for byte, so a change to any option or its description has to be repeated
    // here. The dash in the title is written as its three UTF-8 bytes; the space after them ends
    // the last hex escape.
    EXPECT_EQ(help_text(),
              "usage: ostrilo [-h] [--gui] [--config CONFIG] [--report REPORT] [--csv CSV] board\n"
              "\n"
              "Railvane by Brastoke \xE2\x80\x94 real DC PCB analysis\n"
              "\n"
              "positional arguments:\n"
              "  board            KiCad .kicad_pcb file\n"
              "\n"
              "options:\n"
              "  -h, --help       show this help message and exit\n"
              "  --gui            Open the PCB analysis workbench\n"
              "  --config CONFIG  Versioned .kitrel.json simulation configuration\n"
              "  --report REPORT  Write a portable HTML report\n"
              "  --csv CSV        Write cell CSV and related tables\n");
}

TEST(LauncherOutputForms, ProgressLinesAndStrictJson) {
    // The percentage is rounded to one decimal and padded on the left to five characters, so the
    // lines align. 0.0999 is 9.99 percent and becomes " 10.0%", 0.12345 becomes " 12.3%", and 1.0
    // fills the width with "100.0%".
    const std::vector<std::pair<double, std::string>> lines = {
        {0.65, " 65.0% Step\n"}, {1.0, "100.0% Step\n"}, {0.0, "  0.0% Step\n"}, {0.12345, " 12.3% Step\n"},
        {0.0999, " 10.0% Step\n"}};
    for (const auto& [fraction, text] : lines) EXPECT_EQ(progress_line("Step", fraction), text) << fraction;

    const Json stats = Json::parse(R"({"a": 1.5, "b": [1, 2.0, {"c": 3}], "d": "x", "e": null, "f": true})");
    // JSON has no way to write NaN or an infinity. The three are placed at the top level, in an
    // array and in an object inside that array, so a conversion that does not descend would fail.
    // The string, the null, the boolean and the remaining numbers must come through unchanged.
    Json odd = stats;
    odd["a"] = std::nan("");
    odd["b"][1] = -std::numeric_limits<double>::infinity();
    odd["b"][2]["c"] = std::numeric_limits<double>::infinity();
    Json expected = stats;
    expected["a"] = nullptr;
    expected["b"][1] = nullptr;
    expected["b"][2]["c"] = nullptr;
    EXPECT_EQ(json_values(odd), expected);
    EXPECT_EQ(json_values(odd).dump(), expected.dump());  // member order kept
}

// Checks check_output_paths on its own: an output may not be the board, the set-up document or
// another output, however its path is spelled. A conflict is reported as a ValueError.
TEST(LauncherOutputPaths, RefuseToOverwriteInputsOrEachOther) {
    Folder folder;
    const fs::path board = folder.write("b.kicad_pcb", "x");
    const fs::path setup = folder.write("b.kitrel.json", "{}");
    // A link with a harmless name that leads to the board. Comparing the path texts would let it
    // pass, although writing through it would destroy the board file.
    fs::create_symlink(board, folder.path() / "link.html");
    auto args = [&](std::optional<std::string> report, std::optional<std::string> csv) {
        CliArguments a;
        a.board = board.string();
        a.config = board.string();  // names b.kitrel.json through the document rule
        a.report = std::move(report);
        a.csv = std::move(csv);
        return a;
    };
    const std::string dir = folder.path().string() + "/";
    // Each entry pairs the arguments with whether they are acceptable. Empty paths conflict with
    // nothing. "sub/../b.kicad_pcb" names the board although no folder "sub" exists. For --csv the
    // names actually written count: "t.txt" becomes "t.csv", and "t.csv" also brings "t_nets.csv",
    // so a report under either name collides.
    const std::vector<std::pair<CliArguments, bool>> cases = {
        {args(dir + "out.html", dir + "out.csv"), true},
        {args("", ""), true},
        {args(dir + "b.kicad_pcb", std::nullopt), false},
        {args(dir + "sub/../b.kicad_pcb", std::nullopt), false},
        {args(dir + "link.html", std::nullopt), false},
        {args(dir + "b.kitrel.json", std::nullopt), false},
        {args(std::nullopt, dir + "b.kitrel.json"), false},
        {args(std::nullopt, dir + "b.kicad_pcb"), false},
        {args(dir + "t.csv", dir + "t.txt"), false},          // the cells table becomes t.csv
        {args(dir + "t_nets.csv", dir + "t.csv"), false},     // a side table
        {args(dir + "t.html", dir + "t.csv"), true},
    };
    for (const auto& [a, ok] : cases) {
        if (ok) EXPECT_NO_THROW(check_output_paths(a)) << a.report.value_or("-") << " " << a.csv.value_or("-");
        else EXPECT_THROW(check_output_paths(a), ValueError) << a.report.value_or("-") << " " << a.csv.value_or("-");
    }
}

// Walks through the ways a run can end early. A wrong or incomplete command line gives status 2, a
// failure after that gives status 1 with a "PDN analysis failed: " line on standard error, and in
// the failing cases that look at it standard output stays empty.
TEST(LauncherProgram, StatusesAndStreams) {
    Folder folder;
    // No arguments: usage error.
    ProgramRun r = run_program({}, folder.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: ostrilo"), std::string::npos);

    r = run_program({"-h"}, folder.path());
    EXPECT_EQ(r.status, 0);
    // Help that was asked for goes to standard output, whereas the usage text of an error goes to
    // standard error.
    EXPECT_EQ(r.out, help_text());

    // Headless without a set-up: the board is read first.
    r = run_program({kBoard.string()}, folder.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Searched for rather than compared in full, because other text can come before this line once
    // the board has been read.
    EXPECT_NE(r.err.find("ostrilo: error: " + std::string(HEADLESS_NEEDS_CONFIG) + "\n"), std::string::npos) << r.err;
    // An empty --config ends with the same status as leaving it out.
    r = run_program({kBoard.string(), "--config", ""}, folder.path());
    EXPECT_EQ(r.status, 2);

    r = run_program({(folder.path() / "missing.kicad_pcb").string(), "--config", kSetup.string()}, folder.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(r.err.rfind("PDN analysis failed: ", 0), 0u) << r.err;

    // A set-up document that cannot be loaded.
    const fs::path bad = folder.write("bad.kitrel.json", R"({"schema_version": 1, "units": "mm", "config": {}})");
    r = run_program({kBoard.string(), "--config", bad.string()}, folder.path());
    EXPECT_EQ(r.status, 1);
    // Comparing all of standard error also shows that no progress line was printed before the
    // document was refused.
    EXPECT_EQ(r.err, "PDN analysis failed: ValueError: Simulation values must use SI units.\n");

    // An analysis that fails: a power net the board does not have.
    std::string setup = slurp(kSetup);
    // Has to match the example document character for character. If it is no longer found, replace
    // receives npos and throws std::out_of_range, so the test fails instead of running with an
    // unchanged set-up.
    const std::string from = "\"power_net\": \"VCC\"";
    setup.replace(setup.find(from), from.size(), "\"power_net\": \"NO_SUCH_NET\"");
    const fs::path wrong = folder.write("wrong.kitrel.json", setup);
    r = run_program({kBoard.string(), "--config", wrong.string(), "--report", (folder.path() / "r.html").string()},
                    folder.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("PDN analysis failed: AnalysisError: "), std::string::npos) << r.err;
    // A failed analysis must not leave a report that could be taken for a result.
    EXPECT_FALSE(fs::exists(folder.path() / "r.html"));

    // A report that would overwrite the set-up document: refused before anything is written.
    const fs::path copy = folder.path() / "copy.kitrel.json";
    // Works on a copy, so that a program that did overwrite its set-up would not damage the shared
    // example.
    fs::copy_file(kSetup, copy);
    r = run_program({kBoard.string(), "--config", copy.string(), "--report", copy.string()}, folder.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("PDN analysis failed: ValueError: The --report path ", 0), 0u) << r.err;
    EXPECT_EQ(slurp(copy), slurp(kSetup));

    // The window path writes no report; without a display it fails with the
    // failure line instead of a window.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // The program inherits this process's environment, so the display variables have to be gone
    // before it is started. With either left set, a window could open and the run would not end by
    // itself.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    r = run_program({kBoard.string(), "--gui", "--report", (folder.path() / "g.html").string()}, folder.path());
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.status, 1);
#ifdef OSTRILO_WINDOW_BUILT
    EXPECT_NE(r.err.find("PDN analysis failed: RuntimeError: The analysis window needs a display"), std::string::npos)
        << r.err;
#else
    // A program built without the window refuses the window path, display or not.
    EXPECT_EQ(r.err, std::string("PDN analysis failed: RuntimeError: ") + WINDOW_UNAVAILABLE + "\n");
#endif
    EXPECT_FALSE(fs::exists(folder.path() / "g.html"));
}

// The complete successful run. Standard error carries progress and warnings for people, standard
// output carries the statistics for other programs, and the report and the tables go to the files
// named.
TEST(LauncherProgram, HeadlessRunWritesReportTablesAndStatistics) {
    Folder folder;
    const fs::path report = folder.path() / "out" / "report.html";
    // The program refuses an output whose folder does not exist, so the folder is made first.
    fs::create_directories(report.parent_path());
    const fs::path tables = folder.path() / "out" / "cells.csv";
    const ProgramRun r = run_program({kBoard.string(), "--config", kSetup.string(), "--report", report.string(), "--csv",
                               tables.string()},
                              folder.path());
    ASSERT_EQ(r.status, 0) << r.err;

    // Standard error: progress lines, then warning lines.
    const std::regex progress(R"(^[ 0-9]{2}[0-9]\.[0-9]% \S.*$)");
    std::istringstream lines(r.err);
    std::string line;
    int progress_lines = 0;
    bool warnings_started = false;
    while (std::getline(lines, line)) {
        // Once a warning has appeared, a later progress line is an error; the flag records that
        // the switch has happened.
        if (line.rfind("WARNING: ", 0) == 0) {
            warnings_started = true;
            continue;
        }
        EXPECT_FALSE(warnings_started) << "progress after a warning: " << line;
        EXPECT_TRUE(std::regex_match(line, progress)) << line;
        ++progress_lines;
    }
    EXPECT_GT(progress_lines, 0);

    // Standard output: exactly one indented ASCII JSON object.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.rfind("{\n  \"", 0), 0u) << r.out.substr(0, 40);
    // The bytes are read as unsigned char, because with a signed char a byte of 0x80 or more would
    // be negative and would pass the comparison.
    for (unsigned char c : r.out) EXPECT_LT(c, 0x80);
    const Json stats = Json::parse(r.out);
    EXPECT_TRUE(stats.is_object());
    EXPECT_FALSE(stats.empty());

    EXPECT_GT(fs::file_size(report), 1000u);
    const std::string html = slurp(report);
    EXPECT_NE(html.find("railvane_demo.kicad_pcb"), std::string::npos);
    EXPECT_NE(html.find("</html>"), std::string::npos);
    // The side tables take their names from the --csv path: "cells.csv" leads to "cells_vias.csv"
    // and so on, next to it.
    for (const char* name : {"cells.csv", "cells_vias.csv", "cells_pins.csv", "cells_nets.csv", "cells_hotspots.csv",
                             "cells_summary.csv"})
        EXPECT_TRUE(fs::exists(folder.path() / "out" / name)) << name;
}

// A caller that reads the statistics must not take a run for a success when they never arrived.
// Each case gives the program a standard output that cannot take them and expects status 1, with
// the system's reason in the last line.
TEST(LauncherProgram, StatisticsThatCannotBeWrittenFailTheRun) {
    Folder folder;
    const struct {
        const char* name;
        Stdout to;
        const char* reason;
    } cases[] = {
        {"full device", Stdout::Full, "No space left on device"},
        {"closed descriptor", Stdout::Closed, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        const fs::path report = folder.path() / "report.html";
        // Both cases use the same report path. Without the removal, the second could pass on the
        // report written by the first.
        fs::remove(report);
        const ProgramRun r =
            run_program({kBoard.string(), "--config", kSetup.string(), "--report", report.string()}, folder.path(), c.to);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        const std::string line = "PDN analysis failed: OSError: Cannot write the statistics to standard output: " +
                                 std::string(c.reason) + ".\n";
        // Progress lines come first, so only the end of the text is compared. The size is asserted
        // beforehand because the subtraction below would wrap around on a shorter text.
        ASSERT_GE(r.err.size(), line.size()) << c.name;
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << c.name;
        EXPECT_EQ(r.err.find("WARNING: "), std::string::npos) << c.name;
        // The report went to its own file, not to a reused standard-output number.
        const std::string html = slurp(report);
        EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u) << c.name << ": " << html.substr(0, 40);
        // With descriptor 1 closed, the report file could be opened under that number, and the
        // statistics would then land inside it. The 7 skips "</html>" itself; after it only line
        // ends are accepted, so appended JSON would be found.
        const std::size_t end = html.rfind("</html>");
        ASSERT_NE(end, std::string::npos) << c.name;
        EXPECT_EQ(html.find_first_not_of("\r\n", end + 7), std::string::npos) << c.name << ": " << html.substr(end);
    }
}

// An output that cannot be written should be reported at once, not after a long analysis. Each
// case makes the path impossible in a different way and expects a single failure line that names
// the option, the path and the reason.
TEST(LauncherProgram, OutputFoldersAreCheckedBeforeTheAnalysis) {
    Folder folder;
    const fs::path file = folder.write("plain.txt", "x");
    const std::string dir = folder.path().string();
    // "plain.txt/r.html" and "plain.txt/sub/t" differ on purpose. In the first the parent itself
    // can be examined and turns out to be a file; in the second the parent lies below a file, so
    // even examining it fails with "Not a directory".
    const struct {
        const char* option;
        std::string path;
        std::string expected;
    } cases[] = {
        {"--report", dir + "/missing/r.html",
         "Cannot write the --report file '" + dir + "/missing/r.html': its folder '" + dir + "/missing' does not exist."},
        {"--csv", dir + "/missing/t.csv",
         "Cannot write the --csv tables '" + dir + "/missing/t.csv': its folder '" + dir + "/missing' does not exist."},
        {"--report", file.string() + "/r.html",
         "Cannot write the --report file '" + file.string() + "/r.html': its folder '" + file.string() +
             "' is not a folder."},
        {"--csv", dir + "/plain.txt/sub/t", "Cannot write the --csv tables '" + dir + "/plain.txt/sub/t': its folder '" +
                                                 dir + "/plain.txt/sub' cannot be reached (Not a directory)."},
        // A folder at the output's own name would only fail at the end.
        {"--report", dir, "Cannot write the --report file '" + dir + "': '" + dir + "' is a folder."},
        {"--report", dir + "/", "Cannot write the --report file '" + dir + "/': '" + dir + "/' is a folder."},
        {"--csv", dir + "/t.csv",
         "Cannot write the --csv tables '" + dir + "/t.csv': '" + dir + "/t_nets.csv' is a folder."},
    };
    // A folder takes the name of a side table, not the name given to --csv, so the check has to
    // cover the derived names as well.
    fs::create_directories(folder.path() / "t_nets.csv");
    for (const auto& c : cases) {
        const ProgramRun r = run_program({kBoard.string(), "--config", kSetup.string(), c.option, c.path}, folder.path());
        EXPECT_EQ(r.status, 1) << c.path;
        // Nothing of the analysis ran: the failure is the only line.
        EXPECT_EQ(r.err, "PDN analysis failed: OSError: " + c.expected + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Permission bits do not stop root from writing, so as root the expected refusal would not
    // come.
    if (::geteuid() != 0) {
        const fs::path locked = folder.path() / "locked";
        fs::create_directories(locked);
        // Read and execute remain, so the folder can still be entered and listed; only the missing
        // write permission can cause the refusal.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        const ProgramRun r = run_program(
            {kBoard.string(), "--config", kSetup.string(), "--report", (locked / "r.html").string()}, folder.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("' is not writable (Permission denied).\n"), std::string::npos) << r.err;
        fs::permissions(locked, fs::perms::owner_all);
    }
    // CheckOutputFolders directly: a relative name is in the working folder.
    CliArguments here;
    here.board = kBoard.string();
    // The parent path of "r.html" is empty. It has to be understood as the working folder, not
    // reported as a folder that does not exist.
    here.report = "r.html";
    here.csv = "";
    EXPECT_NO_THROW(check_output_folders(here));
}

// Opening a pipe that has no writer blocks, and /dev/zero has no end, so the kind of file must be
// checked before reading. Each kind is passed once as the board and once as the set-up.
TEST(LauncherProgram, NonFilesAsBoardOrSetUpAreRefusedAtOnce) {
    Folder folder;
    // Named as set-up documents, so that the document rule takes them as they are.
    const fs::path fifo = folder.path() / "pipe.kitrel.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path dir = folder.path() / "folder.kitrel.json";
    fs::create_directories(dir);
    const fs::path device = folder.path() / "device.kitrel.json";
    fs::create_symlink("/dev/zero", device);
    const struct {
        fs::path path;
        const char* kind;
    } inputs[] = {{fifo, "a named pipe"}, {dir, "a directory"}, {device, "a character device"}};
    for (const auto& input : inputs) {
        const std::string p = input.path.string();
        const std::string reason = std::string("it is ") + input.kind + ", not a regular file.";
        // The two messages name the file differently: the board by its resolved path, the set-up
        // as it was given. For the device link the first therefore says /dev/zero and the second
        // says device.kitrel.json.
        const struct {
            std::vector<std::string> args;
            std::string line;
        } runs[] = {
            {{p, "--config", kSetup.string()}, "PDN analysis failed: RuntimeError: Cannot read board file " +
                                                   fs::weakly_canonical(p).string() + ": " + reason + "\n"},
            {{kBoard.string(), "--config", p}, "PDN analysis failed: OSError: Cannot read '" + p + "': " + reason + "\n"},
        };
        for (const auto& run : runs) {
            const ProgramRun r = run_program(run.args, folder.path());
            EXPECT_EQ(r.status, 1) << p;
            EXPECT_EQ(r.err, run.line);
            EXPECT_EQ(r.out, "");
            // Blocking on a pipe would never end; the bound only has to tell
            // that apart from a slow start (a sanitized build on a busy machine
            // takes seconds to read the board).
            EXPECT_LT(r.seconds, 60.0) << p;
        }
    }
}

// The report shows the version passed in the environment variable, or what the board file itself
// tells when the variable is unset or blank. The variable is put back at the end for the tests
// that follow.
TEST(LauncherProgram, KiCadVersionIsTheFileOnesUnlessThePlugInPassesOne) {
    Folder folder;
    const char* before = std::getenv(KICAD_VERSION_ENV);
    // Copied into a string because the pointer from getenv may no longer be valid after setenv or
    // unsetenv; later the pointer is only compared with null.
    const std::string saved = before != nullptr ? before : "";
    // In the last case the surrounding blanks and the control character disappear and the angle
    // brackets are escaped, so text from the environment cannot become markup in the report.
    const struct {
        const char* given;  // nullptr: not set
        const char* shown;
    } cases[] = {
        {nullptr, "6 (format 20211014)"},
        {"  ", "6 (format 20211014)"},
        {" 8.0.4\x01<b> ", "8.0.4&lt;b&gt;"},
    };
    for (const auto& c : cases) {
        if (c.given != nullptr)
            ::setenv(KICAD_VERSION_ENV, c.given, 1);
        else
            ::unsetenv(KICAD_VERSION_ENV);
        const fs::path report = folder.path() / "r.html";
        const ProgramRun r =
            run_program({kBoard.string(), "--config", kSetup.string(), "--report", report.string()}, folder.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(slurp(report).find("<td>KiCad version</td><td>" + std::string(c.shown) + "</td>"), std::string::npos)
            << c.shown;
    }
    if (before != nullptr)
        ::setenv(KICAD_VERSION_ENV, saved.c_str(), 1);
    else
        ::unsetenv(KICAD_VERSION_ENV);
}

// The plug-in names the zones KiCad found out of date; a net with one is
// refused until the zones are refilled.
TEST(LauncherProgram, AZoneThePlugInFindsStaleRefusesItsNet) {
    Folder folder;
    const char* before = std::getenv(STALE_ZONES_ENV);
    const std::string saved = before != nullptr ? before : "";
    const std::string plane = "8a1f001e-5c2e-4d7b-9e31-000000000030";
    // An empty list and an identifier the board does not use change nothing. In the last case the
    // matching zone comes second, so the list has to be split at the comma and searched to its
    // end.
    const struct {
        const char* given;  // nullptr: not set
        int status;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"8a1f001e-5c2e-4d7b-9e31-0000000000ff", 0},
        {"8a1f001e-5c2e-4d7b-9e31-0000000000ff,8a1f001e-5c2e-4d7b-9e31-000000000030", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given != nullptr ? c.given : "(not set)");
        if (c.given != nullptr)
            ::setenv(STALE_ZONES_ENV, c.given, 1);
        else
            ::unsetenv(STALE_ZONES_ENV);
        const ProgramRun r = run_program({kBoard.string(), "--config", kSetup.string()}, folder.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string refusal = "Zone " + plane +
                                    ":0 has stale or missing fill. Refill zones in KiCad, then read the board again.";
        // Checks both directions at once: the refusal must appear when status 1 is expected and
        // must be absent otherwise.
        EXPECT_EQ(r.err.find(refusal) != std::string::npos, c.status == 1) << r.err;
    }
    if (before != nullptr)
        ::setenv(STALE_ZONES_ENV, saved.c_str(), 1);
    else
        ::unsetenv(STALE_ZONES_ENV);
}

// Interrupts the program while it writes its outputs. They are first written under hidden names,
// so a file starting with a dot that is still there after the end is a forgotten temporary.
TEST(LauncherProgram, SignalsDuringTheWritesLeaveNoTemporary) {
    Folder folder;
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    const fs::path program = fs::path(OSTRILO_BINARY_DIR) / "src" / "apps" / "ostrilo";
    // The delays spread the signals over the write phase, from right after the first temporary up
    // to 50 ms later, so that different moments of the writing are hit.
    const struct {
        int signal;
        int delay_us;  // after the first temporary appears
    } cases[] = {{SIGINT, 0}, {SIGTERM, 0}, {SIGINT, 2000}, {SIGTERM, 5000}, {SIGINT, 20000}, {SIGTERM, 50000}};
    int interrupted = 0;
    for (const auto& c : cases) {
        // The watch is in place before the program starts; otherwise a quickly created temporary
        // could be missed. It does not block, so a read without events returns at once.
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
        std::vector<std::string> all = {program.string(), kBoard.string(),          "--config",
                                        kSetup.string(),  "--report",               (out / "r.html").string(),
                                        "--csv",          (out / "t.csv").string()};
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Nothing reads the streams in this test, and discarding them keeps the program from
        // stalling on its output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The first hidden file in the output folder opens the write window.
        bool seen = false;
        // Waits up to 10 ms at a time, about 60 seconds in all when nothing happens. Between waits
        // it checks whether the program has already ended; pid then becomes -1, so that the number
        // of a collected process is not signalled later.
        for (int i = 0; i < 6000 && !seen; ++i) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 10) != 1) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                continue;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (char* q = buffer; n > 0 && q < buffer + n;) {
                // One read can deliver several events of different lengths. Each is a fixed header
                // followed by len bytes of name, so the step to the next event is the sum of both.
                const auto* e = reinterpret_cast<const inotify_event*>(q);
                if (e->len > 0 && e->name[0] == '.') seen = true;
                q += sizeof(inotify_event) + e->len;
            }
        }
        ::close(watch);
        ASSERT_GT(pid, 0) << "the program ended without writing";
        ASSERT_TRUE(seen);
        std::this_thread::sleep_for(std::chrono::microseconds(c.delay_us));
        // The program has not been waited for yet, so its number is still its own even if it has
        // already ended, and the signal cannot reach another process.
        kill(pid, c.signal);
        int status = 0;
        waitpid(pid, &status, 0);
        // The program has to catch the signal, clean up and exit by itself. Being ended by the
        // signal directly would give it no chance to remove its temporaries.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) != 0) {
            // The shell's convention for an interrupted program: SIGINT, number 2, gives 130, and
            // SIGTERM, number 15, gives 143.
            EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
            ++interrupted;
        }
        for (const auto& entry : fs::directory_iterator(out))
            EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    }
    // A run may finish before its signal takes effect and exit with 0, which is accepted. If that
    // happened in all cases the test would have shown nothing, so at least one interruption is
    // required.
    EXPECT_GT(interrupted, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Runs the built program with `args` in an address space of `limit_kib`
// KiB (what `ulimit -v` sets); returns its status (-1: killed by a signal)
// and its standard error. (The address sanitizer's reservations exceed any
// such limit: its build has no use for this.)
std::pair<int, std::string> run_in_address_space(const std::vector<std::string>& args, long limit_kib,
                                                 const fs::path& scratch) {
    const fs::path program = fs::path(OSTRILO_BINARY_DIR) / "src" / "apps" / "ostrilo";
    const fs::path err = scratch / "stderr.txt";
    // The argument list and the path of the error file are built before the fork, since allocating
    // memory in the child is not allowed there.
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_path = err.string();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const rlim_t bytes = static_cast<rlim_t>(limit_kib) * 1024;
        // Soft and hard limit are the same, so the program cannot simply raise its own limit
        // again. The limit survives execv and thus holds for the program, not for the test
        // process.
        const rlimit cap{bytes, bytes};
        const int null = open("/dev/null", O_WRONLY);
        const int to = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 90 reports a failed preparation and 91 below a failed execv, so neither can be mistaken
        // for the status 1 the test expects. _exit ends the child without running the exit
        // handlers it copied from the test process.
        if (setrlimit(RLIMIT_AS, &cap) != 0 || null < 0 || to < 0) _exit(90);
        dup2(null, 1);
        dup2(to, 2);
        execv(argv[0], argv.data());
        _exit(91);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text = slurp(err);
    fs::remove(err);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

}  // namespace
#endif

TEST(LauncherProgram, RunningOutOfMemoryEndsWithTheMemorySentence) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
    // The programmer board's VCC at 0.03125 mm (some 190,000 cells) does not
    // fit in 400 MB: the ideal-ground solve and the circuit solve over the
    // GND copper both have to end with the memory sentence, not with a
    // crash, status 255 or a singular-system verdict.
    Folder folder;
    const fs::path board = fs::path(OSTRILO_TEST_DATA) / "boards" / "pic_programmer.kicad_pcb";
    // The return contacts stay empty with an ideal ground; with a finite return they name the pins
    // through which the current comes back over GND.
    struct Case {
        const char* name;
        const char* ideal_ground;
        const char* source_return;
        const char* load_return;
    };
    const std::vector<Case> cases = {
        {"ideal ground", "true", "", ""},
        {"finite return", "false", "P1.1", "U2.13"},
    };
    for (const Case& c : cases) {
        // The mesh size is in metres, so 3.125e-05 is 0.03125 mm. max_nodes is far above the
        // number of cells, so the run is meant to reach the memory limit rather than stop at the
        // node limit.
        const std::string setup =
            R"({"schema_version": 1, "units": "SI", "config": {"power_net": "VCC", "return_net": "GND", )"
            R"("ideal_ground": )" + std::string(c.ideal_ground) +
            R"(, "mesh_size": 3.125e-05, "max_nodes": 100000000, "sources": [{"name": "S", "contact": "JP1.1", )"
            R"("voltage": 5.0, "ideal": true, "max_current": 100.0, "return_contact": ")" + c.source_return +
            R"("}], "loads": [{"name": "L", "contact": "U2.14", "kind": "Constant Current", "current": 1.0, )"
            R"("return_contact": ")" + c.load_return + R"("}]}})";
        const fs::path config = folder.write("oom.kitrel.json", setup);
        // 400000 KiB are 409,600,000 bytes. The limit covers the whole address space, including
        // the program's code and libraries, so less than that is left for the solve.
        const auto [status, err] = run_in_address_space({board.string(), "--config", config.string()}, 400000,
                                                        folder.path());
        EXPECT_EQ(status, 1) << c.name << "\n" << err;
        EXPECT_NE(err.find("PDN analysis failed: MemoryError: "), std::string::npos) << c.name << "\n" << err;
        // Leaving out the first letter finds both "Singular" and "singular". A failed allocation
        // must not be reported as a property of the circuit.
        EXPECT_EQ(err.find("ingular"), std::string::npos) << c.name << "\n" << err;
        // Never the library's bare name for it.
        EXPECT_EQ(err.find("std::bad_alloc"), std::string::npos) << c.name << "\n" << err;
    }
#endif
}
