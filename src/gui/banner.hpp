// The header banner without its window: the banner record check, the
// immutable banner value, image decoding, the crop-and-resample step and the
// client that fetches a banner with its disk cache. No toolkit header here;
// the widget (banner/widget.hpp) draws what this unit hands it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/courier.hpp"

namespace ostrilo::gui {

// Height of the banner panel in DIP; its minimum width is 180 DIP.
inline constexpr int HEADER_BANNER_HEIGHT = 60;

// One banner, fixed once made: read from any thread without a lock.
struct Banner {
    Banner(std::string title_, std::string target_, Json metadata_, std::vector<unsigned char> pixels_, int width_,
           int height_)
        : title(std::move(title_)), target(std::move(target_)), metadata(std::move(metadata_)),
          pixels(std::move(pixels_)), width(width_), height(height_) {}
    const std::string title;
    const std::string target;
    const Json metadata;                     // the whole validated record
    const std::vector<unsigned char> pixels;  // RGB rows, top to bottom, 3 * width bytes each
    const int width;
    const int height;
};

// Validates a banner record. Returns the record itself when it is valid,
// active and current at `now`; nullptr when it is inactive or outside its
// time window. Throws std::invalid_argument with "Invalid banner response",
// "Invalid banner field", "Invalid banner id", the URL check's text,
// "Untrusted banner image origin", "Invalid banner time" or "Invalid banner
// end time" when it is malformed.
const Json* metadata(const Json& value, std::int64_t now);

// The record's end second, when it has one ("end_at" not null).
std::optional<std::int64_t> banner_end(const Json& record);

// --- images ---------------------------------------------------------------------------------------------

struct DecodedImage {
    std::vector<unsigned char> pixels;  // RGB
    int width = 0;
    int height = 0;
};

// A single-frame PNG or JPEG within 2 MiB, 4096 x 2048 and 4,194,304 pixels,
// flattened onto (16, 26, 40). Throws std::invalid_argument with "Invalid
// banner size", "A static PNG or JPEG is required" or "Invalid banner
// dimensions"; std::runtime_error for bytes the decoders refuse (unknown
// kind, bad checksum, truncated data).
DecodedImage decode_image(const std::string& data);

// The part of an image that covers an area of `area_w` x `area_h` when scaled
// uniformly, centred, in fractional image pixels.
struct CropBox {
    double left, top, right, bottom;
};
CropBox cover_crop(int image_w, int image_h, int area_w, int area_h);

// Lanczos (a = 3) resampling of the box of an RGB image to `out_w` x `out_h`;
// the support widens when shrinking, and the box is honoured to the fraction.
std::vector<unsigned char> resample(const std::vector<unsigned char>& rgb, int width, int height, const CropBox& box,
                                    int out_w, int out_h);

// Strict base64 (standard alphabet, "=" padding, nothing else). Throws
// std::invalid_argument.
std::string base64_decode(const std::string& text);

// --- the client -----------------------------------------------------------------------------------------

// The per-user cache file: $XDG_CACHE_HOME (or ~/.cache), then
// Brastoke/RailvaneApp/banner-cache.json. Empty when no such folder can be
// named (no absolute home or cache folder).
std::filesystem::path default_cache_path();

class BannerClient {
public:
    // Called just before the cache file is renamed into place; whatever it
    // throws stands for a failing file system (tests pass their own).
    using BeforeRename = std::function<void()>;

    // `api` none: a default service client; `cache` empty: the default path
    // (which may be empty too: then there is no disk cache); `clock` none:
    // the wall clock in seconds since the epoch; `before_rename` none:
    // nothing.
    explicit BannerClient(std::shared_ptr<AccountAPI> api = nullptr, std::filesystem::path cache = {},
                          std::function<double()> clock = nullptr, BeforeRename before_rename = nullptr);
    virtual ~BannerClient() = default;

    // The banner to show now, or nullptr; never throws.
    virtual std::shared_ptr<const Banner> fetch();
    // Seconds since the epoch; callable from any thread.
    virtual double clock() const;

    // The banner kept in the cache file, or nullptr; throws on a malformed file.
    std::shared_ptr<const Banner> cached();

    const std::shared_ptr<AccountAPI> api;
    const std::filesystem::path cache;

private:
    std::shared_ptr<const Banner> fetch_unguarded();
    void write_cache(const Json& meta, const std::string& data);

    std::function<double()> clock_;
    BeforeRename before_rename_;
};

}  // namespace ostrilo::gui
