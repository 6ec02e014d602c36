// The kinds the analyser tells its values apart by: enums inside the program,
// each with its one text where it leaves it (the board snapshot, the mesh key,
// files, messages, the window's labels), one table per kind from value to text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace ostrilo {

template <typename E, std::size_t N>
using KindTable = std::array<std::pair<E, std::string_view>, N>;

template <typename E, std::size_t N>
constexpr std::string_view text_in(const KindTable<E, N>& table, E value) {
    for (const auto& [v, text] : table)
        if (v == value) return text;
    return {};
}

template <typename E, std::size_t N>
constexpr std::optional<E> value_in(const KindTable<E, N>& table, std::string_view text) {
    for (const auto& [v, t] : table)
        if (t == text) return v;
    return std::nullopt;
}

// What a copper item of the board is.
enum class CopperKind { Track, Arc, Via, Pad, Zone };

inline constexpr KindTable<CopperKind, 5> COPPER_KINDS = {{
    {CopperKind::Track, "track"},
    {CopperKind::Arc, "arc"},
    {CopperKind::Via, "via"},
    {CopperKind::Pad, "pad"},
    {CopperKind::Zone, "zone"},
}};

constexpr std::string_view text_of(CopperKind kind) { return text_in(COPPER_KINDS, kind); }
constexpr std::optional<CopperKind> copper_kind_named(std::string_view text) { return value_in(COPPER_KINDS, text); }
// Throws ValueError when `text` names no kind.
CopperKind copper_kind_of(std::string_view text);

// What the board view shows of a result. Every mode but the via currents
// has a value per cell.
enum class DisplayMode { Voltage, VoltageDrop, Current, CurrentDensity, PowerLoss, ViaCurrent };

inline constexpr KindTable<DisplayMode, 6> DISPLAY_MODES = {{
    {DisplayMode::Voltage, "Voltage"},
    {DisplayMode::VoltageDrop, "Voltage Drop"},
    {DisplayMode::Current, "Current"},
    {DisplayMode::CurrentDensity, "Current Density"},
    {DisplayMode::PowerLoss, "Power Loss"},
    {DisplayMode::ViaCurrent, "Via Current"},
}};

constexpr std::string_view text_of(DisplayMode mode) { return text_in(DISPLAY_MODES, mode); }
constexpr std::optional<DisplayMode> display_mode_named(std::string_view text) { return value_in(DISPLAY_MODES, text); }
// Throws LookupError when `text` names no mode.
DisplayMode display_mode_of(std::string_view text);

}  // namespace ostrilo
