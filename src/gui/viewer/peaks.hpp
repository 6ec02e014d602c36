// Ranking of peak candidates: the strongest places of the displayed quantity,
// each kept only when it lies on another layer or more than 4 mesh pitches
// from every peak kept before it, at most MAX_PEAKS of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ostrilo::gui {

inline constexpr std::size_t MAX_PEAKS = 20;

// Plain cells first in index order, then via groups in group order: the
// list order that equal values keep.
struct PeakCandidate {
    double value = 0.0;        // finite, SI
    std::uint32_t cell = 0;    // cell index the peak marks
    std::int32_t group = -1;   // via group position, -1 for a plain cell
};

struct PeakPlace {
    int layer = 0;
    double x = 0.0, y = 0.0;  // metres
};

// The chosen peaks, best first. The ranking is stable (equal values keep
// list order), ascending when `ascending` (the "Voltage" mode) and descending
// otherwise; `place(cell)` gives a candidate cell's layer and centre. The
// list is reordered in place, and only as much of it as the choice needs.
std::vector<PeakCandidate> choose_peaks(std::vector<PeakCandidate>& candidates, bool ascending, double pitch,
                                        const std::function<PeakPlace(std::uint32_t)>& place,
                                        std::size_t cap = MAX_PEAKS);

// The cursor after a step through `count` peaks, wrapping at both ends.
inline std::int64_t step_cursor(std::int64_t cursor, std::int64_t step, std::int64_t count) {
    return ((cursor + step) % count + count) % count;
}

}  // namespace ostrilo::gui
