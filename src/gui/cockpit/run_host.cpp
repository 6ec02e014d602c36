// The window as a run sees it: its log, errors and status bar, the set-up
// pane, the board view, the shown result and the engineering views.
#include "gui/cockpit/run_host.hpp"

#include <utility>

#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/menuitem.h>

#include "gui/annex/engineering_tables.hpp"
#include "gui/cockpit.hpp"
#include "gui/cockpit/run_preparation.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/common/disposal.hpp"
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

namespace {

// Each override forwards to the window or to its set-up, viewer or engineering part and keeps no
// copy, so a run reads what the window holds at the moment of the call. The window is held by
// reference and must outlive this host.
class FrameRunHost final : public RunHost {
public:
    explicit FrameRunHost(MainWindow& window) : w_(window) {}

    wxWindow* frame() override { return &w_; }
    bool closed() const override { return w_.closed; }
    void guarded(const std::function<void()>& body) override { w_.guarded(body); }
    void log(const std::string& message) override { w_.log(message); }
    void show_error(const std::string& text) override { w_.show_error(text); }
    void show_messages() override { w_.show_messages(); }
    void show_status(const std::string& text) override { w_.SetStatusText(u8(text)); }

    const std::shared_ptr<const BoardData>& board() const override { return w_.board; }
    const SimulationConfig& setup() const override { return w_.config; }
    // Reading the pane leaves w_.config as it was; the window takes the values only when
    // adopt_setup stores them.
    SimulationConfig read_setup() const override { return w_.setup().read_config(); }
    void adopt_setup(const SimulationConfig& read) override { w_.config = read; }
    // A list with no row selected gives wxNOT_FOUND (-1), while a missing list gives 0, the same
    // value as the first row.
    int selected_terminal(bool source) const override {
        const wxListBox* list = w_.setup().terminal_list(source);
        return list ? list->GetSelection() : 0;
    }
    // The menu items are switched together with the pane, or the set-up could still be changed
    // from the menu while its controls are off.
    void enable_setup(bool enable) override {
        for (wxWindow* control : w_.setup().controls()) control->Enable(enable);
        for (wxMenuItem* item : w_.mutation_menu_items) item->Enable(enable);
    }
    std::vector<wxWindow*> setup_controls() const override { return w_.setup().controls(); }

    // Usable only once build_workspace has made the board view.
    PCBViewer& viewer() override { return *w_.viewer; }

    const std::shared_ptr<Results>& results() const override { return w_.results; }
    const std::optional<SimulationConfig>& result_config() const override { return w_.result_config; }
    void adopt_result(std::shared_ptr<Results> results, const SimulationConfig& config,
                      std::shared_ptr<const BoardData> board) override {
        // The new result is in place before the old one goes to dispose_later, so w_.results never
        // points at a result being disposed of.
        dispose_later(std::exchange(w_.results, std::move(results)));
        // The run's set-up and board are kept beside its result because export_tables writes from
        // all three, and w_.config can be replaced by a later adopt_setup.
        w_.result_config = config;
        w_.result_board = std::move(board);
    }

    bool engineering_installed() const override { return w_.engineering().installed(); }
    bool exporting() const override { return w_.engineering().exporting(); }
    void result_shown() override { w_.engineering().show_fresh_result(); }
    void show_power_rail() override { w_.engineering().name_rail(RAIL_POWER); }
    void refresh_engineering() override { w_.engineering().refresh_engineering_tables(); }
    void show_engineering(PreparedResult& prepared) override {
        w_.engineering().show_prepared(prepared.engineering, prepared.engineering_pages, prepared.bottleneck_records,
                                       prepared.engineering_log);
    }
    void ensure_current_result_view() override { w_.engineering().ensure_current_result_view(); }

private:
    MainWindow& w_;
};

}  // namespace

std::unique_ptr<RunHost> make_run_host(MainWindow& window) { return std::make_unique<FrameRunHost>(window); }

}  // namespace ostrilo::gui
