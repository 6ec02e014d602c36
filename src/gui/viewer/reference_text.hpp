// Reference designators written straight through Pango onto a tile's Cairo
// context, each text laid out once and kept: the toolkit lays a text out
// anew, in a font context of its own, at every drawing, which made the
// labels the largest part of a context tile's finishing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>

#include <cairo.h>

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontDescription PangoFontDescription;

namespace ostrilo::gui {

class ReferenceTexts {
public:
    ReferenceTexts() = default;
    ReferenceTexts(const ReferenceTexts&) = delete;
    ReferenceTexts& operator=(const ReferenceTexts&) = delete;
    ~ReferenceTexts();
    // Writes `text`, the label of context item `item`, in `font` at the
    // current point of `cr` under its current matrix and source, as the
    // toolkit's text drawing does. Only the thread that made the texts
    // may write them.
    void write(cairo_t* cr, std::size_t item, const std::string& text, const PangoFontDescription* font);
    // Drops every text, for a new board (items are known by their places).
    void clear();

private:
    struct Kept {
        std::string text;
        std::array<double, 4> linear;
        unsigned long options;
        PangoLayout* layout;
    };
    std::unordered_map<std::size_t, Kept> kept_;
};

}  // namespace ostrilo::gui
