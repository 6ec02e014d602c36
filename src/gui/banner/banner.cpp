/*
 * Turns a service record into a drawable banner: the record is checked, its image downloaded and
 * decoded to RGB, the result cached on disk, and the pixels cropped and resampled in separate
 * functions the caller runs afterwards. BannerClient::fetch drives the first part and turns every
 * failure into a null pointer; for a few service errors it falls back on cached(), which sends the
 * stored record and image through the same checks as a fresh download. The decoders work from
 * dimensions read and bounded beforehand, so no pixel buffer is sized from an unchecked header.
 * The helpers report trouble by throwing, and the C image libraries, which cannot throw, jump back
 * to a setjmp point and return false with a message.
 */
#include "gui/banner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include <jpeglib.h>
#include <png.h>

#include "ostrilo/reports.hpp"

namespace ostrilo::gui {

namespace fs = std::filesystem;

// --- the record -----------------------------------------------------------------------------------------

namespace {

// Being noreturn lets callers dereference iterators and optionals right after a failed test
// without an else branch.
[[noreturn]] void invalid(const char* text) { throw std::invalid_argument(text); }

// Code points of valid UTF-8 (the parser has already checked it), or -1 when
// a control character (U+0000-U+001F, U+007F) is present.
long field_length(const std::string& text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so only the lead byte of each
    // character counts: the two bytes C3 A9 give a length of 1. The limits in metadata() are
    // therefore in characters, not bytes.
    long count = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return -1;
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Lower-case digits only; an id or image name with A to F is refused.
bool is_hex32(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The returned pointer aliases `value`, so the caller must keep that record alive while using it.
// Checks run from cheap shape tests to the time window, and a malformed record throws even when it
// would also be out of its window.
const Json* metadata(const Json& value, std::int64_t now) {
    if (!value.is_object()) invalid("Invalid banner response");
    const auto active = value.find("active");
    if (active == value.end() || !active->is_boolean()) invalid("Invalid banner response");
    // An inactive record needs no other field, so this return has to come before the field checks;
    // a bare {"active": false} is valid.
    if (!active->get<bool>()) return nullptr;
    const std::pair<const char*, long> limits[] = {{"id", 32}, {"title", 160}, {"image_url", 2048}, {"target_url", 2048}};
    for (const auto& [key, limit] : limits) {
        const auto field = value.find(key);
        if (field == value.end() || !field->is_string()) invalid("Invalid banner field");
        const long length = field_length(field->get_ref<const std::string&>());
        // Catches three cases at once: an empty string (0), a control character (-1) and an
        // overlong text.
        if (length < 1 || length > limit) invalid("Invalid banner field");
    }
    if (!is_hex32(value["id"].get_ref<const std::string&>())) invalid("Invalid banner id");
    // Called for its exception only; the result is not used.
    https_url(value["target_url"].get_ref<const std::string&>());
    const std::string& image = value["image_url"].get_ref<const std::string&>();
    const std::string prefix = origin() + "/assets/banners/";
    // The exact length, prefix plus 32 hex digits plus the four characters of ".png", leaves no
    // room for a query, a further path segment or a different extension. The size test comes
    // first, so the substr calls after it stay in range.
    if (image.size() != prefix.size() + 36 || image.compare(0, prefix.size(), prefix) != 0 ||
        !is_hex32(std::string_view(image).substr(prefix.size(), 32)) || image.substr(prefix.size() + 32) != ".png")
        invalid("Untrusted banner image origin");
    const auto start_at = value.find("start_at");
    const auto updated_at = value.find("updated_at");
    if (start_at == value.end() || updated_at == value.end() || !json_integer(*start_at) || !json_integer(*updated_at))
        invalid("Invalid banner time");
    const std::int64_t start = *json_integer(*start_at);
    std::optional<std::int64_t> end;
    const auto end_at = value.find("end_at");
    if (end_at != value.end() && !end_at->is_null()) {
        // An end that is present but not an integer leaves the optional empty and is refused here,
        // rather than being taken for a banner without an end.
        end = json_integer(*end_at);
        if (!end || *end <= start) invalid("Invalid banner end time");
    }
    // The window is half open: with start 100 and end 200 the banner shows from 100 up to and
    // including 199. Without an end it never expires by this test.
    if (start > now || (end && *end <= now)) return nullptr;
    return &value;
}

// Reads the end without validating the record, so it answers for input metadata() has not seen. A
// fractional end is rounded down: 12.7 gives 12.
std::optional<std::int64_t> banner_end(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto end_at = record.find("end_at");
    if (end_at == record.end() || end_at->is_null()) return std::nullopt;
    if (const auto v = json_integer(*end_at)) return v;
    if (end_at->is_number()) return static_cast<std::int64_t>(std::floor(end_at->get<double>()));
    return std::nullopt;
}

// --- base64 ---------------------------------------------------------------------------------------------

std::string base64_decode(const std::string& text) {
    // Padding is mandatory, so each group has four characters. Empty text passes and decodes to an
    // empty string.
    if (text.size() % 4 != 0) invalid("Invalid base64 text");
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only in the third or fourth place of the final group; an "=" anywhere
            // else falls through to value(), which gives -1 and is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once padding has begun nothing but padding may follow, so "TQ=A" is refused.
            if (pad) invalid("Invalid base64 text");
            v[k] = value(c);
            if (v[k] < 0) invalid("Invalid base64 text");
        }
        // Four 6-bit values make 24 bits, read back as up to three bytes. "TQ==" gives 19 and 16,
        // so the triple is 0x4D0000 and the one byte is 0x4D, "M". "TR==" gives 0x4D1000, whose
        // stray bit fails the test below.
        const unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                                (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        // Bits under the padding must be zero in the canonical form.
        if ((pad == 1 && (triple & 0xFF)) || (pad == 2 && (triple & 0xFFFF))) invalid("Invalid base64 text");
        out += static_cast<char>((triple >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(triple & 0xFF);
    }
    return out;
}

// --- images ---------------------------------------------------------------------------------------------

namespace {

// Bounds both the download and the input of decode_image. The cache limit further down must stay
// large enough for this many bytes in base64.
constexpr std::size_t MAX_IMAGE_BYTES = 2097152;
constexpr unsigned char BACKDROP[3] = {16, 26, 40};

enum class Format { png, jpeg, other };

// Decides by the leading bytes alone, never by the declared media type. Known but unsupported
// kinds return `other`, so decode_image can answer them with a different error than bytes nobody
// recognises.
Format identify(const std::string& data) {
    auto starts = [&](std::string_view magic) { return data.compare(0, magic.size(), magic) == 0; };
    if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::png;
    if (starts("\xFF\xD8\xFF")) return Format::jpeg;
    // The signatures containing zero bytes are given with an explicit length, since a plain
    // literal would be cut at its first zero.
    if (starts("GIF87a") || starts("GIF89a") || starts("BM") || starts(std::string_view("II*\0", 4)) ||
        starts(std::string_view("MM\0*", 4)) || (starts("RIFF") && data.compare(8, 4, "WEBP") == 0) ||
        starts(std::string_view("\0\0\1\0", 4)))
        return Format::other;
    throw std::runtime_error("cannot identify image file");
}

// The caller must make sure four bytes exist at `at`. The step through unsigned char keeps bytes
// of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t be32(const std::string& data, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// The CRC-32 that PNG uses, in its reflected form. The table is built once, on first use, and C++
// guarantees that this initialisation is thread-safe.
std::uint32_t crc32_of(const char* bytes, std::size_t n) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// `data_at` is an offset into the whole file, not a copy, so a chunk is meaningful only together
// with the string it was read from.
struct PngChunk {
    std::string type;
    std::size_t data_at = 0;
    std::uint32_t length = 0;
};

// Walks the chunks from the signature on. With `verify`, every checksum is
// tested and the walk must reach IEND; otherwise it stops at the first IDAT.
std::vector<PngChunk> png_chunks(const std::string& data, bool verify) {
    std::vector<PngChunk> chunks;
    std::size_t at = 8;
    while (true) {
        // Length and type take 8 bytes. The signature fills bytes 0 to 7, so IHDR starts at 8, its
        // 13 data bytes at 16, its checksum at 29 and the next chunk at 33.
        if (at + 8 > data.size()) throw std::runtime_error("truncated PNG file");
        PngChunk chunk;
        chunk.length = be32(data, at);
        chunk.type = data.substr(at + 4, 4);
        chunk.data_at = at + 8;
        // Checked in both modes before anything in the chunk is read, so data and checksum lie
        // inside the file for every chunk returned.
        if (chunk.length > 0x7FFFFFFFu || chunk.data_at + chunk.length + 4 > data.size())
            throw std::runtime_error("truncated PNG file");
        if (verify) {
            const std::uint32_t stored = be32(data, chunk.data_at + chunk.length);
            // The checksum covers the type as well as the data but not the length field, hence the
            // start at `at + 4` and the extra 4 bytes.
            if (crc32_of(data.data() + at + 4, chunk.length + 4) != stored)
                throw std::runtime_error("broken PNG file (bad CRC in " + chunk.type + ")");
        }
        chunks.push_back(chunk);
        // Guarantees callers that element 0 is a full IHDR, so width and height can be read at its
        // data offset and 4 bytes after it.
        if (chunks.size() == 1 && (chunk.type != "IHDR" || chunk.length != 13)) throw std::runtime_error("not a PNG file");
        if (!verify && chunk.type == "IDAT") break;
        if (chunk.type == "IEND") break;
        at = chunk.data_at + chunk.length + 4;
    }
    return chunks;
}

// --- libpng, with errors turned into exceptions (never an exit) ---

struct PngInput {
    // One object serves as both libpng's error pointer and its read source. The message lives here
    // so that it is still available after the jump out of the failing call.
    const std::string* data;
    std::size_t at;
    char message[200];
};

void png_on_error(png_structp png, png_const_charp text) {
    auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
    std::snprintf(input->message, sizeof input->message, "%s", text ? text : "PNG error");
    // libpng requires that an error handler does not return; this jump lands in the setjmp branch
    // of png_decode_rgba.
    png_longjmp(png, 1);
}

// An empty handler replaces the library's default, which would print warnings to stderr.
void png_on_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below never runs past the end of the input.
    if (input->at + n > input->data->size()) png_error(png, "truncated PNG data");
    std::memcpy(out, input->data->data() + input->at, n);
    input->at += n;
}

// Decodes to RGBA into `rgba` (width * height * 4 bytes, already sized).
// No C++ object with a destructor lives in this frame across setjmp.
bool png_decode_rgba(const std::string& data, unsigned char* rgba, png_bytep* rows, int width, int height,
                     char* message, std::size_t message_size) {
    PngInput input{&data, 0, {0}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, png_on_error, png_on_warning);
    // No message is written on this path or the next one; the caller's buffer stays empty and it
    // supplies its own text.
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Every libpng error after this point arrives here, so the structures are released in one
    // place. It must be set before the first library call that can fail by jumping.
    if (setjmp(png_jmpbuf(png))) {
        std::snprintf(message, message_size, "%s", input.message);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Reading starts at byte 0, signature included, because libpng checks the signature itself.
    png_set_read_fn(png, &input, png_read_bytes);
    png_set_user_limits(png, 4096, 2048);
    png_read_info(png, info);
    // The caller sized `rgba` and `rows` from its own reading of the header; a different answer
    // from libpng would make the writes below overrun them.
    if (static_cast<int>(png_get_image_width(png, info)) != width ||
        static_cast<int>(png_get_image_height(png, info)) != height)
        png_error(png, "PNG header changed");
    const int type = png_get_color_type(png, info);
    // The transformations bring every colour type to 8-bit RGBA: expand turns palettes into RGB,
    // low-depth grey into 8 bits and tRNS transparency into an alpha channel, and 16-bit samples
    // are cut to 8.
    png_set_expand(png);
    png_set_strip_16(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // An opaque alpha byte is added only where none exists yet; with tRNS present, expand has
    // already produced one.
    if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // Lets png_read_image run all passes of an interlaced file. It must be requested before the
    // info update.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Confirms that the transformations gave exactly four bytes a pixel, which the row pointers
    // below rely on.
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) png_error(png, "unexpected PNG layout");
    for (int y = 0; y < height; ++y) rows[y] = rgba + static_cast<std::size_t>(y) * width * 4;
    png_read_image(png, rows);
    // Reads on to the end of the file's chunks, so damage after the last row still counts as a
    // failure.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// --- libjpeg, likewise ---

struct JpegErrors {
    // Must stay the first member: libjpeg hands back a pointer to this base, and the handler casts
    // it to the whole struct.
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_on_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    // libjpeg's standard handler would end the process; the jump returns to jpeg_run instead.
    std::longjmp(errors->jump, 1);
}

// A warning (premature end of data, corrupt entropy data) means damaged
// pixels: refuse the image rather than show a grey smear.
void jpeg_on_message(j_common_ptr cinfo, int level) {
    // Warnings have a negative level. Trace messages, at zero and above, are dropped without
    // printing.
    if (level < 0) jpeg_on_error(cinfo);
}

// Reads the header only (`pixels` null), or decodes to RGB into `pixels`.
bool jpeg_run(const std::string& data, int* width, int* height, unsigned char* pixels, char* message,
              std::size_t message_size) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    // The handlers have to be in place before the decompressor is created, because creation itself
    // reports through them.
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpeg_on_error;
    errors.base.emit_message = jpeg_on_message;
    errors.message[0] = '\0';
    jpeg_create_decompress(&cinfo);
    // Shared exit for errors from header reading through to the final scanline; it frees the
    // decompressor, while the pixel buffer stays with the caller.
    if (setjmp(errors.jump)) {
        std::snprintf(message, message_size, "%s", errors.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    *width = static_cast<int>(cinfo.image_width);
    *height = static_cast<int>(cinfo.image_height);
    if (pixels) {
        // libjpeg can turn YCCK into CMYK but neither of them into RGB, so these files are read
        // with four components and converted by hand below.
        const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
        jpeg_start_decompress(&cinfo);
        // `pixels` was sized by the caller for these dimensions, so any other output layout is
        // refused before the first row is written.
        if (static_cast<int>(cinfo.output_width) != *width || static_cast<int>(cinfo.output_height) != *height ||
            cinfo.output_components != (cmyk ? 4 : 3)) {
            std::snprintf(message, message_size, "unexpected JPEG layout");
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        // CMYK rows are converted in place from the end of the row buffer.
        unsigned char* row_buffer = pixels;
        // jpeg_read_scanlines advances output_scanline itself, which is why the loop has no
        // counter of its own.
        while (cinfo.output_scanline < cinfo.output_height) {
            const std::size_t y = cinfo.output_scanline;
            unsigned char* row = row_buffer + y * static_cast<std::size_t>(*width) * 3;
            if (!cmyk) {
                JSAMPROW target = row;
                jpeg_read_scanlines(&cinfo, &target, 1);
                continue;
            }
            // A CMYK row is wider than its RGB row; read it into the row's
            // space at the end of the image, which no earlier row uses yet.
            unsigned char* wide = row_buffer + static_cast<std::size_t>(*height) * (*width) * 3;
            JSAMPROW target = wide;
            jpeg_read_scanlines(&cinfo, &target, 1);
            // Files with an Adobe marker are taken to store ink values inverted, 255 meaning no
            // ink. Stored C 200 and K 100 become 55 and 155, and red is 200 * 100 / 255 = 78.
            const bool inverted = cinfo.saw_Adobe_marker;
            for (int x = 0; x < *width; ++x) {
                int c = wide[x * 4], m = wide[x * 4 + 1], yy = wide[x * 4 + 2], k = wide[x * 4 + 3];
                if (inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    yy = 255 - yy;
                    k = 255 - k;
                }
                row[x * 3] = static_cast<unsigned char>((255 - c) * (255 - k) / 255);
                row[x * 3 + 1] = static_cast<unsigned char>((255 - m) * (255 - k) / 255);
                row[x * 3 + 2] = static_cast<unsigned char>((255 - yy) * (255 - k) / 255);
            }
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

// Works in two stages: header and limits first, full decoding second. Nothing is allocated in
// proportion to the pixel count until the dimensions have passed.
DecodedImage decode_image(const std::string& data) {
    if (data.empty() || data.size() > MAX_IMAGE_BYTES) invalid("Invalid banner size");
    const Format format = identify(data);
    if (format == Format::other) invalid("A static PNG or JPEG is required");
    int width = 0, height = 0;
    char message[JMSG_LENGTH_MAX + 200] = {0};
    if (format == Format::png) {
        const std::vector<PngChunk> head = png_chunks(data, false);
        for (const PngChunk& chunk : head) {
            // acTL is the animation control chunk of an animated PNG and begins with the frame
            // count. The standard places it before the first IDAT, so the short walk is enough to
            // find it; a count of 1 is still a still image.
            if (chunk.type == "acTL" && chunk.length >= 8 && be32(data, chunk.data_at) != 1)
                invalid("A static PNG or JPEG is required");
        }
        const std::uint32_t w = be32(data, head[0].data_at), h = be32(data, head[0].data_at + 4);
        // Brings values beyond the range of int down to a number the limit below still refuses, so
        // a huge width cannot turn negative in the cast.
        width = w > 100000 ? 100000 : static_cast<int>(w);
        height = h > 100000 ? 100000 : static_cast<int>(h);
    } else if (!jpeg_run(data, &width, &height, nullptr, message, sizeof message)) {
        throw std::runtime_error(message);
    }
    // The pixel limit is tighter than the two sides together: 4096 x 1024 is exactly 4,194,304 and
    // passes, 4096 x 2048 does not.
    if (width < 1 || width > 4096 || height < 1 || height > 2048 ||
        static_cast<long>(width) * height > 4194304L)
        invalid("Invalid banner dimensions");
    DecodedImage image;
    image.width = width;
    image.height = height;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    if (format == Format::png) {
        // The returned list is not needed; the call throws if a checksum is wrong or IEND is
        // missing.
        png_chunks(data, true);  // integrity: every checksum up to IEND
        std::vector<unsigned char> rgba(count * 4);
        std::vector<png_bytep> rows(static_cast<std::size_t>(height));
        if (!png_decode_rgba(data, rgba.data(), rows.data(), width, height, message, sizeof message))
            throw std::runtime_error(message[0] ? message : "PNG decoding failed");
        image.pixels.resize(count * 3);
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned a = rgba[i * 4 + 3];
            for (int c = 0; c < 3; ++c) {
                const unsigned src = rgba[i * 4 + static_cast<std::size_t>(c)];
                // Blends with the backdrop, adding 127 to round to nearest. Source 200 with alpha
                // 128 on backdrop 16 gives (25600 + 2032 + 127) / 255 = 108. Alpha 255 returns the
                // source unchanged, alpha 0 the backdrop.
                image.pixels[i * 3 + static_cast<std::size_t>(c)] =
                    static_cast<unsigned char>((src * a + BACKDROP[c] * (255 - a) + 127) / 255);
            }
        }
    } else {
        // Room for one CMYK row beyond the RGB image, used while converting.
        std::vector<unsigned char> pixels(count * 3 + static_cast<std::size_t>(width) * 4);
        int w = 0, h = 0;
        if (!jpeg_run(data, &w, &h, pixels.data(), message, sizeof message))
            throw std::runtime_error(message[0] ? message : "JPEG decoding failed");
        // Drops the spare row again, so the result holds exactly three bytes a pixel as
        // DecodedImage promises.
        pixels.resize(count * 3);
        image.pixels = std::move(pixels);
    }
    return image;
}

// --- crop and resample ----------------------------------------------------------------------------------

CropBox cover_crop(int image_w, int image_h, int area_w, int area_h) {
    // The larger ratio makes the image fill the area in both directions. For a 400 x 100 image and
    // an area of 180 x 60 the ratios are 0.45 and 0.6; 0.6 gives a crop of 300 x 100, from 50 to
    // 350 across. All four sizes must be positive, since they end up as divisors.
    const double ratio = std::max(static_cast<double>(area_w) / image_w, static_cast<double>(area_h) / image_h);
    // The min keeps floating-point rounding from making the crop a hair larger than the image,
    // which would give a negative left or top.
    const double crop_w = std::min(static_cast<double>(image_w), area_w / ratio);
    const double crop_h = std::min(static_cast<double>(image_h), area_h / ratio);
    const double left = (image_w - crop_w) / 2.0;
    const double top = (image_h - crop_h) / 2.0;
    return {left, top, left + crop_w, top + crop_h};
}

namespace {

double lanczos(double x) {
    auto sinc = [](double v) {
        // The limit at zero is 1; computing it would divide zero by zero.
        if (v == 0.0) return 1.0;
        v *= M_PI;
        return std::sin(v) / v;
    };
    if (x > -3.0 && x < 3.0) return sinc(x) * sinc(x / 3.0);
    return 0.0;
}

// For each output position, `first` is the index of the first input sample and `weights` holds the
// factors for that sample and the ones following it.
struct Taps {
    std::vector<int> first;
    std::vector<std::vector<double>> weights;
};

// Computes the filter for one axis; resample calls it once for the columns and once for the rows.
// `in0` and `in1` are the box edges and may be fractional.
Taps coefficients(int in_size, double in0, double in1, int out_size) {
    const double scale = (in1 - in0) / out_size;
    // When shrinking, the filter is stretched by the scale so that every input sample contributes;
    // when enlarging, it keeps its natural width of three samples either side.
    const double filterscale = std::max(scale, 1.0);
    const double support = 3.0 * filterscale;
    Taps taps;
    taps.first.resize(static_cast<std::size_t>(out_size));
    taps.weights.resize(static_cast<std::size_t>(out_size));
    for (int xx = 0; xx < out_size; ++xx) {
        // Sample x has its centre at x + 0.5. For the box 50 to 350 and 180 outputs, the scale is
        // 1.667 and the support 5; output 0 is centred on 50.83 and reads samples 46 to 55. The
        // taps may thus reach outside the box, but are clamped to the image.
        const double center = in0 + (xx + 0.5) * scale;
        const int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
        const int xmax = std::min(static_cast<int>(center + support + 0.5), in_size);
        std::vector<double>& w = taps.weights[static_cast<std::size_t>(xx)];
        double total = 0.0;
        for (int x = xmin; x < xmax; ++x) {
            const double v = lanczos((x - center + 0.5) / filterscale);
            w.push_back(v);
            total += v;
        }
        // Dividing by the sum makes the weights add up to 1, so a flat colour keeps its value even
        // at the image edge, where part of the filter is cut off.
        if (total != 0.0)
            for (double& v : w) v /= total;
        taps.first[static_cast<std::size_t>(xx)] = xmin;
    }
    return taps;
}

// Lanczos weights can be negative, so sums may fall below 0 or above 255 beside hard edges;
// without the clamp the cast would go wrong there.
unsigned char clip8(double v) {
    const double r = std::floor(v + 0.5);
    return static_cast<unsigned char>(r < 0 ? 0 : r > 255 ? 255 : r);
}

}  // namespace

// Filters columns first, then rows, which costs far fewer multiplications than a two-dimensional
// kernel. `rgb` must hold width * height * 3 bytes; the size is not checked here.
std::vector<unsigned char> resample(const std::vector<unsigned char>& rgb, int width, int height, const CropBox& box,
                                    int out_w, int out_h) {
    const Taps horizontal = coefficients(width, box.left, box.right, out_w);
    const Taps vertical = coefficients(height, box.top, box.bottom, out_h);
    // Only the rows the vertical pass reads are resampled horizontally.
    int row0 = height, row1 = 0;
    for (int y = 0; y < out_h; ++y) {
        row0 = std::min(row0, vertical.first[static_cast<std::size_t>(y)]);
        row1 = std::max(row1, vertical.first[static_cast<std::size_t>(y)] +
                                  static_cast<int>(vertical.weights[static_cast<std::size_t>(y)].size()));
    }
    // With `out_h` zero the loop leaves row0 at `height` and row1 at 0; this keeps the difference
    // from going negative.
    row0 = std::min(row0, row1);
    const std::size_t rows = static_cast<std::size_t>(row1 - row0);
    // The values between the passes stay in double, so rounding and clamping happen once, at the
    // end.
    std::vector<double> middle(rows * static_cast<std::size_t>(out_w) * 3);
    for (std::size_t r = 0; r < rows; ++r) {
        const unsigned char* src = rgb.data() + (static_cast<std::size_t>(row0) + r) * static_cast<std::size_t>(width) * 3;
        for (int x = 0; x < out_w; ++x) {
            const auto& w = horizontal.weights[static_cast<std::size_t>(x)];
            const int first = horizontal.first[static_cast<std::size_t>(x)];
            double acc[3] = {0, 0, 0};
            for (std::size_t k = 0; k < w.size(); ++k) {
                const unsigned char* p = src + static_cast<std::size_t>(first + static_cast<int>(k)) * 3;
                acc[0] += p[0] * w[k];
                acc[1] += p[1] * w[k];
                acc[2] += p[2] * w[k];
            }
            double* out = middle.data() + (r * static_cast<std::size_t>(out_w) + static_cast<std::size_t>(x)) * 3;
            out[0] = acc[0];
            out[1] = acc[1];
            out[2] = acc[2];
        }
    }
    std::vector<unsigned char> result(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(out_h) * 3);
    for (int y = 0; y < out_h; ++y) {
        const auto& w = vertical.weights[static_cast<std::size_t>(y)];
        // `middle` starts at source row row0, so the row index has to be shifted by it.
        const int first = vertical.first[static_cast<std::size_t>(y)] - row0;
        for (int x = 0; x < out_w; ++x) {
            double acc[3] = {0, 0, 0};
            for (std::size_t k = 0; k < w.size(); ++k) {
                const double* p =
                    middle.data() +
                    (static_cast<std::size_t>(first + static_cast<int>(k)) * static_cast<std::size_t>(out_w) +
                     static_cast<std::size_t>(x)) * 3;
                acc[0] += p[0] * w[k];
                acc[1] += p[1] * w[k];
                acc[2] += p[2] * w[k];
            }
            unsigned char* out =
                result.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(out_w) + static_cast<std::size_t>(x)) * 3;
            out[0] = clip8(acc[0]);
            out[1] = clip8(acc[1]);
            out[2] = clip8(acc[2]);
        }
    }
    return result;
}

// --- the client -----------------------------------------------------------------------------------------

fs::path default_cache_path() {
    fs::path base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative or empty value is ignored and the home folder is tried instead, so the cache
    // never depends on the working directory.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return {};
        base = fs::path(home) / ".cache";
    }
    return base / "Brastoke" / "RailvaneApp" / "banner-cache.json";
}

// A null `api` and an empty `cache` are replaced here, so later code need not test `api` for null.
// The clock and the rename hook are kept as given and tested when used.
BannerClient::BannerClient(std::shared_ptr<AccountAPI> api_, fs::path cache_, std::function<double()> clock,
                           BeforeRename before_rename)
    : api(api_ ? std::move(api_) : std::make_shared<AccountAPI>()),
      cache(cache_.empty() ? default_cache_path() : std::move(cache_)), clock_(std::move(clock)),
      before_rename_(std::move(before_rename)) {}

// All time decisions in this class go through this virtual method, so an override or an injected
// clock governs the time window and the cache age alike.
double BannerClient::clock() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// A largest image of 2,097,152 bytes takes 2,796,204 characters in base64, which leaves 203,796
// bytes for the record and the JSON around it.
constexpr std::size_t MAX_CACHE_BYTES = 3000000;
constexpr std::int64_t CACHE_LIFETIME = 86400;

std::int64_t whole_seconds(double t) { return static_cast<std::int64_t>(std::trunc(t)); }

// Must be given the errno value itself, taken before another call can change it.
[[noreturn]] void cache_failure(int error) { throw std::system_error(error, std::generic_category(), "banner cache"); }

// The cache file's text, or nullopt when there is none to use. Opened without
// waiting (a FIFO planted there would otherwise hold the worker in open for
// ever) and without following a link; only a regular file of this user within
// the size bound is read.
std::optional<std::string> read_bounded(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file is a normal case. Other open errors, including the refusal of a
        // symbolic link, are thrown, and fetch() turns them into no banner.
        if (errno == ENOENT) return std::nullopt;
        cache_failure(errno);
    }
    // Closes the descriptor on every return and throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Examines the open descriptor and not the path, so the file tested is the very one read even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) cache_failure(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) cache_failure(EPERM);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > MAX_CACHE_BYTES) return std::nullopt;
    std::string text;
    char buffer[65536];
    // The size from fstat is not relied on: the loop may pass the limit by at most one buffer,
    // then stops, and the length is tested again.
    while (text.size() <= MAX_CACHE_BYTES) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cache_failure(errno);
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > MAX_CACHE_BYTES) return std::nullopt;  // it grew while being read
    return text;
}

// `banner_enabled` may come as any JSON type. Null, false, zero and empty strings, arrays or
// objects count as off; the string "false" is not empty and counts as on.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

// Without a semicolon, find returns npos and the whole text is kept. "image/png; q=1" gives
// "image/png"; case and spaces are left as they are.
std::string media_type(const std::string& content_type) { return content_type.substr(0, content_type.find(';')); }

// The cache folder is trusted only when it is a real directory of this user:
// a planted folder must neither feed banners to the window nor receive its
// files. Before writing, a folder of this user that others may open is
// closed to them; before reading, one that others may write to is refused
// instead, since what it holds may have been put there by another.
void check_private_folder(const fs::path& folder, bool repair) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a folder fails the directory test
    // below.
    if (::lstat(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "banner cache folder");
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::system_error(EPERM, std::generic_category(), "banner cache folder");
    if (!repair) {
        // Mode 0755 passes here, as others can only read; 0775 is refused. When writing, both are
        // changed to 0700 instead.
        if ((st.st_mode & 022) != 0) throw std::system_error(EPERM, std::generic_category(), "banner cache folder");
        return;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "banner cache folder");
}

// Makes every missing folder of `folder` with mode 0700, then checks it.
void ensure_private_folder(const fs::path& folder) {
    fs::path built;
    // Goes down from the root one component at a time. An existing entry is accepted at each step,
    // and only the last folder is checked and tightened; its parents keep their mode.
    for (const fs::path& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "banner cache folder");
    }
    check_private_folder(folder, true);
}

// Whether the folder of an existing cache file may be read or changed.
bool trusted_folder(const fs::path& cache) {
    // A missing folder also gives false, so callers see "no cache" instead of an error.
    try {
        check_private_folder(cache.parent_path(), false);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The engine is per thread, so no lock is needed. The name need not be unique by itself:
// write_cache creates the file exclusively and tries another name on a clash.
std::string unique_suffix() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, 35);
    std::string out;
    for (int k = 0; k < 12; ++k) out += alphabet[pick(engine)];
    return out;
}

}  // namespace

// Writes a temporary file beside the cache file and renames it over the old one, so a reader sees
// either the complete old text or the complete new one. Any failure removes the temporary and
// leaves the old cache in place.
void BannerClient::write_cache(const Json& meta, const std::string& data) {
    if (cache.empty()) return;
    const fs::path folder = cache.parent_path();
    ensure_private_folder(folder);
    Json document = Json::object();
    document["fetched_at"] = whole_seconds(clock());
    document["metadata"] = meta;
    document["image"] = reports::base64(data);
    // The text is finished before a file is created, so a failure in building it leaves nothing to
    // clean up.
    const std::string text = json_text(document, true, true);
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        // The temporary sits in the same folder because rename cannot move a file between file
        // systems.
        temp = folder / (cache.filename().string() + "." + unique_suffix() + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name clash is worth another attempt; any other error would most likely repeat.
        if (fd < 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), "banner cache");
    }
    if (fd < 0) throw std::system_error(EEXIST, std::generic_category(), "banner cache");
    try {
        std::size_t done = 0;
        // write may take only part of the text, so the loop continues from the bytes already
        // accepted.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "banner cache");
            }
            done += static_cast<std::size_t>(n);
        }
        const int closing = fd;
        // Cleared before closing, so that the handler below does not close the same descriptor a
        // second time when close reports an error.
        fd = -1;
        // A delayed write error may surface only here, so it is checked before the file replaces
        // the old cache.
        if (::close(closing) != 0) throw std::system_error(errno, std::generic_category(), "banner cache");
        if (before_rename_) before_rename_();
        if (::rename(temp.c_str(), cache.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "banner cache");
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
}

std::shared_ptr<const Banner> BannerClient::cached() {
    if (cache.empty() || !trusted_folder(cache)) return nullptr;
    const std::optional<std::string> text = read_bounded(cache);
    if (!text) return nullptr;
    const Json document = parse_json(*text);
    if (!document.is_object()) throw std::invalid_argument("Invalid banner cache");
    const std::int64_t now = whole_seconds(clock());
    const auto fetched_at = document.find("fetched_at");
    if (fetched_at == document.end()) return nullptr;
    const std::optional<std::int64_t> fetched = json_integer(*fetched_at);
    // A negative age, from a clock that has been set back, is refused like an expired one. An age
    // of 86,399 seconds is still accepted, 86,400 is not.
    if (!fetched || now - *fetched < 0 || now - *fetched >= CACHE_LIFETIME) return nullptr;
    // A missing record becomes JSON null, which metadata() rejects as malformed. It is static so
    // that the reference below stays valid.
    static const Json absent;
    const auto record = document.find("metadata");
    const Json& value = record == document.end() ? absent : *record;
    // The record is judged against the present time again, so a banner that has ended since it was
    // stored is not shown although the cache file is fresh.
    const Json* meta = metadata(value, now);
    if (!meta) return nullptr;
    DecodedImage image = decode_image(base64_decode(document.at("image").get<std::string>()));
    return std::make_shared<const Banner>((*meta)["title"].get<std::string>(), (*meta)["target_url"].get<std::string>(),
                                          *meta, std::move(image.pixels), image.width, image.height);
}

// Asks for the configuration, then the record, then the image, and lets every failure out as an
// exception for fetch() to sort.
std::shared_ptr<const Banner> BannerClient::fetch_unguarded() {
    const Json config = api->call("config");
    const auto enabled = config.find("banner_enabled");
    if (enabled == config.end()) throw std::runtime_error("Invalid banner configuration");
    // With banners switched off, an inactive record is used without a second call, so that case
    // takes the same path below as a banner withdrawn by the service.
    const Json record = truthy(*enabled) ? api->call("banner") : Json{{"active", false}};
    // `meta` points into `record`, which therefore has to live until the banner is built.
    const Json* meta = metadata(record, whole_seconds(clock()));
    if (!meta) {
        std::error_code ignored;
        // A valid answer of "no banner" also deletes the stored one, so it cannot reappear at the
        // next outage. A malformed record throws before this and leaves the cache alone.
        if (!cache.empty() && trusted_folder(cache)) fs::remove(cache, ignored);
        return nullptr;
    }
    // Downloaded every time: the cache answers only for a service that
    // cannot be reached, never in its place.
    const Reply reply = api->transport->request((*meta)["image_url"].get<std::string>(), "GET", std::nullopt,
                                                MAX_IMAGE_BYTES);
    const std::string type = media_type(reply.content_type);
    // The label only has to be one of the two types; decode_image then goes by the bytes
    // themselves.
    if (reply.status != 200 || (type != "image/png" && type != "image/jpeg"))
        throw std::invalid_argument("Invalid banner image response");
    // Decoded before it is stored, so an image that does not decode never replaces a usable cache.
    DecodedImage image = decode_image(reply.body);
    try {
        write_cache(*meta, reply.body);
    } catch (const std::system_error&) {
        // A cache that cannot be written costs only the fallback later.
    }
    return std::make_shared<const Banner>((*meta)["title"].get<std::string>(), (*meta)["target_url"].get<std::string>(),
                                          *meta, std::move(image.pixels), image.width, image.height);
}

std::shared_ptr<const Banner> BannerClient::fetch() {
    if (origin().empty()) return nullptr;  // the service is switched off
    try {
        return fetch_unguarded();
    } catch (const AccountError& e) {
        // Only these three reasons allow the cached banner, whichever request raised them. Any
        // other failure, such as a malformed record or a bad image, gives no banner at all.
        if (e.reason == "network_unavailable" || e.reason == "service_unavailable" || e.reason == "rate_limited") {
            try {
                return cached();
            } catch (...) {
                // A damaged cache file makes cached() throw; it is caught here because an
                // exception leaving a handler would not reach the catch-all below.
                return nullptr;
            }
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace ostrilo::gui
