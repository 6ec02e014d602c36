// What the window shows of a completed run, made on the run's worker: the
// board view's index of the result and the rows of every result page. The
// GUI thread then only swaps them in, so taking a million-cell result does
// not hold up the window. Plain C++; no toolkit header.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/annex/engineering_tables.hpp"
#include "gui/cockpit/tables.hpp"
#include "gui/viewer/state.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui {

struct PreparedResult {
    ResultIndex index;
    // The first picture's record, caption and arrows, when the window's view
    // was given and they could be made.
    std::optional<PreparedView> view;
    PreparedPages result_pages;
    // The engineering pages, when the window had them at the start, all but
    // the comparison with a stored result A: the window may still change A
    // while the worker runs, so the comparison is made when it is shown.
    bool engineering = false;
    PreparedPages engineering_pages;
    std::optional<std::vector<Json>> bottleneck_records;
    std::vector<std::string> engineering_log;
};

// What the window holds at the start of a run that the preparation reads.
struct PreparationInputs {
    std::shared_ptr<const BoardData> board;  // the window's board: the result pages read it
    bool engineering = false;                // the window has the engineering pages
    std::optional<ViewSnapshot> view;        // the board view at the start
    // The network of the result the board view shows at the start: a result
    // on the same network takes over the view's index when it is bound, so
    // none is built for it here (nor the first picture, which needs one).
    std::weak_ptr<const Network> shown_network;
};

// Builds everything for `result` (computed on `result_board` from `config`).
// A cancel is honoured between the pieces (AnalysisCancelled); every other
// error of a page builder is kept in the pages it stopped.
std::shared_ptr<PreparedResult> prepare_result(const PreparationInputs& inputs, const BoardData& result_board,
                                               const std::shared_ptr<Results>& result,
                                               const SimulationConfig& config, const Cancel& cancel);

}  // namespace ostrilo::gui
