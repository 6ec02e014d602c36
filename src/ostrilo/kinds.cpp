// Outside text that names no kind is refused with one sentence naming it.
#include "ostrilo/kinds.hpp"

#include <string>

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

CopperKind copper_kind_of(std::string_view text) {
    if (const auto kind = copper_kind_named(text)) return *kind;
    throw ValueError("Unknown copper item kind " + repr(text) + ".");
}

DisplayMode display_mode_of(std::string_view text) {
    if (const auto mode = display_mode_named(text)) return *mode;
    throw LookupError("Unknown display mode " + repr(text) + ".");
}

}  // namespace ostrilo
