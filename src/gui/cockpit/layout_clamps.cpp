/*
 * Computes both positions as a max around a min, so the lower bound wins when the splitter is too
 * small.
 */
#include "gui/cockpit/layout_clamps.hpp"

#include <algorithm>

namespace ostrilo::gui {

int setup_sash(int width, int remembered_width) {
    return std::max(SETUP_MIN_PANE, std::min(remembered_width, width - SETUP_MIN_PANE));
}

int viewer_height(int h, int m, int s, int remembered_height) {
    return std::max(m, std::min(h - m - s, h - remembered_height - s));
}

}  // namespace ostrilo::gui
