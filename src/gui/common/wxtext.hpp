// Text crossing into the toolkit. Every label is UTF-8 in the code ("µ", "Ω",
// "·", "—"); the program also runs under the C locale, where wxString's
// narrow-string constructor would mangle those, so nothing converts implicitly.
#pragma once

#include <string>
#include <string_view>

#include <wx/string.h>

namespace ostrilo::gui {

// UTF-8 bytes to a toolkit string.
wxString u8(std::string_view text);

// A toolkit string back to UTF-8 bytes.
std::string utf8(const wxString& text);

// A label shown literally in a menu or button: '&' would otherwise mark the
// next letter as the mnemonic and vanish ("Help & Feedback…").
wxString literal_label(std::string_view text);

}  // namespace ostrilo::gui
