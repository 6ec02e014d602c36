// Every file command asks for its path here: a dialog in the board's folder
// with a default name made from the board's name.
#include <cstdlib>
#include <filesystem>

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include "gui/cockpit.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

namespace {
std::string home_folder() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string();
}

std::string working_folder() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}
}  // namespace

std::optional<std::string> MainWindow::file_path(const std::string& title, const std::string& wildcard,
                                                 const std::string& extension, bool save,
                                                 const WrittenFiles& writes) {
    const FileLocation where = default_location(origin, extension, working_folder(), home_folder());
    // The overwrite question is asked below, on the files the save really
    // writes, not on the name typed.
    const long style = save ? wxFD_SAVE : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    std::string chosen;
    {
        wxFileDialog dialog(this, u8(title), u8(where.folder), u8(where.name), u8(wildcard), style);
        if (dialog.ShowModal() != wxID_OK) return std::nullopt;
        wxString path = dialog.GetPath();
        // A dialog answered without being shown (a test's hook) reports its
        // choice only through its folder and name.
        if (path.empty() && !dialog.GetFilename().empty())
            path = wxFileName(dialog.GetDirectory(), dialog.GetFilename()).GetFullPath();
        chosen = utf8(path);
    }
    if (!save) return chosen;
    std::vector<std::string> existing;
    for (const std::string& file : writes ? writes(chosen) : written_files(chosen, extension)) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) existing.push_back(file);
    }
    if (existing.empty()) return chosen;
    std::string question;
    if (existing.size() == 1) {
        question = existing.front() + " already exists.\nDo you want to replace it?";
    } else {
        question = "These files already exist:\n";
        for (const std::string& file : existing) question += file + "\n";
        question += "Do you want to replace them?";
    }
    const int answer = wxMessageBox(u8(question), u8(APP_NAME), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this);
    if (answer != wxYES) return std::nullopt;
    return chosen;
}

}  // namespace ostrilo::gui
