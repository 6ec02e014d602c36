/*
 * Decides from three plain inputs what a Compare selection does, and leaves acting on the returned
 * flags to the caller.
 */
#include "gui/annex/comparison.hpp"

namespace ostrilo::gui {

ComparisonStep comparison_step(Comparison selection, bool has_a, bool has_results) {
    ComparisonStep step;
    // Tested before has_results, so Difference with neither result still asks to store.
    if (!has_a && selection != Comparison::b) {
        step.back_to_b = true;
        step.ask_to_store = true;
        return step;
    }
    if (!has_results) {
        step.back_to_b = selection != Comparison::b;
        return step;
    }
    step.bind = true;
    // Difference binds the current result, as "B" does.
    step.bind_a = selection == Comparison::a;
    return step;
}

}  // namespace ostrilo::gui
