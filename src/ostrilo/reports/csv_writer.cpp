// The formula guard and the writing of one whole CSV table.
#include "ostrilo/reports/csv_writer.hpp"

namespace ostrilo {
namespace reports {
namespace {

// Decodes one UTF-8 code point at `i`; a malformed byte counts as itself.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Continuation bytes promised by the lead byte: 0xE3 gives 2. A stray continuation byte, or
    // 0xF8 and above, gives -1 and leaves below with ASCII.
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (extra <= 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return b;
    }
    // Keeps the lead byte's payload bits, then adds six per continuation byte: E3 80 80 goes 0x3,
    // 0xC0, 0x3000, the ideographic space.
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return c;
}

}  // namespace

bool needs_guard(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        if (!is_unicode_space(decode_utf8(s, i))) {
            // One raw byte is enough: the four signs are ASCII, which never starts a longer UTF-8
            // sequence.
            const char first = s[at];
            return first == '=' || first == '+' || first == '-' || first == '@';
        }
    }
    return false;
}

// The commit comes last, so an exception from `next` or a write leaves before it. close() must
// precede it, as it flushes what drain() still holds.
void write_table(const std::filesystem::path& path, const std::vector<std::string>& headers, const RowSource& next) {
    outfile::Temporary file(path);
    CsvFile out(file);
    out.header(headers);
    Row row;
    while (next(row)) {
        out.record(row);
        out.drain();
    }
    out.close();
    file.commit();
}

// Holds `rows` by reference, so they must outlive the returned source. The position lives in the
// closure.
RowSource rows_of(const Rows& rows) {
    return [&rows, i = std::size_t{0}](Row& row) mutable {
        if (i >= rows.size()) return false;
        row = rows[i++];
        return true;
    };
}

std::string safe_csv_text(std::string_view text) {
    if (needs_guard(text)) {
        // Not "'" + a temporary: GCC 12 at -O3 takes that for an overlapping copy.
        std::string guarded = "'";
        guarded += text;
        return guarded;
    }
    return std::string(text);
}

// Only text is guarded: a numeric -5 stays a number, without an apostrophe.
CellValue safe_csv(const CellValue& value) {
    if (auto* s = std::get_if<std::string>(&value)) return safe_csv_text(*s);
    return value;
}

void write_csv(const std::filesystem::path& path, const std::vector<std::string>& headers, const RowSource& next) {
    write_table(path, headers, next);
}

void write_csv(const std::filesystem::path& path, const std::vector<std::string>& headers, const Rows& rows) {
    write_table(path, headers, rows_of(rows));
}

}  // namespace reports
}  // namespace ostrilo
