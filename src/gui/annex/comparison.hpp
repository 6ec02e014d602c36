// The stored comparison result A and the rule of the Compare choice. No
// toolkit header.
#pragma once

#include <memory>
#include <string>

#include "gui/viewer/state.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// A completed run kept for comparison: its result and board shared, its
// set-up a copy of its own.
struct StoredResult {
    std::shared_ptr<Results> results;
    SimulationConfig config;
    std::shared_ptr<const BoardData> board;
};

// What a selection of the Compare choice ("B", "A" or "Difference") does.
struct ComparisonStep {
    bool back_to_b = false;    // the choice returns to "B"
    bool ask_to_store = false;  // log "Store a completed result as A first."
    bool bind = false;          // rebind the viewer
    bool bind_a = false;        // ... to the stored result rather than the current one
};
// Without a stored A only "B" applies; without a current result nothing can
// be shown, and the choice returns to "B" rather than claim a view it does
// not show.
ComparisonStep comparison_step(Comparison selection, bool has_a, bool has_results);

}  // namespace ostrilo::gui
