// The CSV record layout both kinds of table use: fields appended to one text,
// quoted only where they must be, behind the spreadsheet formula guard, and
// drained to a temporary file in large blocks. For the report module only.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrilo/outfile.hpp"
#include "ostrilo/reports.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace reports {

// The formula guard's test: the first character that is not white space is
// one a spreadsheet would read as the start of a formula.
bool needs_guard(std::string_view s);

// CSV records laid out in memory: fields are appended to one text.
class CsvBuffer {
public:
    std::string& bytes() { return buffer_; }

    void header(const std::vector<std::string>& headers) {
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (i) buffer_ += ',';
            text(headers[i]);
        }
        end_row();
    }

    void record(const Row& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) buffer_ += ',';
            value(row[i]);
        }
        end_row();
    }

    // Field writers for streamed tables, which skip the cell-value detour.
    void separator() { buffer_ += ','; }
    void raw(const std::string& formatted) { buffer_ += formatted; }
    void real(double v) { append_real_repr(buffer_, v); }
    // A numeric CSV cell: the product when the value is finite, else empty.
    void number(double v, double scale = 1.0) {
        if (std::isfinite(v)) append_real_repr(buffer_, v * scale);
    }
    void integer(std::int64_t v) {
        fmt::format_int digits(v);
        buffer_.append(digits.data(), digits.size());
    }
    void data_text(std::string_view s) { text(s, needs_guard(s)); }
    void joined_text(const std::vector<std::string>& parts, char sep) {
        // Most cells come from one copper item: no joined copy for those.
        if (parts.size() == 1) {
            data_text(parts[0]);
            return;
        }
        std::string& j = scratch_;
        j.clear();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) j += sep;
            j += parts[i];
        }
        data_text(j);
    }
    void end_row() { buffer_ += "\r\n"; }

protected:
    // One field, enclosed in double quotes only when it holds a comma, a
    // double quote, CR or LF; `guard` puts the formula guard's apostrophe
    // inside the field.
    void text(std::string_view t, bool guard = false) {
        const bool quote = t.find_first_of(",\"\r\n") != std::string_view::npos;
        if (quote) buffer_ += '"';
        if (guard) buffer_ += '\'';
        if (!quote) {
            buffer_ += t;
            return;
        }
        for (char c : t) {
            if (c == '"') buffer_ += '"';
            buffer_ += c;
        }
        buffer_ += '"';
    }

    void value(const CellValue& v) {
        switch (v.index()) {
            case 0: break;
            case 1: append_real_repr(buffer_, std::get<double>(v)); break;
            case 2: integer(std::get<std::int64_t>(v)); break;
            case 3: buffer_ += std::get<bool>(v) ? "True" : "False"; break;
            default: data_text(std::get<std::string>(v));
        }
    }

    std::string buffer_;
    std::string scratch_;
};

// A CSV table written through a buffer that goes to its temporary file in
// large blocks, so a table of a million rows costs one write per megabyte.
class CsvFile : public CsvBuffer {
public:
    explicit CsvFile(outfile::Temporary& file) : file_(file) {
        buffer_.reserve(kBlock + 4096);
        buffer_ += "\xEF\xBB\xBF";
    }
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    // Writes the buffer out once it has grown past a block.
    void drain() {
        if (buffer_.size() >= kBlock) flush();
    }

    // Records laid out elsewhere, appended after everything so far.
    void append(const std::string& records) {
        flush();
        file_.write(records);
    }

    void close() {
        flush();
        file_.close();
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;

    void flush() {
        file_.write(buffer_);
        buffer_.clear();
    }

    outfile::Temporary& file_;
};

void write_table(const std::filesystem::path& path, const std::vector<std::string>& headers, const RowSource& next);
RowSource rows_of(const Rows& rows);

}  // namespace reports
}  // namespace ostrilo
