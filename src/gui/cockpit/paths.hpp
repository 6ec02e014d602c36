// Which board file the window speaks of, and where its file dialogs open.
// Started from the KiCad plug-in, the board the window reads is a private
// copy in a temporary folder that the plug-in removes later; everything the
// user sees or saves refers to the board file open in KiCad instead, handed
// over in OSTRILO_ORIGINAL_BOARD (empty for a board KiCad never saved).
// No toolkit header.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/cockpit/kicad_link.hpp"

namespace ostrilo::gui {

// The board behind the window: the board file it read, and the original
// board when the plug-in started the program (the variable was set).
struct BoardOrigin {
    std::string read_file;
    std::optional<std::string> original;
    // The plug-in's channel, while KiCad holds the board (OSTRILO_CHANNEL).
    std::optional<std::string> channel = std::nullopt;
    LiveSettings live = {};

    // The current process environment's view of `read_file`.
    static BoardOrigin from_environment(const std::string& read_file);

    // The file the user knows: the original when set, else the file read;
    // empty for a board that has no file.
    std::string user_file() const;
    // What to read again on reload: the original board file when there is
    // one, else the file read.
    std::string reload_file() const;
    // "Board: " line text: the user's file or "(unsaved active PCB)".
    std::string log_name() const;
};

// Starting folder and default name of a file dialog.
struct FileLocation {
    std::string folder;
    std::string name;
    bool operator==(const FileLocation&) const = default;
};

// The board's folder and its name with the last extension replaced by
// `extension` (power.kicad_pcb -> power.png, rev.b.kicad_pcb -> rev.b.csv);
// "." for a name without folder. A board without a file: "pdn_analysis" +
// extension in `fallback_folder` (the working directory; the home folder when
// the plug-in handed over an unsaved board, as the working directory is then
// the temporary folder).
FileLocation default_location(const BoardOrigin& origin, const std::string& extension,
                              const std::string& working_directory, const std::string& home_directory);

// The files a save to `chosen` really writes, by the kind of document named
// by its default extension: a set-up document goes to its sidecar name
// (x.txt -> x.txt.kitrel.json), CSV tables to six files (the cells table with
// a .csv suffix and five siblings); anything else to `chosen` itself.
std::vector<std::string> written_files(const std::string& chosen, const std::string& extension);

}  // namespace ostrilo::gui
