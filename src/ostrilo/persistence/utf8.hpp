// UTF-8 checks shared by the reader, the item checks and the document loader.
#pragma once

#include <string>
#include <string_view>

namespace ostrilo::document {

// The decoder's description of the first invalid byte, or empty when `s` is
// valid UTF-8.
std::string utf8_fault(std::string_view s);

// Whether `s` holds a character that is not white space.
bool has_visible_character(std::string_view s);

}  // namespace ostrilo::document
