// The colour-scale question: the text the dialog opens with, the reading
// of the answer ("auto", or "minimum, maximum" in display units), and the
// dialog itself. Bounds are held in base (SI) units; the display factor
// converts both ways.
#pragma once

#include <optional>
#include <string>
#include <utility>

class wxWindow;

namespace ostrilo::gui {

using ScaleBounds = std::pair<double, double>;

// "auto" without manual bounds, else both bounds times `factor` in "g" form,
// joined by ", ".
std::string scale_initial_text(const std::optional<ScaleBounds>& manual, double factor);

// "<mode> in <unit>\nEnter minimum, maximum; or auto."
std::string scale_prompt(const std::string& mode, const std::string& unit);

// The answer read: none for "auto" (any case, blanks around it), else the
// bounds in base units (each number divided by `factor`). Throws ValueError
// for a piece that is not a number, a count other than two, and bounds that
// are not finite or not increasing.
std::optional<ScaleBounds> parse_scale_entry(const std::string& text, double factor);

// The modal text-entry dialog "Color scale"; the entered text, or none when
// it was not ended with OK. The dialog is gone when this returns.
std::optional<std::string> ask_colour_scale(wxWindow* parent, const std::string& prompt, const std::string& initial);

}  // namespace ostrilo::gui
