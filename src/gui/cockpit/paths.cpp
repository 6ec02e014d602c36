/*
 * Decides which board path to show, to reload and to derive save names from. The origin holds the
 * file read and, optionally, the original path; log_name and default_location both go through
 * user_file, while reload_file has its own rule because it must name something readable.
 * written_files is independent of the origin and expands one chosen save path into the files it
 * stands for.
 */
#include "gui/cockpit/paths.hpp"

#include <cstdlib>
#include <filesystem>

#include "ostrilo/launcher.hpp"
#include "ostrilo/persistence.hpp"

namespace fs = std::filesystem;

namespace ostrilo::gui {

BoardOrigin BoardOrigin::from_environment(const std::string& read_file) {
    BoardOrigin origin{read_file, std::nullopt};
    // An empty value is kept, as it marks an unsaved board; an empty channel below counts as
    // unset.
    if (const char* original = std::getenv(ORIGINAL_BOARD_ENV)) origin.original = std::string(original);
    if (const char* channel = std::getenv(CHANNEL_ENV); channel && *channel) origin.channel = std::string(channel);
    return origin;
}

std::string BoardOrigin::user_file() const { return original ? *original : read_file; }

// With an empty original, user_file returns the empty text but this falls back to read_file.
std::string BoardOrigin::reload_file() const {
    return original && !original->empty() ? *original : read_file;
}

std::string BoardOrigin::log_name() const {
    const std::string file = user_file();
    return file.empty() ? std::string("(unsaved active PCB)") : file;
}

FileLocation default_location(const BoardOrigin& origin, const std::string& extension,
                              const std::string& working_directory, const std::string& home_directory) {
    const std::string file = origin.user_file();
    if (file.empty()) {
        const std::string folder = origin.original ? home_directory : working_directory;
        return {folder.empty() ? std::string(".") : folder, "pdn_analysis" + extension};
    }
    const fs::path base(file);
    const std::string folder = base.parent_path().string();
    return {folder.empty() ? std::string(".") : folder, base.stem().string() + extension};
}

namespace {
// Changes ASCII letters only, so UTF-8 bytes pass through untouched.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}
}  // namespace

std::vector<std::string> written_files(const std::string& chosen, const std::string& extension) {
    if (extension == ".kitrel.json") return {sidecar_path(chosen).string()};
    if (extension == ".csv") {
        fs::path cells(chosen);
        // "out.txt" becomes "out.csv", while "out.CSV" is kept as typed; the siblings of both
        // start with "out_" and end in ".csv".
        if (lower(cells.extension().string()) != ".csv") cells.replace_filename(cells.stem().string() + ".csv");
        const std::string stem = cells.stem().string();
        std::vector<std::string> files{cells.string()};
        for (const char* table : {"vias", "pins", "nets", "hotspots", "summary"})
            files.push_back((cells.parent_path() / (stem + "_" + table + ".csv")).string());
        return files;
    }
    return {chosen};
}

}  // namespace ostrilo::gui
