// Moving the set-up between the record and the set-up pane's controls.
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include "gui/cockpit/setup_pane.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// Clears a flag on every way out of a scope, an exception included.
class FlagGuard {
public:
    // Takes the flag by reference, so the flag must outlive the guard.
    explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
    // Sets false rather than the former value, so a second guard nested on the same flag would
    // clear it while the outer one still runs.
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

void SetupPane::apply_config(const SimulationConfig& record) {
    // Setting a text control's value raises a text event, so loading_ stays true until the last
    // control is filled.
    FlagGuard guard(loading_);
    if (const auto net = frame_.result_net(); net && record.power_net != *net) frame_.clear_analysis();
    SimulationConfig& config = frame_.config();
    // Compared before the assignment below, after which the two names would be equal.
    const bool other_net = record.power_net != config.power_net;
    config = record;
    // A net the board lacks selects nothing, so the set-up cannot silently
    // take whichever net the choice showed before.
    const auto select = [this](wxChoice* choice, const std::string& name, const char* what) {
        // The true asks for a case-sensitive match, so "gnd" does not select "GND".
        const int index = choice->FindString(u8(name), true);
        choice->SetSelection(index);
        if (index == wxNOT_FOUND && !name.empty())
            frame_.log(std::string("WARNING: The set-up's ") + what + " net " + repr(name) + " is not on this board.");
    };
    select(power_choice_, record.power_net, "power");
    select(return_choice_, record.return_net, "return");
    ground_check_->SetValue(record.ideal_ground);
    adaptive_check_->SetValue(record.adaptive);
    shown_texts_.clear();
    for (const FieldSpec& spec : field_specs()) {
        // With a scale of 1000, 0.000123456789012 shows as "0.123456789"; the text is remembered
        // so that read_config can tell an untouched field and keep the digits not shown.
        const std::string text = field_text(record, spec);
        fields_.at(spec.key)->SetValue(u8(text));
        shown_texts_[spec.key] = text;
    }
    accuracy_choice_->SetStringSelection(u8(accuracy_entry(record.mesh_size)));
    refresh_terminals();
    update_assumptions();
    frame_.show_net(record.power_net);
    if (other_net && !frame_.showing_result()) show_ready_status();
}

// Starts from a copy of the frame's record, so members without a control pass through, and a throw
// midway leaves that record unchanged.
SimulationConfig SetupPane::read_config() const {
    const SimulationConfig& config = frame_.config();
    SimulationConfig read = config;
    // An empty selection is an error only when the record names a net; with no name it reads back
    // as an empty string.
    if (power_choice_->GetSelection() == wxNOT_FOUND && !config.power_net.empty())
        throw ValueError("The power net " + repr(config.power_net) + " is not on this board; choose a power net.");
    if (return_choice_->GetSelection() == wxNOT_FOUND && !config.return_net.empty())
        throw ValueError("The return net " + repr(config.return_net) + " is not on this board; choose a return net.");
    read.power_net = selected_text(power_choice_);
    read.return_net = selected_text(return_choice_);
    read.ideal_ground = ground_check_->GetValue();
    read.adaptive = adaptive_check_->GetValue();
    for (const FieldSpec& spec : field_specs()) {
        // A field with no remembered text is passed without one, so its text has nothing to be
        // compared with.
        const auto shown = shown_texts_.find(spec.key);
        read_field(read, spec, utf8(fields_.at(spec.key)->GetValue()),
                   shown == shown_texts_.end() ? std::nullopt : std::optional<std::string>(shown->second));
    }
    return read;
}

}  // namespace ostrilo::gui
