#include "ostrilo/outfile.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ostrilo/errors.hpp"
#include "ostrilo/interrupts.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::outfile {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_os(int err, const fs::path& path) {
    throw OSError(os_error_text(err ? err : EIO, path.string()));
}

// --- the registry a signal handler reads ------------------------------------------

// What an interrupted run must undo for one entry: remove `path`, or, when
// `restore` is set, move `path` back to `restore`.
enum State : int { Free = 0, Claimed = 1, Remove = 2, MoveBack = 3 };

constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;

struct Slot {
    std::atomic<int> state{Free};
    char path[kPathBytes];
    char restore[kPathBytes];
};

Slot slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

bool copy_path(char* out, const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const std::string& text = (ec ? path : absolute).native();
    if (text.size() + 1 > kPathBytes) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Enters `path` (and `restore`) in a free slot; -1 when the registry is full or
// a path is too long, in which case the entry simply is not undone on a signal.
int enter(const fs::path& path, const fs::path* restore) {
    for (int i = 0; i < kSlots; ++i) {
        int expected = Free;
        if (!slots[i].state.compare_exchange_strong(expected, Claimed, std::memory_order_acq_rel)) continue;
        if (!copy_path(slots[i].path, path) || (restore && !copy_path(slots[i].restore, *restore))) {
            slots[i].state.store(Free, std::memory_order_release);
            return -1;
        }
        slots[i].state.store(restore ? MoveBack : Remove, std::memory_order_release);
        return i;
    }
    return -1;
}

void leave(int& slot) noexcept {
    if (slot >= 0) slots[slot].state.store(Free, std::memory_order_release);
    slot = -1;
}

// --- names ------------------------------------------------------------------------

std::string random_part(const fs::path& final_path, const Seams& seams) {
    if (seams.name) {
        std::string planted = seams.name(final_path);
        if (!planted.empty()) return planted;
    }
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os(errno, "/dev/urandom");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += alphabet[b & 31];
    return out;
}

// A hidden name beside `final_path`: ".", its name, ".", a random part, `tag`.
fs::path beside(const fs::path& final_path, const char* tag, const Seams& seams) {
    // Appended, not "." + a temporary, which GCC 12 at -O3 takes for an
    // overlapping copy.
    std::string name = ".";
    name += final_path.filename().string();
    name += '.';
    name += random_part(final_path, seams);
    name += tag;
    return final_path.parent_path() / name;
}

// Moves `from` to the new name `to`, failing with EEXIST rather than replacing
// anything already there.
int rename_exclusive(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link is exclusive too, and does not
    // follow a link at `from`.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

void hooked_rename(const fs::path& from, const fs::path& to, const Seams& seams) {
    if (seams.rename) seams.rename(from, to);
}

}  // namespace

void remove_live_temporaries() noexcept {
    // Temporaries and new files first, then the old files go back.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < kSlots; ++i) {
            const int state = slots[i].state.load(std::memory_order_acquire);
            if (pass == 0 && state == Remove) {
                ::unlink(slots[i].path);
                slots[i].state.store(Free, std::memory_order_release);
            } else if (pass == 1 && state == MoveBack) {
                ::rename(slots[i].path, slots[i].restore);
                slots[i].state.store(Free, std::memory_order_release);
            }
        }
}

int live_count() noexcept {
    int n = 0;
    for (const Slot& s : slots) n += s.state.load(std::memory_order_acquire) != Free;
    return n;
}

// --- one temporary ----------------------------------------------------------------------

Temporary::Temporary(const fs::path& final_path, const Seams& seams) : final_(final_path) {
    // A signal between creating the file and entering it in the registry
    // would leave it behind: it waits until the registry tells the whole truth.
    const InterruptsHeld hold;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = beside(final_, ".tmp", seams);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        // Something already holds that name (a file, a link, a folder): never
        // touch it, take another name.
        if (errno != EEXIST) throw_os(errno, final_);
    }
    if (fd_ < 0) throw_os(EEXIST, final_);
    slot_ = enter(path_, nullptr);
}

Temporary::~Temporary() { discard(); }

void Temporary::write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os(errno, final_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void Temporary::sync() {
    if (::fsync(fd_) != 0) throw_os(errno, final_);
}

void Temporary::close() {
    if (fd_ < 0) return;
    const int closing = fd_;
    fd_ = -1;
    if (::close(closing) != 0) throw_os(errno, final_);
}

void Temporary::commit() {
    close();
    if (::rename(path_.c_str(), final_.c_str()) != 0) throw_os(errno, final_);
    done_ = true;
    leave(slot_);
}

void Temporary::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!done_ && !path_.empty()) ::unlink(path_.c_str());  // already gone is no error
    done_ = true;
    leave(slot_);
}

// --- a set, all or nothing -----------------------------------------------------------

void commit_all(std::vector<Temporary*>& files, const Seams& seams) {
    // Only renames happen here: an interrupt waits until the set is whole,
    // either the new one or, after a failure, the old one.
    const InterruptsHeld hold;
    struct Step {
        fs::path backup;   // the old file, moved aside; empty when none
        int backup_slot = -1;
        bool moved_in = false;
        int new_slot = -1;  // a new file where none was: removed on a signal
    };
    std::vector<Step> steps(files.size());
    auto roll_back = [&](std::size_t reached) noexcept {
        for (std::size_t k = reached + 1; k-- > 0;) {
            Step& s = steps[k];
            const fs::path& final_path = files[k]->final_;
            if (s.moved_in && s.backup.empty()) ::unlink(final_path.c_str());
            if (!s.backup.empty()) ::rename(s.backup.c_str(), final_path.c_str());
            leave(s.backup_slot);
            leave(s.new_slot);
        }
        for (Temporary* t : files) t->discard();
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        Temporary& t = *files[i];
        Step& s = steps[i];
        try {
            t.close();
            struct stat st {};
            // A folder at the final name is never moved: the rename below fails
            // on it and names it.
            if (::lstat(t.final_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                int err = EEXIST;
                fs::path backup;
                for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
                    backup = beside(t.final_, ".old", seams);
                    s.backup_slot = enter(backup, &t.final_);
                    hooked_rename(t.final_, backup, seams);
                    err = rename_exclusive(t.final_, backup);
                    if (err != 0) leave(s.backup_slot);
                }
                if (err != 0) throw_os(err, t.final_);
                s.backup = backup;
            }
            hooked_rename(t.path_, t.final_, seams);
            if (::rename(t.path_.c_str(), t.final_.c_str()) != 0) throw_os(errno, t.final_);
            s.moved_in = true;
            if (s.backup.empty()) s.new_slot = enter(t.final_, nullptr);
            t.done_ = true;
            leave(t.slot_);
        } catch (...) {
            roll_back(i);
            throw;
        }
    }
    // Every new file is in place: from here on a signal must keep them, so the
    // whole set is released before any old file goes.
    for (Step& s : steps) {
        leave(s.backup_slot);
        leave(s.new_slot);
    }
    for (const Step& s : steps)
        if (!s.backup.empty()) ::unlink(s.backup.c_str());
}

void replace_file(const fs::path& destination, std::string_view bytes, const Seams& seams) {
    const auto stage = [&seams](std::string_view name) {
        if (seams.stage) seams.stage(name);
    };
    Temporary t(destination, seams);
    stage("created");
    t.write(bytes);
    stage("written");
    t.sync();
    stage("synced");
    t.close();
    stage("closed");
    t.commit();
}

}  // namespace ostrilo::outfile
