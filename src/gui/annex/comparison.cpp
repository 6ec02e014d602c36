#include "gui/annex/comparison.hpp"

namespace ostrilo::gui {

ComparisonStep comparison_step(const std::string& selection, bool has_a, bool has_results) {
    ComparisonStep step;
    if (!has_a && selection != "B") {
        step.back_to_b = true;
        step.ask_to_store = true;
        return step;
    }
    if (!has_results) {
        step.back_to_b = selection != "B";
        return step;
    }
    step.bind = true;
    step.bind_a = selection == "A";
    return step;
}

}  // namespace ostrilo::gui
