// The command line `ostrilo BOARD [--gui] [--config C] [--report R] [--csv T]`:
// a headless analysis from a board file and a set-up document, writing the
// requested reports and printing the run statistics as JSON, or the analysis
// window on the board file.
//
// Standard output carries only the statistics JSON; progress lines,
// "WARNING: " lines, usage errors and the failure line go to standard error.
// Exit statuses: 0 done (help included), 1 an error after the arguments were
// understood, 2 a usage error.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ostrilo/json.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo {

inline constexpr const char* PROGRAM_NAME = "ostrilo";
inline constexpr const char* CLI_DESCRIPTION = "Railvane by Brastoke \u2014 real DC PCB analysis";
inline constexpr const char* HEADLESS_NEEDS_CONFIG =
    "Headless analysis requires --config; use --gui to set up sources and loads.";
// The environment the KiCad plug-in hands to `ostrilo --gui` beside the board
// copy it saved: the board file open in KiCad and KiCad's version. A
// non-empty version (printable ASCII, at most 100 characters) takes the place
// of the version the board file states in the snapshot.
inline constexpr const char* ORIGINAL_BOARD_ENV = "OSTRILO_ORIGINAL_BOARD";
inline constexpr const char* KICAD_VERSION_ENV = "OSTRILO_KICAD_VERSION";
// The ids of the zones whose fill KiCad found out of date in the board it
// saved, separated by commas; the board is read with them stale.
inline constexpr const char* STALE_ZONES_ENV = "OSTRILO_STALE_ZONES";
// The plug-in's channel (a local socket in its private folder), over which
// the window asks KiCad for a fresh copy of the board on reload.
inline constexpr const char* CHANNEL_ENV = "OSTRILO_CHANNEL";

struct CliArguments {
    std::string board;
    bool gui = false;
    std::optional<std::string> config;
    std::optional<std::string> report;
    std::optional<std::string> csv;
};

// What parsing the arguments gave: the arguments, or the end of the run
// (help: status 0 and `output` for standard output; a usage error: status 2
// and `output` for standard error).
struct ParsedArguments {
    std::optional<CliArguments> args;
    int status = 0;
    std::string output;
};

// Parses the arguments (without the program name) the way the usual
// argument parsers do: options in any order, "--opt=value", unambiguous
// prefixes of long options, "--" before a board path that starts with "-",
// the last of repeated options winning.
ParsedArguments parse_arguments(const std::vector<std::string>& argv);

std::string usage_text();  // "usage: ostrilo [-h] ... board\n"
std::string help_text();   // usage, description and one line per argument

// The statistics made fit for strict JSON: every non-finite real becomes null.
Json json_values(const Json& value);

// One progress line: fraction * 100 right-aligned in five characters with one
// decimal, "% ", the message and a line feed (" 65.0% Reusing ...\n").
std::string progress_line(const std::string& message, double fraction);

// The window path: runs the analysis window on the board (and the set-up,
// when one was given) until it closes; returns the exit status. The desktop
// program supplies it; without it `--gui` ends with status 1 and a sentence.
using WindowRunner = std::function<int(const BoardData& board, const std::optional<SimulationConfig>& config)>;

// A program configured without the window (OSTRILO_BUILD_GUI off) still
// understands --gui, and says so instead of opening nothing.
inline constexpr const char* WINDOW_UNAVAILABLE =
    "The analysis window is not part of this build; run a headless analysis with --config instead.";

// The whole command line: parses `argv` (without the program name), runs it
// and returns the exit status.
int run_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                     const WindowRunner& window = {});

// Refuses, before anything is written, report and table paths that would
// overwrite the board file, the set-up document or one another (ValueError).
void check_output_paths(const CliArguments& args);

// Refuses, before the analysis starts, a report or table path whose folder is
// missing, is not a folder or cannot be written (OSError): a long analysis
// should not end in a folder that was never there. The writes still report
// their own failures.
void check_output_folders(const CliArguments& args);

// The program's entry. Standard input, output and error that were closed are
// opened on /dev/null first, so that no file of the run takes their numbers;
// a closed standard output still fails the statistics write, as a full one
// does. SIGINT and SIGTERM end the run cleanly: the child of a board read is
// ended and its private folder removed, the temporaries of the outputs are
// removed (old files moved aside put back), and the process ends with 128
// plus the signal's number (130, 143). Then runs the command line on the
// process's streams.
int program_main(int argc, char** argv, const WindowRunner& window = {});

// The interrupt handling of program_main: on SIGINT and SIGTERM, the board
// read's child and private folder are ended (end_isolated_reads), the
// outputs' temporaries removed (outfile::remove_live_temporaries) and the
// process ends with 128 plus the signal's number. A signal ignored when the
// program started stays ignored.
void install_interrupt_handlers();

}  // namespace ostrilo
