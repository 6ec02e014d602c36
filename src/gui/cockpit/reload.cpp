// Board reload: the board is read again and the work continues in a new
// window with the set-up as the controls show it; the old window closes. A
// failure leaves the old window as it was. A window the KiCad plug-in started
// reads a fresh copy of the board KiCad holds, unsaved edits included, and
// the saved file only when KiCad cannot give one.
#include <wx/statusbr.h>
#include <wx/utils.h>

#include "gui/cockpit/kicad_link.hpp"
#include "gui/cockpit.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/intake.hpp"

namespace ostrilo::gui {

namespace {

struct ReloadSource {
    std::string file;
    IsolatedReadSettings reading;
    bool copy = false;  // read once, then removed
    std::string note;   // the log line of the new window
};

ReloadSource reload_source(const BoardOrigin& origin) {
    ReloadSource source{origin.reload_file(), {}, false, {}};
    if (!origin.channel) {
        if (origin.original)
            source.note = "Board reloaded from " + source.file +
                          ". Edits not yet saved in KiCad are not included: save the board in KiCad, then reload.";
        return source;
    }
    LiveAnswer answer = ask_for_live_copy(*origin.channel, origin.live);
    if (!answer.copy) {
        source.note = no_copy_sentence(answer.reason, origin.live, source.file);
        return source;
    }
    source.file = answer.copy->path;
    source.reading.stale_zones = std::move(answer.copy->stale_zones);
    source.copy = true;
    source.note = "Board reloaded from KiCad, edits not yet saved in KiCad included.";
    return source;
}

}  // namespace

void MainWindow::reload_board() {
    if (runs().running()) return;
    guarded([this] {
        const SimulationConfig next = setup().read_config();
        std::shared_ptr<const BoardData> snapshot;
        std::string note;
        {
            // KiCad's answer and the read, which waits for a child process:
            // the user sees that it does.
            wxBusyCursor busy;
            const wxString status = GetStatusBar()->GetStatusText();
            SetStatusText(u8("Reading board…"));
            ReloadSource source;
            try {
                source = reload_source(origin);
                note = source.note;
                snapshot = std::make_shared<const BoardData>(read_board_file_isolated(source.file, source.reading));
            } catch (...) {
                if (source.copy) discard_copy(*origin.channel, source.file);
                SetStatusText(status);
                throw;
            }
            if (source.copy) discard_copy(*origin.channel, source.file);
            SetStatusText(status);
        }
        BoardOrigin next_origin = origin;
        next_origin.read_file = snapshot->filename;
        MainWindow* fresh = MainWindow::open(snapshot, next, next_origin, clients);
        // The named simulations, the stored result A and the context overlay
        // go on in the new window.
        fresh->engineering().continue_from(engineering());
        fresh->viewer->context_settings = viewer->context_settings;
        if (!note.empty()) fresh->log(note);
        fresh->Show();
        Close();
    });
}

}  // namespace ostrilo::gui
