// The grid index of a uniform layer: from a square's key to the nodes of its
// cells, tiled where the copper is dense and hashed where it is sparse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrilo::meshing {

// Map from a grid key (ix, iy) to the node indices of its cells, in the order
// keys were first used. Open addressing on a packed key; most keys hold one
// node, further nodes go to a shared overflow chain.
class GridIndex {
public:
    struct Entry {
        std::int32_t ix, iy;
        std::int32_t first;
        std::int32_t head = -1, tail = -1;  // overflow chain
    };

    // Keys in columns [ix0, ix0 + nx) and rows [iy0, iy0 + ny) are looked up
    // in tiles of squares instead of by hash: a key's neighbours (the next
    // key cut, the squares beside it when faces are joined) then lie in the
    // same few cache lines, where hashed slots are each a miss. A tile's
    // slots are made when its first key is filed, so sparse copper (tracks
    // across a board) costs little more than its own keys.
    void use_tiles(std::int64_t ix0, std::int64_t iy0, std::int64_t nx, std::int64_t ny) {
        ix0_ = ix0;
        iy0_ = iy0;
        nx_ = nx;
        ny_ = ny;
        tiles_x_ = (nx + TILE - 1) / TILE;
        tile_at_.assign(static_cast<std::size_t>(tiles_x_ * ((ny + TILE - 1) / TILE)), -1);
    }

    // Room for `count` keys, so that filing them moves and rehashes nothing
    // (and, among the tiles, for the slots of as many tiles as `count` keys
    // fill).
    void reserve(std::size_t count) {
        entries_.reserve(count);
        if (!tile_at_.empty()) {
            const auto per_tile = static_cast<std::size_t>(TILE * TILE);
            tile_slots_.reserve(std::min(tile_at_.size(), count / per_tile + 1) * per_tile);
            return;
        }
        std::size_t capacity = 64;
        while (capacity < 2 * (count + 1)) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }

    void add(std::int64_t ix, std::int64_t iy, std::int64_t node) {
        std::int32_t* slot = nullptr;
        if (const std::ptrdiff_t at = make_tile_slot(ix, iy); at >= 0) {
            slot = &tile_slots_[static_cast<std::size_t>(at)];
        } else {
            if ((hashed_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(64, slots_.size() * 2));
            slot = &slots_[slot_of(ix, iy)];
            if (*slot < 0) ++hashed_;
        }
        if (*slot < 0) {
            *slot = static_cast<std::int32_t>(entries_.size());
            entries_.push_back(Entry{static_cast<std::int32_t>(ix), static_cast<std::int32_t>(iy),
                                     static_cast<std::int32_t>(node)});
            return;
        }
        Entry& e = entries_[static_cast<std::size_t>(*slot)];
        auto link = static_cast<std::int32_t>(overflow_.size());
        overflow_.push_back({static_cast<std::int32_t>(node), -1});
        if (e.tail < 0)
            e.head = link;
        else
            overflow_[static_cast<std::size_t>(e.tail)].second = link;
        e.tail = link;
    }

    const Entry* find(std::int64_t ix, std::int64_t iy) const {
        std::int32_t i = -1;
        if (in_tiles(ix, iy)) {
            const std::int32_t tile = tile_at_[tile_index(ix, iy)];
            if (tile >= 0) i = tile_slots_[static_cast<std::size_t>(slot_in_tile(tile, ix, iy))];
        } else if (!slots_.empty()) {
            i = slots_[slot_of(ix, iy)];
        }
        return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)];
    }

    const std::vector<Entry>& entries() const { return entries_; }
    // The slots of the tiles made so far, row by row of squares in each.
    const std::vector<std::int32_t>& tile_slots() const { return tile_slots_; }

    // Node indices of an entry, ascending (creation order).
    void nodes(const Entry& e, std::vector<std::int64_t>& out) const {
        out.clear();
        out.push_back(e.first);
        for (std::int32_t k = e.head; k >= 0; k = overflow_[static_cast<std::size_t>(k)].second)
            out.push_back(overflow_[static_cast<std::size_t>(k)].first);
    }
    bool single(const Entry& e) const { return e.head < 0; }
    std::size_t size() const { return entries_.size(); }

private:
    static std::uint64_t hash(std::int64_t ix, std::int64_t iy) {
        std::uint64_t h = static_cast<std::uint64_t>(ix) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<std::uint64_t>(iy) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ULL;
        return h ^ (h >> 32);
    }
    // The slot holding the key, or the empty slot where it would go.
    std::size_t slot_of(std::int64_t ix, std::int64_t iy) const {
        std::size_t mask = slots_.size() - 1;
        std::size_t s = static_cast<std::size_t>(hash(ix, iy)) & mask;
        while (slots_[s] >= 0) {
            const Entry& e = entries_[static_cast<std::size_t>(slots_[s])];
            if (e.ix == ix && e.iy == iy) return s;
            s = (s + 1) & mask;
        }
        return s;
    }
    void rehash(std::size_t capacity) {
        slots_.assign(capacity, -1);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (!in_tiles(entries_[i].ix, entries_[i].iy))
                slots_[slot_of(entries_[i].ix, entries_[i].iy)] = static_cast<std::int32_t>(i);
    }
    bool in_tiles(std::int64_t ix, std::int64_t iy) const {
        const std::int64_t cx = ix - ix0_, cy = iy - iy0_;
        return cx >= 0 && cy >= 0 && cx < nx_ && cy < ny_;
    }
    std::size_t tile_index(std::int64_t ix, std::int64_t iy) const {
        return static_cast<std::size_t>(((iy - iy0_) / TILE) * tiles_x_ + (ix - ix0_) / TILE);
    }
    std::ptrdiff_t slot_in_tile(std::int32_t tile, std::int64_t ix, std::int64_t iy) const {
        return static_cast<std::ptrdiff_t>(tile) * TILE * TILE + ((iy - iy0_) % TILE) * TILE + (ix - ix0_) % TILE;
    }
    // The key's slot among the tiles' slots, its tile made when it has none
    // yet; -1 outside the tiles.
    std::ptrdiff_t make_tile_slot(std::int64_t ix, std::int64_t iy) {
        if (!in_tiles(ix, iy)) return -1;
        std::int32_t& tile = tile_at_[tile_index(ix, iy)];
        if (tile < 0) {
            tile = static_cast<std::int32_t>(tile_slots_.size() / (TILE * TILE));
            tile_slots_.resize(tile_slots_.size() + TILE * TILE, -1);
        }
        return slot_in_tile(tile, ix, iy);
    }

    std::vector<Entry> entries_;
    static constexpr std::int64_t TILE = 16;
    std::int64_t ix0_ = 0, iy0_ = 0, nx_ = 0, ny_ = 0, tiles_x_ = 0;
    std::vector<std::int32_t> tile_at_;     // by tile, row by row: its first slot / TILE^2, -1 when not made
    std::vector<std::int32_t> tile_slots_;  // TILE^2 per made tile, row by row: the key's entry, -1 when none
    std::size_t hashed_ = 0;                // entries whose key is outside the tiles
    std::vector<std::int32_t> slots_;
    std::vector<std::pair<std::int32_t, std::int32_t>> overflow_;
};

}  // namespace ostrilo::meshing
