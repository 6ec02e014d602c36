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
#include <variant>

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
    void opt_real(const std::optional<double>& v) {
        boolean(v.has_value());
        if (v) real(*v);
    }
    void geom(const Geom& g) {
        boolean(!g.null());
        if (!g.null()) text(g.wkb());
    }
    void ints(const std::vector<int>& v) {
        count(v.size());
        for (int x : v) i64(x);
    }
    void texts(const std::vector<std::string>& v) {
        count(v.size());
        for (const auto& s : v) text(s);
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
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Any read past the end or any value out of its domain ends decoding.
struct Damaged {};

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
    std::optional<double> opt_real() {
        if (!boolean()) return std::nullopt;
        return real();
    }
    Geom geom() {
        if (!boolean()) return Geom();
        const std::string bytes = text();
        try {
            return Geom::from_wkb(bytes);
        } catch (const Error&) {
            throw Damaged{};
        }
    }
    std::vector<int> ints() {
        std::vector<int> v(count(8));
        for (int& x : v) x = integer();
        return v;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> v(count(4));
        for (auto& s : v) s = text();
        return v;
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

private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string encode_snapshot(const BoardData& board) {
    Writer w;
    // The header goes in front of the payload once the payload is known.
    w.bytes().assign(SNAPSHOT_HEADER, '\0');
    w.text(board.filename);
    w.text(board.kicad_version);
    w.count(board.layers.size());
    for (const Layer& l : board.layers) {
        w.i64(l.id);
        w.text(l.name);
        w.opt_real(l.thickness);
        w.opt_real(l.z);
    }
    w.texts(board.nets);
    w.count(board.items.size());
    for (const CopperItem& c : board.items) {
        w.text(c.id);
        w.text(c.kind);
        w.text(c.net);
        w.i64(c.layer);
        w.geom(c.polygon);
        w.text(c.label);
        w.metadata(c.metadata);
    }
    w.count(board.contacts.size());
    for (const Contact& c : board.contacts) {
        w.text(c.id);
        w.text(c.label);
        w.text(c.net);
        w.real(c.x);
        w.real(c.y);
        w.ints(c.layers);
        w.text(c.kind);
        w.texts(c.item_ids);
    }
    w.count(board.vias.size());
    for (const Via& v : board.vias) {
        w.text(v.id);
        w.text(v.net);
        w.real(v.x);
        w.real(v.y);
        w.real(v.diameter);
        w.real(v.drill);
        w.ints(v.layers);
        w.text(v.kind);
        w.text(v.unsupported_reason);
    }
    w.boolean(board.outline.has_value());
    if (board.outline) w.geom(*board.outline);
    w.opt_real(board.board_thickness);
    w.texts(board.warnings);
    w.count(board.context_items.size());
    for (const ContextItem& c : board.context_items) {
        w.text(c.id);
        w.text(c.kind);
        w.i64(c.layer);
        w.text(c.layer_name);
        w.geom(c.geometry);
        w.text(c.reference);
        w.text(c.label);
        w.text(c.net);
        w.metadata(c.metadata);
    }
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
        board.filename = r.text();
        board.kicad_version = r.text();
        board.layers.resize(r.count(8 + 4 + 2));
        for (Layer& l : board.layers) {
            l.id = r.integer();
            l.name = r.text();
            l.thickness = r.opt_real();
            l.z = r.opt_real();
        }
        board.nets = r.texts();
        board.items.resize(r.count(4 * 4 + 8 + 1 + 4));
        for (CopperItem& c : board.items) {
            c.id = r.text();
            c.kind = r.text();
            c.net = r.text();
            c.layer = r.integer();
            c.polygon = r.geom();
            c.label = r.text();
            c.metadata = r.metadata();
        }
        board.contacts.resize(r.count(4 * 3 + 16 + 4 + 4 + 4));
        for (Contact& c : board.contacts) {
            c.id = r.text();
            c.label = r.text();
            c.net = r.text();
            c.x = r.real();
            c.y = r.real();
            c.layers = r.ints();
            c.kind = r.text();
            c.item_ids = r.texts();
        }
        board.vias.resize(r.count(4 * 2 + 32 + 4 + 4 + 4));
        for (Via& v : board.vias) {
            v.id = r.text();
            v.net = r.text();
            v.x = r.real();
            v.y = r.real();
            v.diameter = r.real();
            v.drill = r.real();
            v.layers = r.ints();
            v.kind = r.text();
            v.unsupported_reason = r.text();
        }
        if (r.boolean()) {
            Geom outline = r.geom();
            if (outline.null()) throw Damaged{};
            board.outline = std::move(outline);
        }
        board.board_thickness = r.opt_real();
        board.warnings = r.texts();
        board.context_items.resize(r.count(4 * 2 + 8 + 4 + 1 + 4 * 3 + 4));
        for (ContextItem& c : board.context_items) {
            c.id = r.text();
            c.kind = r.text();
            c.layer = r.integer();
            c.layer_name = r.text();
            c.geometry = r.geom();
            c.reference = r.text();
            c.label = r.text();
            c.net = r.text();
            c.metadata = r.metadata();
        }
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
