// The window's side of the channel to the KiCad plug-in that started it: a
// local socket in the plug-in's private folder, over which the window asks
// for a fresh copy of the board KiCad holds, unsaved edits included. KiCad
// answers on its own main thread, so a window never waits on it for long.
// No toolkit header.
#pragma once

#include <optional>
#include <string>

#include "ostrilo/intake.hpp"

namespace ostrilo::gui {

// What the window sends, and what a plug-in answers first (at once) and then
// when the copy is written: "board\t" + path, a "stale\t" + zone id line per
// out-of-date zone, "end"; or "closed" when the board is no longer open.
inline constexpr const char* LIVE_REQUEST = "fresh-copy\n";

struct LiveCopy {
    std::string path;
    ZoneIds stale_zones;
};

// Why no copy came: KiCad is gone, has closed the board, did not answer or
// answered something else.
enum class NoCopy { gone, closed, silent, garbled };

struct LiveAnswer {
    std::optional<LiveCopy> copy;
    NoCopy reason = NoCopy::gone;
};

struct LiveSettings {
    // The first line must come within this many seconds, the whole answer
    // within `copy_seconds` (a large board takes KiCad a while to save).
    double answer_seconds = 5.0;
    double copy_seconds = 180.0;
};

// Asks over `channel` for a copy. Only a channel in a folder of the user's
// own that no one else may enter, with a peer of the same user, is used.
LiveAnswer ask_for_live_copy(const std::string& channel, const LiveSettings& settings = {});

// The one sentence the window logs when it reloads the saved `file` instead.
std::string no_copy_sentence(NoCopy reason, const LiveSettings& settings, const std::string& file);

// The plug-in's private folder (the channel's folder), for removal when the
// window ends; nullopt unless it is one: a folder of the user's own, closed
// to others, named as the plug-in names them.
std::optional<std::string> private_folder_of(const std::string& channel);

// Removes `file` when it lies directly in the private folder of `channel`:
// a copy is read once.
void discard_copy(const std::string& channel, const std::string& file);

}  // namespace ostrilo::gui
