// A frame's tile work in pieces run as soon as the pieces they need are
// done: a tile's result is painted while other tiles' contexts are still
// drawn, and the toolkit's part of each tile (on the window's thread only)
// overlaps the helpers' drawing instead of waiting for all of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrilo::gui {

class TileWork {
public:
    // Pieces of the toolkit run on the thread that calls run(); the others
    // on the helpers, and on that thread only when no helper is at work (a
    // long piece there would hold its own up). Of the pieces ready at once,
    // the one of highest rank goes first.
    // Added while the work runs (by a planner), a piece waits for release().
    std::size_t add(bool toolkit, double rank, std::function<void()> piece);
    // A piece of the toolkit that adds pieces as it runs: until every
    // planner is done, helpers wait for the work it may yet add.
    std::size_t add_planner(double rank, std::function<void()> piece);
    // `piece` waits for `before`, which is not done yet.
    void after(std::size_t before, std::size_t piece);
    // The pieces added while the work runs become its own.
    void release();
    // A piece's rank set by a piece it waits for, which knows it better.
    void rank(std::size_t piece, double rank);
    // Runs every piece on this thread and up to threads - 1 helpers; the
    // first exception a piece raises is raised here once the others stop.
    void run(unsigned threads);

private:
    struct Piece {
        bool toolkit;
        double rank;
        std::function<void()> run;
        std::size_t waits = 0;
        std::vector<std::size_t> next;
        bool held = false;     // added while running, not released yet
        bool planner = false;
    };
    std::size_t add_piece(bool toolkit, bool planner, double rank, std::function<void()> piece);
    bool may_take(bool window, const Piece& p) const;
    std::optional<std::size_t> pick(bool window) const;
    bool over(bool window) const;
    void work(bool window);
    void done(std::size_t piece);
    // A deque, so a piece running while others are added stays in place.
    std::deque<Piece> pieces_;
    std::vector<std::size_t> ready_, held_;
    bool running_ = false;
    std::size_t planners_left_ = 0;
    std::size_t left_ = 0;          // pieces not done
    std::size_t helpers_left_ = 0;  // pieces a helper may take, not taken
    bool window_done_ = false;      // the window's thread out of its loop
    unsigned helpers_in_ = 0;       // helpers in theirs
    std::mutex mutex_;
    std::condition_variable changed_;
    std::exception_ptr failure_;
};

}  // namespace ostrilo::gui
