// The mesher's tuning constants: sizes of batches, clips and tiles that its
// stages share, so that every stage cuts and measures on the same terms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrilo::meshing {

inline constexpr std::size_t BATCH_SIZE = 2048;
// Items with more coordinates than this are clipped tile by tile before their
// overlap with a cell is measured, so one cell never walks a whole plane.
inline constexpr std::size_t BIG_ITEM_COORDS = 256;
inline constexpr std::int64_t TILE_SQUARES = 16;
// Large polygons are cut in bands of rows, long strips in blocks of squares.
inline constexpr std::size_t BAND_COORDS = 512;
inline constexpr std::size_t BLOCK_COORDS = 256;
inline constexpr std::int64_t BLOCK_SQUARES = 32;
// Pieces below this share of a grid square are slivers left by cutting along
// copper edges that lie on or within rounding of a grid line: no area worth a
// node, and too thin to measure which copper item they belong to.
inline constexpr double SLIVER_SHARE = 1e-9;

}  // namespace ostrilo::meshing
