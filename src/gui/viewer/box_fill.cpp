#include "gui/viewer/box_fill.hpp"

#include <bit>

namespace ostrilo::gui {

namespace {

// Where a channel's byte sits in a pixel read as one native word.
constexpr int word_shift(int byte) { return std::endian::native == std::endian::little ? 8 * byte : 8 * (3 - byte); }

// Whether the pixels are Cairo's native words 0x..RRGGBB, whose red and blue
// bytes are 16 bits apart and so blend together in one multiplication.
bool native_words(const PixelRows& p) {
    return p.step == 4 && word_shift(p.r) == 16 && word_shift(p.g) == 8 && word_shift(p.b) == 0;
}

unsigned char* row_start(const PixelRows& into, int x, int y) {
    return into.data + static_cast<std::ptrdiff_t>(y) * into.stride + static_cast<std::ptrdiff_t>(x) * into.step;
}

void blend_row_bytes(const PixelRows& into, unsigned char* p, int n, const std::uint8_t* rgb, int alpha) {
    const int keep = 255 - alpha;
    for (int x = 0; x < n; ++x, p += into.step) {
        if (alpha >= 255) {
            p[into.r] = rgb[0], p[into.g] = rgb[1], p[into.b] = rgb[2];
            continue;
        }
        p[into.r] = static_cast<unsigned char>((rgb[0] * alpha + p[into.r] * keep + 127) / 255);
        p[into.g] = static_cast<unsigned char>((rgb[1] * alpha + p[into.g] * keep + 127) / 255);
        p[into.b] = static_cast<unsigned char>((rgb[2] * alpha + p[into.b] * keep + 127) / 255);
    }
}

// (v + 127) / 255 of each channel, v = colour * alpha + pixel * keep, in two
// 16-bit lanes at once: v stays below 65535, where floor(v / 255) is
// (v + 1 + (v >> 8)) >> 8 exactly, and no lane carries into the next.
class WordBlend {
public:
    WordBlend(const std::uint8_t* rgb, int alpha)
        : keep_(static_cast<std::uint32_t>(255 - alpha)),
          rb_(static_cast<std::uint32_t>(rgb[0] * alpha + 127) << 16 | static_cast<std::uint32_t>(rgb[2] * alpha + 127)),
          g_(static_cast<std::uint32_t>(rgb[1] * alpha + 127)) {}
    std::uint32_t operator()(std::uint32_t p) const {
        const std::uint32_t rb = lanes_by_255((p & 0x00FF00FFu) * keep_ + rb_);
        const std::uint32_t g = lanes_by_255((p >> 8 & 0xFFu) * keep_ + g_);
        return (p & 0xFF000000u) | rb | g << 8;
    }

private:
    static std::uint32_t lanes_by_255(std::uint32_t v) { return (v + 0x00010001u + (v >> 8 & 0x00FF00FFu)) >> 8 & 0x00FF00FFu; }
    std::uint32_t keep_, rb_, g_;
};

void blend_row_words(unsigned char* p, int n, const std::uint8_t* rgb, int alpha) {
    auto* word = reinterpret_cast<std::uint32_t*>(p);
    if (alpha >= 255) {
        const std::uint32_t c = std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
        for (int x = 0; x < n; ++x) word[x] = (word[x] & 0xFF000000u) | c;
        return;
    }
    const WordBlend blend(rgb, alpha);
    for (int x = 0; x < n; ++x) word[x] = blend(word[x]);
}

}  // namespace

void blend_box(const PixelRows& into, int x0, int x1, int y0, int y1, const std::uint8_t* rgb, int alpha) {
    if (x0 >= x1 || y0 >= y1) return;
    const bool words = native_words(into);
    for (int y = y0; y < y1; ++y) {
        unsigned char* p = row_start(into, x0, y);
        if (words)
            blend_row_words(p, x1 - x0, rgb, alpha);
        else
            blend_row_bytes(into, p, x1 - x0, rgb, alpha);
    }
}

}  // namespace ostrilo::gui
