/*
 * Draws the help button and runs the feedback dialog from opening to closing. A press and release
 * on the button become a wxEVT_BUTTON. submit() reads the form and has build_payload check it,
 * then gives a closure to a worker thread; the outcome is posted back to the GUI thread with
 * CallAfter and lands in finish(). The busy and sent flags decide whether submit() may run. The
 * shared Link tells a late completion whether there is still a dialog to update, so it has to be
 * cleared before the dialog goes.
 */
#include "gui/critique.hpp"

#include <wx/app.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

const char* const NO_CLIENT_NOTICE =
    "Feedback cannot be sent from this window; the Brastoke Website button still leads to help.";

namespace {
const char* const NAVY = "#192434";
const char* const BUG = "#ef4d5a";
const char* const HELP_NAME = "Help, Bug Report & Feedback";
}  // namespace

wxBitmap help_icon_bitmap(int side) {
    wxBitmap bitmap(side, side);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(wxBrush(wxColour(NAVY)));
    dc.Clear();
    // Create may return null. The result is then the plain navy square that Clear() has painted.
    wxGraphicsContext* gc = wxGraphicsContext::Create(dc);
    if (gc) {
        // The icon is laid out on a grid of 36 by 36 units and the coordinates below are in those
        // units: with side 72 the scale is 2, and the centre line at 18 lands on pixel 36.
        const double scale = side / 36.0;
        gc->Scale(scale, scale);
        wxPen legs(wxColour(BUG), 3);
        legs.SetCap(wxCAP_ROUND);
        gc->SetPen(legs);
        // s mirrors the drawing about x = 18, and each pair gives the height of a leg at the body
        // and at its tip. For s = -1 and {16, 12} the leg runs from (11, 16) over (7, 16) to (4,
        // 12).
        for (int s : {-1, 1}) {
            for (auto [y, tip] : {std::pair{16, 12}, {21, 21}, {26, 30}}) {
                wxGraphicsPath path = gc->CreatePath();
                path.MoveToPoint(18 + 7 * s, y);
                path.AddLineToPoint(18 + 11 * s, y);
                path.AddLineToPoint(18 + 14 * s, tip);
                gc->StrokePath(path);
            }
            gc->StrokeLine(18 + 3 * s, 9, 18 + 7 * s, 3);
        }
        // Head and body are filled after the legs and antennae so that they lie over the inner
        // ends of those strokes. The navy line has to come last, as it splits the filled body.
        gc->SetPen(wxPen(wxColour(BUG), 1));
        gc->SetBrush(wxBrush(wxColour(BUG)));
        gc->DrawEllipse(13, 6, 10, 9);
        gc->DrawEllipse(10, 13, 16, 19);
        gc->SetPen(wxPen(wxColour(NAVY), 2));
        gc->StrokeLine(18, 15, 18, 30);
        // The context draws through the DC into the bitmap, so it is released first, and the
        // bitmap is then taken out of the DC before it is handed on.
        delete gc;
    }
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

HelpButton::HelpButton(wxWindow* parent, const wxBitmap& bitmap_)
    : wxControl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), bitmap(bitmap_) {
    // wxAutoBufferedPaintDC requires this background style. The paint handler must therefore fill
    // the whole area itself, which its Clear() does.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(wxColour(NAVY));
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
        wxAutoBufferedPaintDC dc(this);
        dc.SetBackground(wxBrush(GetBackgroundColour()));
        dc.Clear();
        // The bitmap is centred in whatever size the sizer grants: a 36 pixel icon in a 40 pixel
        // button starts at (40 - 36) / 2 = 2.
        const wxSize size = GetClientSize();
        dc.DrawBitmap(bitmap, (size.x - bitmap.GetWidth()) / 2, (size.y - bitmap.GetHeight()) / 2);
    });
    Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { pressed_ = true; });
    // Leaving the control disarms it, so a press that is dragged out and back in again does not
    // count as a click.
    Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& event) {
        pressed_ = false;
        event.Skip();
    });
    // A click needs a press that is still armed, a release inside the client area and an enabled
    // control. The event is a command event, so it also travels up to handlers bound on a parent.
    // pressed_ is written after those handlers return, so they must not delete the button.
    Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& event) {
        const bool inside = wxRect(GetClientSize()).Contains(event.GetPosition());
        if (pressed_ && inside && IsEnabled()) {
            wxCommandEvent click(wxEVT_BUTTON, GetId());
            click.SetEventObject(this);
            ProcessWindowEvent(click);
        }
        pressed_ = false;
    });
}

wxSize HelpButton::DoGetBestSize() const { return bitmap.GetSize(); }

HelpButton* help_icon(wxWindow* parent) {
    // Sizes are given in DIPs so that the icon is drawn at the display's own scale instead of
    // being stretched. The 40 DIP minimum leaves 2 DIP around the 36 DIP icon.
    auto* button = new HelpButton(parent, help_icon_bitmap(parent->FromDIP(36)));
    button->SetMinSize(parent->FromDIP(wxSize(40, 40)));
    button->SetToolTip(u8(HELP_NAME));
    button->SetName(u8(HELP_NAME));
    return button;
}

namespace {
// GTK does not grey controls whose colours are set: a disabled control is
// dimmed by hand so that the sending and sent states read as such.
void shade(wxWindow* control, bool enabled, const char* background = nullptr) {
    control->SetForegroundColour(wxColour(enabled ? "#e7eef8" : "#7d8a9a"));
    // With no background given the control keeps the one it has, which is how the form fields are
    // shaded.
    if (background) control->SetBackgroundColour(wxColour(enabled ? background : "#2b3b4c"));
    control->Refresh();
}
}  // namespace

// --- the dialog -----------------------------------------------------------------------------------------

FeedbackDialog::FeedbackDialog(wxWindow* parent, std::shared_ptr<FeedbackClient> client_, const Json& software_info_,
                               DiagnosticsProvider diagnostics_provider_, StartWorker start)
    : wxDialog(parent, wxID_ANY, u8("Help & Feedback"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      client(std::move(client_)), software_info(software_info_), diagnostics_provider(std::move(diagnostics_provider_)),
      link(std::make_shared<Link>()),
      open_website([](const std::string& url) { wxLaunchDefaultBrowser(u8(url)); }), start_(std::move(start)) {
    // Completions reach the dialog through this pointer, so it is set before a send can start.
    link->dialog = this;
    SetBackgroundColour(wxColour(NAVY));
    SetForegroundColour(wxColour("#e7eef8"));
    SetClientSize(FromDIP(wxSize(520, 570)));
    // The starting size is also the smallest, so resizing can only give the form more room.
    SetMinSize(GetSize());

    // The form is built before the buttons because the toolkit takes its tab order from the order
    // of creation.
    wxBoxSizer* body = build_form();
    body->Add(build_actions(), 0, wxEXPAND);

    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(body, 1, wxEXPAND | wxALL, FromDIP(20));
    SetSizer(outer);

    // Runs once the children exist and sets their text colour in one pass. The privacy notice gets
    // its paler colour afterwards, as the loop would overwrite it. Buttons keep the backgrounds
    // that build_actions() gave them.
    for (wxWindow* child : GetChildren()) {
        child->SetForegroundColour(wxColour("#e7eef8"));
        if (dynamic_cast<wxTextCtrl*>(child) || dynamic_cast<wxChoice*>(child))
            child->SetBackgroundColour(wxColour("#253447"));
    }
    privacy->SetForegroundColour(wxColour("#a2b1c4"));

    bind_events();
    Layout();
    CenterOnParent();
    // Without a client the dialog still opens, since the website button works on its own; just
    // sending is switched off.
    if (!client) {
        send_button->Disable();
        shade(send_button, false, "#147c75");
        set_status(NO_CLIENT_NOTICE);
    }
}

wxBoxSizer* FeedbackDialog::build_form() {
    auto* body = new wxBoxSizer(wxVERTICAL);
    auto* heading = new wxStaticText(this, wxID_ANY, u8("What can we help with?"));
    heading->SetFont(wxFont(13, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    body->Add(heading, 0, wxBOTTOM, FromDIP(10));
    category = new wxChoice(this, wxID_ANY);
    // The entries follow the order of CATEGORIES, and submit() uses the selected index to look up
    // the code there. Sorting or filtering the list here would send the wrong category.
    for (const auto& [label, code] : CATEGORIES) category->Append(u8(label));
    category->SetSelection(0);
    body->Add(category, 0, wxEXPAND | wxBOTTOM, FromDIP(12));
    body->Add(new wxStaticText(this, wxID_ANY, u8("Subject")), 0, wxBOTTOM, FromDIP(4));
    subject = new wxTextCtrl(this, wxID_ANY);
    // This limit counts characters, whereas build_payload counts UTF-8 bytes after trimming: 100
    // letters of two bytes each fit in the field but make 200 bytes and are refused on submit.
    subject->SetMaxLength(160);
    body->Add(subject, 0, wxEXPAND | wxBOTTOM, FromDIP(12));
    body->Add(new wxStaticText(this, wxID_ANY, u8("Description")), 0, wxBOTTOM, FromDIP(4));
    message = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
    message->SetMinSize(FromDIP(wxSize(-1, 150)));
    // GTK's multi-line control has no length limit of its own: cut to 4000
    // characters as text arrives.
    message->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
        const wxString text = message->GetValue();
        if (text.length() > 4000) {
            // ChangeValue sends no wxEVT_TEXT, so the handler does not call itself again as it
            // would with SetValue. The caret is then put back at the end of the shortened text.
            message->ChangeValue(text.Left(4000));
            message->SetInsertionPointEnd();
        }
        event.Skip();
    });
    body->Add(message, 1, wxEXPAND | wxBOTTOM, FromDIP(12));
    diagnostics = new wxCheckBox(this, wxID_ANY, u8("Include application diagnostic information"));
    diagnostics->SetValue(false);
    diagnostics->SetToolTip(u8("Optional: generic renderer/solver mode, analysis state, cell/branch counts and solve "
                               "time. No files, paths, names, results or account secrets."));
    body->Add(diagnostics, 0, wxBOTTOM, FromDIP(7));
    privacy = new wxStaticText(this, wxID_ANY,
                               u8("Only your message and software versions are sent by default. PCB files, "
                                  "screenshots, project paths and results are never attached. Please keep "
                                  "confidential design details out of your message."));
    // 480 is the client width of 520 less the 20 DIP border on both sides.
    privacy->Wrap(FromDIP(480));
    body->Add(privacy, 0, wxEXPAND | wxBOTTOM, FromDIP(8));
    status = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    status->SetMinSize(FromDIP(wxSize(-1, 50)));
    body->Add(status, 0, wxEXPAND | wxBOTTOM, FromDIP(8));
    return body;
}

wxBoxSizer* FeedbackDialog::build_actions() {
    auto* actions = new wxBoxSizer(wxHORIZONTAL);
    website = new wxButton(this, wxID_ANY, u8("Brastoke Website"), wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    website->SetBackgroundColour(wxColour("#253447"));
    website->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // An exception from the replaceable open_website stops here rather than escaping into the
        // event loop. The function is written gui::website() because the member named website
        // hides it.
        try {
            open_website(gui::website());
        } catch (...) {
        }
    });
    actions->Add(website, 0);
    actions->AddStretchSpacer(1);
    // The standard id makes Escape act as this button, so that key ends in close() too.
    cancel_button = new wxButton(this, wxID_CANCEL, u8("Cancel"));
    cancel_button->SetBackgroundColour(wxColour("#253447"));
    send_button = new wxButton(this, wxID_ANY, u8("Send"));
    send_button->SetBackgroundColour(wxColour("#147c75"));
    actions->Add(cancel_button, 0, wxRIGHT, FromDIP(6));
    actions->Add(send_button, 0);
    return actions;
}

void FeedbackDialog::bind_events() {
    send_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { submit(); });
    cancel_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { close(); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { close(); });
    // The toolkit sends destroy events (the dialog's own, and its children's,
    // which travel up to here) from its base destructors, after this
    // object's members are gone: the handler holds the shared link itself
    // and uses the dialog's address only to compare.
    const std::shared_ptr<Link> shared = link;
    const wxObject* const self = this;
    Bind(wxEVT_DESTROY, [shared, self](wxWindowDestroyEvent& event) {
        // A child's destroy event carries the child as its object and must not mark the dialog as
        // gone.
        if (event.GetEventObject() == self) shared->alive = false;
        event.Skip();
    });
}

FeedbackDialog::~FeedbackDialog() {
    // Sent here, while the dialog is still whole; the base destructors then
    // send it no more.
    SendDestroyEvent();
    // Completions in flight own the link as well, so it outlives the dialog and must not keep a
    // dangling pointer.
    link->alive = false;
    link->dialog = nullptr;
}

// Wrap() writes line breaks into the label, so the plain text is kept in status_text. The width is
// the client width less both 20 DIP borders, such as 520 - 40 = 480, and is held at 160 or more
// for a very narrow window.
void FeedbackDialog::set_status(const std::string& text) {
    status_text = text;
    status->SetLabel(u8(text));
    const int width = GetClientSize().x - FromDIP(40);
    status->Wrap(width > 160 ? width : 160);
    Layout();
}


void FeedbackDialog::set_form_enabled(bool enabled) {
    // Website and Cancel are left out on purpose: the user can still leave while a send is
    // running.
    for (wxWindow* control : std::initializer_list<wxWindow*>{category, subject, message, diagnostics, send_button}) {
        control->Enable(enabled);
        shade(control, enabled, control == send_button ? "#147c75" : nullptr);
    }
}

void FeedbackDialog::submit() {
    // Checked here as well as by disabling the button, because submit() is public and can be
    // called directly.
    if (busy || sent || !client) return;
    Json payload;
    try {
        const int selected = category->GetSelection();
        std::optional<Json> diag;
        // The provider runs only when the box is ticked. If it throws something other than a
        // FeedbackError, the last handler below asks the user to untick the box.
        if (diagnostics->GetValue() && diagnostics_provider) diag = diagnostics_provider();
        // With nothing selected the index is negative and the code stays null, which build_payload
        // refuses with its own message about the category.
        const Json code = selected >= 0 && static_cast<std::size_t>(selected) < CATEGORIES.size()
                              ? Json(CATEGORIES[static_cast<std::size_t>(selected)].second)
                              : Json();
        payload = build_payload(code, Json(utf8(subject->GetValue())), Json(utf8(message->GetValue())), software_info,
                                diag ? &*diag : nullptr);
    } catch (const FeedbackError& e) {
        set_status(e.what());
        return;
    } catch (...) {
        set_status("The diagnostic information could not be prepared. Uncheck diagnostics and try again.");
        return;
    }
    // Set after the checks, so a refused form stays editable, and before the worker starts, so
    // that finish() has a state to undo if starting fails.
    busy = true;
    set_form_enabled(false);
    set_status("Sending feedback to Brastoke\xE2\x80\xA6");
    const std::shared_ptr<Link> held = link;
    const std::shared_ptr<FeedbackClient> sender = client;
    // The closure copies the link, the client and the payload and does not capture this, because
    // the dialog may be destroyed while the request is under way. The shared pointer keeps the
    // client alive until the send returns.
    auto send = [held, sender, payload] {
        std::optional<Json> reply;
        std::string failure;
        try {
            reply = sender->send(payload);
        } catch (const FeedbackError& e) {
            // Exceptions are turned into text here, as one that left the thread's function would
            // end the program.
            failure = e.what();
        } catch (...) {
            failure = UNAVAILABLE;
        }
        // The application may be gone when a send outlives the program's
        // loop; the outcome is then dropped with it.
        deliver([&] {
            if (wxTheApp == nullptr) return;
            // The link is tested inside the posted call, on the GUI thread, where close() and the
            // destructor also change it; the flag therefore needs no lock.
            wxTheApp->CallAfter([held, reply, failure] {
                if (held->alive && held->dialog) held->dialog->finish(reply, failure);
            });
        });
    };
    const bool started = start_ ? start_("Brastoke feedback", send) : start_worker("Brastoke feedback", send);
    // No worker means no completion will come, so the form is handed back directly.
    if (!started) finish(std::nullopt, UNAVAILABLE);
}

void FeedbackDialog::finish(const std::optional<Json>& reply, const std::string& failure) {
    if (!link->alive) return;
    busy = false;
    if (!reply) {
        // After a failure the fields are enabled again with their text untouched, so the user can
        // retry at once.
        set_form_enabled(true);
        set_status(failure.empty() ? std::string(UNAVAILABLE) : failure);
        return;
    }
    // After success the form stays disabled, submit() returns early and close() reports wxID_OK.
    sent = true;
    cancel_button->SetLabel(u8("Close"));
    std::string id;
    // send() is virtual, so another client may return a different receipt; without a string id the
    // reference is left blank.
    if (reply->is_object() && reply->contains("id") && (*reply)["id"].is_string()) id = (*reply)["id"];
    set_status("Thank you. Your feedback has been sent to Brastoke.\nReference #" + id);
}

void FeedbackDialog::close() {
    // Cleared first, so that a reply still on its way is dropped. This does not stop the request
    // itself. A modal dialog just ends its loop and is left to its caller, while a modeless one
    // destroys itself.
    link->alive = false;
    if (IsModal()) EndModal(sent ? wxID_OK : wxID_CANCEL);
    else Destroy();
}

}  // namespace ostrilo::gui
