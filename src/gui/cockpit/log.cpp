// The Messages log and the one way errors reach the user.
#include <iostream>

#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include "gui/cockpit.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

namespace {
// A child's error output may hold several lines; indenting all but the first
// keeps any of them from reading as a line of its own ("WARNING: ...").
std::string indented(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}
}  // namespace

void MainWindow::log(const std::string& message) {
    if (closed) return;
    messages->AppendText(u8(indented(message) + "\n"));
}

void MainWindow::board_messages() {
    log("Board: " + origin.log_name());
    log("Read " + std::to_string(board->items.size()) + " copper items, " + std::to_string(board->contacts.size()) +
        " contacts, " + std::to_string(board->vias.size()) + " barrels. Geometry uses PCB coordinates.");
    for (const std::string& warning : board->warnings) log("WARNING: " + warning);
    log("Model: DC resistive conduction; CC, R and P loads; ideal or finite return with paired finite-area "
        "terminals. No AC, switching-noise or thermal prediction. Mesh throughput is advanced local information; "
        "use cross sections for conductor current.");
}

void MainWindow::show_messages() {
    notebook->SetSelection(0);
    // Text appended while the page was hidden has not scrolled it, and the
    // page only has its size again once the toolkit has laid it out. The
    // view goes to the newest line itself: scrolling on to the empty line
    // after its line break moved the view by a line that the toolkit takes
    // back when it next lays the page out, and the strip it uncovered kept
    // showing the newest line a second time.
    const auto newest = [this] {
        if (closed) return;
        const long end = messages->GetLastPosition();
        messages->ShowPosition(end > 0 ? end - 1 : 0);
    };
    newest();
    CallAfter(newest);
}

void MainWindow::show_error(const std::string& text) {
    if (closed || IsBeingDeleted()) {
        std::cerr << "ERROR: " << text << "\n" << std::flush;
        return;
    }
    log("ERROR: " + text);
    show_messages();
    wxMessageBox(u8(text), u8(APP_NAME), wxOK | wxICON_ERROR, this);
}

}  // namespace ostrilo::gui
