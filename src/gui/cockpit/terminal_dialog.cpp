/*
 * Builds a dialog that edits one source or one load and, on OK, turns its controls into a new
 * source_entry or load_entry. The constructor copies the edited record into a base record first,
 * since the control builders take their starting values from it and accept() falls back on it. A
 * choice's position is the link back to the contact lists, and a contact missing from them gets an
 * extra last entry so that it survives editing. Values are shown in the labelled units and
 * converted back when read. Invalid input raises ValueError, which accept() reports while leaving
 * the dialog open.
 */
#include "gui/cockpit/terminal_dialog.hpp"

#include <cmath>
#include <optional>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui/cockpit/number.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// Added first to the return choice, so it holds position 0 and the return contacts start at 1.
const char* const UNASSIGNED = "Ideal ground / unassigned";

// Text made up of blanks alone becomes empty, which lets accept() refuse it as a name.
std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(begin, end - begin + 1);
}

// The position of the contact a set-up names: by its id or, as a set-up may
// also name it, by its label; an id match comes first.
std::optional<std::size_t> named_contact(const std::vector<Contact>& list, const std::string& ref) {
    // An empty reference means no contact, so it must not match a contact whose label happens to
    // be empty.
    if (ref.empty()) return std::nullopt;
    // Two full passes are needed: for "J1", a later contact with the id "J1" must win over an
    // earlier one that merely has the label "J1".
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == ref) return i;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].label == ref) return i;
    return std::nullopt;
}

// The reference stored for the chosen contact: the set-up's own text while it
// still names that contact, so OK on an unchanged choice rewrites nothing.
std::string reference_of(const std::vector<Contact>& list, std::size_t index, const std::string& kept) {
    // An empty optional never equals an index, so a reference that names nothing in the list gives
    // way to the chosen contact's id. If the set-up wrote a label and the same contact is still
    // chosen, the label stays.
    return named_contact(list, kept) == index ? kept : list[index].id;
}
}  // namespace

TerminalDialog::TerminalDialog(wxWindow* parent, std::vector<Contact> contacts_, bool source_,
                               const Source* edited_source, const Load* edited_load, std::vector<Contact> returns_)
    : wxDialog(parent, wxID_ANY, u8(source_ ? "Edit source" : "Edit load"), wxDefaultPosition, wxSize(550, 620)),
      contacts(std::move(contacts_)),
      returns(std::move(returns_)),
      source(source_) {
    // Only the pointer that fits the dialog's mode counts; without it the fields take the defaults
    // for a new entry.
    const bool editing = source ? edited_source != nullptr : edited_load != nullptr;
    if (edited_source) base_source_ = *edited_source;
    if (edited_load) base_load_ = *edited_load;
    auto* outer = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(2, 10, 12);
    grid->AddGrowableCol(1);
    const std::string name = source ? (edited_source ? edited_source->name : "Source")
                                    : (edited_load ? edited_load->name : "Load");
    add_field(grid, "name", "Name", name);
    add_row(grid, "PCB contact", make_contact_choice(editing));
    add_row(grid, "Return contact", make_return_choice(editing));
    // Has to run before the block below, which looks up the "resistance" field and uses `kind`,
    // both created here.
    add_value_fields(grid, editing);
    outer->Add(grid, 1, wxEXPAND | wxALL, 18);
    if (source) {
        ideal = new wxCheckBox(this, wxID_ANY, u8("Ideal Source (explicit zero-resistance boundary)"));
        ideal->SetValue(editing && base_source_.ideal);
        // An ideal source has no use for the resistance, so its field is disabled, but its text
        // stays for when the box is cleared.
        ideal->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { controls.at("resistance")->Enable(!ideal->GetValue()); });
        controls.at("resistance")->Enable(!ideal->GetValue());
        outer->Add(ideal, 0, wxLEFT | wxRIGHT | wxBOTTOM, 18);
    } else {
        kind->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { update_fields(); });
        // Called once by hand because selecting an entry from code raises no choice event.
        update_fields();
    }
    outer->Add(new wxStaticText(this, wxID_ANY,
                                u8("Finite pad-area terminals. Select a return contact for finite ground.\n"
                                   "Resistance loads are linear; power loads use damped Newton iteration.")),
               0, wxLEFT | wxRIGHT | wxBOTTOM, 18);
    outer->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 12);
    SetSizer(outer);
    // Replaces the dialog's own handling of OK, so it cannot close before the input has passed the
    // checks; Cancel keeps the standard behaviour.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { accept(); }, wxID_OK);
    theme(this);
}

void TerminalDialog::add_row(wxSizer* grid, const char* label, wxWindow* control) {
    grid->Add(new wxStaticText(this, wxID_ANY, u8(label)), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(control, 1, wxEXPAND);
}

// The control is a child of the dialog, which destroys it; the map holds only a plain pointer
// under the key that accept() and the enabling code look up.
void TerminalDialog::add_field(wxSizer* grid, const char* key, const char* label, const std::string& value) {
    auto* text = new wxTextCtrl(this, wxID_ANY, u8(value));
    controls[key] = text;
    add_row(grid, label, text);
}

wxChoice* TerminalDialog::make_contact_choice(bool editing) {
    const std::string contact_id = source ? base_source_.contact : base_load_.contact;
    contact = new wxChoice(this, wxID_ANY);
    int contact_index = 0;
    for (const Contact& c : contacts) contact->Append(u8(contact_item(c)));
    const auto named = named_contact(contacts, contact_id);
    if (named) contact_index = static_cast<int>(*named);
    if (editing && !named && !contact_id.empty()) {
        // Kept as it is rather than moved silently to the first contact.
        foreign_contact_ = contact_id;
        contact->Append(u8(foreign_contact_item(contact_id)));
        // The extra entry comes right after the listed contacts, so its position equals the list's
        // size, and accept() recognises it by that.
        contact_index = static_cast<int>(contacts.size());
    }
    contact->SetSelection(editing ? contact_index : 0);
    return contact;
}

// With three return contacts, position 0 is unassigned, 1 to 3 are the contacts, and 4 is a
// reference that is not in the list.
wxChoice* TerminalDialog::make_return_choice(bool editing) {
    const std::string return_id = source ? base_source_.return_contact : base_load_.return_contact;
    return_contact = new wxChoice(this, wxID_ANY);
    return_contact->Append(u8(UNASSIGNED));
    for (const Contact& c : returns) return_contact->Append(u8(c.label));
    const auto named_return = named_contact(returns, return_id);
    // The added one skips the unassigned entry; accept() subtracts it again.
    int return_index = named_return ? static_cast<int>(*named_return) + 1 : 0;
    if (editing && return_index == 0 && !return_id.empty()) {
        foreign_return_ = return_id;
        return_contact->Append(u8(foreign_contact_item(return_id)));
        return_index = static_cast<int>(returns.size()) + 1;
    }
    return_contact->SetSelection(editing ? return_index : 0);
    return return_contact;
}

void TerminalDialog::add_value_fields(wxSizer* grid, bool editing) {
    // A value of the edited record in its shortest exact form ("5.0");
    // a new record's default as a plain figure ("5").
    const auto shown = [&](double value, const char* fresh) { return editing ? real_repr(value) : std::string(fresh); };
    if (source) {
        add_field(grid, "voltage", "Voltage (V)", shown(base_source_.voltage, "5"));
        // Stored in ohms and shown in milliohms: 0.025 appears as "25.0" when editing, while a new
        // source starts with "25".
        add_field(grid, "resistance", "Source resistance (mΩ)", shown(base_source_.resistance * 1000.0, "25"));
        add_field(grid, "max_current", "Current warning limit (A)", shown(base_source_.max_current, "2"));
        return;
    }
    const wxString kinds[] = {u8(LOAD_CONSTANT_CURRENT), u8(LOAD_CONSTANT_RESISTANCE), u8(LOAD_CONSTANT_POWER)};
    kind = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, kinds);
    // A new load, or an edited one whose kind is not among the three, starts with the first
    // equation.
    if (!editing || !kind->SetStringSelection(u8(base_load_.kind))) kind->SetSelection(0);
    add_row(grid, "Load equation", kind);
    add_field(grid, "current", "Constant current (A)", shown(base_load_.current, "2"));
    add_field(grid, "resistance", "Load resistance (Ω)", shown(base_load_.resistance, "2.5"));
    add_field(grid, "power", "Load power (W)", shown(base_load_.power, "10"));
}

// Only the value that belongs to the chosen equation can be edited. The other two keep their text,
// and accept() still reads them, so switching equations does not lose them.
void TerminalDialog::update_fields() {
    const std::string selected = utf8(kind->GetStringSelection());
    controls.at("current")->Enable(selected == LOAD_CONSTANT_CURRENT);
    controls.at("resistance")->Enable(selected == LOAD_CONSTANT_RESISTANCE);
    controls.at("power")->Enable(selected == LOAD_CONSTANT_POWER);
}

// Each check comes before the entry is assigned, so a refused input leaves source_entry and
// load_entry as they were.
void TerminalDialog::accept() {
    try {
        const int index = contact->GetSelection();
        // An empty contact list is refused even when the choice holds an extra entry for a contact
        // outside it.
        if (index < 0 || contacts.empty()) throw ValueError("Select a copper contact on the power net.");
        const std::string name = trimmed(utf8(controls.at("name")->GetValue()));
        if (name.empty()) throw ValueError("Enter a source or load name.");
        const std::string& kept_contact = source ? base_source_.contact : base_load_.contact;
        // A position past the list can only be the extra entry, whose reference is passed on
        // unchanged.
        const std::string contact_ref = static_cast<std::size_t>(index) < contacts.size()
                                            ? reference_of(contacts, static_cast<std::size_t>(index), kept_contact)
                                            : foreign_contact_;
        const int return_index = return_contact->GetSelection();
        std::string return_ref;
        // Position 0, or no selection at all, leaves the return reference empty.
        if (return_index > 0)
            return_ref = static_cast<std::size_t>(return_index) <= returns.size()
                             ? reference_of(returns, static_cast<std::size_t>(return_index) - 1,
                                            source ? base_source_.return_contact : base_load_.return_contact)
                             : foreign_return_;
        // A field the user cannot edit never blocks OK: it keeps the value
        // it had when it cannot be read.
        const auto value = [this](const char* key, const char* label, double factor, double kept) {
            wxTextCtrl* control = controls.at(key);
            // An editable field must hold a readable number: "25" with a factor of 0.001 gives
            // 0.025.
            if (control->IsEnabled()) return read_number(utf8(control->GetValue()), label, factor);
            const auto parsed = parse_number(utf8(control->GetValue()));
            // `kept` is already in stored units, so the factor is applied to the parsed text only.
            // A disabled field reading "abc" returns `kept`.
            return parsed && std::isfinite(*parsed * factor) ? *parsed * factor : kept;
        };
        if (source) {
            const bool is_ideal = ideal->GetValue();
            // Kept while the source is ideal, for when it is made finite again.
            const double resistance = value("resistance", "Resistance", 0.001, base_source_.resistance);
            const double voltage = value("voltage", "Voltage", 1.0, base_source_.voltage);
            const double limit = value("max_current", "Current limit", 1.0, base_source_.max_current);
            // An ideal source may have zero resistance, but its warning limit must still be above
            // zero. The voltage has no sign check here.
            if (limit <= 0 || (!is_ideal && resistance <= 0))
                throw ValueError(
                    "Resistance and current warning limit must be positive, or explicitly select Ideal Source.");
            // Filled by position, so the order must follow the members of Source; swapping two of
            // the numbers would still compile.
            source_entry = Source{name, contact_ref, voltage, resistance, is_ideal, limit, return_ref};
        } else {
            const double current = value("current", "Current", 1.0, base_load_.current);
            const std::string load_kind = utf8(kind->GetStringSelection());
            const double resistance = value("resistance", "Resistance", 1.0, base_load_.resistance);
            const double power = value("power", "Power", 1.0, base_load_.power);
            // Zero current or power is accepted as a load that draws nothing; zero resistance is
            // not.
            if (current < 0 || power < 0 || resistance <= 0)
                throw ValueError("Current and power must be nonnegative; load resistance must be positive.");
            // The order differs from that of Source: the return reference follows the current here
            // instead of coming last.
            load_entry = Load{name, contact_ref, current, return_ref, load_kind, resistance, power};
        }
    } catch (const ValueError& e) {
        // Only ValueError is turned into a message; other exceptions leave this method. Returning
        // here keeps the dialog open with the typed text intact.
        wxMessageBox(u8(e.what()), u8(APP_NAME), wxOK | wxICON_ERROR, this);
        return;
    }
    // EndModal may only be called while the dialog runs modally; otherwise just the return code is
    // set, and the window is not closed here.
    if (IsModal()) {
        EndModal(wxID_OK);
    } else {
        SetReturnCode(wxID_OK);
    }
}

}  // namespace ostrilo::gui
