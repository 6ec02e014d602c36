/*
 * Keeps an ordered list of named set-ups with their view states, the name of the current one, and
 * a second copy of the list as last saved. Unsaved changes are found by comparing the two lists,
 * not by a flag. The live state enters only through remember and add, so remember has to run
 * before a comparison, a save or a switch to another name. Loading works on a separate project and
 * replaces the members only once its checks have passed.
 */
#include "gui/annex/projects.hpp"

#include <algorithm>

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// Compares position by position, so the same simulations in another order count as a change.
bool same(const Simulations& a, const Simulations& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].first != b[i].first || !(a[i].second.config == b[i].second.config)) return false;
        // A missing view state is treated as an empty object, so the two forms do not count as a
        // difference.
        const Json none = Json::object();
        const Json& x = a[i].second.visualization ? *a[i].second.visualization : none;
        const Json& y = b[i].second.visualization ? *b[i].second.visualization : none;
        if (x != y) return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

NamedSimulations::NamedSimulations(const SimulationConfig& config) : current_(SINGLE_SIMULATION_NAME) {
    entries_.emplace_back(current_, Simulation{config, Json::object()});
    saved_ = entries_;
}

std::vector<std::string> NamedSimulations::names() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

const Simulation* NamedSimulations::find(const std::string& name) const {
    for (const auto& entry : entries_)
        if (entry.first == name) return &entry.second;
    return nullptr;
}

void NamedSimulations::remember(const SimulationConfig& config, const Json& visual) {
    Simulation simulation{config, visual};
    for (auto& entry : entries_) {
        if (entry.first == current_) {
            entry.second = std::move(simulation);
            return;
        }
    }
    entries_.emplace_back(current_, std::move(simulation));
}

std::string NamedSimulations::new_name(const std::string& typed) const {
    std::size_t begin = 0;
    std::size_t end = typed.size();
    while (begin < end && is_space(typed[begin])) ++begin;
    while (end > begin && is_space(typed[end - 1])) --end;
    std::string name = typed.substr(begin, end - begin);
    // Only the ends are trimmed and the comparison is exact: " Test " becomes "Test", which is
    // refused if "Test" exists but accepted beside "test".
    if (name.empty() || find(name) != nullptr) throw ValueError("Use a new nonempty name.");
    return name;
}

// Does not test the name again. find and remember stop at the first match, so a second entry under
// the same name would be out of their reach.
void NamedSimulations::add(const std::string& name, const SimulationConfig& config, const Json& visual) {
    entries_.emplace_back(name, Simulation{config, visual});
    current_ = name;
}

const Simulation& NamedSimulations::select(const std::string& name) {
    const Simulation* found = find(name);
    if (found == nullptr) throw ValueError("Selected simulation is absent from the project.");
    current_ = name;
    // Refers to the stored entry itself, so the reference should not be kept across a later add or
    // load.
    return *found;
}

bool NamedSimulations::has_unsaved_changes() const { return !same(entries_, saved_); }

void NamedSimulations::mark_saved() { saved_ = entries_; }

std::filesystem::path NamedSimulations::save(const std::filesystem::path& path) {
    const auto written = save_project(path, entries_, current_);
    // Reached only when the write has not thrown; after a failed save the changes still count as
    // unsaved.
    mark_saved();
    return written;
}

void check_project_nets(const Project& project, const BoardData& board) {
    // Only the simulation put in place is tested: another one may be meant
    // for an edited board, and switching to it names its missing net then.
    for (const auto& [name, simulation] : project.simulations) {
        if (name != project.selected) continue;
        if (std::find(board.nets.begin(), board.nets.end(), simulation.config.power_net) == board.nets.end())
            throw ValueError("Simulation power net does not exist on this board.");
        return;
    }
    throw ValueError("Selected simulation is absent from the project.");
}

void NamedSimulations::load(const std::filesystem::path& path, const BoardData& board) {
    Project project = load_project(path);
    // Exactly 500 simulations are accepted and 501 are refused.
    if (project.simulations.size() > MAX_NAMED_SIMULATIONS)
        throw ValueError("A project may hold at most " + thousands(static_cast<std::int64_t>(MAX_NAMED_SIMULATIONS)) +
                         " named simulations; this one holds " +
                         thousands(static_cast<std::int64_t>(project.simulations.size())) + ".");
    check_project_nets(project, board);
    entries_ = std::move(project.simulations);
    current_ = project.selected;
    saved_ = entries_;
}

}  // namespace ostrilo::gui
