// The HTML text forms: escaped texts, one-line tables and base64 data.
#include "ostrilo/reports/html_text.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "ostrilo/reports.hpp"

namespace ostrilo {
namespace reports {

// Builds HTML text by appending to a string the caller owns, so a long document grows in one
// buffer instead of being joined from temporaries. The escaper goes byte by byte and copies
// everything but five ASCII characters unchanged, so multi-byte UTF-8 text passes through intact.
// The table builder sends headers and cell texts through it, while the tags around them are
// written raw. The base64 encoder grows the string first and then encodes straight into the new
// space.
void append_html(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
}

// The reserve covers text without special characters; entities make the string grow past it.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_html(out, text);
    return out;
}

std::string table(const std::vector<std::string>& headers, const Rows& rows) {
    // Every piece goes straight into the one text, sized for the common row.
    std::string out;
    // Only an estimate: 3 headers and 10 rows reserve 128 + 96 + 1920 = 2144 bytes, and longer
    // cells just reallocate.
    out.reserve(128 + 32 * headers.size() + 64 * headers.size() * rows.size());
    out += "<div class=\"table-scroll\"><table><thead><tr>";
    for (const auto& h : headers) {
        out += "<th scope=\"col\">";
        append_html(out, h);
        out += "</th>";
    }
    out += "</tr></thead><tbody>";
    for (const auto& row : rows) {
        out += "<tr>";
        for (const auto& v : row) {
            out += "<td>";
            append_html(out, cell_text(v));
            out += "</td>";
        }
        out += "</tr>";
    }
    // With no rows, a single cell spans all header columns, so the table keeps its width.
    if (rows.empty()) {
        out += "<tr><td colspan=\"";
        out += std::to_string(headers.size());
        out += "\">No data.</td></tr>";
    }
    out += "</tbody></table></div>";
    return out;
}

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes give (5 + 2) / 3 = 2
    // groups, so 8 characters.
    out.resize(start + 4 * ((bytes.size() + 2) / 3));
    // EVP_EncodeBlock takes an int length: encode in slices that keep it small.
    constexpr std::size_t slice = 3 * (1 << 20);
    std::size_t written = start;
    // The slice length is a multiple of 3, so padding can appear only at the very end. The
    // terminating NUL that EVP_EncodeBlock writes is overwritten by the next slice, and the last
    // one falls on the string's own terminator.
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        const std::size_t n = std::min(slice, bytes.size() - at);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
    }
    out.resize(written);
}

std::string base64(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

}  // namespace reports
}  // namespace ostrilo
