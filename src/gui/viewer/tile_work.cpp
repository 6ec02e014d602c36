#include "gui/viewer/tile_work.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "ostrilo/threads.hpp"

namespace ostrilo::gui {

std::size_t TileWork::add(bool toolkit, double rank, std::function<void()> piece) {
    pieces_.push_back({toolkit, rank, std::move(piece)});
    return pieces_.size() - 1;
}

void TileWork::after(std::size_t before, std::size_t piece) {
    pieces_[before].next.push_back(piece);
    ++pieces_[piece].waits;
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

bool TileWork::over(bool window) const { return failure_ || (window ? left_ == 0 : helpers_left_ == 0); }

void TileWork::done(std::size_t piece) {
    --left_;
    for (std::size_t k : pieces_[piece].next)
        if (--pieces_[k].waits == 0) ready_.push_back(k);
}

void TileWork::work(bool window) {
    std::unique_lock lock(mutex_);
    if (window)
        window_in_ = true;
    else
        ++helpers_in_;
    while (!over(window)) {
        const std::optional<std::size_t> k = pick(window);
        if (!k) {
            // A helper waits only for a window's thread at work: one that
            // found no loop of its own comes after the helpers are gone.
            if (!window && !window_in_) break;
            changed_.wait(lock);
            continue;
        }
        ready_.erase(std::find(ready_.begin(), ready_.end(), *k));
        if (!pieces_[*k].toolkit) --helpers_left_;
        lock.unlock();
        std::exception_ptr error;
        try {
            pieces_[*k].run();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !failure_) failure_ = error;
        if (!error) done(*k);
        changed_.notify_all();
    }
    if (window)
        window_in_ = false;
    else
        --helpers_in_;
    changed_.notify_all();
}

void TileWork::run(unsigned threads) {
    left_ = pieces_.size();
    helpers_left_ = static_cast<std::size_t>(
        std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& p) { return !p.toolkit; }));
    for (std::size_t k = 0; k < pieces_.size(); ++k)
        if (pieces_[k].waits == 0) ready_.push_back(k);
    // One loop a thread: the window's thread works until every piece is
    // done, a helper until none is left for it. The helpers may take every
    // loop before this thread takes one, or never come; what they leave,
    // this thread does after them.
    const std::thread::id window = std::this_thread::get_id();
    run_side_by_side(std::max(threads, 2u), threads, [&](std::size_t) { work(std::this_thread::get_id() == window); });
    work(true);
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace ostrilo::gui
