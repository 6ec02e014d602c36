// A bucket-grid index over the envelopes of a result's mesh cells, answering
// which cells' envelopes meet a box, in ascending cell order (the order an
// STR-tree query is read in). A mesh of a million cells is bound in a few
// tens of milliseconds, where a tree build takes most of a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// True when `polygon` is an axis-aligned rectangle: one ring of the four
// corners of its own `envelope`, each edge along an axis. Read off the
// coordinates, a small part of the cost of an area test.
bool axis_aligned_box(const Geom& polygon, const Bounds& envelope);

class CellIndex {
public:
    explicit CellIndex(const std::vector<Cell>& cells);

    std::size_t size() const { return boxes_.size(); }
    const Bounds& envelope(std::size_t i) const { return boxes_[i]; }

    // Cells whose envelopes meet the box (boundary included), ascending.
    std::vector<std::size_t> query(const Bounds& box) const;
    // The same into `out` (cleared first), whose memory is reused.
    void query(const Bounds& box, std::vector<std::size_t>& out) const;
    std::vector<std::size_t> query(double x, double y) const { return query(Bounds{x, y, x, y}); }

private:
    bool cell_range(double lo, double hi, double origin, double step, int count, int& a, int& b) const;

    std::vector<Bounds> boxes_;
    Bounds all_{0, 0, 0, 0};  // the envelope of every indexed cell
    double x0_ = 0, y0_ = 0, step_x_ = 1, step_y_ = 1;
    int nx_ = 0, ny_ = 0;
    std::vector<std::uint32_t> start_;  // per bucket, into entries_
    std::vector<std::uint32_t> entries_;
};

}  // namespace ostrilo::gui
