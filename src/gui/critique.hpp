// The header's help button and the "Help & Feedback" dialog, which checks the
// form on the GUI thread and sends it on a worker thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/control.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui/feedback.hpp"

namespace ostrilo::gui {

// The bug icon on dark navy, `side` pixels square.
wxBitmap help_icon_bitmap(int side);

// A borderless button that shows only its bitmap on "#192434" and emits
// wxEVT_BUTTON when clicked (GTK's own bitmap buttons keep a relief).
class HelpButton : public wxControl {
public:
    HelpButton(wxWindow* parent, const wxBitmap& bitmap);
    const wxBitmap bitmap;

private:
    wxSize DoGetBestSize() const override;
    bool pressed_ = false;
};

// The help button for the main window's header; the caller binds its click.
HelpButton* help_icon(wxWindow* parent);

class FeedbackDialog : public wxDialog {
public:
    using DiagnosticsProvider = std::function<Json()>;
    // `start` none: the service's start_worker (tests pass their own).
    FeedbackDialog(wxWindow* parent, std::shared_ptr<FeedbackClient> client, const Json& software_info,
                   DiagnosticsProvider diagnostics_provider = nullptr, StartWorker start = nullptr);
    ~FeedbackDialog() override;

    void set_status(const std::string& message);
    void submit();
    void close();

    const std::shared_ptr<FeedbackClient> client;
    const Json software_info;
    const DiagnosticsProvider diagnostics_provider;
    bool busy = false;
    bool sent = false;
    std::string status_text;  // the last status, before wrapping

    wxChoice* category = nullptr;
    wxTextCtrl* subject = nullptr;
    wxTextCtrl* message = nullptr;
    wxCheckBox* diagnostics = nullptr;
    wxStaticText* privacy = nullptr;
    wxStaticText* status = nullptr;
    wxButton* website = nullptr;
    wxButton* cancel_button = nullptr;
    wxButton* send_button = nullptr;

    // The state that the dialog and its posted completions share: a
    // completion that arrives after the dialog is gone finds `alive` cleared
    // and touches nothing else.
    struct Link {
        bool alive = true;
        FeedbackDialog* dialog = nullptr;
    };
    const std::shared_ptr<Link> link;

    // Opens the maker's web site; tests replace it.
    std::function<void(const std::string&)> open_website;

private:
    void finish(const std::optional<Json>& reply, const std::string& failure);
    void set_form_enabled(bool enabled);
    // The parts of the constructor, in the order the controls are made.
    wxBoxSizer* build_form();
    wxBoxSizer* build_actions();
    void bind_events();
    StartWorker start_;
};

// The one-sentence notice shown when the dialog has no client.
extern const char* const NO_CLIENT_NOTICE;

}  // namespace ostrilo::gui
