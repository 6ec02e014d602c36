/*
 * Turns colour-scale bounds into editable text and the typed answer back into bounds.
 * scale_initial_text multiplies by the display factor and parse_scale_entry divides by it, so both
 * need the same factor. Only ask_colour_scale touches the toolkit, and it hands back the raw text
 * for parse_scale_entry to read. An empty optional means a dismissed dialog from the one and
 * "auto" from the other, so a caller has to keep the two apart.
 */
#include "gui/cockpit/colour_scale_dialog.hpp"

#include <cmath>
#include <vector>

#include <wx/textdlg.h>

#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters pass through intact.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::string scale_initial_text(const std::optional<ScaleBounds>& manual, double factor) {
    if (!manual) return "auto";
    // Six significant digits are kept, so accepting the text unchanged can round a bound:
    // 0.00123456789 with factor 1000 shows as 1.23457 and reads back as 0.00123457.
    return fmt_g(manual->first * factor, 6) + ", " + fmt_g(manual->second * factor, 6);
}

std::string scale_prompt(const std::string& mode, const std::string& unit) {
    return mode + " in " + unit + "\nEnter minimum, maximum; or auto.";
}

std::optional<ScaleBounds> parse_scale_entry(const std::string& entry, double factor) {
    const std::string text = trimmed(entry);
    if (lower_ascii(text) == "auto") return std::nullopt;
    std::vector<double> numbers;
    std::size_t start = 0;
    // Every comma separates, so a decimal comma splits a number: "0,5" reads as the bounds 0 and
    // 5. The piece after the last comma is read too, even when it is empty.
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string piece = trimmed(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                        : comma - start));
        const auto number = parse_real(piece);
        if (!number) throw ValueError("Color scale bounds must be numbers: " + repr(piece) + " is not a number.");
        numbers.push_back(*number / factor);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != 2)
        throw ValueError("Enter exactly two color scale bounds (minimum, maximum) or auto; got " +
                         std::to_string(numbers.size()) + ".");
    const double low = numbers[0], high = numbers[1];
    // Checked after the division, so a quotient that overflowed is caught as well. Equal bounds
    // are refused, since they span no range.
    if (!std::isfinite(low) || !std::isfinite(high) || !(high > low))
        throw ValueError("Maximum must exceed minimum and both must be finite.");
    return ScaleBounds{low, high};
}

std::optional<std::string> ask_colour_scale(wxWindow* parent, const std::string& prompt, const std::string& initial) {
    wxTextEntryDialog dialog(parent, u8(prompt), u8("Color scale"), u8(initial));
    theme(&dialog);
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    return utf8(dialog.GetValue());
}

}  // namespace ostrilo::gui
