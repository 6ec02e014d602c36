// The per-cell figures of the maps, the conservation checks and the limit
// warnings of an accepted ideal-ground solution.
#include "ostrilo/solver/ideal_ground.hpp"

#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

#include "ostrilo/text.hpp"

namespace ostrilo::ideal_ground {

namespace {

// "Via" for "via", "Pad Barrel" for "pad barrel".
std::string title_case(const std::string& text) {
    std::string out = text;
    // A capital is due at the start and after each character that is not a letter, digits
    // included, so "via2b" becomes "Via2B".
    bool start = true;
    for (char& c : out) {
        // The cast to unsigned char is needed because the character functions are undefined for
        // the negative values a plain char can hold.
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            start = false;
        } else {
            start = true;
        }
    }
    return out;
}

}  // namespace

namespace {

// The figures of the cells of block k (nodes [first, last)): every sum adds
// its terms in the order one pass over the network adds them, branches in
// branch order first, then the sources' and the loads' shares.
void block_figures(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                   const Solution& solution, std::size_t k, Index first, Index last, CellFigures& f) {
    using namespace std::string_view_literals;
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const RealArray& branch_current = solution.branch_current;
    const RealArray& branch_loss = solution.branch_loss;
    // A branch can join this block to another. Each block writes only the nodes it owns and leaves
    // the far end alone, so blocks running side by side never write the same element and no share
    // is counted twice.
    const auto mine = [&](Index node) { return node >= first && node < last; };
    // cell_density is missing here because the last loop assigns it outright; the other four are
    // accumulated and need a zero to start from.
    for (Index i = first; i < last; ++i) f.jx[i] = f.jy[i] = f.cell_current[i] = f.cell_loss[i] = 0.0;
    // Indexed from the block's first node, unlike the figures, which are indexed by node number
    // across the whole network.
    std::vector<double> x_area(static_cast<std::size_t>(last - first), 0.0), y_area(x_area.size(), 0.0);
    checked.reach.each_branch(k, [&](Index b) {
        const double i = branch_current[b];
        // A single NaN or infinite current would spoil the sums of both ends for good, so such a
        // branch contributes nothing.
        if (!std::isfinite(i)) return;
        for (int side = 0; side < 2; ++side)
            checked.for_each_end(b, side, [&](Index node, double w) {
                if (!mine(node)) return;
                // Half of a branch's current goes to each end, so a cell that 4 A enters by one
                // branch and leaves by another collects 2 + 2 = 4 A, the current passing through
                // it. The weight w splits that half further where an end is spread over several
                // nodes.
                f.cell_current[node] += std::abs(i) / 2.0 * w;
                f.cell_loss[node] += branch_loss[b] / 2.0 * w;
            });
    });
    checked.reach.each_branch(k, [&](Index b) {
        const double i = branch_current[b];
        if (!std::isfinite(i)) return;
        const std::string& kind = network.kinds[b];
        // Only the two in-plane kinds have a direction on the board; the others, barrels among
        // them, add nothing to jx and jy.
        const int axis = kind == "copper_x"sv ? 0 : kind == "copper_y"sv ? 1 : -1;
        if (axis < 0) return;
        RealArray& accumulator = axis == 0 ? f.jx : f.jy;
        std::vector<double>& area_sum = axis == 0 ? x_area : y_area;
        const Cell& from = network.cells[edges(b, 0)];
        const Cell& to = network.cells[edges(b, 1)];
        const double difference = axis == 0 ? to.x - from.x : to.y - from.y;
        // Turns the current to count along the rising coordinate, whichever way round the branch
        // lists its ends. With 2 A on a branch from x = 3 to x = 2 the difference is -1, so both
        // ends take -2 A.
        const double signed_current = difference >= 0.0 ? i : -i;
        for (int side = 0; side < 2; ++side) {
            const Index node = edges(b, side);
            if (!mine(node)) continue;
            accumulator[node] += signed_current;
            // Currents and cross-sections are summed apart and divided once at the end, which
            // gives total current over total area: 1 A and 3 A through areas of 2 each make 4 / 4
            // = 1, not a mean that ignores unequal areas.
            area_sum[static_cast<std::size_t>(node - first)] += network.area[b];
        }
    });
    // A terminal's current enters the cell from outside the network, so it takes the missing half:
    // a cell fed with 2 A that leaves by one branch has 1 A from the branch and 1 A from here, 2 A
    // in all.
    for (std::size_t s = 0; s < t.source_ports.size(); ++s) {
        const Port& port = t.source_ports[s];
        for (std::size_t j = 0; j < port.indices.size(); ++j)
            if (mine(port.indices[j]))
                f.cell_current[port.indices[j]] += std::abs(solution.source_currents[s]) * port.weights[j] / 2.0;
    }
    for (std::size_t l = 0; l < config.loads.size(); ++l) {
        const Port& port = t.load_ports[l];
        for (std::size_t j = 0; j < port.indices.size(); ++j)
            if (mine(port.indices[j])) f.cell_current[port.indices[j]] += config.loads[l].current * port.weights[j] / 2.0;
    }
    for (Index i = first; i < last; ++i) {
        const std::size_t at = static_cast<std::size_t>(i - first);
        // A cell without a branch along an axis has no area there; it keeps its zero instead of
        // becoming 0 / 0.
        if (x_area[at] > 0.0) f.jx[i] /= x_area[at];
        if (y_area[at] > 0.0) f.jy[i] /= y_area[at];
        f.cell_density[i] = std::hypot(f.jx[i], f.jy[i]);
        // Done last, so that NaN replaces whatever was summed and an unpowered cell can be told
        // from a powered one that carries nothing.
        if (!t.powered[static_cast<std::size_t>(i)])
            f.jx[i] = f.jy[i] = f.cell_density[i] = f.cell_current[i] = f.cell_loss[i] = NaN;
    }
}

// drop_extremes of the cells' drops (cell_drops, no rise net), span by span:
// each span's first largest figure, then the spans' in order, which is the
// one a single pass keeps. No per-cell array of drops is made.
DropExtremes island_drop_extremes(const RealArray& voltage, const RealArray& reference, double limit_percent,
                                  unsigned threads) {
    const std::size_t count = static_cast<std::size_t>(voltage.size());
    // Rounded up so that a short last span has its slot. Each job writes only its own slot, and
    // with no cells there are no slots and all three results stay NaN.
    std::vector<DropExtremes> spans((count + ITEM_SPAN - 1) / ITEM_SPAN);
    for_each_span(count, ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        const Index at = static_cast<Index>(begin), length = static_cast<Index>(end - begin);
        const RealArray references = reference.segment(at, length);
        const RealArray drops = references - voltage.segment(at, length);
        spans[begin / ITEM_SPAN] = drop_extremes(drops, references, limit_percent);
    });
    DropExtremes all{NaN, NaN, NaN};
    const auto take = [](double& kept, double span) {
        // The negated test is true while kept is still NaN, so the first real figure is taken; on
        // a tie the earlier one stays. Spans giving NaN, 0.2, NaN, 0.3 end at 0.3.
        if (!std::isnan(span) && !(span <= kept)) kept = span;
    };
    for (const DropExtremes& span : spans) {
        take(all.max_drop, span.max_drop);
        take(all.max_percent, span.max_percent);
        take(all.worst_excess, span.worst_excess);
    }
    return all;
}

}  // namespace

CellFigures cell_figures(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                         const Solution& solution, const Progress& progress, const Cancel& cancel) {
    const Index count = checked.count;
    const auto& loads = config.loads;
    report_progress(progress, "Reconstructing current density and checking conservation", 0.92);
    CellFigures f;
    f.reconstruction_started = now_seconds();
    // All five arrays get their full size before the blocks start, since the blocks write into
    // them concurrently and none may be resized from then on.
    for (RealArray* figure : {&f.jx, &f.jy, &f.cell_current, &f.cell_loss, &f.cell_density}) figure->resize(count);
    checked.reach.for_each_block(checked.threads, [&](std::size_t k, Index first, Index last) {
        block_figures(checked, config, t, solution, k, first, last, f);
    });
    check_cancel(cancel);
    f.load_voltages.resize(loads.size());
    for (std::size_t k = 0; k < loads.size(); ++k) {
        // A load's voltage is the weighted sum over its port's nodes: weights 0.25 and 0.75 at 5.0
        // V and 4.8 V give 1.25 + 3.6 = 4.85 V.
        double v = 0.0;
        for (std::size_t j = 0; j < t.load_ports[k].indices.size(); ++j)
            v += t.load_ports[k].weights[j] * solution.voltage[t.load_ports[k].indices[j]];
        f.load_voltages[k] = v;
    }
    return f;
}

// Totals and conservation checks; the first failed balance ends the run.
Balances check_balances(const SimulationConfig& config, const Solution& solution, const CellFigures& cells) {
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    const double tol = tolerance_floor(config);
    Balances out;
    {
        double sum = 0.0;
        for (const Load& l : loads) sum += l.current;
        if (!loads.empty()) out.total_load = sum;
    }
    // With no loads total_load keeps its initial value, which has to be readable as a number here.
    const double total_load_value = out.total_load.get<double>();
    // Branches whose loss is NaN are left out, as one of them would turn the whole balance into
    // NaN.
    for (Index b = 0; b < solution.branch_loss.size(); ++b)
        if (!std::isnan(solution.branch_loss[b])) out.copper_loss += solution.branch_loss[b];
    double supplied = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        const double i = solution.source_currents[k];
        if (!sources[k].ideal) out.source_loss += i * i * sources[k].resistance;
        // Power is taken at the source's full set voltage, so its internal loss is included and
        // must be subtracted again below. A 5 V source of 0.1 ohm giving 2 A counts 10 W here and
        // 0.4 W as source loss, leaving 9.6 W for copper and loads.
        out.source_power += i * sources[k].voltage;
        supplied += i;
    }
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (loads[k].current > 0.0) out.load_power += cells.load_voltages[k] * loads[k].current;
    out.power_balance = ((out.source_power - out.load_power) - out.copper_loss) - out.source_loss;
    out.balance = supplied - total_load_value;
    // The scale never falls below 1 W, so a board of tiny powers is held to an absolute tolerance.
    // At 20 W and a tol of 1e-9 the permitted error is 2e-7 W.
    double power_scale = 1.0;
    for (double candidate : {std::abs(out.source_power), std::abs(out.load_power), out.copper_loss + out.source_loss})
        if (candidate > power_scale) power_scale = candidate;
    // Written as "not within" so that a NaN balance fails as well.
    if (!(std::abs(out.balance) <= tol * solution.current_scale * 10.0))
        throw AnalysisError("Current balance failed: " + fmt_g(out.balance, 6) + " A.");
    if (!(std::abs(out.power_balance) <= tol * power_scale * 10.0))
        throw AnalysisError("Power balance failed: " + fmt_g(out.power_balance, 6) + " W.");
    return out;
}

// The drop and density extremes, the limit warnings in their order (sources,
// loads, drop, density, vias) and the figures of every barrel branch.
void limit_warnings(const CheckedNetwork& checked, const SimulationConfig& config, Solution& solution,
                    const CellFigures& cells, Balances& out, std::vector<std::string>& messages) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    const double tol = tolerance_floor(config);
    const RealArray& branch_current = solution.branch_current;
    // Each node's drop is taken from its own island's reference, so islands fed
    // at different voltages report no false drop; the limit is per island too.
    out.drop_reference = std::move(solution.reference);
    // Reads the reference from out, because the line above has moved it out of the solution;
    // solution.reference must not be used after that.
    const DropExtremes drops = island_drop_extremes(solution.voltage, out.drop_reference, config.drop_limit_percent,
                                                    checked.threads);
    out.max_drop = drops.max_drop;
    out.max_density = nan_max(cells.cell_density);
    // The magnitude is compared, so a source absorbing current is held to the limit too, while the
    // message keeps the sign. The factor 1 + tol stops rounding from raising a warning exactly at
    // the limit.
    for (std::size_t k = 0; k < p; ++k)
        if (std::abs(solution.source_currents[k]) > sources[k].max_current * (1.0 + tol))
            messages.push_back("Source " + sources[k].name + ": " + fmt_g(solution.source_currents[k], 6) +
                               " A exceeds its configured " + fmt_g(sources[k].max_current, 6) +
                               " A magnitude limit.");
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (cells.load_voltages[k] < 0.0)
            messages.push_back("Load " + loads[k].name + ": voltage " + fmt_g(cells.load_voltages[k], 6) +
                               " V is below ideal ground; the constant-current assumption may be physically "
                               "infeasible.");
    if (!std::isnan(drops.worst_excess)) messages.push_back(drop_warning(drops.worst_excess, config.drop_limit_percent));
    // The comparison is false for a NaN peak, so that raises no warning. Only the message is
    // scaled to square millimetres: 35000000 is printed as 35.
    if (out.max_density > config.density_limit)
        messages.push_back("Peak reconstructed copper current density " + fmt_g(out.max_density / 1000000.0, 6) +
                           " A/mm² exceeds the configured electrical warning limit (not a thermal rating).");
    for (Index b : barrel_branches(network.kinds, checked.threads)) {
        const std::string& kind = network.kinds[b];
        Json record = Json::object();
        record["id"] = network.item_ids[b];
        record["branch"] = b;
        record["kind"] = kind;
        record["from_layer"] = network.cells[edges(b, 0)].layer;
        record["to_layer"] = network.cells[edges(b, 1)].layer;
        record["resistance"] = network.resistance[b];
        record["current"] = branch_current[b];
        record["density"] = solution.branch_density[b];
        // Current and drop keep the branch's sign in the record; only the limit test below takes
        // the magnitude.
        record["drop"] = branch_current[b] * network.resistance[b];
        record["loss"] = solution.branch_loss[b];
        out.via_metrics.push_back(std::move(record));
        // Each barrel is recorded whether or not it passes the limit. The record has been moved
        // away by now, so the test and its message read the arrays again; -1.2 A against a limit
        // of 1 A is reported as 1.2 A.
        if (std::abs(branch_current[b]) > config.via_current_limit * (1.0 + tol))
            messages.push_back(title_case(kind) + " " + network.item_ids[b] + ": " +
                               fmt_g(std::abs(branch_current[b]), 6) +
                               " A exceeds the configured via-current warning limit.");
    }
}

}  // namespace ostrilo::ideal_ground
