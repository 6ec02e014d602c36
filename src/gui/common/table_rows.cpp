/*
 * Builds table rows from plain texts and orders rows by one column. A sort makes one key per row,
 * sorts the keys paired with row indices, then moves the rows into that order. The last column and
 * direction are not kept here; the caller passes them in.
 */
#include "gui/common/table_rows.hpp"

#include <algorithm>
#include <cmath>

#include "ostrilo/text.hpp"

namespace ostrilo::gui {

std::vector<TableRow> table_rows(std::vector<std::vector<std::string>> texts) {
    std::vector<TableRow> out;
    out.reserve(texts.size());
    for (auto& row : texts) out.emplace_back(std::move(row));
    return out;
}

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

SortKey sort_key(const std::string& shown) {
    std::string digits;
    digits.reserve(shown.size());
    for (char c : shown)
        if (c != ',') digits += c;
    if (const auto number = parse_real(digits)) {
        // A nan compares false with every number, which would break the ordering the sort needs,
        // so it gets its own group.
        if (std::isnan(*number)) return {1, 0.0, {}};
        return {0, *number, {}};
    }
    return {2, 0.0, lower_ascii(shown)};
}

bool key_less(const SortKey& a, const SortKey& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.group == 0) return a.number < b.number;
    if (a.group == 2) return a.text < b.text;
    return false;
}

void sort_rows(std::vector<TableRow>& rows, int column, bool descending) {
    static const std::string empty;
    std::vector<std::pair<SortKey, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& cells = rows[i].cells;
        const bool has = column >= 0 && static_cast<std::size_t>(column) < cells.size();
        keys.emplace_back(sort_key(has ? cells[static_cast<std::size_t>(column)] : empty), i);
    }
    std::stable_sort(keys.begin(), keys.end(), [descending](const auto& a, const auto& b) {
        // Swapping the arguments, not negating the result, leaves equal keys in their order;
        // descending puts texts first and numbers last.
        return descending ? key_less(b.first, a.first) : key_less(a.first, b.first);
    });
    std::vector<TableRow> sorted;
    sorted.reserve(rows.size());
    // Each index occurs once, so no row is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
    rows = std::move(sorted);
}

// Repeated clicks on column 2 give false, true, false.
bool click_direction(int column, int sort_column, bool reverse) { return column == sort_column && !reverse; }

}  // namespace ostrilo::gui
