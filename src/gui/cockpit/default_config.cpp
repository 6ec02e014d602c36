/*
 * Builds a starting set-up from nothing but the board's nets and contacts. The steps depend on
 * each other: the power net is chosen first, the return net must differ from it, the source and
 * load go on the power net's contacts, and each then looks for its nearest return pad. Contacts
 * are handled as pointers into the board while choosing, and the set-up receives their ids.
 */
#include "gui/cockpit/default_config.hpp"

#include <algorithm>
#include <limits>

namespace ostrilo::gui {

namespace {

bool has(const std::vector<std::string>& nets, const std::string& name) {
    return std::find(nets.begin(), nets.end(), name) != nets.end();
}

// Id of the return pad nearest to `contact`; empty without one.
std::string nearest(const std::vector<const Contact*>& returns, const Contact& contact) {
    const Contact* best = nullptr;
    // Squared distances order the pads just as distances would, without a root. For a contact at
    // (0, 0), pads at (3, 4) and (5, 0) both give 25, and the first one stays.
    double best_d2 = std::numeric_limits<double>::infinity();
    for (const Contact* c : returns) {
        const double dx = c->x - contact.x, dy = c->y - contact.y;
        const double d2 = dx * dx + dy * dy;
        if (d2 < best_d2) {  // strict: the earlier pad keeps a tie
            best_d2 = d2;
            best = c;
        }
    }
    return best ? best->id : std::string();
}

}  // namespace

// The pointers refer to elements of board.contacts, so they hold only while the board lives and
// that vector is not changed.
std::vector<const Contact*> terminal_candidates(const BoardData& board, const std::string& net) {
    std::vector<const Contact*> all, pads;
    for (const Contact& c : board.contacts) {
        if (c.net != net) continue;
        all.push_back(&c);
        if (c.kind == "pad") pads.push_back(&c);
    }
    return pads.empty() ? all : pads;
}

SimulationConfig default_config(const BoardData& board) {
    std::string power;
    if (has(board.nets, "VCC")) {
        power = "VCC";
    } else {
        // Power stays empty when GND is the only net or there are no nets.
        for (const std::string& n : board.nets) {
            if (n != "GND") {
                power = n;
                break;
            }
        }
    }
    SimulationConfig config;
    config.power_net = power;
    std::string ret = IDEAL_REFERENCE;
    if (has(board.nets, "GND")) {
        ret = "GND";
    } else {
        // Nets A and B give power A and return B; with A alone nothing differs from the power net
        // and the ideal reference remains.
        for (const std::string& n : board.nets) {
            if (n != power) {
                ret = n;
                break;
            }
        }
    }
    config.return_net = ret;

    const std::vector<const Contact*> candidates = terminal_candidates(board, power);
    // The nets are already set, but no source or load is added. Leaving here also keeps front()
    // and back() below from being called on an empty vector.
    if (candidates.empty()) return config;
    const auto labelled = [&](const char* label, const Contact* fallback) {
        for (const Contact* c : candidates) {
            if (c->label == label) return c;
        }
        return fallback;
    };
    // Labels are looked for among the power net's candidates only, so a J1.1 on another net is
    // passed over. With a single candidate, source and load share it.
    const Contact* source_at = labelled("J1.1", candidates.front());
    const Contact* load_at = labelled("U2.1", candidates.back());
    Source source;
    source.name = "Source 1";
    source.contact = source_at->id;
    Load load;
    load.name = "Load 1";
    load.contact = load_at->id;

    // Pads only, without the fall-back to other kinds that terminal_candidates has. A return net
    // without pads leaves both return contacts empty.
    std::vector<const Contact*> returns;
    for (const Contact& c : board.contacts) {
        if (c.net == config.return_net && c.kind == "pad") returns.push_back(&c);
    }
    source.return_contact = nearest(returns, *source_at);
    load.return_contact = nearest(returns, *load_at);
    config.sources.push_back(std::move(source));
    config.loads.push_back(std::move(load));
    return config;
}

}  // namespace ostrilo::gui
