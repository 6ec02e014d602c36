// Cutting: fragments of one layer become cells, each carrying the items of
// the layer that overlap it beyond rounding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrilo/mesh.hpp"
#include "ostrilo/mesh/layers.hpp"
#include "ostrilo/mesh/overlap.hpp"

namespace ostrilo::meshing {

// What cutting makes of a run of fragments of one layer: the cells in order,
// each with its grid key, whether it fills its square, and the positions of
// the layer's items it carries (item_end[j] ends cell j's run of `items`).
struct CutCells {
    std::vector<Cell> cells;
    std::vector<std::array<std::int64_t, 2>> keys;
    std::vector<char> full;
    std::vector<std::uint32_t> item_end;
    std::vector<std::uint32_t> items;
};

// Turns fragments of one layer into cells and finds the items each cell
// carries. One per thread and layer: it keeps its own item tree and its own
// clips of big items, and reads only what the layer shares.
class Cutter {
public:
    Cutter(const LayerMesh& layer, double mesh_size, double epsilon, const std::string& net);
    ~Cutter();

    // Cells of a batch of fragments, one per fragment in batch order that
    // some item overlaps by more than epsilon squared, each carrying those
    // items. The
    // pieces are moved into the cells.
    void cut(std::vector<Fragment>& batch, CutCells& out);

private:
    // Each piece's box and node position into piece_bounds_ and centres_;
    // the box of them all.
    Bounds measure(const std::vector<Fragment>& batch);
    // The (piece, item) pairs whose envelopes meet, into pairs_, ascending.
    void pair_with_items(const std::vector<Fragment>& batch, const Bounds& all);
    // The items piece j carries into carried_ (and `out.items`), from its
    // pairs in hits_.
    void carry(const Fragment& f, std::size_t j, double area, CutCells& out);
    // The cell of piece j, which carries carried_.
    void add_cell(Fragment& f, std::size_t j, double area, CutCells& out);

    // `order` (the batch's positions) by their pieces' left edges. A piece
    // of a grid square lies within its column, so on a uniform grid the
    // positions are counted into columns and only each column's few are
    // sorted; adaptive pieces are sorted outright.
    void sort_by_left_edge(const std::vector<Fragment>& batch, std::vector<std::size_t>& order);
    // (piece, item) pairs in ascending order: counted by piece (each piece
    // meets few items), then each piece's items sorted.
    void sort_pairs(std::size_t pieces, std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);
    // The part of a big item inside one tile of the layer's lattice.
    const std::pair<Geom, bool>& tile_of(std::size_t item, std::int64_t tx, std::int64_t ty);
    // Whether a fragment overlaps item k of the layer by more than epsilon
    // squared. Only that answer is asked for, so a bound that settles it
    // spares the exact overlap.
    // `piece_area`: the fragment's area (its box's when it is whole).
    bool overlaps_item(const Fragment& f, const Bounds& fb, double piece_area, std::size_t k);

    IdList last_ids_;  // the ids of the last piece cut
    std::vector<std::uint32_t> last_carried_;  // and the positions of its items
    std::vector<std::uint32_t> carried_;       // scratch: the items of the piece being cut
    const LayerMesh& layer_;
    double m_, epsilon_;
    const std::string& net_;
    StrTree tree_;
    std::vector<std::unique_ptr<ConvexClip>> clips_;  // by item position, made on first need
    std::vector<std::unique_ptr<RingSet>> rings_;     // likewise
    std::unordered_map<std::uint64_t, std::pair<Geom, bool>> tiles_;  // clipped big item, tile full
    std::unordered_map<std::uint64_t, Geom> tile_rows_;                // big item clipped to a row of tiles
    // Scratch of cut, kept between batches.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_, sorted_pairs_;
    std::vector<std::uint32_t> column_start_, column_at_;
    std::vector<std::size_t> order_, hits_;
    std::vector<double> xmins_;
    std::vector<Bounds> piece_bounds_;
    std::vector<Pt> centres_;
    std::vector<double> buf_;
};

}  // namespace ostrilo::meshing
