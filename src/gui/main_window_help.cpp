// Help and feedback, the about box, the exports that wait for a result, and
// closing.
#include <cstdlib>

#include <wx/msgdlg.h>

#include "gui/main_window.hpp"
#include "gui/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

// An unset variable and one set to an empty string both give the built-in address. The environment
// is read on each call and nothing is cached.
std::string maker_website() {
    if (const char* site = std::getenv("OSTRILO_WEBSITE"); site && *site) return site;
    return "https://www.brastoke.com";
}

void MainWindow::open_feedback() {
    wxMessageBox(u8("Help and feedback: " + maker_website()), u8(APP_NAME), wxOK | wxICON_INFORMATION, this);
}

std::string MainWindow::about_text() const {
    const std::string lines[] = {
        APP_NAME,
        "",
        std::string("Version ") + VERSION,
        "",
        "DC Power Distribution Network Analysis for KiCad",
        "",
        AUTHOR,
        "Brastoke",
        maker_website(),
        "",
        "Real sparse DC analysis on polygon-clipped PCB copper.",
        "CC, resistance and power loads; finite or explicitly ideal sources.",
        "Paired finite-return copper networks or selectable Ideal Ground.",
        "Copper stackup comes from the saved board; missing values and via plating are ASSUMED.",
        "Terminal connections distribute over finite copper pad areas; refine the mesh and compare convergence.",
        "Conductor current uses signed cross-section branch flux; mesh throughput is advanced.",
        "The PCB file is never changed by analysis.",
    };
    // The lines are joined with a newline before each but the first. The first is known by its
    // address, not its text, because empty lines recur in the list; the result has no trailing
    // newline.
    std::string text;
    for (const std::string& line : lines) {
        if (&line != &lines[0]) text += "\n";
        text += line;
    }
    return text;
}

void MainWindow::about() { wxMessageBox(u8(about_text()), u8(APP_NAME), wxOK | wxICON_INFORMATION, this); }

void MainWindow::export_report() {
    if (!results) {
        show_error("Run ANALYZE before exporting a report.");
        return;
    }
}

void MainWindow::close(wxCloseEvent& event) {
    // A close while a dialog of the window runs its modal loop would destroy
    // the dialog's parent under it.
    if (event.CanVeto() && open_modal_dialogs() > 0) {
        event.Veto();
        return;
    }
    // Reached when no dialog is open, or when the close cannot be vetoed and so goes on
    // regardless. The flag and the cancel event are set while the window still exists. Skip then
    // passes the event to the toolkit's own handler, which destroys the frame; without it the
    // window would stay open.
    closed = true;
    cancel_event->set();
    event.Skip();
}

}  // namespace ostrilo::gui
