// A bucket-grid index over the envelopes of a result's mesh cells, answering
// which cells' envelopes meet a box, in ascending cell order (the order an
// STR-tree query is read in), and a second grid over the cells' centres. A
// mesh of a million cells is bound in a few tens of milliseconds, where a
// tree build takes most of a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// True when `polygon` is an axis-aligned rectangle: one ring of the four
// corners of its own `envelope`, each edge along an axis. Read off the
// coordinates, a small part of the cost of an area test.
bool axis_aligned_box(const Geom& polygon, const Bounds& envelope);

// The cells by the bucket their centre (Cell::x, y) lies in, on a grid over
// the finite centres of about four cells a bucket, each bucket's cells
// ascending; a cell without a finite centre is in none. The bucket of a
// coordinate only grows with it, so a box's buckets hold every centre in it.
class CentreGrid {
public:
    CentreGrid() = default;
    explicit CentreGrid(const std::vector<Cell>& cells);
    int columns() const { return nx_; }
    int rows() const { return ny_; }
    int column(double x) const;
    int row(double y) const;
    // The buckets [i0, i1] x [j0, j1] that may hold a centre inside `box`;
    // false when none does.
    bool range(const Bounds& box, int& i0, int& i1, int& j0, int& j1) const;
    // The world box bucket (i, j) covers, up to rounding.
    Bounds bucket(int i, int j) const;
    std::span<const std::uint32_t> cells(int i, int j) const;
    std::size_t bucket_count() const { return start_.empty() ? 0 : start_.size() - 1; }
    std::size_t size() const { return entries_.size(); }

private:
    double x0_ = 0, y0_ = 0, step_x_ = 1, step_y_ = 1;
    int nx_ = 0, ny_ = 0;
    Bounds all_{0, 0, 0, 0};
    std::vector<std::uint32_t> start_;  // per bucket, row by row, into entries_
    std::vector<std::uint32_t> entries_;
};

class CellIndex {
public:
    explicit CellIndex(const std::vector<Cell>& cells);
    const CentreGrid& centres() const { return centres_; }

    std::size_t size() const { return boxes_.size(); }
    const Bounds& envelope(std::size_t i) const { return boxes_[i]; }

    // Cells whose envelopes meet the box (boundary included), ascending.
    std::vector<std::size_t> query(const Bounds& box) const;
    // The same into `out` (cleared first), whose memory is reused.
    void query(const Bounds& box, std::vector<std::size_t>& out) const;
    std::vector<std::size_t> query(double x, double y) const { return query(Bounds{x, y, x, y}); }

    // A query answered in steps by a caller that must stop at a deadline
    // (a paint): each step walks about `work` index entries, and the hits,
    // once done() holds, are those of query(box) in the same order. With
    // `classes` (one byte per cell), the cells whose class is LEFT_OUT are
    // left out of the hits. `scratch` is memory the last step may use and
    // keep, handed from query to query.
    static constexpr std::uint8_t LEFT_OUT = 0xFF;
    class Stepper {
    public:
        Stepper() = default;
        Stepper(const CellIndex& index, const Bounds& box, const std::uint8_t* classes = nullptr);
        bool done() const { return stage_ == Stage::done; }
        void step(std::vector<std::size_t>& out, std::size_t work, std::vector<std::uint64_t>* scratch = nullptr);

    private:
        enum class Stage { whole, walk, unique, done };
        bool kept(std::uint32_t cell) const { return !classes_ || classes_[cell] != LEFT_OUT; }
        void walk(std::vector<std::size_t>& out, std::size_t work);
        void unique(std::vector<std::size_t>& out, std::vector<std::uint64_t>& bits) const;
        const CellIndex* index_ = nullptr;
        const std::uint8_t* classes_ = nullptr;
        Bounds box_{0, 0, 0, 0};
        Stage stage_ = Stage::done;
        std::size_t next_ = 0;  // the next cell (whole) or the next entry of the bucket (walk)
        int ia_ = 0, ib_ = 0, ja_ = 0, jb_ = 0, i_ = 0, j_ = 0;
        // The buckets inside the box, whose every entry meets it.
        int ca_ = 1, cb_ = 0, da_ = 1, db_ = 0;
    };

private:
    bool cell_range(double lo, double hi, double origin, double step, int count, int& a, int& b) const;
    // The buckets of [a, b] whose extent lies inside [lo, hi], as [c, d].
    void inner_range(double lo, double hi, double origin, double step, int a, int b, int& c, int& d) const;

    std::vector<Bounds> boxes_;
    Bounds all_{0, 0, 0, 0};  // the envelope of every indexed cell
    double x0_ = 0, y0_ = 0, step_x_ = 1, step_y_ = 1;
    int nx_ = 0, ny_ = 0;
    std::vector<std::uint32_t> start_;  // per bucket, into entries_
    std::vector<std::uint32_t> entries_;
    CentreGrid centres_;
};

}  // namespace ostrilo::gui
