// Separators, indentation and the text of each token of the JSON writer.
#include "ostrilo/json_writer.hpp"

#include <cmath>

#include "ostrilo/text.hpp"

namespace ostrilo {

void JsonWriter::newline(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
}

// A value inside a list or object is preceded by the separator from the
// item before it and, indented, by its own line; a member's value by nothing
// more than its key.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (items_.empty()) return;
    if (items_.back()++ > 0) out_ += layout_ == JsonLayout::Spaced ? ", " : ",";
    if (layout_ == JsonLayout::Indented) newline(items_.size());
}

void JsonWriter::open(char bracket) {
    before_value();
    out_ += bracket;
    items_.push_back(0);
}

void JsonWriter::close(char bracket) {
    const std::size_t items = items_.back();
    items_.pop_back();
    if (layout_ == JsonLayout::Indented && items > 0) newline(items_.size());
    out_ += bracket;
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::integer(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::integer(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::digits(std::string_view text) {
    before_value();
    out_ += text;
}

void JsonWriter::real(double value) {
    before_value();
    if (std::isnan(value)) out_ += "NaN";
    else if (value == HUGE_VAL) out_ += "Infinity";
    else if (value == -HUGE_VAL) out_ += "-Infinity";
    else append_real_repr(out_, value);
}

bool JsonWriter::string(std::string_view text) {
    before_value();
    return append_json_string(out_, text, ascii_);
}

bool JsonWriter::key(std::string_view text) {
    const bool valid = string(text);
    out_ += layout_ == JsonLayout::Compact ? ":" : ": ";
    after_key_ = true;
    return valid;
}

void JsonWriter::begin_list() { open('['); }
void JsonWriter::end_list() { close(']'); }
void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }

}  // namespace ostrilo
