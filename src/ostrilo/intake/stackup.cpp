// The saved stack-up of a board file: copper thicknesses and depths read from
// the file's own s-expression text, checked strictly.
#include "ostrilo/intake.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kicad/sexpr.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake/file_bytes.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

namespace sx = kicad::sexpr;

// Saved stack-up text is read with the KiCad reader's parser under the
// generic rules: every backslash pair gives its second character, the ASCII
// separators are white space, and UTF-8 is checked here, with its own
// sentence. Its three malformation sentences become value errors.
sx::Document parse_document(std::string_view text) {
    sx::ParseOptions options;
    options.escapes = sx::Escapes::Literal;
    options.validateUtf8 = false;
    options.separatorsAreSpace = true;
    try {
        return sx::Parse(text, options);
    } catch (const sx::ParseError& e) {
        throw ValueError(e.what());
    }
}

// Copies one node without its children: a list comes back with no items, and parse_sexpr fills
// them in. Atom text is copied, so the result outlives the parsed document, which is gone when
// parse_sexpr returns.
SExpr atom_node(sx::Node node) {
    SExpr out;
    out.is_list = node.IsList();
    if (!out.is_list) out.atom = std::string(node.Text());
    return out;
}

}  // namespace

SExpr parse_sexpr(std::string_view text) {
    const sx::Document doc = parse_document(text);
    SExpr root = atom_node(doc.Root());
    // Level by level, without recursion: each list's children are all
    // appended before any of them is entered, so the pointers stay valid.
    std::vector<std::pair<sx::Node, SExpr*>> pending = {{doc.Root(), &root}};
    while (!pending.empty()) {
        // For (a (b c) d) the root gets the items a, an empty list and d; the list is then queued
        // with the address of items[1] and receives b and c on its own turn. The order of turns
        // does not matter, as each list fills its own place.
        const auto [node, out] = pending.back();
        pending.pop_back();
        out->items.reserve(node.Size());
        for (sx::Node child : node) out->items.push_back(atom_node(child));
        std::size_t i = 0;
        for (sx::Node child : node) {
            if (child.IsList()) pending.emplace_back(child, &out->items[i]);
            ++i;
        }
    }
    return root;
}

// Looks at the direct children alone and returns the first list whose head is the atom key, or
// nullptr. The pointer leads into node.items, so it lasts only while that vector is left
// unchanged.
const SExpr* sexpr_child(const SExpr& node, std::string_view key) {
    for (const SExpr& element : node.items) {
        if (element.is_list && !element.items.empty() && !element.items.front().is_list &&
            element.items.front().atom == key)
            return &element;
    }
    return nullptr;
}

namespace {

// Position of the first byte that breaks strict UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Limits of the second byte. After E0 it starts at A0 and after F0 at 90, which shuts out
        // overlong forms; after F4 it ends at 8F, which stops at U+10FFFF. C0 and C1 could only
        // start overlong forms, so they fall to the last branch.
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::string_view atom_of(sx::Node list, std::size_t index, const char* missing, const char* not_atom) {
    const sx::Node element = list.At(index);
    if (!element) throw ValueError(missing);
    if (element.IsList()) throw ValueError(not_atom);
    return element.Text();
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

namespace intake {

std::string read_file_bytes(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(std::string("Cannot open ") + what + " " + repr(path) + ": " + std::strerror(errno) + ".");
    std::ostringstream buffer;
    // An empty file puts the failure mark on buffer, not on in, so it comes back as an empty
    // string and is no error here.
    buffer << in.rdbuf();
    if (in.bad()) throw OSError(std::string("Cannot read ") + what + " " + repr(path) + ".");
    return std::move(buffer).str();
}

}  // namespace intake

Stackup saved_stackup_of_text(std::string_view text) {
    if (std::size_t bad = invalid_utf8_at(text); bad != std::string_view::npos)
        throw ValueError("Board file is not valid UTF-8 text (byte " + thousands(static_cast<std::int64_t>(bad)) +
                         ").");
    const sx::Document document = parse_document(text);
    const sx::Node setup = document.Root().Child("setup");
    const sx::Node stackup = setup ? setup.Child("stackup") : sx::Node();
    Stackup result;
    if (!stackup) return result;
    double z = 0.0;
    // Turns false at the first copper or dielectric layer without a thickness above zero. Copper
    // after it still gets its own thickness but no depth, since z no longer tells how deep it
    // lies; depths found earlier stand.
    bool z_known = true;
    for (const sx::Node entry : stackup) {
        if (!entry.Is("layer")) continue;
        const std::string name(
            atom_of(entry, 1, "A stackup layer has no name.", "A stackup layer name is not an atom."));
        const bool is_copper = ends_with(name, ".Cu");
        const bool is_dielectric = starts_with(name, "dielectric");
        if (!is_copper && !is_dielectric) continue;
        std::vector<sx::Node> thickness_lists;
        for (const sx::Node element : entry)
            if (element.Is("thickness")) thickness_lists.push_back(element);
        if (thickness_lists.empty()) {
            z_known = false;
            continue;
        }
        double thickness = 0.0;
        // Several thickness lists in one layer are summed: 0.1 and 0.2 give 0.0003 m. A list whose
        // value is missing or not a finite number throws, while a layer with no such list is
        // accepted above.
        for (const sx::Node list : thickness_lists) {
            const std::string_view value = atom_of(list, 1, "A stackup thickness has no value.",
                                                   "A stackup thickness value is not an atom.");
            std::optional<double> mm = parse_real(value);
            if (!mm || !std::isfinite(*mm))
                throw ValueError("Stackup thickness " + repr(std::string(value)) + " is not a number.");
            thickness += *mm * 0.001;
        }
        if (!(thickness > 0.0)) {
            z_known = false;
            continue;
        }
        if (is_copper) {
            StackupLayer layer;
            layer.thickness = thickness;
            if (z_known) layer.depth = z + thickness / 2.0;
            result[name] = layer;
        }
        z += thickness;
    }
    return result;
}

Stackup read_saved_stackup(const std::string& path) {
    std::string text;
    // The try covers the reading alone: failures there become OSError, while faults in the text
    // leave saved_stackup_of_text as ValueError.
    try {
        text = kicad::ReadBoardFile(path);
    } catch (const kicad::Error& e) {
        throw OSError(e.what());
    }
    return saved_stackup_of_text(text);
}

}  // namespace ostrilo
