// Contact terminals: each contact of the net tied to its cells, ids and
// labels filed, and the refusal of a label shared by pads on different nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrilo/mesh/pass.hpp"
#include "ostrilo/network.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo::meshing {

// The refusal of a label that several pads share lists them, each by the id
// that names it alone, its layers and its place as KiCad shows it, so that
// the user can pick the one meant.
std::string ambiguous_label(const std::string& label, const std::vector<const Contact*>& candidates,
                            const BoardData& board);

// A contact tied to the network: its node and the shares of its current.
struct Tied {
    const Contact* contact;
    std::int64_t node;
    ContactWeights weights;
};

// The node and weights of one contact, none when it ties to no cell.
std::optional<Tied> tie(const CellMesh& mesh, const Contact& contact);

// Files the tied contacts under their ids, and under their labels where a
// label names one node. Throws AnalysisError for a label that sources or
// loads of `config` name and that names several nodes.
void file_contacts(const std::vector<Tied>& tied, const SimulationConfig& config, const BoardData& board,
                   Terminals& out);

}  // namespace ostrilo::meshing
