#include "gui/viewer/tile_work.hpp"

#include <algorithm>
#include <utility>

#include "ostrilo/threads.hpp"

namespace ostrilo::gui {

std::size_t TileWork::add(bool toolkit, double rank, std::function<void()> piece) {
    return add_piece(toolkit, false, rank, std::move(piece));
}

std::size_t TileWork::add_planner(double rank, std::function<void()> piece) {
    return add_piece(true, true, rank, std::move(piece));
}

std::size_t TileWork::add_piece(bool toolkit, bool planner, double rank, std::function<void()> piece) {
    const std::lock_guard lock(mutex_);
    Piece& p = pieces_.emplace_back();
    p.toolkit = toolkit;
    p.rank = rank;
    p.run = std::move(piece);
    p.planner = planner;
    ++left_;
    if (!toolkit) ++helpers_left_;
    if (planner) ++planners_left_;
    if (running_) {
        p.held = true;
        held_.push_back(pieces_.size() - 1);
    }
    return pieces_.size() - 1;
}

void TileWork::after(std::size_t before, std::size_t piece) {
    const std::lock_guard lock(mutex_);
    pieces_[before].next.push_back(piece);
    ++pieces_[piece].waits;
}

void TileWork::release() {
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t k : held_) {
            pieces_[k].held = false;
            if (pieces_[k].waits == 0) ready_.push_back(k);
        }
        held_.clear();
    }
    changed_.notify_all();
}

void TileWork::rank(std::size_t piece, double rank) {
    const std::lock_guard lock(mutex_);
    pieces_[piece].rank = rank;
}

bool TileWork::may_take(bool window, const Piece& p) const {
    return window ? p.toolkit || helpers_in_ == 0 : !p.toolkit;
}

std::optional<std::size_t> TileWork::pick(bool window) const {
    std::optional<std::size_t> best;
    for (std::size_t k : ready_) {
        const Piece& p = pieces_[k];
        if (!may_take(window, p)) continue;
        // The window's thread takes its own first.
        if (!best || std::pair(p.toolkit, p.rank) > std::pair(pieces_[*best].toolkit, pieces_[*best].rank)) best = k;
    }
    return best;
}

bool TileWork::over(bool window) const {
    return failure_ || (window ? left_ == 0 : helpers_left_ == 0 && planners_left_ == 0);
}

void TileWork::done(std::size_t piece) {
    --left_;
    if (pieces_[piece].planner) --planners_left_;
    for (std::size_t k : pieces_[piece].next)
        if (--pieces_[k].waits == 0 && !pieces_[k].held) ready_.push_back(k);
}

void TileWork::work(bool window) {
    std::unique_lock lock(mutex_);
    if (!window)
        ++helpers_in_;
    while (!over(window)) {
        const std::optional<std::size_t> k = pick(window);
        if (!k) {
            // With the window's thread out of its loop, no piece is coming.
            if (!window && window_done_) break;
            changed_.wait(lock);
            continue;
        }
        ready_.erase(std::find(ready_.begin(), ready_.end(), *k));
        if (!pieces_[*k].toolkit) --helpers_left_;
        // Found under the lock: a planner may add pieces meanwhile, which
        // leaves each piece in place but not the deque's own index.
        const std::function<void()>& run = pieces_[*k].run;
        lock.unlock();
        std::exception_ptr error;
        try {
            run();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !failure_) failure_ = error;
        if (!error) done(*k);
        changed_.notify_all();
    }
    if (window)
        window_done_ = true;
    else
        --helpers_in_;
    changed_.notify_all();
}

void TileWork::run(unsigned threads) {
    {
        const std::lock_guard lock(mutex_);
        running_ = true;
        for (std::size_t k = 0; k < pieces_.size(); ++k)
            if (pieces_[k].waits == 0) ready_.push_back(k);
    }
    // One loop a thread: this one works until every piece is done, a
    // helper until none is left for it and no planner may add more. A
    // helper may never come: this thread then takes its pieces too.
    HelpersAtWork helpers(threads > 1 ? threads - 1 : 0, threads, [this](std::size_t) { work(false); });
    work(true);
    helpers.wait();
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace ostrilo::gui
