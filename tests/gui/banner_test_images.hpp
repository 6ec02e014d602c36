// Small images built in the tests: PNG chunk by chunk (so a test can add an
// animation chunk or break a checksum) and JPEG through libjpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

namespace ostrilo::gui::testing {

inline void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
    return out;
}

struct PngSpec {
    std::uint32_t width = 1, height = 1;
    int color_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    int depth = 8;
    std::string plte, trns;         // palette chunks, when given
    std::string pixels;             // raw samples, rows without filter bytes
    std::vector<std::string> extra;  // whole chunks placed before IDAT
    bool idat = true;               // false: a header-only file (no pixel data)
};

inline std::string png(const PngSpec& spec) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, spec.width);
    put32(ihdr, spec.height);
    ihdr += static_cast<char>(spec.depth);
    ihdr += static_cast<char>(spec.color_type);
    ihdr += std::string(3, '\0');
    out += png_chunk("IHDR", ihdr);
    if (!spec.plte.empty()) out += png_chunk("PLTE", spec.plte);
    if (!spec.trns.empty()) out += png_chunk("tRNS", spec.trns);
    for (const std::string& chunk : spec.extra) out += chunk;
    if (spec.idat) {
        const int channels = spec.color_type == 2 ? 3 : spec.color_type == 6 ? 4 : spec.color_type == 4 ? 2 : 1;
        const std::size_t row = (static_cast<std::size_t>(spec.width) * channels * spec.depth + 7) / 8;
        std::string raw;
        for (std::uint32_t y = 0; y < spec.height; ++y) {
            raw += '\0';
            if (spec.pixels.empty()) raw += std::string(row, '\0');
            else raw += spec.pixels.substr(y * row, row);
        }
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        std::string packed(size, '\0');
        compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size()));
        packed.resize(size);
        out += png_chunk("IDAT", packed);
    }
    out += png_chunk("IEND", "");
    return out;
}

// An animation control chunk announcing `frames` frames.
inline std::string actl(std::uint32_t frames) {
    std::string data;
    put32(data, frames);
    put32(data, 0);
    return png_chunk("acTL", data);
}

// A baseline JPEG of one flat colour (RGB) or grey.
inline std::string jpeg(int width, int height, unsigned char r, unsigned char g, unsigned char b, bool grey = false) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * (grey ? 1 : 3));
    for (int x = 0; x < width; ++x) {
        if (grey) {
            row[static_cast<std::size_t>(x)] = r;
        } else {
            row[static_cast<std::size_t>(x) * 3] = r;
            row[static_cast<std::size_t>(x) * 3 + 1] = g;
            row[static_cast<std::size_t>(x) * 3 + 2] = b;
        }
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return out;
}

// An RGB PNG whose pixel (x, y) has the colour `colour(x, y)`.
template <class F>
std::string rgb_png(std::uint32_t width, std::uint32_t height, F colour) {
    PngSpec spec;
    spec.width = width;
    spec.height = height;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto c = colour(x, y);
            spec.pixels += static_cast<char>(c[0]);
            spec.pixels += static_cast<char>(c[1]);
            spec.pixels += static_cast<char>(c[2]);
        }
    }
    return png(spec);
}

}  // namespace ostrilo::gui::testing
