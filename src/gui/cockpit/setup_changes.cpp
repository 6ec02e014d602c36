// Reactions to edits in the set-up pane: a new power net, an accuracy preset,
// and every other edit, which renews the assumptions text and marks a shown
// result as belonging to an older set-up.
#include <algorithm>

#include <gtk/gtk.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui/cockpit/setup_pane.hpp"

#include "gui/cockpit/default_config.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// The terminals change_net puts on a net: "Source 1" on its first candidate
// contact, "Load 1" on its last, no return contacts.
void reset_terminals(const BoardData& board, SimulationConfig& record) {
    record.sources.clear();
    record.loads.clear();
    const std::vector<const Contact*> candidates = terminal_candidates(board, record.power_net);
    if (candidates.empty()) return;
    Source source;
    source.name = "Source 1";
    source.contact = candidates.front()->id;
    Load load;
    load.name = "Load 1";
    load.contact = candidates.back()->id;
    record.sources.push_back(source);
    record.loads.push_back(load);
}

// Whether the terminals are the user's own work rather than one of the two
// automatic proposals for the present net.
bool edited_terminals(const BoardData& board, const SimulationConfig& record) {
    if (record.sources.empty() && record.loads.empty()) return false;
    SimulationConfig reset = record;
    reset_terminals(board, reset);
    if (reset.sources == record.sources && reset.loads == record.loads) return false;
    const SimulationConfig proposal = default_config(board);
    return !(proposal.power_net == record.power_net && proposal.sources == record.sources &&
             proposal.loads == record.loads);
}
}  // namespace

void SetupPane::change_net() {
    if (loading_ || frame_.running()) return;
    SimulationConfig& config = frame_.config();
    const int index = power_choice_->GetSelection();
    const std::string chosen = index == wxNOT_FOUND ? std::string() : utf8(power_choice_->GetString(index));
    if (chosen == config.power_net) return;  // the same net: nothing to reset
    if (edited_terminals(board(), config)) {
        const int answer = wxMessageBox(
            u8("Changing the power net replaces the sources and loads with one source and one load on " + chosen +
               ".\nDiscard the present sources and loads?"),
            u8(APP_NAME), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, window());
        if (answer != wxYES) {
            power_choice_->SetSelection(power_choice_->FindString(u8(config.power_net), true));
            return;
        }
    }
    config.power_net = chosen;
    reset_terminals(board(), config);
    frame_.clear_analysis();
    refresh_terminals();
    frame_.show_net(chosen);
    frame_.log("Power net changed; source/load contacts reset to this net. Review before analysis.");
    show_ready_status();
    mark_changed();
}

void SetupPane::show_ready_status() {
    frame_.status("Ready | " + frame_.config().power_net + " | " +
                  thousands(static_cast<std::int64_t>(board().items.size())) + " copper items | DC Solver");
}

void SetupPane::change_accuracy() {
    const std::string entry = utf8(accuracy_choice_->GetStringSelection());
    if (const auto text = accuracy_mesh_text(entry)) fields_.at("mesh_size")->SetValue(u8(*text));
    mark_changed();
}

void SetupPane::mark_changed() {
    if (loading_) return;
    update_assumptions();
    if (frame_.showing_result())
        frame_.status("Setup changed | displayed results belong to the previous completed run | ANALYZE to update");
}

void SetupPane::update_assumptions() {
    assumptions_->SetLabel(u8(assumptions_text(
        board(), utf8(fields_.at("copper_thickness")->GetValue()), utf8(fields_.at("via_plating")->GetValue()),
        utf8(fields_.at("temperature")->GetValue()), ground_check_->GetValue())));
    assumptions_->Wrap(224);
    fit_assumptions();
}

void SetupPane::fit_assumptions() {
    // The label keeps its size through new texts (it must not grow past the
    // pane on its own), and the toolkit sizes an opened pane once, from what
    // its body measured then: both are told the new height here.
    assumptions_->InvalidateBestSize();
    wxWindow* body = assumptions_pane_->GetPane();
    body->InvalidateBestSize();
    if (assumptions_pane_->IsExpanded()) {
        wxSize size = assumptions_pane_->m_szCollapsed;
        const wxSize inside = body->GetBestSize();
        size.x = std::max(size.x, inside.x);
        size.y += gtk_expander_get_spacing(GTK_EXPANDER(assumptions_pane_->GetHandle())) + inside.y;
        assumptions_pane_->SetMinSize(size);
    }
    assumptions_pane_->InvalidateBestSize();
    body->Layout();
    sidebar_->Layout();
    sidebar_->FitInside();
}

}  // namespace ostrilo::gui
