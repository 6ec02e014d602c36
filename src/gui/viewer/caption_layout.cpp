#include "gui/viewer/caption_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrilo::gui {

bool overlaps(const CaptionBox& a, const CaptionBox& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

double clear_top(const std::vector<CaptionBox>& placed, const CaptionBox& wanted, double top_low, double top_high) {
    const auto free_at = [&](double top) {
        CaptionBox moved = wanted;
        moved.y = top;
        return std::none_of(placed.begin(), placed.end(), [&](const CaptionBox& p) { return overlaps(moved, p); });
    };
    if (free_at(wanted.y)) return wanted.y;
    // Every free stretch of the column ends at the range's ends or just past
    // a placed box, so the nearest free top is one of these.
    std::vector<double> tops = {top_low, top_high};
    for (const CaptionBox& p : placed) {
        tops.push_back(p.y + p.height + CAPTION_GAP);
        tops.push_back(p.y - wanted.height - CAPTION_GAP);
    }
    double best = wanted.y;
    double best_move = std::numeric_limits<double>::infinity();
    for (const double top : tops) {
        if (top < top_low || top > top_high || !free_at(top)) continue;
        const double move = std::abs(top - wanted.y);
        // Of two equal moves the one downwards wins, so stacks read top down.
        if (move < best_move || (move == best_move && top > best)) {
            best = top;
            best_move = move;
        }
    }
    return best;
}

}  // namespace ostrilo::gui
