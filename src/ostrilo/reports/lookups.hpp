// Look-ups both exports share: layers by id, entries of result records, the
// set-up's load figures and the parts of file names. For the report module only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrilo/reports.hpp"

namespace ostrilo {
namespace reports {

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// An operating-system failure on `path`, in the form "[Errno 2] No such file
// or directory: 'run.csv'".
[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path);

// The board's layers by id, built once per export (the later of two layers
// with one id wins).
class LayerIndex {
public:
    explicit LayerIndex(const BoardData& board) {
        for (const auto& layer : board.layers) layers_[layer.id] = &layer;
    }
    // The layer's name, or "Layer " and the id for a layer the board does not
    // list; the reference stays valid while the index lives.
    const std::string& name_ref(int id) const {
        auto it = layers_.find(id);
        if (it != layers_.end()) return it->second->name;
        auto f = fallback_.find(id);
        if (f == fallback_.end()) f = fallback_.emplace(id, "Layer " + std::to_string(id)).first;
        return f->second;
    }
    std::string name(int id) const { return name_ref(id); }
    std::optional<double> z(int id) const {
        auto it = layers_.find(id);
        return it != layers_.end() ? it->second->z : std::nullopt;
    }

private:
    std::unordered_map<int, const Layer*> layers_;
    mutable std::unordered_map<int, std::string> fallback_;
};

// The board's vias by id (the first of a repeated id), looked up by the item
// id of a barrel branch.
class ViaIndex {
public:
    explicit ViaIndex(const BoardData& board) {
        for (const auto& via : board.vias) by_id_.emplace(via.id, &via);
    }
    const Via* of(const Network& net, std::int64_t branch) const {
        auto it = by_id_.find(net.item_ids[branch]);
        return it != by_id_.end() ? it->second : nullptr;
    }

private:
    std::unordered_map<std::string, const Via*> by_id_;
};

CellValue opt_value(const std::optional<double>& v);

const Json& required(const Json& record, const char* key);
Json optional_entry(const Json& record, const char* key);

double as_double(const CellValue& v);
double as_double(const Json& v);
std::int64_t as_index(const Json& v);

std::vector<std::string> dedupe(std::initializer_list<const std::vector<std::string>*> lists);

double load_current(const SimulationConfig& config, const Results& results, std::size_t k);

// The specified load current: the solved load currents when there are any,
// otherwise the requested ones (the integer 0 when there are no loads).
CellValue total_load_current(const SimulationConfig& config, const Results& results);

// The suffix of a file name: from its last dot, when that dot is neither the
// first nor the last character.
std::string suffix_of(const std::string& name);
std::string stem_of(const std::string& name);
std::string lower(std::string s);
std::string board_file_name(const BoardData& board);

double resistivity_of(const SimulationConfig& config);

// The barrels ranked by current magnitude, largest first, ties by branch
// order; at most ten.
std::vector<std::int64_t> ranked_vias(const Results& results);

}  // namespace reports
}  // namespace ostrilo
