// Moving the set-up between the record and the set-up pane's controls.
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include "gui/cockpit.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// Clears a flag on every way out of a scope, an exception included.
class FlagGuard {
public:
    explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& flag_;
};

std::string selected_text(const wxChoice* choice) {
    const int index = choice->GetSelection();
    return index == wxNOT_FOUND ? std::string() : utf8(choice->GetString(static_cast<unsigned>(index)));
}
}  // namespace

void MainWindow::apply_config(const SimulationConfig& record) {
    FlagGuard guard(loading);
    if (results && result_config && record.power_net != result_config->power_net) clear_analysis();
    const bool other_net = record.power_net != config.power_net;
    config = record;
    // A net the board lacks selects nothing, so the set-up cannot silently
    // take whichever net the choice showed before.
    const auto select = [this](wxChoice* choice, const std::string& name, const char* what) {
        const int index = choice->FindString(u8(name), true);
        choice->SetSelection(index);
        if (index == wxNOT_FOUND && !name.empty())
            log(std::string("WARNING: The set-up's ") + what + " net " + repr(name) + " is not on this board.");
    };
    select(power_choice, record.power_net, "power");
    select(return_choice, record.return_net, "return");
    ground_check->SetValue(record.ideal_ground);
    adaptive_check->SetValue(record.adaptive);
    shown_texts.clear();
    for (const FieldSpec& spec : field_specs()) {
        const std::string text = field_text(record, spec);
        fields.at(spec.key)->SetValue(u8(text));
        shown_texts[spec.key] = text;
    }
    accuracy_choice->SetStringSelection(u8(accuracy_entry(record.mesh_size)));
    view_net = record.power_net;
    refresh_terminals();
    update_assumptions();
    if (viewer) {
        viewer->net = record.power_net;
        viewer->invalidate();
    }
    if (other_net && !results) show_ready_status();
}

SimulationConfig MainWindow::read_config() const {
    SimulationConfig read = config;
    if (power_choice->GetSelection() == wxNOT_FOUND && !config.power_net.empty())
        throw ValueError("The power net " + repr(config.power_net) + " is not on this board; choose a power net.");
    if (return_choice->GetSelection() == wxNOT_FOUND && !config.return_net.empty())
        throw ValueError("The return net " + repr(config.return_net) + " is not on this board; choose a return net.");
    read.power_net = selected_text(power_choice);
    read.return_net = selected_text(return_choice);
    read.ideal_ground = ground_check->GetValue();
    read.adaptive = adaptive_check->GetValue();
    for (const FieldSpec& spec : field_specs()) {
        const auto shown = shown_texts.find(spec.key);
        read_field(read, spec, utf8(fields.at(spec.key)->GetValue()),
                   shown == shown_texts.end() ? std::nullopt : std::optional<std::string>(shown->second));
    }
    return read;
}

}  // namespace ostrilo::gui
