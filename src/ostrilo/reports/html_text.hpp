// Appending texts to an HTML document: entities, tables, base64 data. For
// the report module only.
#pragma once

#include <string>
#include <string_view>

namespace ostrilo {
namespace reports {

// Appends `text` with the five HTML-special characters as entities.
void append_html(std::string& out, std::string_view text);

// Appends the base64 text of `bytes` in place.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace reports
}  // namespace ostrilo
