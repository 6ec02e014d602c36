/*
 * Turns a finished run into one PreparedResult: first the index and the board view's data, then
 * the rows of the result pages, and last the engineering pages if they were asked for. A failure
 * while preparing the view drops that part, and a failure in the pages is stored beside the rows
 * already made. Cancellation is checked between the steps and leaves by exception, so a cancelled
 * run returns no partial result.
 */
#include "gui/cockpit/run_preparation.hpp"

namespace ostrilo::gui {

std::shared_ptr<PreparedResult> prepare_result(const PreparationInputs& inputs, const BoardData& result_board,
                                               const std::shared_ptr<Results>& result,
                                               const SimulationConfig& config, const Cancel& cancel) {
    auto prepared = std::make_shared<PreparedResult>();
    const auto shown = inputs.shown_network.lock();
    // A result on the network already shown needs neither a new index nor new view data. The first
    // test keeps two null pointers from counting as the same network.
    const bool indexed = shown && shown == result->network;
    if (!indexed) prepared->index = index_result(*result);
    check_cancel(cancel);
    if (inputs.view && !indexed) {
        try {
            // The state only reads the board, which outlives it here.
            ViewerState state(std::shared_ptr<const BoardData>(std::shared_ptr<const BoardData>(), &result_board));
            prepared->view = state.prepare_view(*inputs.view, result,
                                                std::make_shared<const SimulationConfig>(config), prepared->index);
        } catch (const std::exception&) {
            // The window makes them itself, and reports what fails there.
            prepared->view.reset();
        }
        // An index lost to a failure is built again when the result is bound.
        if (!prepared->index.cell_tree) prepared->index.of = nullptr;
        check_cancel(cancel);
    }

    TableSource source;
    source.board = inputs.board.get();
    source.results = result.get();
    source.config = &config;
    for (const TablePage& page : result_pages()) {
        try {
            // A failing page ends the loop but keeps the earlier ones: if the third page throws,
            // two pages and the error are returned.
            prepared->result_pages.pages.emplace_back(page.title, page.rows(source));
        } catch (...) {
            prepared->result_pages.error = std::current_exception();
            break;
        }
        // Outside the try on purpose, as catch (...) would store a cancel as a page error.
        check_cancel(cancel);
    }

    prepared->engineering = inputs.engineering;
    if (inputs.engineering) {
        std::vector<Json> records;
        // Tells a search that found nothing from one that never finished: the flag is set only
        // after find returns, so an empty list still counts as found.
        bool records_set = false;
        EngineeringCalls calls = EngineeringCalls::standard();
        // The refresh replaces the records as soon as this returns.
        calls.bottlenecks = [&records_set, find = calls.bottlenecks](const BoardData& b, const Results& r,
                                                                     const SimulationConfig& c) {
            std::vector<Json> found = find(b, r, c);
            records_set = true;
            return found;
        };
        try {
            refresh_pages(
                result, &result_board, &config, nullptr, calls,
                [&](const std::string& page, TextRows rows) {
                    prepared->engineering_pages.pages.emplace_back(page, table_rows(std::move(rows)));
                    check_cancel(cancel);
                },
                records, [&](const std::string& line) { prepared->engineering_log.push_back(line); });
        } catch (const AnalysisCancelled&) {
            // Passed on before the general handler can keep it as a page error, because the page
            // callback above throws it to stop the refresh.
            throw;
        } catch (...) {
            prepared->engineering_pages.error = std::current_exception();
        }
        if (records_set) prepared->bottleneck_records = std::move(records);
    }
    return prepared;
}

}  // namespace ostrilo::gui
