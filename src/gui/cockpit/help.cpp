// Help and feedback, the about box, the exports that wait for a result, and
// closing.
#include <cctype>

#include <wx/msgdlg.h>

#include "gui/courier.hpp"
#include "gui/critique.hpp"
#include "gui/feedback.hpp"
#include "gui/cockpit.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

namespace {
// KiCad's build version carries packaging after the number ("6.0.11+dfsg-1",
// "(7.0.2-1)"); the feedback service takes the number alone.
std::string kicad_release_number(const std::string& text) {
    std::size_t begin = text.find_first_not_of("( ");
    if (begin == std::string::npos) return text;
    std::size_t end = begin;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    while (end > begin && text[end - 1] == '.') --end;
    return end > begin ? text.substr(begin, end - begin) : text;
}
}  // namespace

void MainWindow::open_feedback() {
    // Without a client (no token, or the service switched off) the dialog
    // opens in its no-client state and still leads to the web site.
    std::shared_ptr<FeedbackClient> client = clients.feedback;
    const Json software = software_information(kicad_release_number(kicad_version_text(*board)));
    // Read when the user sends, so the diagnostics describe the window then:
    // the shown result with the set-up it was computed with.
    auto diagnostics = [this] {
        const SimulationConfig* shown = result_config ? &*result_config : &config;
        return build_diagnostics(results.get(), shown, std::string(text_of(viewer->mode)), runs().running());
    };
    // On the heap: the dialog's own close destroys it when it is not in its
    // modal loop (a hook may answer the loop), which a stack object cannot
    // survive. A second Destroy is harmless.
    auto* dialog = new FeedbackDialog(this, std::move(client), software, diagnostics);
    dialog->ShowModal();
    dialog->Destroy();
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
        website(),
        "",
        "Real sparse DC analysis on polygon-clipped PCB copper.",
        "CC, resistance and power loads; finite or explicitly ideal sources.",
        "Paired finite-return copper networks or selectable Ideal Ground.",
        "Copper stackup comes from the saved board; missing values and via plating are ASSUMED.",
        "Terminal connections distribute over finite copper pad areas; refine the mesh and compare convergence.",
        "Conductor current uses signed cross-section branch flux; mesh throughput is advanced.",
        "The PCB file is never changed by analysis.",
    };
    std::string text;
    for (const std::string& line : lines) {
        if (&line != &lines[0]) text += "\n";
        text += line;
    }
    return text;
}

void MainWindow::about() { wxMessageBox(u8(about_text()), u8(APP_NAME), wxOK | wxICON_INFORMATION, this); }

void MainWindow::close(wxCloseEvent& event) {
    // A close while a dialog of the window runs its modal loop would destroy
    // the dialog's parent under it.
    if (event.CanVeto() && open_modal_dialogs() > 0) {
        event.Veto();
        return;
    }
    closed = true;
    runs().cancel_event()->set();
    event.Skip();
}

}  // namespace ostrilo::gui
