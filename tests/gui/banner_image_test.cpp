// Banner image decoding (limits, frames, integrity, transparency) and the
// cover-and-crop resampling.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "banner_test_images.hpp"
#include "gui/banner.hpp"

namespace ostrilo::gui {
namespace {

using namespace testing;

// "" on success, the value error's text, or "decoder" for a decoder error.
std::string outcome(const std::string& data) {
    // The two handlers cannot overlap: invalid_argument is a logic_error, not a runtime_error.
    // Decoder messages are reduced to one word, so the tests do not depend on a library's wording.
    try {
        const DecodedImage image = decode_image(data);
        // Three bytes per pixel whatever the source format. The cast comes first so that the
        // product is not computed as int.
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 3);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::runtime_error&) {
        return "decoder";
    }
}

// Declares a size but carries no pixel data. A dimension error for such a file therefore shows
// that the size is checked before the pixels are decoded.
PngSpec header_only(std::uint32_t w, std::uint32_t h) {
    PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.idat = false;
    return spec;
}

// Colour type 0 is greyscale with one sample per pixel, which keeps the source data of the largest
// accepted images small.
PngSpec grey(std::uint32_t w, std::uint32_t h) {
    PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.color_type = 0;
    return spec;
}

TEST(BannerImage, AcceptsOrRefusesByTheLimits) {
    std::string bad_crc = png(PngSpec{});
    // The file ends with 12 bytes of IEND, preceded by the 4-byte checksum of IDAT, so the 20th
    // byte from the end is among the last four of the data.
    bad_crc[bad_crc.size() - 20] ^= 0x01;  // inside IDAT's data
    const std::string good = png(PngSpec{});
    const std::string jpg = jpeg(16, 8, 200, 40, 40);
    std::string padded_to_limit = good + std::string(2097152 - good.size(), '\0');  // junk after IEND
    // The actl argument is the number of frames announced: two make the file an animation, one
    // still counts as static.
    PngSpec animated;
    animated.extra = {actl(2)};
    PngSpec one_frame;
    one_frame.extra = {actl(1)};
    // Width may reach 4096, height 2048 and the area 4194304 pixels, which is both 4096 * 1024 and
    // 2048 * 2048. 4096x1025 breaks only the area, 4097x1 only the width and 1x2049 only the
    // height. Cutting 8 bytes leaves just the length field of IEND; cutting 2 from the JPEG takes
    // its end marker.
    const struct {
        const char* what;
        std::string data;
        std::string expected;
    } cases[] = {
        {"empty", "", "Invalid banner size"},
        {"1x1 PNG", good, ""},
        {"exactly 2 MiB", padded_to_limit, ""},
        {"one byte more", padded_to_limit + "x", "Invalid banner size"},
        {"JPEG", jpg, ""},
        {"GIF", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "A static PNG or JPEG is required"},
        {"not an image", "hello, world", "decoder"},
        {"animated PNG", png(animated), "A static PNG or JPEG is required"},
        {"single-frame APNG", png(one_frame), ""},
        {"4096x1025 header", png(header_only(4096, 1025)), "Invalid banner dimensions"},
        {"2049x2048 header", png(header_only(2049, 2048)), "Invalid banner dimensions"},
        {"4097x1 header", png(header_only(4097, 1)), "Invalid banner dimensions"},
        {"1x2049 header", png(header_only(1, 2049)), "Invalid banner dimensions"},
        {"0x1 header", png(header_only(0, 1)), "Invalid banner dimensions"},
        {"4096x1024", png(grey(4096, 1024)), ""},
        {"2048x2048", png(grey(2048, 2048)), ""},
        {"bad checksum", bad_crc, "decoder"},
        {"truncated PNG", good.substr(0, good.size() - 8), "decoder"},
        {"header-only PNG", png(header_only(4, 4)), "decoder"},
        {"truncated JPEG", jpg.substr(0, jpg.size() / 2), "decoder"},
        {"JPEG without its end", jpg.substr(0, jpg.size() - 2), "decoder"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.data), c.expected) << c.what;
}

TEST(BannerImage, TransparencyIsFlattenedOntoTheBackdrop) {
    // Palette: entry 0 opaque red, entry 1 fully transparent green,
    // entry 2 half-transparent white; 8-bit indices 0, 1, 2.
    PngSpec palette;
    palette.width = 3;
    palette.color_type = 3;
    // The length is given because the zero bytes would otherwise end the string early; the same
    // holds for the strings below.
    palette.plte = std::string("\xff\x00\x00\x00\xff\x00\xff\xff\xff", 9);
    palette.trns = std::string("\xff\x00\x80", 3);
    palette.pixels = std::string("\x00\x01\x02", 3);
    const DecodedImage p = decode_image(png(palette));
    ASSERT_EQ(p.width, 3);
    // The backdrop is 16, 26, 40. Half-transparent white has alpha 128, so its red is (255 * 128 +
    // 16 * 127 + 127) / 255 = 136, where the added 127 rounds to the nearest. The tolerance of 1
    // allows for another way of rounding.
    const std::array<int, 9> expected = {255, 0, 0, 16, 26, 40, (255 * 128 + 16 * 127 + 127) / 255,
                                         (255 * 128 + 26 * 127 + 127) / 255, (255 * 128 + 40 * 127 + 127) / 255};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(p.pixels[i], expected[i], 1) << i;

    PngSpec clear;
    clear.width = 2;
    clear.height = 2;
    clear.color_type = 6;
    clear.pixels = std::string(16, '\x7f');
    // Colour type 6 is RGBA, so every fourth byte is alpha. The colour 0x7f stays in the data and
    // must not show through.
    for (std::size_t i = 3; i < 16; i += 4) clear.pixels[i] = 0;
    const DecodedImage c = decode_image(png(clear));
    for (std::size_t i = 0; i < c.pixels.size(); i += 3) {
        EXPECT_EQ(c.pixels[i], 16);
        EXPECT_EQ(c.pixels[i + 1], 26);
        EXPECT_EQ(c.pixels[i + 2], 40);
    }

    PngSpec deep;  // 16-bit RGB keeps its colour
    deep.depth = 16;
    // Three big-endian samples: 0x1234, 0xabcd and 0x00ff.
    deep.pixels = std::string("\x12\x34\xab\xcd\x00\xff", 6);
    const DecodedImage d = decode_image(png(deep));
    // The high byte of each sample is kept. Scaling with rounding would turn 0x00ff into 1 and not
    // 0.
    EXPECT_EQ(d.pixels, (std::vector<unsigned char>{0x12, 0xab, 0x00}));

    const DecodedImage j = decode_image(jpeg(8, 8, 90, 90, 90, true));
    EXPECT_EQ(j.width, 8);
    // JPEG is lossy, hence the tolerance, but the first pixel's red and green must agree exactly.
    EXPECT_NEAR(j.pixels[0], 90, 2);
    EXPECT_EQ(j.pixels[0], j.pixels[1]);
}

TEST(BannerImage, CoverCropKeepsTheCentreToTheHalfPixel) {
    // The target 600x60 has the ratio 10:1. For 1000x200 a full-width box is 1000 / 10 = 100 high
    // and starts at (200 - 100) / 2 = 50; 1200x60 is too wide and loses 300 on each side. With a
    // height of 333 the top is 116.5, which must not be rounded.
    const struct {
        int w, h;
        CropBox box;
    } cases[] = {
        {1000, 100, {0, 0, 1000, 100}},
        {1000, 200, {0, 50, 1000, 150}},
        {1200, 60, {300, 0, 900, 60}},
        {400, 100, {0, 30, 400, 70}},
        {1000, 333, {0, 116.5, 1000, 216.5}},
    };
    for (const auto& c : cases) {
        const CropBox box = cover_crop(c.w, c.h, 600, 60);
        EXPECT_NEAR(box.left, c.box.left, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(box.top, c.box.top, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(box.right, c.box.right, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(box.bottom, c.box.bottom, 1e-9) << c.w << "x" << c.h;
    }
}

TEST(BannerImage, ResamplingTakesOnlyTheBox) {
    // Left half red, right half blue, with a green band in rows 4..5 of 10.
    const int w = 40, h = 10;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            const bool band = y == 4 || y == 5;
            // The band takes precedence over both halves, so its rows are green across the full
            // width.
            p[0] = band ? 0 : x < 20 ? 255 : 0;
            p[1] = band ? 255 : 0;
            p[2] = band ? 0 : x < 20 ? 0 : 255;
        }
    // A flat image stays flat whatever the scale.
    const std::vector<unsigned char> flat(static_cast<std::size_t>(w) * h * 3, 77);
    // One size shrinks both directions and the other enlarges them. If the filter weights did not
    // add up to one, 77 would drift.
    for (const auto& size : {std::array<int, 2>{7, 3}, std::array<int, 2>{90, 25}}) {
        const auto out = resample(flat, w, h, {0, 0, double(w), double(h)}, size[0], size[1]);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(size[0]) * size[1] * 3);
        for (unsigned char v : out) ASSERT_EQ(v, 77);
    }
    // The left 10 columns, enlarged, are pure red away from the band rows.
    const auto left = resample(rgb, w, h, {0, 0, 10, 3}, 20, 6);
    // The box ends at row 3 and column 10, short of the band at row 4 and the blue at column 20.
    // Any trace of them would mean sampling outside the box.
    EXPECT_EQ(left[0], 255);
    EXPECT_EQ(left[2], 0);
    // A box over the band only is green.
    const auto band = resample(rgb, w, h, {0, 4, 40, 6}, 10, 2);
    // Rows 3 and 6 touch the box and are red or blue, so a filter reaching past the edge would
    // lower the green.
    for (std::size_t i = 0; i < band.size(); i += 3) {
        EXPECT_EQ(band[i + 1], 255) << i;
        EXPECT_LE(band[i], 1) << i;
    }
}

}  // namespace
}  // namespace ostrilo::gui
