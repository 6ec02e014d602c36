// Contact terminals: the refusal of ambiguous labels and the set-up's
// sentences about point contacts.
#include "ostrilo/mesh/contacts.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "ostrilo/mesh.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

using meshing::ambiguous_label;

std::string meshing::ambiguous_label(const std::string& label, const std::vector<const Contact*>& candidates,
                            const BoardData& board) {
    std::string out = "Ambiguous contact label " + repr(label) + "; use uniquely numbered pads. Candidates: ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Contact& c = *candidates[i];
        std::string layers;
        for (int id : c.layers) {
            auto named = std::find_if(board.layers.begin(), board.layers.end(),
                                      [id](const Layer& layer) { return layer.id == id; });
            layers += (layers.empty() ? "" : ", ") + (named != board.layers.end() ? named->name : std::to_string(id));
        }
        out += (i ? "; " : "") + c.id + " on " + layers + " at (" + fmt_f(c.x * 1000.0, 3) + ", " +
               fmt_f(c.y * 1000.0, 3) + ") mm";
    }
    return out + ".";
}


std::vector<std::string> contact_warnings(const Network& network, const BoardData& board,
                                          const SimulationConfig& config) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // (key, net) of every terminal the set-up names.
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& src : config.sources) {
        named.emplace_back(src.contact, config.power_net);
        if (!config.ideal_ground) named.emplace_back(src.return_contact, config.return_net);
    }
    for (const auto& load : config.loads) {
        named.emplace_back(load.contact, config.power_net);
        if (!config.ideal_ground) named.emplace_back(load.return_contact, config.return_net);
    }
    for (const auto& [key, net] : named) {
        if (key.empty()) continue;
        // The tied contacts of the net that the key names: by id, else by label.
        std::vector<const Contact*> by_id, by_label;
        for (const auto& c : board.contacts) {
            if (c.net != net || !network.contact_nodes.count(c.id)) continue;
            if (c.id == key) by_id.push_back(&c);
            else if (c.label == key) by_label.push_back(&c);
        }
        const std::vector<const Contact*>& hits = by_id.empty() ? by_label : by_id;
        if (by_id.empty() && by_label.size() > 1) {
            std::set<std::int64_t> nodes;
            for (const Contact* c : by_label) nodes.insert(network.contact_nodes.at(c->id));
            if (nodes.size() > 1)
                throw AnalysisError(ambiguous_label(key, by_label, board));
        }
        for (const Contact* c : hits) {
            bool point = !((c->kind == "pad" || c->kind == "via") && !c->item_ids.empty());
            if (!point) continue;
            std::string sentence = "Contact " + c->label +
                                   " is a point contact. Its local peak density and spreading resistance are mesh "
                                   "dependent; use a finite-area pad/via contact for convergence.";
            if (seen.insert(sentence).second) out.push_back(sentence);
        }
    }
    return out;
}

}  // namespace ostrilo
