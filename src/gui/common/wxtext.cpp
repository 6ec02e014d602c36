/*
 * Converts between UTF-8 bytes and toolkit strings, passing lengths explicitly.
 */
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

wxString u8(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

std::string utf8(const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

wxString literal_label(std::string_view text) {
    std::string doubled;
    doubled.reserve(text.size());
    for (char c : text) {
        doubled += c;
        // "R&D" becomes "R&&D"; no multi-byte UTF-8 character contains this byte.
        if (c == '&') doubled += '&';
    }
    return u8(doubled);
}

}  // namespace ostrilo::gui
