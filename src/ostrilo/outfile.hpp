#pragma once
// Output files that appear whole or not at all. Every file the analyser writes
// for the user (tables, report, documents) is first written to a temporary
// beside its final name, created exclusively and never through a link, under a
// name nobody can guess; only a rename, which replaces the final name itself
// and never what a link there points to, puts it in place.
//
// The process keeps a fixed-size registry of what an interrupted run would
// leave behind (live temporaries, old files moved aside while a set is
// replaced), so a signal handler can clean up without allocating.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::outfile {

// Removes every temporary this process has created and not yet renamed into
// place or removed, and moves back any old file that a set replacement had
// moved aside, so an interrupted run leaves the old files as they were.
// Async-signal-safe: reads a fixed array and calls only unlink and rename.
void remove_live_temporaries() noexcept;

// What a test puts in the way of a write, handed to the writes it concerns;
// the program hands none.
struct Seams {
    // When set, gives the random part of the next temporary or backup name
    // beside the final path it is called with (one call per attempt); an
    // empty text falls back to a random one. Lets a test plant a link at the
    // very name that will be tried.
    std::function<std::string(const std::filesystem::path& final_path)> name;
    // Called before each rename of a set replacement with the source and the
    // destination; what it throws fails that rename.
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> rename;
    // Called by replace_file after "created", "written", "synced" and
    // "closed"; what it throws interrupts the write there.
    std::function<void(std::string_view stage)> stage;
};

// A temporary file beside `final_path`. Created on construction with
// O_CREAT|O_EXCL|O_NOFOLLOW (mode 0666 less the umask) under a hidden,
// unpredictable name in the final path's folder; removed on destruction
// unless it was committed. Every failure is an OSError naming the final path.
class Temporary {
public:
    explicit Temporary(const std::filesystem::path& final_path, const Seams& seams = {});
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& final_path() const { return final_; }

    void write(std::string_view bytes);
    void sync();
    void close();
    // Renames the closed temporary over the final name.
    void commit();
    // Closes and removes the temporary; nothing is raised.
    void discard() noexcept;

private:
    friend void commit_all(std::vector<Temporary*>& files, const Seams& seams);
    std::filesystem::path final_;
    std::filesystem::path path_;
    int fd_ = -1;
    int slot_ = -1;
    bool done_ = false;
};

// Puts a set of closed temporaries in place all or nothing: each old file is
// moved aside, then the new one moved in; on any failure every old file is
// moved back, every new one that had no old file is removed, and every
// temporary is removed. The error names the final path that failed.
void commit_all(std::vector<Temporary*>& files, const Seams& seams = {});

// Writes `bytes` to `destination` through a temporary that is written,
// synced, closed and renamed over it; an interruption at a stage of `seams`
// leaves the old file and no temporary.
void replace_file(const std::filesystem::path& destination, std::string_view bytes, const Seams& seams = {});

// Number of registry entries in use (tests check that nothing is left).
int live_count() noexcept;

}  // namespace ostrilo::outfile
