// What the engineering views use of the frame, handed to them as their host,
// and the frame's commands that the named simulations carry out.
#include "gui/cockpit/engineering_host.hpp"

#include <algorithm>
#include <utility>

#include <wx/checkbox.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>

#include "gui/cockpit.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/shelf.hpp"

namespace ostrilo::gui {

namespace {

// Forwards each request to the frame or to the part of it that does the work. It keeps no state
// besides the frame reference and looks everything up at the time of the call, so the views meet
// the frame's current board, set-up and results.
class FrameHost final : public EngineeringHost {
public:
    explicit FrameHost(MainWindow& frame) : w(frame) {}

    wxFrame& frame() override { return w; }
    void log(const std::string& message) override { w.log(message); }
    void show_error(const std::string& text) override { w.show_error(text); }
    void guarded(const std::function<void()>& body) override { w.guarded(body); }
    std::optional<std::string> file_path(const std::string& title, const std::string& wildcard,
                                         const std::string& extension, bool save,
                                         const WrittenFiles& writes) override {
        return w.file_path(title, wildcard, extension, save, writes);
    }

    const BoardData& board() override { return *w.board; }
    const SimulationConfig& config() override { return w.config; }
    // Asks the set-up part for a fresh reading, whereas config() returns the record the frame
    // already holds.
    SimulationConfig read_config() override { return w.setup().read_config(); }
    void apply_config(const SimulationConfig& record) override { w.setup().apply_config(record); }
    void clear_analysis() override { w.clear_analysis(); }
    bool running() override { return w.runs().running(); }
    // This and the two getters below return references to the frame's own members, which change
    // when the frame replaces them. A caller that needs one result to stay the same copies the
    // shared_ptr.
    const std::shared_ptr<Results>& results() override { return w.results; }
    const std::optional<SimulationConfig>& result_config() override { return w.result_config; }
    const std::shared_ptr<const BoardData>& result_board() override { return w.result_board; }
    void start_convergence(std::vector<double> pitches) override {
        // The pitches go in before start(), which takes no arguments and so cannot receive them
        // itself.
        w.runs().set_convergence_pitches(std::move(pitches));
        w.runs().start();
    }

    PCBViewer& viewer() override { return *w.viewer; }
    Shelf& toolbar() override { return *w.display_controls; }
    wxWindow& run_pane() override { return *w.right; }
    wxNotebook& notebook() override { return *w.notebook; }
    // The title must name an existing table, because the pointer is dereferenced at once.
    SortableTable& result_table(const std::string& title) override { return *w.runs().table(title); }
    void set_mode(DisplayMode mode) override { w.runs().set_mode(mode); }
    void show_switch(const std::string& name, bool value) override {
        const auto& checks = w.runs().controls().view_checks;
        // SetValue sends no checkbox event, so the display has to be switched by the explicit call
        // below. A name without a checkbox skips the first step and still reaches set_display.
        if (auto box = checks.find(name); box != checks.end()) box->second->SetValue(value);
        w.runs().set_display(name, value);
    }
    std::vector<int> layer_ids() override {
        std::vector<int> ids;
        for (const auto& [id, box] : w.runs().controls().layer_checks) ids.push_back(id);
        return ids;
    }
    // Sets every layer box, so a layer left out of the list is hidden: with boxes 1 and 2, the
    // list {2} clears 1 and ticks 2. Ids without a box have no effect. As SetValue raises no
    // event, change_layers is called once, after the last box is set, and not for each box in
    // between.
    void show_layers(const std::vector<int>& shown) override {
        for (const auto& [id, box] : w.runs().controls().layer_checks)
            box->SetValue(std::find(shown.begin(), shown.end(), id) != shown.end());
        w.runs().change_layers();
    }
    void color_scale() override { w.runs().color_scale(); }
    void show_probe(const std::string& text) override { w.runs().show_probe(text); }

    wxScrolledWindow& sidebar() override { return *w.sidebar; }
    void add_setup_control(wxWindow* control) override { w.setup().add_control(control); }
    // Only the pointer is recorded in the frame's list; the item is not put into a menu here.
    void add_mutation_item(wxMenuItem* item) override { w.mutation_menu_items.push_back(item); }

private:
    MainWindow& w;
};

}  // namespace

// The caller owns the host, and each call makes a new one on the same frame.
std::unique_ptr<EngineeringHost> engineering_host(MainWindow& frame) { return std::make_unique<FrameHost>(frame); }

}  // namespace ostrilo::gui
