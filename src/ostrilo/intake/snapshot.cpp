// The board snapshot file, by which the child process hands its read back.
#include "ostrilo/intake.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/intake/file_bytes.hpp"
#include "ostrilo/text.hpp"

// Layout: "OSTRSNAP" (8 bytes), format version (u32), payload length (u64),
// SHA-256 of the payload (32 bytes), payload. All integers little-endian;
// reals as their IEEE-754 bit patterns; texts, byte strings and lists
// prefixed with their u32 length; optional values and geometries with a tag
// byte (0 absent, 1 present); geometries as little-endian 2-D WKB.

namespace ostrilo {

namespace {

constexpr char SNAPSHOT_MAGIC[8] = {'O', 'S', 'T', 'R', 'S', 'N', 'A', 'P'};
constexpr std::uint32_t SNAPSHOT_VERSION = 1;
constexpr std::size_t SNAPSHOT_HEADER = 8 + 4 + 8 + 32;

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
        throw RuntimeError("SHA-256 digest failed.");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// A record the snapshot carries: it lists its fields for every boundary.
template <typename R>
concept Fielded = requires(R& r) { visit_fields(r, [](const char*, auto&) {}); };

// The payload is every field of the snapshot, walked in the order its record
// lists them: a field added to a record is written and read back with it.
// Values go as they are held, reals as their raw bits.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void real(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void count(std::size_t n) {
        if (n > 0xFFFFFFFFu) throw RuntimeError("Board snapshot is too large to be written.");
        u32(static_cast<std::uint32_t>(n));
    }
    void text(std::string_view s) {
        count(s.size());
        out_.append(s);
    }
    void geom(const Geom& g) {
        boolean(!g.null());
        if (!g.null()) text(g.wkb());
    }
    void metadata(const Metadata& m) {
        count(m.size());
        for (const auto& [key, value] : m) {
            text(key);
            if (const double* d = std::get_if<double>(&value)) {
                u8(0);
                real(*d);
            } else if (const bool* b = std::get_if<bool>(&value)) {
                u8(1);
                boolean(*b);
            } else {
                const auto& p = std::get<std::pair<double, double>>(value);
                u8(2);
                real(p.first);
                real(p.second);
            }
        }
    }

    void put(const std::string& v) { text(v); }
    void put(CopperKind v) { text(text_of(v)); }
    void put(int v) { i64(v); }
    void put(double v) { real(v); }
    void put(bool v) { boolean(v); }
    void put(const Geom& v) { geom(v); }
    void put(const ItemShape& v) { geom(v.geom()); }
    void put(const Metadata& v) { metadata(v); }
    template <typename T>
    void put(const std::optional<T>& v) {
        boolean(v.has_value());
        if (v) put(*v);
    }
    template <typename T>
    void put(const std::vector<T>& v) {
        count(v.size());
        for (const T& e : v) put(e);
    }
    template <Fielded R>
    void put(const R& record) {
        visit_fields(record, [this](const char*, const auto& v) { put(v); });
    }

    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Any read past the end or any value out of its domain ends decoding.
struct Damaged {};

// The fewest bytes a value of type T takes, by which a list length that
// cannot fit in what is left is refused before anything is made for it.
template <typename T>
struct Smallest;

template <typename T>
std::size_t smallest() {
    return Smallest<T>::bytes();
}

template <typename T>
struct Smallest {
    static std::size_t bytes() {
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>) {
            return 8;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, Geom> || std::is_same_v<T, ItemShape>) {
            return 1;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, CopperKind> ||
                             std::is_same_v<T, Metadata>) {
            return 4;
        } else {
            static const std::size_t record = [] {
                T probe{};
                std::size_t n = 0;
                visit_fields(probe, [&n](const char*, auto& v) { n += smallest<std::remove_cvref_t<decltype(v)>>(); });
                return n;
            }();
            return record;
        }
    }
};

// A tag before an optional value, a length before a list.
template <typename T>
struct Smallest<std::optional<T>> {
    static std::size_t bytes() { return 1; }
};
template <typename T>
struct Smallest<std::vector<T>> {
    static std::size_t bytes() { return 4; }
};

class Reader {
public:
    explicit Reader(std::string_view bytes) : in_(bytes) {}
    bool done() const { return pos_ == in_.size(); }
    std::string_view take(std::size_t n) {
        if (n > in_.size() - pos_) throw Damaged{};
        std::string_view part = in_.substr(pos_, n);
        pos_ += n;
        return part;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint32_t u32() {
        std::string_view b = take(4);
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    std::uint64_t u64() {
        std::string_view b = take(8);
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    int integer() {
        const auto v = static_cast<std::int64_t>(u64());
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) throw Damaged{};
        return static_cast<int>(v);
    }
    double real() { return std::bit_cast<double>(u64()); }
    bool boolean() {
        const std::uint8_t v = u8();
        if (v > 1) throw Damaged{};
        return v == 1;
    }
    // A list length, refused when even its smallest elements cannot fit.
    std::size_t count(std::size_t min_element_size) {
        const std::size_t n = u32();
        if (min_element_size > 0 && n > (in_.size() - pos_) / min_element_size) throw Damaged{};
        return n;
    }
    std::string text() { return std::string(take(u32())); }
    Geom geom() {
        if (!boolean()) return Geom();
        const std::string bytes = text();
        try {
            return Geom::from_wkb(bytes);
        } catch (const Error&) {
            throw Damaged{};
        }
    }
    Metadata metadata() {
        Metadata m;
        const std::size_t n = count(6);
        for (std::size_t i = 0; i < n; ++i) {
            std::string key = text();
            MetaValue value;
            switch (u8()) {
                case 0: value = real(); break;
                case 1: value = boolean(); break;
                case 2: {
                    const double a = real();
                    const double b = real();
                    value = std::make_pair(a, b);
                    break;
                }
                default: throw Damaged{};
            }
            if (!m.emplace(std::move(key), value).second) throw Damaged{};
        }
        return m;
    }

    void get(std::string& v) { v = text(); }
    void get(CopperKind& v) {
        const auto kind = copper_kind_named(text());
        if (!kind) throw Damaged{};
        v = *kind;
    }
    void get(int& v) { v = integer(); }
    void get(double& v) { v = real(); }
    void get(bool& v) { v = boolean(); }
    void get(Geom& v) { v = geom(); }
    void get(ItemShape& v) { v = geom(); }
    void get(Metadata& v) { v = metadata(); }
    template <typename T>
    void get(std::optional<T>& v) {
        if (!boolean()) {
            v.reset();
            return;
        }
        T value{};
        get(value);
        // A geometry marked present (the outline) must be one.
        if constexpr (std::is_same_v<T, Geom>)
            if (value.null()) throw Damaged{};
        v = std::move(value);
    }
    template <typename T>
    void get(std::vector<T>& v) {
        v.resize(count(smallest<T>()));
        for (T& e : v) get(e);
    }
    template <Fielded R>
    void get(R& record) {
        visit_fields(record, [this](const char*, auto& v) { get(v); });
    }

private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string encode_snapshot(const BoardData& board) {
    Writer w;
    // The header goes in front of the payload once the payload is known.
    w.bytes().assign(SNAPSHOT_HEADER, '\0');
    w.put(board);
    std::string out = std::move(w.bytes());
    const std::string_view payload = std::string_view(out).substr(SNAPSHOT_HEADER);
    Writer head;
    head.bytes().append(SNAPSHOT_MAGIC, sizeof SNAPSHOT_MAGIC);
    head.u32(SNAPSHOT_VERSION);
    head.u64(payload.size());
    head.bytes() += sha256(payload);
    out.replace(0, SNAPSHOT_HEADER, head.bytes());
    return out;
}

BoardData decode_snapshot(std::string_view bytes) {
    try {
        Reader head(bytes);
        if (bytes.size() < SNAPSHOT_HEADER) throw Damaged{};
        if (head.take(8) != std::string_view(SNAPSHOT_MAGIC, sizeof SNAPSHOT_MAGIC)) throw Damaged{};
        if (head.u32() != SNAPSHOT_VERSION) throw Damaged{};
        if (head.u64() != bytes.size() - SNAPSHOT_HEADER) throw Damaged{};
        const std::string_view digest = head.take(32);
        const std::string_view payload = bytes.substr(SNAPSHOT_HEADER);
        if (sha256(payload) != digest) throw Damaged{};

        Reader r(payload);
        BoardData board;
        r.get(board);
        if (!r.done()) throw Damaged{};
        return board;
    } catch (const Damaged&) {
        throw RuntimeError(INVALID_SNAPSHOT_MESSAGE);
    }
}

void write_snapshot_file(const std::string& path, const BoardData& board) {
    const std::string bytes = encode_snapshot(board);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("Cannot write board snapshot " + repr(path) + ": " + std::strerror(errno) + ".");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw OSError("Cannot write board snapshot " + repr(path) + ".");
}

BoardData read_snapshot_file(const std::string& path) {
    return decode_snapshot(intake::read_file_bytes(path, "board snapshot"));
}

}  // namespace ostrilo
