// Named simulations: set-ups with their view states under unique names, one
// of them current, saved and loaded together as one project document. The
// record and its rules; the window supplies the live set-up and view state.
// No toolkit header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrilo/model.hpp"
#include "ostrilo/persistence.hpp"

namespace ostrilo::gui {

// The named simulations a window takes from one project: each is a line of
// the set-up choice, which the toolkit measures whole at every layout.
inline constexpr std::size_t MAX_NAMED_SIMULATIONS = 500;

class NamedSimulations {
public:
    // One simulation, "Simulation 1", holding `config` and an empty view state.
    explicit NamedSimulations(const SimulationConfig& config);

    const Simulations& entries() const { return entries_; }
    const std::string& current() const { return current_; }
    std::vector<std::string> names() const;
    const Simulation* find(const std::string& name) const;

    // Stores the live set-up and view state under the current name; an
    // existing entry keeps its place, a missing one is appended.
    void remember(const SimulationConfig& config, const Json& visual);
    // The name a new simulation would take: `typed` without surrounding
    // white space. Raises ValueError "Use a new nonempty name." when that is
    // empty or already used.
    std::string new_name(const std::string& typed) const;
    // Appends a simulation under `name` (already checked) and makes it current.
    void add(const std::string& name, const SimulationConfig& config, const Json& visual);
    // Makes an existing name current; returns its entry.
    const Simulation& select(const std::string& name);

    // Whether what the window holds (after a remember) differs from what was
    // last started with, saved or loaded.
    bool has_unsaved_changes() const;
    // The present entries become the saved state.
    void mark_saved();
    // `state` becomes the saved state (what a window starts with, captured whole).
    void mark_saved(const Simulations& state) { saved_ = state; }

    // Writes the project document; returns the path written.
    std::filesystem::path save(const std::filesystem::path& path);
    // Reads a project (or a single set-up document) for `board`: at most
    // MAX_NAMED_SIMULATIONS of them, else ValueError "A project may hold at
    // most 500 named simulations; this one holds <n>."; the selected
    // simulation's power net must be one of the board's nets, else
    // ValueError "Simulation power net does not exist on this board.";
    // nothing changes on any failure. On success the loaded set replaces
    // this one, its selected simulation current, and is the saved state.
    void load(const std::filesystem::path& path, const BoardData& board);

private:
    Simulations entries_;
    std::string current_;
    Simulations saved_;
};

// The check that a loaded project fits `board` (see load).
void check_project_nets(const Project& project, const BoardData& board);

}  // namespace ostrilo::gui
