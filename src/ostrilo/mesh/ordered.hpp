// The ordered parallel runner: work shared out over threads, its results
// taken strictly in order on the calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

#include "ostrilo/materials.hpp"

namespace ostrilo::meshing {

using OrderedWork = std::function<void(std::size_t i, const Cancel& stop, unsigned worker)>;
using OrderedTake = std::function<void(std::size_t i)>;

// Runs work(i, stop, worker) for every i in [0, count) on up to `threads`
// threads (`worker` numbers the thread), and take(i) on the calling thread
// for i = 0, 1, ... strictly in order, each once work(i) is done, so nothing
// taken depends on which thread made it or when. Work runs at most a window
// ahead of take, so finished results do not pile up. The caller's cancel
// token is asked on this thread only (it need not be thread-safe); the work
// polls `stop`, which is set when the pass ends early. The first failure in
// order is rethrown once every thread has ended.
void run_in_order(std::size_t count, unsigned threads, const Cancel& cancel, const OrderedWork& work,
                  const OrderedTake& take);

// Runs work(begin, end) over [0, count) in pieces of `piece` indices (the
// last may be shorter) on up to `threads` threads; the pieces do not depend
// on the thread count. For work whose pieces write apart and need no order.
inline void run_pieces(std::size_t count, std::size_t piece, unsigned threads, const Cancel& cancel,
                       const std::function<void(std::size_t begin, std::size_t end)>& work) {
    piece = std::max<std::size_t>(piece, 1);
    run_in_order(
        (count + piece - 1) / piece, threads, cancel,
        [&](std::size_t i, const Cancel&, unsigned) { work(i * piece, std::min(count, (i + 1) * piece)); },
        [](std::size_t) {});
}

// The length of the runs `count` jobs of some milliseconds each are handed
// out in: up to 64 at a time, but short enough that a dozen barrels or pads
// (each ringed by a thousand cells) still spread over the threads.
inline std::size_t run_length(std::size_t count, unsigned threads) {
    return std::clamp<std::size_t>(count / (4 * static_cast<std::size_t>(std::max(threads, 1u))), 1, 64);
}

}  // namespace ostrilo::meshing
