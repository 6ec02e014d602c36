// Contacts and barrels found side by side, kept in board order.
#include "ostrilo/mesh/terminals.hpp"

#include <algorithm>
#include <optional>

#include "ostrilo/mesh/ordered.hpp"

namespace ostrilo::meshing {

// Ties the power net's contacts to the mesh and finds the ends of the barrels through one list of
// jobs: runs of contacts first, then one job per barrel. Each job writes only its own slots in
// vectors sized beforehand, so jobs share no element; the second callback then gathers the ties.
FoundTerminals find_terminals(const CellMesh& mesh, const BoardData& board, const BarrelSetup& barrels,
                              const SimulationConfig& config, unsigned threads, const Cancel& cancel) {
    std::vector<const Contact*> net_contacts;
    for (const auto& contact : board.contacts)
        if (contact.net == config.power_net) net_contacts.push_back(&contact);
    // Tied and found in runs (contacts first, then barrels), kept in board
    // order (one by one on adaptive layers, which build cell trees on need).
    const unsigned threads_here = config.adaptive ? 1u : threads;
    const std::size_t CONTACT_RUN = run_length(net_contacts.size(), threads_here);
    // Rounded up so a short last run counts: 10 contacts in runs of 4 make 3 runs, the last
    // holding 2. No contacts make no runs.
    const std::size_t contact_runs = (net_contacts.size() + CONTACT_RUN - 1) / CONTACT_RUN;
    // Without ready barrels both result vectors stay empty, while contacts are still tied.
    const std::size_t barrel_jobs = barrels.unready ? 0 : barrels.vias.size();
    std::vector<std::optional<Tied>> ties(net_contacts.size());
    FoundTerminals out;
    out.found.resize(barrel_jobs);
    out.barrel_failed.resize(barrel_jobs);
    auto contacts_of = [&](std::size_t r) {
        return std::pair{r * CONTACT_RUN, std::min(net_contacts.size(), (r + 1) * CONTACT_RUN)};
    };
    run_in_order(
        contact_runs + barrel_jobs, threads_here, cancel,
        [&](std::size_t r, const Cancel& stop, unsigned) {
            if (r >= contact_runs) {
                const std::size_t v = r - contact_runs;
                try {
                    check_cancel(stop);
                    out.found[v] = barrel_ends(mesh, barrels, config, *barrels.vias[v]);
                } catch (...) {
                    // Kept under the barrel's own index, so the caller can tell which one failed;
                    // whatever check_cancel throws lands here too.
                    out.barrel_failed[v] = std::current_exception();
                }
                return;
            }
            const auto [begin, end] = contacts_of(r);
            for (std::size_t c = begin; c < end; ++c) ties[c] = tie(mesh, *net_contacts[c]);
        },
        [&](std::size_t r) {
            // Barrel results already sit in their final slots.
            if (r >= contact_runs) return;
            const auto [begin, end] = contacts_of(r);
            // Contacts without a tie are skipped, so positions in `tied` need not match those in
            // net_contacts.
            for (std::size_t c = begin; c < end; ++c)
                if (ties[c]) out.tied.push_back(std::move(*ties[c]));
        });
    return out;
}

}  // namespace ostrilo::meshing
