// The dialog in which one source or one load is added or edited. OK checks
// the fields; on success `source_entry` or `load_entry` holds the new record
// and the dialog ends with wxID_OK, else an error box names the problem and
// the dialog stays open.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "ostrilo/model.hpp"

class wxCheckBox;
class wxChoice;
class wxSizer;
class wxTextCtrl;

namespace ostrilo::gui {

class TerminalDialog : public wxDialog {
public:
    // `contacts`: the power-net contacts (not empty); `edited`: the record to
    // edit (a Source when `source`, else a Load), none to add one; `returns`:
    // the return-net contacts.
    TerminalDialog(wxWindow* parent, std::vector<Contact> contacts, bool source, const Source* edited_source,
                   const Load* edited_load, std::vector<Contact> returns);

    // The OK handler; public so that tests press OK through it.
    void accept();

    std::vector<Contact> contacts;
    std::vector<Contact> returns;
    bool source;
    std::map<std::string, wxTextCtrl*> controls;
    wxChoice* contact = nullptr;
    wxChoice* return_contact = nullptr;
    wxCheckBox* ideal = nullptr;  // sources only
    wxChoice* kind = nullptr;     // loads only
    std::optional<Source> source_entry;
    std::optional<Load> load_entry;

private:
    void update_fields();
    // The rows of the grid: a label beside its control.
    void add_row(wxSizer* grid, const char* label, wxWindow* control);
    void add_field(wxSizer* grid, const char* key, const char* label, const std::string& value);
    wxChoice* make_contact_choice(bool editing);
    wxChoice* make_return_choice(bool editing);
    // The figures of a source, or a load's equation and figures.
    void add_value_fields(wxSizer* grid, bool editing);
    // Contact ids of the items past the net's own (kept from the edited
    // record although not on the selected net).
    std::string foreign_contact_;
    std::string foreign_return_;
    Source base_source_;
    Load base_load_;
};

}  // namespace ostrilo::gui
