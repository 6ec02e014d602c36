// Contact terminals: the refusal of ambiguous labels and the set-up's
// sentences about point contacts.
#include "ostrilo/mesh/contacts.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "ostrilo/mesh.hpp"
#include "ostrilo/mesh/overlap.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace meshing {

// Each candidate is listed with its id, layers and position, so that the user can tell the pads
// apart. Coordinates are scaled by 1000 for the millimetre text: 0.0125 reads as 12.5 mm.
std::string ambiguous_label(const std::string& label, const std::vector<const Contact*>& candidates,
                            const BoardData& board) {
    std::string out = "Ambiguous contact label " + repr(label) + "; use uniquely numbered pads. Candidates: ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Contact& c = *candidates[i];
        std::string layers;
        for (int id : c.layers) {
            auto named = std::find_if(board.layers.begin(), board.layers.end(),
                                      [id](const Layer& layer) { return layer.id == id; });
            // A layer id the board does not list is printed as its number.
            layers += (layers.empty() ? "" : ", ") + (named != board.layers.end() ? named->name : std::to_string(id));
        }
        out += (i ? "; " : "") + c.id + " on " + layers + " at (" + fmt_f(c.x * 1000.0, 3) + ", " +
               fmt_f(c.y * 1000.0, 3) + ") mm";
    }
    return out + ".";
}

namespace {

// The overlap shares of the cells of a pad or via contact's own copper on one
// layer; none when that copper is not meshed there or has no area.
std::optional<ContactWeights> area_weights(const CellMesh& mesh, const LayerMesh& L, const Contact& contact) {
    // One id can stand for several items, and the ids may repeat; sorting and removing repeats
    // keeps each polygon in the region once.
    std::vector<std::size_t> positions;
    for (const auto& id : contact.item_ids)
        if (auto it = L.positions_by_id.find(id); it != L.positions_by_id.end())
            positions.insert(positions.end(), it->second.begin(), it->second.end());
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<Geom> associated;
    for (std::size_t k : positions) associated.push_back(L.items[k]->polygon);
    if (associated.empty()) return std::nullopt;
    // The union makes copper shared by two items count once in the overlap areas. A single item
    // needs none.
    Geom region = associated.size() == 1 ? associated[0] : unary_union(associated);
    std::vector<std::int64_t> candidates;
    // Only cells that carry one of the contact's items can have a share, so the search is limited
    // to their lists. A cell listed under two items must not be weighed twice, hence the removal
    // of repeats below.
    for (const auto& id : contact.item_ids) {
        auto it = L.item_position.find(id);
        if (it == L.item_position.end()) continue;
        const auto& list = L.cells_by_item[it->second];
        candidates.insert(candidates.end(), list.begin(), list.end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    Prepared prepared(region);
    ContactWeights overlap;
    double total = 0.0;
    double eps2 = mesh.epsilon * mesh.epsilon;
    const ConvexClip clip(region.get());
    for (std::int64_t i : candidates) {
        const Cell& c = mesh.cells[static_cast<std::size_t>(i)];
        std::optional<double> hand = clip.overlap(c.polygon.get());
        // Three ways to the same area, tried in turn: the convex clip where it gives an answer,
        // the cell's full area when the region covers it, and the general overlay for the rest.
        double a = hand                        ? *hand
                   : prepared.covers(c.polygon) ? c.polygon.area()
                                                : overlap_area(c.polygon, region);
        // Slivers up to epsilon squared are dropped before the total is formed, so the shares of
        // the cells that stay still add up to 1.
        if (a > eps2) {
            overlap.emplace_back(i, a);
            total += a;
        }
    }
    // Nothing overlapped enough; returning here also keeps the division below from a zero total.
    if (!(total > 0.0)) return std::nullopt;
    // Areas 3 and 1 become shares 0.75 and 0.25.
    for (auto& [i, a] : overlap) a /= total;
    return overlap;
}

bool named_by(const SimulationConfig& config, const std::string& key) {
    for (const auto& src : config.sources)
        if (src.contact == key) return true;
    for (const auto& load : config.loads)
        if (load.contact == key) return true;
    return false;
}

}  // namespace

// A pad or via with items is spread over its cells by overlap area, on the first of its layers
// that yields shares; if none does, it stays untied rather than becoming a point. Other contacts
// tie to one cell with weight 1. The result points at `contact`, which must outlive it.
std::optional<Tied> tie(const CellMesh& mesh, const Contact& contact) {
    finite(contact.x, "Contact " + contact.label + " X");
    finite(contact.y, "Contact " + contact.label + " Y");
    if ((contact.kind == "pad" || contact.kind == "via") && !contact.item_ids.empty()) {
        for (int layer : contact.layers) {
            const LayerMesh* L = mesh.meshed(layer);
            if (L == nullptr) continue;
            std::optional<ContactWeights> overlap = area_weights(mesh, *L, contact);
            if (!overlap) continue;
            // Only this layer is searched, so the node lies on the same layer as the shares.
            std::optional<std::int64_t> node = closest_node(mesh, contact.x, contact.y, {layer}, contact.item_ids);
            if (node) return Tied{&contact, *node, std::move(*overlap)};
            return std::nullopt;
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> node = closest_node(mesh, contact.x, contact.y, contact.layers, contact.item_ids);
    if (node) return Tied{&contact, *node, ContactWeights{{*node, 1.0}}};
    return std::nullopt;
}

void file_contacts(const std::vector<Tied>& tied, const SimulationConfig& config, const BoardData& board,
                   Terminals& out) {
    // Ids first: a contact stays reachable by its id whatever the labels.
    for (const auto& t : tied) {
        out.contact_nodes[t.contact->id] = t.node;
        out.contact_weights[t.contact->id] = t.weights;
    }
    // Collected in full before the labels are read, so a label that equals the id of some contact,
    // even a later one, cannot overwrite that id's entry.
    std::set<std::string> ids;
    for (const auto& t : tied) ids.insert(t.contact->id);
    std::set<std::string> ambiguous;
    std::map<std::string, std::int64_t> label_nodes;
    for (const auto& t : tied) {
        const std::string& label = t.contact->label;
        if (label.empty() || ids.count(label) || ambiguous.count(label)) continue;
        auto it = label_nodes.find(label);
        // Two contacts with one label on the same node are no conflict. For a label met on nodes
        // 5, 9 and 5, the second contact removes the entry and the third is skipped through
        // `ambiguous`, so the label ends up with no entry.
        if (it != label_nodes.end() && it->second != t.node) {
            ambiguous.insert(label);
            out.contact_nodes.erase(label);
            out.contact_weights.erase(label);
            continue;
        }
        label_nodes[label] = t.node;
        out.contact_nodes[label] = t.node;
        out.contact_weights[label] = t.weights;
    }
    for (const auto& label : ambiguous) {
        // A label that named_by does not report is just left out of the maps. For the others the
        // error is thrown after `out` has been partly filled.
        if (!named_by(config, label)) continue;
        std::vector<const Contact*> candidates;
        for (const auto& t : tied)
            if (t.contact->label == label) candidates.push_back(t.contact);
        throw AnalysisError(ambiguous_label(label, candidates, board));
    }
}

}  // namespace meshing

using meshing::ambiguous_label;

// Reads the node of each contact by id, so the network's contact nodes must be filled first.
// Sentences come out in the order the set-up names the contacts, sources before loads.
std::vector<std::string> contact_warnings(const Network& network, const BoardData& board,
                                          const SimulationConfig& config) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // (key, net) of every terminal the set-up names.
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& src : config.sources) {
        named.emplace_back(src.contact, config.power_net);
        // With an ideal ground the return contacts are not looked at.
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
            // Untied contacts drop out here, which is why the `at` lookup further down finds an
            // entry for every candidate.
            if (c.net != net || !network.contact_nodes.count(c.id)) continue;
            if (c.id == key) by_id.push_back(&c);
            else if (c.label == key) by_label.push_back(&c);
        }
        // A single match by id sets all label matches aside, in line with file_contacts, where ids
        // take precedence.
        const std::vector<const Contact*>& hits = by_id.empty() ? by_label : by_id;
        // Several contacts may share the label as long as they tie to one node; two different
        // nodes make the key ambiguous within its net.
        if (by_id.empty() && by_label.size() > 1) {
            std::set<std::int64_t> nodes;
            for (const Contact* c : by_label) nodes.insert(network.contact_nodes.at(c->id));
            if (nodes.size() > 1)
                throw AnalysisError(ambiguous_label(key, by_label, board));
        }
        for (const Contact* c : hits) {
            // The same test as in tie: what fails it was tied to one cell with weight 1.
            bool point = !((c->kind == "pad" || c->kind == "via") && !c->item_ids.empty());
            if (!point) continue;
            std::string sentence = "Contact " + c->label +
                                   " is a point contact. Its local peak density and spreading resistance are mesh "
                                   "dependent; use a finite-area pad/via contact for convergence.";
            // The sentence is its own key, so a contact named by both a source and a load is
            // reported once, and so are two contacts with the same label.
            if (seen.insert(sentence).second) out.push_back(sentence);
        }
    }
    return out;
}

}  // namespace ostrilo
