// The isolated read: a child process reads the board and writes a snapshot,
// under a time-out, in its own process group, and is ended with its caller.
#include "ostrilo/intake.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrilo/errors.hpp"
#include "ostrilo/interrupts.hpp"
#include "ostrilo/program.hpp"
#include "ostrilo/text.hpp"

extern char** environ;

namespace ostrilo {

namespace fs = std::filesystem;

namespace {

// The system's folder for temporary files; an empty TMPDIR counts as unset.
fs::path temp_files_folder() {
    const char* dir = std::getenv("TMPDIR");
    return fs::path(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

// The reads an interrupt has to end: fixed slots of atomics and characters,
// read by a signal handler without allocating.
struct LiveRead {
    std::atomic<int> state{0};     // 0 free, 1 being filled, 2 live
    std::atomic<pid_t> child{0};   // the child, leader of its own group; 0 when none
    char folder[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
LiveRead live_reads[16];

// Removes a folder and the files in it with system calls alone.
void remove_flat_folder(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                unsigned short length = 0;
                std::memcpy(&length, buffer + at + 16, sizeof length);
                const char* name = buffer + at + 19;
                if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
                    ::unlinkat(fd, name, 0);
                at += length;
            }
        }
        ::close(fd);
    }
    ::rmdir(path);
}

// Ends a child and everything in its group: `signal` first, then, after a
// second or when it has ended, SIGKILL to the group; reaps the child.
void end_child(pid_t child, int signal) noexcept {
    ::kill(-child, signal);
    ::kill(child, signal);
    for (int i = 0; i < 100; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == child)
            break;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// A private folder (mode 0700) removed with everything in it when the scope
// ends, and recorded for an interrupt meanwhile.
class TempFolder {
public:
    explicit TempFolder(const std::string& root) {
        const fs::path base = root.empty() ? temp_files_folder() : fs::path(root);
        std::string name = TEMP_FOLDER_PREFIX;
        name += "XXXXXX";
        std::string pattern = (base / name).string();
        const InterruptsHeld held;
        if (mkdtemp(pattern.data()) == nullptr)
            throw OSError("Cannot create a temporary folder in " + repr(base.string()) + ": " + std::strerror(errno) +
                          ".");
        path_ = pattern;
        // Without a free slot the read still runs; only an interrupt cannot
        // remove its folder.
        if (pattern.size() < PATH_MAX) {
            for (LiveRead& slot : live_reads) {
                int free = 0;
                if (!slot.state.compare_exchange_strong(free, 1)) continue;
                std::memcpy(slot.folder, pattern.c_str(), pattern.size() + 1);
                slot.child.store(0);
                slot.state.store(2);
                slot_ = &slot;
                break;
            }
        }
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (slot_ != nullptr) {
            slot_->child.store(0);
            slot_->state.store(0);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    void record_child(pid_t pid) {
        if (slot_ != nullptr) slot_->child.store(pid);
    }

private:
    fs::path path_;
    LiveRead* slot_ = nullptr;
};

// A descriptor closed when the scope ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A descriptor above the three standard ones, close-on-exec: moving the
// child's ends onto 1 and 2 then never overwrites another of them.
int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void make_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw OSError(std::string("Cannot start the board extractor: ") + std::strerror(errno) + ".");
    read_end.reset(above_standard(fds[0]));
    write_end.reset(above_standard(fds[1]));
    if (read_end.get() < 0 || write_end.get() < 0)
        throw OSError(std::string("Cannot start the board extractor: ") + std::strerror(errno) + ".");
}

// The child's error output as it arrives, keeping its last 64 KiB.
class ErrorStream {
public:
    explicit ErrorStream(Descriptor& fd) : fd_(fd) { ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK); }
    // Waits at most `ms` milliseconds for output (or for its end) and takes
    // what there is.
    void wait_and_take(int ms) {
        pollfd p{open_ ? fd_.get() : -1, POLLIN, 0};
        ::poll(&p, 1, ms);
        take();
    }
    void take() {
        char buffer[4096];
        while (open_) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n > 0) {
                text_.append(buffer, static_cast<std::size_t>(n));
                if (text_.size() > 2 * LIMIT) text_.erase(0, text_.size() - LIMIT);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) open_ = false;
            break;  // EAGAIN: nothing more for now
        }
    }
    std::string text() const { return text_.size() > LIMIT ? text_.substr(text_.size() - LIMIT) : text_; }

private:
    static constexpr std::size_t LIMIT = 64 * 1024;
    Descriptor& fd_;
    std::string text_;
    bool open_ = true;
};

// A started child, leader of its own process group: unless it was reaped,
// it and its group are killed and reaped when the scope ends.
class Child {
public:
    Child(pid_t pid, TempFolder& folder) : pid_(pid), folder_(folder) {}
    ~Child() {
        if (pid_ > 0) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether the child has ended; it stays unreaped, so its number cannot
    // be taken by another process meanwhile.
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // Ends what is left of its group and reaps the ended child: its status.
    int reap() {
        ::kill(-pid_, SIGKILL);
        folder_.record_child(0);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    void kill_and_reap() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        reap();
    }

private:
    pid_t pid_;
    TempFolder& folder_;
};

std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const std::size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    const std::size_t b = s.find_last_not_of(ws);
    return std::string(s.substr(a, b - a + 1));
}

// Starts `program` with `args` in `workdir`, in its own process group, with
// default signal handling and nothing blocked, standard output on /dev/null
// and standard error on `error_end`. The child is killed when the thread
// that started it ends (a parent killed outright included).
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const fs::path& workdir,
                  int error_end, TempFolder& folder) {
    Descriptor devnull(above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    if (devnull.get() < 0)
        throw OSError(std::string("Cannot start the board extractor: ") + std::strerror(errno) + ".");
    Descriptor exec_read, exec_write;  // carries errno when the program cannot be started
    make_pipe(exec_read, exec_write);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string dir = workdir.string();
    const pid_t parent = ::getpid();

    pid_t pid = 0;
    {
        const InterruptsHeld held;  // the child starts with them held, and its own handlers
        pid = ::fork();
        if (pid == 0) {
            // The child: system calls only, up to the program's start.
            int err = 0;
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
            if (err == 0 && ::getppid() != parent) ::_exit(127);  // the parent ended before the line above
            ::setpgid(0, 0);
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s)
                if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &standard, nullptr);
            if (err == 0 && ::dup2(devnull.get(), STDOUT_FILENO) < 0) err = errno;
            if (err == 0 && ::dup2(error_end, STDERR_FILENO) < 0) err = errno;
            if (err == 0 && ::chdir(dir.c_str()) != 0) err = errno;
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (err == 0) {
                ::execve(program.c_str(), argv.data(), environ);
                err = errno;
            }
            [[maybe_unused]] const ssize_t w = ::write(exec_write.get(), &err, sizeof err);
            ::_exit(127);
        }
        if (pid < 0) throw OSError("Cannot start the board extractor " + repr(program) + ": " + std::strerror(errno) + ".");
        ::setpgid(pid, pid);  // also here, so that the group exists whichever runs first
        folder.record_child(pid);
    }
    exec_write.reset();
    int err = 0;
    ssize_t got = 0;
    while ((got = ::read(exec_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err)) {
        Child failed(pid, folder);
        failed.reap();
        throw OSError("Cannot start the board extractor " + repr(program) + ": " + std::strerror(err) + ".");
    }
    return pid;
}

// "The board extractor was killed by signal 11 (SIGSEGV, Segmentation fault)."
std::string signal_sentence(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    const char* description = sigdescr_np(signal);
    std::string text = "The board extractor was killed by signal " + std::to_string(signal);
    if (abbreviation != nullptr)
        text += std::string(" (SIG") + abbreviation + (description ? std::string(", ") + description : "") + ")";
    return text + ".";
}

}  // namespace

void end_isolated_reads(int signal) noexcept {
    const int saved = errno;
    for (LiveRead& slot : live_reads) {
        if (slot.state.load() != 2) continue;
        if (const pid_t child = slot.child.load(); child > 0) end_child(child, signal);
        remove_flat_folder(slot.folder);
    }
    errno = saved;
}

std::string imprint_program_path() {
    std::error_code ec;
    const std::string folder = program_folder(&ec);
    if (folder.empty()) throw OSError("Cannot locate the running program: " + ec.message() + ".");
    return folder + "ostrilo-imprint";
}

std::string stale_zones_argument(const ZoneIds& zones) {
    std::string ids;
    for (const std::string& id : zones) ids += (ids.empty() ? "" : ",") + id;
    return STALE_ZONES_OPTION + ids;
}

std::optional<ZoneIds> parse_stale_zones_argument(std::string_view argument) {
    const std::string_view option = STALE_ZONES_OPTION;
    if (argument.substr(0, option.size()) != option) return std::nullopt;
    ZoneIds zones;
    std::string_view rest = argument.substr(option.size());
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (comma != 0) zones.emplace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return zones;
}

BoardData read_board_file_isolated(const std::string& path, const IsolatedReadSettings& settings) {
    const std::string program = settings.program.empty() ? imprint_program_path() : settings.program;
    std::error_code ec;
    fs::path board = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) board = fs::absolute(path);

    TempFolder folder(settings.temp_root);
    const fs::path snapshot = folder.path() / SNAPSHOT_FILE_NAME;
    const fs::path workdir = fs::path(program).parent_path();
    // The child's error output comes through a pipe: a full temporary folder
    // cannot lose it.
    Descriptor error_read, error_write;
    make_pipe(error_read, error_write);
    std::vector<std::string> arguments{program, board.string(), snapshot.string()};
    if (!settings.stale_zones.empty()) arguments.push_back(stale_zones_argument(settings.stale_zones));
    Child child(start_child(program, arguments,
                            workdir.empty() ? fs::current_path() : workdir, error_write.get(), folder),
                folder);
    error_write.reset();
    ErrorStream errors(error_read);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                                             settings.timeout_seconds > 0 ? settings.timeout_seconds : 0.0));
    int pause_ms = 1;
    while (!child.ended()) {
        if (clock::now() >= deadline) {
            child.kill_and_reap();
            throw BoardReadTimeout("KiCad board extraction timed out after " + fmt_g(settings.timeout_seconds) +
                                   " seconds.");
        }
        errors.wait_and_take(pause_ms);
        pause_ms = std::min(pause_ms * 2, 20);
    }
    errors.take();
    const int status = child.reap();
    if (WIFSIGNALED(status)) {
        const std::string said = trim(errors.text());
        throw RuntimeError("KiCad board extraction failed: " + said + (said.empty() ? "" : " ") +
                           signal_sentence(WTERMSIG(status)));
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        throw RuntimeError("KiCad board extraction failed: " + trim(errors.text()));
    return read_snapshot_file(snapshot.string());
}

}  // namespace ostrilo
