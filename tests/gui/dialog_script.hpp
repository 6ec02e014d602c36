// Answers the modal dialogs a test opens, so no test waits on a user: every
// dialog is recorded, then answered by the next scripted answer (or wxID_OK
// when none is left). An answer may work on the dialog before it answers.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include "gui/common/wxtext.hpp"

namespace ostrilo::gui::testing {

struct SeenDialog {
    std::string title;
    std::string message;    // message boxes
    std::string directory;  // file dialogs
    std::string filename;
    std::string wildcard;
    long style = 0;
};

class DialogScript : public wxModalDialogHook {
public:
    using Answer = std::function<int(wxDialog*)>;
    DialogScript() { Register(); }
    ~DialogScript() override { Unregister(); }

    void answer(int id) {
        answers.push_back([id](wxDialog*) { return id; });
    }
    void answer(Answer a) { answers.push_back(std::move(a)); }

    std::vector<SeenDialog> seen;
    std::deque<Answer> answers;

protected:
    int Enter(wxDialog* dialog) override {
        SeenDialog s;
        s.title = utf8(dialog->GetTitle());
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            s.message = utf8(box->GetMessage());
            s.style = box->GetMessageDialogStyle();
        }
        if (auto* files = dynamic_cast<wxFileDialog*>(dialog)) {
            s.title = utf8(files->GetMessage());
            s.directory = utf8(files->GetDirectory());
            s.filename = utf8(files->GetFilename());
            s.wildcard = utf8(files->GetWildcard());
            s.style = files->GetWindowStyle();
        }
        seen.push_back(s);
        if (answers.empty()) return wxID_OK;
        Answer a = std::move(answers.front());
        answers.pop_front();
        return a(dialog);
    }
    void Exit(wxDialog*) override {}
};

}  // namespace ostrilo::gui::testing
