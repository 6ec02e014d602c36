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

#include "gui/cockpit/default_config.hpp"
#include "gui/cockpit.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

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

void MainWindow::change_net() {
    if (loading || runs().running()) return;
    const int index = power_choice->GetSelection();
    const std::string chosen = index == wxNOT_FOUND ? std::string() : utf8(power_choice->GetString(index));
    if (chosen == config.power_net) return;  // the same net: nothing to reset
    if (edited_terminals(*board, config)) {
        const int answer = wxMessageBox(
            u8("Changing the power net replaces the sources and loads with one source and one load on " + chosen +
               ".\nDiscard the present sources and loads?"),
            u8(APP_NAME), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this);
        if (answer != wxYES) {
            power_choice->SetSelection(power_choice->FindString(u8(config.power_net), true));
            return;
        }
    }
    config.power_net = chosen;
    reset_terminals(*board, config);
    clear_analysis();
    refresh_terminals();
    view_net = chosen;
    if (viewer) {
        viewer->net = chosen;
        viewer->invalidate();
    }
    log("Power net changed; source/load contacts reset to this net. Review before analysis.");
    show_ready_status();
    mark_changed();
}

void MainWindow::change_accuracy() {
    const std::string entry = utf8(accuracy_choice->GetStringSelection());
    if (const auto text = accuracy_mesh_text(entry)) fields.at("mesh_size")->SetValue(u8(*text));
    mark_changed();
}

void MainWindow::mark_changed() {
    if (loading) return;
    update_assumptions();
    if (results)
        SetStatusText(u8("Setup changed | displayed results belong to the previous completed run | ANALYZE to update"));
}

void MainWindow::update_assumptions() {
    assumptions->SetLabel(u8(assumptions_text(*board, utf8(fields.at("copper_thickness")->GetValue()),
                                              utf8(fields.at("via_plating")->GetValue()),
                                              utf8(fields.at("temperature")->GetValue()), ground_check->GetValue())));
    assumptions->Wrap(224);
    fit_assumptions();
}

void MainWindow::fit_assumptions() {
    // The label keeps its size through new texts (it must not grow past the
    // pane on its own), and the toolkit sizes an opened pane once, from what
    // its body measured then: both are told the new height here.
    assumptions->InvalidateBestSize();
    wxWindow* body = assumptions_pane->GetPane();
    body->InvalidateBestSize();
    if (assumptions_pane->IsExpanded()) {
        wxSize size = assumptions_pane->m_szCollapsed;
        const wxSize inside = body->GetBestSize();
        size.x = std::max(size.x, inside.x);
        size.y += gtk_expander_get_spacing(GTK_EXPANDER(assumptions_pane->GetHandle())) + inside.y;
        assumptions_pane->SetMinSize(size);
    }
    assumptions_pane->InvalidateBestSize();
    body->Layout();
    sidebar->Layout();
    sidebar->FitInside();
}

}  // namespace ostrilo::gui
