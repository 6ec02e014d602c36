/*
 * Runs the program from its command line: parses the arguments, reads the board, then either hands
 * it to the window or analyses it and writes the report, the tables and the statistics.
 * program_main comes first: it installs the signal handlers and fills closed standard descriptors,
 * then calls run_command_line with an output stream over DescriptorBuffer. Output paths are
 * checked before the analysis, so that a bad one is refused before the long work.
 * ending_the_process, set by program_main, lets run_command_line leave its board and results in
 * kept_for_exit, on which program_main ends the process without freeing them.
 */
#include "ostrilo/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <regex>
#include <streambuf>
#include <system_error>

#include "kicad/pcbnew.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/reports.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace fs = std::filesystem;

// --- arguments -------------------------------------------------------------------------

namespace {

struct OptionSpec {
    const char* name;
    const char* metavar;  // nullptr for a flag
    const char* help;
};

// parse_arguments matches against this table and help_text prints it in this order. usage_text
// spells the options out by hand and -h is handled apart, so a new option has to be added to
// usage_text as well.
const std::vector<OptionSpec>& options() {
    static const std::vector<OptionSpec> list = {
        {"--gui", nullptr, "Open the PCB analysis workbench"},
        {"--config", "CONFIG", "Versioned .kitrel.json simulation configuration"},
        {"--report", "REPORT", "Write a portable HTML report"},
        {"--csv", "CSV", "Write cell CSV and related tables"},
    };
    return list;
}

ParsedArguments usage_error(const std::string& message) {
    return {std::nullopt, 2, usage_text() + PROGRAM_NAME + ": error: " + message + "\n"};
}

// A value that looks like an option is not taken as an option's value; a
// negative number is (this parser has no options that look like numbers).
bool looks_like_option(const std::string& s) {
    if (s.size() < 2 || s[0] != '-') return false;
    // Lets -5, -.5 and -1.25 through as values; -1e3 does not match and still counts as an option.
    static const std::regex negative_number(R"(^-\d+$|^-\d*\.\d+$)");
    if (std::regex_match(s, negative_number)) return false;
    return s.find(' ') == std::string::npos;
}

}  // namespace

std::string usage_text() {
    return std::string("usage: ") + PROGRAM_NAME + " [-h] [--gui] [--config CONFIG] [--report REPORT] [--csv CSV] board\n";
}

std::string help_text() {
    auto line = [](const std::string& invocation, const std::string& help) {
        // Help texts start at this column, with at least two spaces before them. "  --config
        // CONFIG" has 17 characters and just fits; a longer invocation puts its help on the next
        // line, indented by 19.
        constexpr std::size_t column = 19;
        std::string out = "  " + invocation;
        out += out.size() + 2 <= column ? std::string(column - out.size(), ' ') : "\n" + std::string(column, ' ');
        return out + help + "\n";
    };
    std::string out = usage_text() + "\n" + CLI_DESCRIPTION + "\n\npositional arguments:\n";
    out += line("board", "KiCad .kicad_pcb file");
    out += "\noptions:\n";
    out += line("-h, --help", "show this help message and exit");
    for (const auto& o : options())
        out += line(o.metavar ? std::string(o.name) + " " + o.metavar : o.name, o.help);
    return out;
}

// Gives either the arguments or a status with the text to print. An ambiguous option, a missing
// value or a value on a flag ends the parse at once; unknown arguments are gathered in extras and
// reported together at the end, after the check for a missing board.
ParsedArguments parse_arguments(const std::vector<std::string>& argv) {
    CliArguments args;
    bool have_board = false;
    bool only_positionals = false;
    std::vector<std::string> extras;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (only_positionals || !looks_like_option(a)) {
            if (!have_board) {
                args.board = a;
                have_board = true;
            } else {
                extras.push_back(a);
            }
            continue;
        }
        if (a == "--") {
            only_positionals = true;
            continue;
        }
        // rfind at position 0 tests whether a is a prefix, so --he and --hel ask for help too.
        // Help wins over unknown arguments seen earlier.
        if (a == "-h" || a == "--help" || (a.size() > 3 && std::string("--help").rfind(a, 0) == 0))
            return {std::nullopt, 0, help_text()};
        if (a.rfind("--", 0) != 0) {
            extras.push_back(a);
            continue;
        }
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        std::vector<const OptionSpec*> matches;
        for (const auto& o : options()) {
            // An exact name settles the match; otherwise prefixes are gathered. --co finds
            // --config alone, while --c also finds --csv and is refused as ambiguous.
            if (name == o.name) {
                matches = {&o};
                break;
            }
            if (std::string(o.name).rfind(name, 0) == 0) matches.push_back(&o);
        }
        if (matches.empty()) {
            extras.push_back(a);
            continue;
        }
        if (matches.size() > 1) {
            std::string names;
            for (const auto* m : matches) names += (names.empty() ? "" : ", ") + std::string(m->name);
            return usage_error("ambiguous option: " + name + " could match " + names);
        }
        const OptionSpec& o = *matches.front();
        std::string value;
        if (o.metavar == nullptr) {
            if (eq != std::string::npos)
                return usage_error(std::string("argument ") + o.name + ": ignored explicit argument " +
                                   repr(a.substr(eq + 1)));
            args.gui = true;
            continue;
        }
        // The value is split off at the first equals sign, so --csv=a=b gives a=b. An empty value,
        // as in --csv=, is accepted here and later treated as if the option had not been given.
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
            value = argv[++i];
        } else {
            return usage_error(std::string("argument ") + o.name + ": expected one argument");
        }
        // A repeated option keeps its last value. Whatever is neither --config nor --report lands
        // in args.csv, so a new option with a value needs its own branch here.
        const std::string_view n = o.name;
        (n == "--config" ? args.config : n == "--report" ? args.report : args.csv) = value;
    }
    if (!have_board) return usage_error("the following arguments are required: board");
    if (!extras.empty()) {
        std::string list;
        for (const auto& e : extras) list += (list.empty() ? "" : " ") + e;
        return usage_error("unrecognized arguments: " + list);
    }
    return {std::move(args), 0, {}};
}

// --- output forms ----------------------------------------------------------------------------

Json json_values(const Json& value) {
    // Non-finite reals become null, as JSON has no number for them; lists and objects are rebuilt
    // item by item in their order.
    switch (value.type()) {
        case Json::value_t::number_float:
            return std::isfinite(value.get<double>()) ? value : Json(nullptr);
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& e : value) out.push_back(json_values(e));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (const auto& [k, e] : value.items()) out[k] = json_values(e);
            return out;
        }
        default: return value;
    }
}

std::string progress_line(const std::string& message, double fraction) {
    std::string figure = fmt_f(fraction * 100.0, 1);
    if (figure.size() < 5) figure.insert(0, 5 - figure.size(), ' ');
    return figure + "% " + message + "\n";
}

// --- output paths ------------------------------------------------------------------------------

namespace {

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // Follows symbolic links in the part of the path that exists and normalises the rest, so an
    // output not yet written can be compared with an input. If that fails, the comparison rests on
    // the path's text alone.
    fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
    return ec ? fs::absolute(p).lexically_normal() : out;
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (resolved(a) == resolved(b)) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;  // hard links
}

// The six files the tables go to: the cells table with the suffix ".csv",
// the others beside it after its stem.
std::vector<fs::path> table_paths(const fs::path& csv) {
    fs::path cells = csv;
    std::string ext = cells.extension().string();
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // "run.txt" and "run" both become "run.csv", while "run.CSV" keeps its spelling; the next
    // table is then "run_vias.csv". A table missing from this list would escape the path and
    // folder checks.
    if (ext != ".csv") cells.replace_extension(".csv");
    std::vector<fs::path> out = {cells};
    const std::string stem = cells.stem().string();
    for (const char* table : {"vias", "pins", "nets", "hotspots", "summary"})
        out.push_back(cells.parent_path() / (stem + "_" + table + ".csv"));
    return out;
}

}  // namespace

void check_output_paths(const CliArguments& args) {
    const bool report = args.report && !args.report->empty();
    const bool csv = args.csv && !args.csv->empty();
    std::vector<std::pair<fs::path, std::string>> inputs = {{args.board, "the board file"}};
    if (args.config && !args.config->empty()) {
        inputs.emplace_back(*args.config, "the set-up document");
        inputs.emplace_back(sidecar_path(*args.config), "the set-up document");
    }
    std::vector<fs::path> tables;
    if (csv) {
        tables = table_paths(*args.csv);
        // The path as given is checked beside the names derived from it: --csv board.kicad_pcb
        // would write board.csv, yet is refused when it names the board itself.
        tables.insert(tables.begin(), *args.csv);
    }
    for (const auto& [input, what] : inputs) {
        if (report && same_file(*args.report, input))
            throw ValueError("The --report path " + repr(*args.report) + " is " + what + "; choose another path.");
        for (const auto& t : tables)
            if (same_file(t, input))
                throw ValueError("The --csv path " + repr(*args.csv) + " would overwrite " + what +
                                 "; choose another path.");
    }
    if (report)
        for (const auto& t : tables)
            if (same_file(t, *args.report))
                throw ValueError("The --report and --csv paths name the same file " + repr(t.string()) +
                                 "; choose different paths.");
}

namespace {

std::string os_reason(int err) { return std::generic_category().message(err); }

// One output's folder: present, a folder, writable by this process.
void check_folder_of(const std::string& what, const std::string& given_path, const fs::path& file) {
    fs::path folder = file.parent_path();
    // A bare file name has no parent path and goes to the current folder.
    if (folder.empty()) folder = ".";
    const std::string lead = "Cannot write " + what + " " + repr(given_path) + ": its folder " + repr(folder.string());
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // Kept at once, because building the message may change errno.
        const int err = errno;
        if (err == ENOENT) throw OSError(lead + " does not exist.");
        throw OSError(lead + " cannot be reached (" + os_reason(err) + ").");
    }
    if (!S_ISDIR(st.st_mode)) throw OSError(lead + " is not a folder.");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        throw OSError(lead + " is not writable (" + os_reason(errno) + ").");
}

// A folder where an output file goes can never be replaced by it: found
// only at the end, it would cost the user the whole analysis.
void check_not_a_folder(const std::string& what, const std::string& given_path, const fs::path& file) {
    // lstat looks at a link itself, so a symbolic link to a folder is not refused here, nor is a
    // path where nothing exists yet.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw OSError("Cannot write " + what + " " + repr(given_path) + ": " + repr(file.string()) + " is a folder.");
}

}  // namespace

void check_output_folders(const CliArguments& args) {
    if (args.report && !args.report->empty()) {
        check_folder_of("the --report file", *args.report, *args.report);
        check_not_a_folder("the --report file", *args.report, *args.report);
    }
    if (args.csv && !args.csv->empty()) {
        const std::vector<fs::path> tables = table_paths(*args.csv);
        // The tables share one folder, so checking that of the first is enough.
        check_folder_of("the --csv tables", *args.csv, tables.front());
        for (const fs::path& table : tables) check_not_a_folder("the --csv tables", *args.csv, table);
    }
}

// --- the run ---------------------------------------------------------------------------------------

namespace {

// Type names of failures that are not the system's own.
std::string type_name_of(const std::exception& e) {
    // The system's own errors keep their own type name; the tests below give library exceptions a
    // name from the same family, and whatever matches none is a RuntimeError.
    if (dynamic_cast<const Error*>(&e)) return error_type_name(e);
    if (dynamic_cast<const kicad::Error*>(&e)) return "RuntimeError";
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e))
        return "ValueError";
    return "RuntimeError";
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Standard output written straight to its descriptor, keeping the reason of
// the first failed write: a full disk or a closed descriptor must fail the
// run, and say why.
class DescriptorBuffer : public std::streambuf {
public:
    // `error`: a failure known before anything is written (EBADF for a
    // descriptor that was closed when the program started).
    DescriptorBuffer(int fd, int error) : fd_(fd), error_(error) { setp(buffer_, buffer_ + sizeof buffer_); }
    ~DescriptorBuffer() override { flush_buffer(); }
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
    int error() const { return error_; }

protected:
    // Called when the buffer is full. flush_buffer resets the write pointers, so there is room for
    // c afterwards; an end-of-file c asks for the flush alone.
    int_type overflow(int_type c) override {
        if (flush_buffer() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return flush_buffer(); }

private:
    int flush_buffer() {
        const char* p = pbase();
        std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        // The buffer is emptied before the write, with p and n holding what was in it. Bytes that
        // fail to go out are therefore dropped, not tried again, and error_ makes later flushes
        // with content fail at once.
        setp(buffer_, buffer_ + sizeof buffer_);
        // Comes before the test of error_, so a run that writes nothing to a closed standard
        // output does not fail for it.
        if (n == 0) return 0;
        if (error_ != 0) return -1;
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return -1;
            }
            // write may take fewer bytes than asked, so the loop goes on with the rest.
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return 0;
    }

    int fd_;
    int error_;
    char buffer_[1 << 16];
};

// The version of the KiCad the plug-in runs in, when it passed one: printable
// ASCII only, at most 100 characters, surrounding spaces dropped.
void stamp_running_kicad_version(BoardData& board) {
    const char* given = std::getenv(KICAD_VERSION_ENV);
    if (given == nullptr) return;
    std::string version;
    // Other bytes are dropped and do not count towards the 100, but leading spaces do, as they are
    // trimmed afterwards. When nothing but spaces is left, the version already in the board stays.
    for (const char* c = given; *c != '\0' && version.size() < 100; ++c)
        if (*c >= 0x20 && *c < 0x7f) version += *c;
    const std::size_t first = version.find_first_not_of(' ');
    if (first == std::string::npos) return;
    board.kicad_version = version.substr(first, version.find_last_not_of(' ') - first + 1);
}

ZoneIds stale_zones_of_environment() {
    const char* given = std::getenv(STALE_ZONES_ENV);
    if (given == nullptr) return {};
    // Text that does not parse counts as no stale zones and does not stop the run.
    return parse_stale_zones_argument(std::string(STALE_ZONES_OPTION) + given).value_or(ZoneIds());
}

// Set by program_main, whose process ends right after the command line. A
// headless run's board and results own a geometry per cell: freeing a
// million of them one by one takes a second the user waits for with nothing
// left to do, so the program ends without freeing them and the system takes
// the memory back at once. Tests calling run_command_line in process, and the
// sanitizer builds (whose leak check runs at exit), free everything as usual.
bool ending_the_process = false;
struct KeptForExit {
    BoardData board;
    Results result;
};
// Set only after a headless run has succeeded with ending_the_process on; program_main takes it as
// the sign to leave through _Exit.
KeptForExit* kept_for_exit = nullptr;

std::string write_failure(std::ostream& out) {
    if (const auto* buffer = dynamic_cast<const DescriptorBuffer*>(out.rdbuf()); buffer && buffer->error() != 0)
        return os_reason(buffer->error());
    return "the stream refused the write";
}

}  // namespace

// Returns 0 for success or help, 1 for a failure and 2 for a usage error or a headless run without
// a configuration; with --gui the window's own status is passed on. Exceptions raised after the
// parse end here as one line on err.
int run_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                     const WindowRunner& window) {
    ParsedArguments parsed = parse_arguments(argv);
    if (!parsed.args) {
        (parsed.status == 0 ? out : err) << parsed.output << std::flush;
        return parsed.status;
    }
    const CliArguments& args = *parsed.args;
    try {
        if (args.gui) {
            if (!window) throw RuntimeError(WINDOW_UNAVAILABLE);
            IsolatedReadSettings reading;
            reading.stale_zones = stale_zones_of_environment();
            BoardData board = read_board_file_isolated(args.board, reading);
            stamp_running_kicad_version(board);
            std::optional<SimulationConfig> config;
            if (given(args.config)) config = load_config(*args.config);
            return window(board, config);
        }
        BoardData board = read_board_file(args.board, stale_zones_of_environment());
        stamp_running_kicad_version(board);
        if (!given(args.config)) {
            err << usage_text() << PROGRAM_NAME << ": error: " << HEADLESS_NEEDS_CONFIG << "\n" << std::flush;
            return 2;
        }
        const SimulationConfig config = load_config(*args.config);
        check_output_paths(args);
        check_output_folders(args);
        Results result = analyze(board, config, [&err](const std::string& message, double fraction) {
            err << progress_line(message, fraction) << std::flush;
        });
        // The files are written before the statistics, so a failed export leaves standard output
        // empty.
        if (given(args.report)) export_html(*args.report, board, config, result);
        if (given(args.csv)) export_csv(*args.csv, board, config, result);
        // The whole text first, so that a statistic that cannot be written
        // leaves standard output empty.
        const std::string stats = document::dump(document::from_json(json_values(result.stats)), true);
        out << stats << std::flush;
        if (!out) throw OSError("Cannot write the statistics to standard output: " + write_failure(out) + ".");
        for (const auto& w : result.warnings) err << "WARNING: " << w << "\n";
        err << std::flush;
        // Board and result are moved from here, so nothing may use them after this line. The
        // object is never deleted.
        if (ending_the_process) kept_for_exit = new KeptForExit{std::move(board), std::move(result)};
        return 0;
    } catch (const std::exception& e) {
        err << "PDN analysis failed: " << type_name_of(e) << ": " << error_message(e) << "\n" << std::flush;
        return 1;
    } catch (...) {
        err << "PDN analysis failed: RuntimeError: unknown failure\n" << std::flush;
        return 1;
    }
}

namespace {

// Opens /dev/null on a standard descriptor that is closed; true when it was.
bool reopen_if_closed(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
    // Without this, a file opened later could be given the number of a standard descriptor and
    // receive output meant for it. open takes the lowest free number, which may be lower than fd;
    // the descriptor is then moved to fd and the spare one closed.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
    return true;
}

// Runs inside a signal handler, so whatever it calls must be async-signal-safe. _exit runs no
// destructors, which is why the isolated reads and the temporary files are dealt with first. The
// status follows the shell's custom: 130 for SIGINT, 143 for SIGTERM.
void end_on_interrupt(int signal) {
    end_isolated_reads(signal);
    outfile::remove_live_temporaries();
    ::_exit(128 + signal);
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = end_on_interrupt;
    sigemptyset(&action.sa_mask);
    // Both signals are held back while the handler runs, so that a second one cannot break into
    // the clean-up.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal the program was started to ignore (a background job) stays ignored.
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

int program_main(int argc, char** argv, const WindowRunner& window) {
    install_interrupt_handlers();
    reopen_if_closed(STDIN_FILENO);
    const bool stdout_closed = reopen_if_closed(STDOUT_FILENO);
    reopen_if_closed(STDERR_FILENO);
    // The buffer below writes to the same descriptor, so anything already waiting in std::cout has
    // to go out first.
    std::cout.flush();
    DescriptorBuffer buffer(STDOUT_FILENO, stdout_closed ? EBADF : 0);
    std::ostream out(&buffer);
    // Drops the program name; with argc 0 the list is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
#ifndef __SANITIZE_ADDRESS__
    ending_the_process = true;
#endif
    const int status = run_command_line(args, out, std::cerr, window);
    ending_the_process = false;
    out.flush();
    if (kept_for_exit != nullptr && status == 0 && out) {
        // Nothing is left to write: every output file was closed by its
        // writer, and standard error is unbuffered.
        std::cerr.flush();
        // _Exit flushes no C streams and runs no destructors, so what stdio still holds is written
        // out here.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace ostrilo
