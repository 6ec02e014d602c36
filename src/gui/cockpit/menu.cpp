// The menu bar: File (board, set-up documents, exports, Close), View (the
// pane toggles) and Help.
#include <wx/menu.h>

#include "gui/cockpit.hpp"
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

// Uses panes_ for the View menu, so that must exist already; the handlers reach the other parts
// only when an item is chosen.
void MainWindow::build_menu() {
    auto* bar = new wxMenuBar();
    auto* file = new wxMenu();
    // Collects the items whose row has `mutation` set, in row order.
    mutation_menu_items.clear();
    struct Row {
        const char* label;
        std::function<void()> handler;
        bool mutation;
    };
    const Row rows[] = {
        {"Reload board\tCtrl+R", [this] { reload_board(); }, true},
        {"Load configuration…\tCtrl+O", [this] { engineering_->load_configuration(); }, true},
        {"Save configuration…\tCtrl+S", [this] { engineering_->save_configuration(); }, true},
        {"Capture PCB image…", [this] { capture_image(); }, false},
        {"Export HTML report…", [this] { engineering().export_report(); }, false},
        {"Export CSV tables…", [this] { export_tables(); }, false},
    };
    for (const Row& row : rows) {
        wxMenuItem* item = file->Append(wxID_ANY, u8(row.label));
        // Copied because the rows are local to this function while the bound lambda outlives it.
        // guarded turns an exception from the handler into an error message.
        const auto handler = row.handler;
        Bind(wxEVT_MENU, [this, handler](wxCommandEvent&) { guarded(handler); }, item->GetId());
        if (row.mutation) mutation_menu_items.push_back(item);
    }
    // Relies on "Reload board" being the first row marked as a mutation; moving another such row
    // above it would change which item this is.
    reload_menu_item = mutation_menu_items.front();
    file->AppendSeparator();
    file->Append(wxID_EXIT, u8("Close"));
    // Close sends the window's close event, so MainWindow::close can still veto it while a modal
    // dialog is open.
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { Close(); }, wxID_EXIT);
    bar->Append(file, u8("File"));

    bar->Append(panes_->make_menu(), u8("View"));

    auto* help = new wxMenu();
    // The ampersand is doubled so the toolkit shows it instead of taking it
    // as the mnemonic marker.
    wxMenuItem* feedback = help->Append(wxID_ANY, literal_label("Help & Feedback…"));
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { guarded([this] { open_feedback(); }); }, feedback->GetId());
    help->Append(wxID_ABOUT, u8("About / model assumptions"));
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { guarded([this] { about(); }); }, wxID_ABOUT);
    bar->Append(help, u8("Help"));
    // The frame takes ownership of the bar, and the bar of its menus, so nothing is deleted here.
    SetMenuBar(bar);
}

}  // namespace ostrilo::gui
