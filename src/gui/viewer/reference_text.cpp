#include "gui/viewer/reference_text.hpp"

#include <pango/pangocairo.h>

namespace ostrilo::gui {

namespace {
// What of Cairo's matrix a text's layout depends on: Pango lays a text out
// under the matrix's linear part, whatever its translation.
std::array<double, 4> linear_part(cairo_t* cr) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    return {m.xx, m.yx, m.xy, m.yy};
}

// And the font options it takes from the context and its surface (a
// window's surface may hint or antialias text otherwise than an image's).
unsigned long font_options_of(cairo_t* cr) {
    cairo_font_options_t* surface = cairo_font_options_create();
    cairo_font_options_t* own = cairo_font_options_create();
    cairo_surface_get_font_options(cairo_get_target(cr), surface);
    cairo_get_font_options(cr, own);
    cairo_font_options_merge(surface, own);
    const unsigned long hash = cairo_font_options_hash(surface);
    cairo_font_options_destroy(own);
    cairo_font_options_destroy(surface);
    return hash;
}
}  // namespace

ReferenceTexts::~ReferenceTexts() { clear(); }

void ReferenceTexts::clear() {
    for (auto& [item, kept] : kept_) g_object_unref(kept.layout);
    kept_.clear();
}

void ReferenceTexts::write(cairo_t* cr, std::size_t item, const std::string& text, const PangoFontDescription* font) {
    const std::array<double, 4> linear = linear_part(cr);
    const unsigned long options = font_options_of(cr);
    auto it = kept_.find(item);
    if (it != kept_.end() && (it->second.text != text || it->second.linear != linear || it->second.options != options ||
                              !pango_font_description_equal(pango_layout_get_font_description(it->second.layout), font))) {
        g_object_unref(it->second.layout);
        kept_.erase(it);
        it = kept_.end();
    }
    if (it == kept_.end()) {
        // A layout made on a tile's context is the one the toolkit makes
        // there: the context's font options and the matrix's linear part,
        // the same on every tile, are all it takes from it, and they are
        // checked again at each writing, with the text and the font.
        // Bringing the layout up to date on the next tile instead would lay
        // the text out again.
        PangoLayout* layout = pango_cairo_create_layout(cr);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        it = kept_.emplace(item, Kept{text, linear, options, layout}).first;
    }
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, it->second.layout);
}

}  // namespace ostrilo::gui
