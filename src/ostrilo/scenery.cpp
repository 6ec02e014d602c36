/*
 * Works out the overlay's colours and which items enter it, keeping no state between calls:
 * results depend on the arguments and the constant tables below. Settings travel as a map through
 * to_dict and from_dict; types and ranges are checked only in from_dict, so the colour and
 * visibility functions take what they are given. A colour starts as a hue chosen by kind and layer
 * name, with layer_hue reading the digits of copper layers other than F.Cu and B.Cu, and is then
 * blended with the background. The two visibility functions are chains of vetoes that start with
 * the overall switch.
 */
#include "ostrilo/scenery.hpp"

#include <cmath>

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

// from_dict refuses a key that is not listed here, and its last else branch relies on that: a name
// added here without a branch of its own there would set use_layer_colors.
constexpr const char* FIELD_NAMES[] = {"enabled",      "components", "pads_vias", "other_nets",
                                       "other_layers", "references", "intensity", "use_layer_colors"};

constexpr Rgb BACK_CONTEXT_HUE = {177, 166, 196};
constexpr Rgb FRONT_CONTEXT_HUE = {178, 198, 166};
constexpr Rgb PAD_VIA_HUE = {190, 188, 179};
constexpr Rgb NEUTRAL_COPPER_HUE = {154, 170, 184};
constexpr Rgb FRONT_COPPER_HUE = {230, 78, 70};
constexpr Rgb BACK_COPPER_HUE = {74, 132, 239};
constexpr Rgb PALETTE[4] = {{171, 113, 196}, {96, 176, 134}, {191, 162, 80}, {81, 174, 191}};

// Code points of the digit zero of every run of ten decimal digits.
constexpr char32_t DIGIT_ZEROS[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,  0x1a80,
    0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,
    0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0,
    0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0};

// Each table entry covers the ten code points from its zero, so U+0663 gives 0x663 - 0x660 = 3.
// Returns -1 for anything else.
int digit_value(char32_t c) {
    for (char32_t zero : DIGIT_ZEROS)
        if (c >= zero && c < zero + 10) return static_cast<int>(c - zero);
    return -1;
}

// Next code point of UTF-8 text; a byte that starts no valid sequence stands
// for itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The caller must pass i < s.size(). At least one byte is consumed per call, so a loop over
    // malformed text still ends.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps s[i + k]
    // below in range.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded
            // afresh by the next call.
            len = 1;
            cp = c;
            break;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

bool is_context_kind(std::string_view kind) {
    return kind == "component" || kind == "drawing" || kind == "silk" || kind == "reference";
}

// substr clamps the count to the text's length, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Rgb layer_hue(std::string_view layer_name) {
    // Only the number the digits spell modulo 4 matters; no digits count as 1.
    int remainder = 1;
    // Marks that a digit was seen. Without it the starting 1 would act as a leading digit, and
    // "In2.Cu" would count as 12 instead of 2.
    bool any = false;
    for (std::size_t i = 0; i < layer_name.size();) {
        const int d = digit_value(next_code_point(layer_name, i));
        if (d < 0) continue;
        // Reducing at every digit gives the same remainder as the whole number and cannot
        // overflow, however many digits there are. "In12.Cu" goes 1, then (10 + 2) % 4 = 0.
        remainder = any ? (remainder * 10 + d) % 4 : d % 4;
        any = true;
    }
    // Number 1 takes entry 0 and number 4, with remainder 0, takes entry 3; adding 3 rather than
    // subtracting 1 keeps the index from going negative.
    return PALETTE[(remainder + 3) % 4];
}

}  // namespace

Json ScenerySettings::to_dict() const {
    Json out = Json::object();
    out["enabled"] = enabled;
    out["components"] = components;
    out["pads_vias"] = pads_vias;
    out["other_nets"] = other_nets;
    out["other_layers"] = other_layers;
    out["references"] = references;
    out["intensity"] = intensity;
    out["use_layer_colors"] = use_layer_colors;
    return out;
}

ScenerySettings ScenerySettings::from_dict(const Json& data) {
    if (!data.is_object()) throw ValueError("PCB context settings must be an object.");
    // Filled in locally, so a bad entry throws without handing the caller a partly read record.
    ScenerySettings out;
    for (const auto& [key, value] : data.items()) {
        bool known = false;
        for (const char* name : FIELD_NAMES) known = known || key == name;
        if (!known) throw ValueError("Unknown PCB context setting.");
        if (key == "intensity") {
            // is_number() stands first so that get<double>() runs only on a number. Both bounds
            // are accepted; NaN and infinities are not.
            const bool ok = value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0.0 &&
                            value.get<double>() <= 0.5;
            if (!ok) throw ValueError("PCB context intensity must be between 0 and 50%.");
            out.intensity = value.get<double>();
            continue;
        }
        if (!value.is_boolean()) throw ValueError("PCB context visibility settings must be boolean.");
        const bool flag = value.get<bool>();
        if (key == "enabled") out.enabled = flag;
        else if (key == "components") out.components = flag;
        else if (key == "pads_vias") out.pads_vias = flag;
        else if (key == "other_nets") out.other_nets = flag;
        else if (key == "other_layers") out.other_layers = flag;
        else if (key == "references") out.references = flag;
        else out.use_layer_colors = flag;
    }
    return out;
}

// The kind is tested before the layer, so use_layer_colors has no effect on context items, pads or
// vias. A kind not named here is coloured as copper.
Rgb context_color(std::string_view kind, std::string_view layer_name, double intensity, bool use_layer_colors) {
    Rgb hue;
    // Only the "B." prefix selects the back hue; items on layers of neither side share the front
    // one.
    if (is_context_kind(kind)) hue = starts_with(layer_name, "B.") ? BACK_CONTEXT_HUE : FRONT_CONTEXT_HUE;
    else if (kind == "pad" || kind == "via") hue = PAD_VIA_HUE;
    else if (!use_layer_colors) hue = NEUTRAL_COPPER_HUE;
    else if (layer_name == "F.Cu") hue = FRONT_COPPER_HUE;
    else if (layer_name == "B.Cu") hue = BACK_COPPER_HUE;
    else hue = layer_hue(layer_name);
    Rgb out;
    for (int c = 0; c < 3; ++c) {
        // F.Cu red at intensity 0.25 is 11 + 219 * 0.25 = 65.75, stored as 66; at 0.5 it is 120.5,
        // which rounds to the even 120.
        const double blended = static_cast<double>(SCENERY_BACKGROUND[c]) +
                               static_cast<double>(hue[c] - SCENERY_BACKGROUND[c]) * intensity;
        out[c] = static_cast<int>(round_half_even(blended));
    }
    return out;
}

bool copper_context_visible(const ScenerySettings& settings, const CopperItem& item, const std::string& selected_net,
                            const std::set<int>& selected_layers, bool hide_unrelated, bool show_vias) {
    if (!settings.enabled) return false;
    // hide_unrelated overrides other_nets. Copper of the selected net passes here but still has to
    // pass the layer and kind tests below.
    if (item.net != selected_net && (!settings.other_nets || hide_unrelated)) return false;
    if (!selected_layers.contains(item.layer) && !settings.other_layers) return false;
    if ((item.kind == CopperKind::Pad || item.kind == CopperKind::Via) && !settings.pads_vias) return false;
    // A via needs both pads_vias and show_vias, while a pad needs only the former.
    if (item.kind == CopperKind::Via && !show_vias) return false;
    return true;
}

bool component_context_visible(const ScenerySettings& settings, const ContextItem& item,
                               const std::set<int>& selected_layers, const std::vector<Layer>& copper_layers) {
    if (!settings.enabled) return false;
    const bool reference = item.kind == "reference";
    if (reference && !settings.references) return false;
    if (!reference && !settings.components) return false;
    // A front silk item is thus judged by whether F.Cu is selected, not by its own layer id.
    const char* side = starts_with(item.layer_name, "B.") ? "B.Cu" : starts_with(item.layer_name, "F.") ? "F.Cu" : nullptr;
    if (side == nullptr) return true;
    // The item's own layer id stands in when copper_layers has no layer of that side's name.
    int layer = item.layer;
    for (const Layer& l : copper_layers) {
        if (l.name == side) {
            layer = l.id;
            break;
        }
    }
    return selected_layers.contains(layer) || settings.other_layers;
}

}  // namespace ostrilo
