// The source and load lists: one line per record, and adding, editing and
// removing through the terminal dialog.
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>

#include "gui/cockpit.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/cockpit/terminal_dialog.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

// Line i of a list stands for record i of the set-up, and edit_terminal relies on that to turn a
// selection into an index. Call this after every change to the records.
void MainWindow::refresh_terminals() {
    const auto names = contact_names(*board);
    wxArrayString sources, loads;
    for (const Source& s : config.sources) sources.Add(u8(source_line(s, names)));
    for (const Load& l : config.loads) loads.Add(u8(load_line(l, names)));
    source_list->Set(sources);
    load_list->Set(loads);
}

// Removing acts at once; adding and editing go through the modal dialog and write to the set-up
// only after OK. Each path that changes a record ends with refresh_terminals and then
// mark_changed. Nothing is done while a run is going on.
void MainWindow::edit_terminal(bool source, const std::string& action) {
    if (runs().running()) return;
    wxListBox* list = source ? source_list : load_list;
    int position = list->GetSelection();
    const std::size_t count = source ? config.sources.size() : config.loads.size();
    // Without a selected line Edit and Remove take the first entry, and Edit
    // on an empty list makes the first one, so the buttons never do nothing.
    if (action != "add" && position == wxNOT_FOUND) position = count > 0 ? 0 : wxNOT_FOUND;
    // Guards the indexing below against a list that shows more lines than there are records.
    if (action != "add" && position != wxNOT_FOUND && static_cast<std::size_t>(position) >= count) return;
    if (action == "remove" && position == wxNOT_FOUND) return;
    if (action == "remove") {
        if (source) {
            config.sources.erase(config.sources.begin() + position);
        } else {
            config.loads.erase(config.loads.begin() + position);
        }
        refresh_terminals();
        mark_changed();
        return;
    }
    // Copies the contacts on the net selected in a choice, so the dialog gets its own lists. No
    // selection, or an entry that is no contact's net, gives an empty list.
    const auto on_net = [this](const wxChoice* choice) {
        std::vector<Contact> found;
        const int index = choice->GetSelection();
        if (index == wxNOT_FOUND) return found;
        const std::string net = utf8(choice->GetString(static_cast<unsigned>(index)));
        for (const Contact& c : board->contacts) {
            if (c.net == net) found.push_back(c);
        }
        return found;
    };
    std::vector<Contact> contacts = on_net(power_choice);
    // Only the power net must have contacts; an empty return list is passed on to the dialog.
    if (contacts.empty()) {
        wxMessageBox(u8("This net has no pad or via contacts."), u8(APP_NAME), wxOK | wxICON_INFORMATION, this);
        return;
    }
    // Edit on an empty list leaves this false, so the new entry is appended below instead of
    // replacing one.
    const bool editing = action == "edit" && position != wxNOT_FOUND;
    // These point into the set-up's vectors, which must not grow or shrink while the dialog is
    // open. At most one is set; both are null when adding.
    const Source* edited_source = editing && source ? &config.sources[static_cast<std::size_t>(position)] : nullptr;
    const Load* edited_load = editing && !source ? &config.loads[static_cast<std::size_t>(position)] : nullptr;
    TerminalDialog dialog(this, std::move(contacts), source, edited_source, edited_load, on_net(return_choice));
    if (dialog.ShowModal() != wxID_OK) return;
    if (source && dialog.source_entry) {
        if (editing) {
            config.sources[static_cast<std::size_t>(position)] = *dialog.source_entry;
        } else {
            config.sources.push_back(*dialog.source_entry);
        }
    } else if (!source && dialog.load_entry) {
        if (editing) {
            config.loads[static_cast<std::size_t>(position)] = *dialog.load_entry;
        } else {
            config.loads.push_back(*dialog.load_entry);
        }
    } else {
        // OK without an entry of the wanted kind changes nothing, so the set-up is not marked as
        // changed.
        return;
    }
    refresh_terminals();
    mark_changed();
}

}  // namespace ostrilo::gui
