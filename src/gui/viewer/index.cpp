/*
 * Finds the mesh cells whose envelopes meet a box, and groups cells by their centres, using two
 * bucket grids sized by one helper. Both grids are built by a counting sort: entries are counted
 * per bucket, the counts are summed into start offsets, then cell numbers are written in ascending
 * order. A box query runs through a Stepper, which either scans all envelopes or walks the covered
 * buckets row by row, then merges the repeats of cells listed in several buckets. Queries leave
 * the grid untouched, as the position reached is kept in the Stepper.
 */
#include "gui/viewer/index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace ostrilo::gui {

namespace {
// Caps each direction, so a grid has at most 2048 x 2048 buckets even when the items lie on a line
// and the wanted bucket side becomes tiny.
constexpr int kMaxSide = 2048;

// A bucket grid over `all` of about `per_bucket` of `items` items a bucket
// when they spread evenly: its origin, steps and counts.
std::tuple<double, double, double, double, int, int> grid_over(const Bounds& all, double items, double per_bucket) {
    // The lower limit keeps the area and both steps above zero when all items share an x or a y,
    // since the steps are divided by later.
    const double w = std::max(all.xmax - all.xmin, 1e-12), h = std::max(all.ymax - all.ymin, 1e-12);
    // The side of a square bucket: 800 items over 100 x 50 at 4 a bucket give sqrt(5000 * 4 / 800)
    // = 5, so 20 x 10 buckets. Rounding the counts up then shrinks the steps until the buckets
    // fill the extent exactly.
    const double side = std::sqrt(w * h * per_bucket / items);
    const int nx = std::clamp(static_cast<int>(std::ceil(w / side)), 1, kMaxSide);
    const int ny = std::clamp(static_cast<int>(std::ceil(h / side)), 1, kMaxSide);
    return {all.xmin, all.ymin, w / nx, h / ny, nx, ny};
}
}  // namespace

bool axis_aligned_box(const Geom& polygon, const Bounds& b) {
    // A whole lattice square's box, whose geometry showing a result need
    // not make: its ring runs round its corners.
    if (const Bounds* corners = polygon.lazy_box()) return *corners == b;
    GEOSContextHandle_t h = geos();
    const GEOSGeometry* g = polygon.get();
    if (!g || GEOSGeomTypeId_r(h, g) != GEOS_POLYGON || GEOSGetNumInteriorRings_r(h, g) != 0) return false;
    const GEOSGeometry* ring = GEOSGetExteriorRing_r(h, g);
    const GEOSCoordSequence* seq = ring ? GEOSGeom_getCoordSeq_r(h, ring) : nullptr;
    unsigned int n = 0;
    // A closed ring repeats its first point, so four corners make five coordinates.
    if (!seq || !GEOSCoordSeq_getSize_r(h, seq, &n) || n != 5) return false;
    double x[5], y[5];
    // A box without width or height is refused at once; the corner tests below need two distinct
    // values on each axis.
    bool box = b.xmin < b.xmax && b.ymin < b.ymax;
    for (unsigned int k = 0; k < 5 && box; ++k) {
        box = GEOSCoordSeq_getXY_r(h, seq, k, &x[k], &y[k]) && (x[k] == b.xmin || x[k] == b.xmax) &&
              (y[k] == b.ymin || y[k] == b.ymax);
    }
    // Exactly one coordinate must change along each edge. A diagonal changes both and a repeated
    // point changes neither, so either one fails.
    for (unsigned int k = 0; k < 4 && box; ++k) box = (x[k] == x[k + 1]) != (y[k] == y[k + 1]);
    return box;
}

CentreGrid::CentreGrid(const std::vector<Cell>& cells) {
    const auto finite = [](const Cell& c) { return std::isfinite(c.x) && std::isfinite(c.y); };
    Bounds all{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::size_t placed = 0;
    for (const Cell& c : cells) {
        if (!finite(c)) continue;
        ++placed;
        all = {std::min(all.xmin, c.x), std::min(all.ymin, c.y), std::max(all.xmax, c.x), std::max(all.ymax, c.y)};
    }
    // With no finite centre start_ stays empty, which range() and bucket_count() take as the sign
    // of an empty grid.
    if (placed == 0) return;
    all_ = all;
    std::tie(x0_, y0_, step_x_, step_y_, nx_, ny_) = grid_over(all, static_cast<double>(placed), 4.0);
    const std::size_t buckets = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_);
    start_.assign(buckets + 1, 0);
    const auto bucket_of = [&](const Cell& c) {
        return static_cast<std::size_t>(row(c.y)) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(column(c.x));
    };
    // Each count is stored one place late, so that the running sum turns it into offsets: counts
    // 2, 0, 3 are held as 0, 2, 0, 3 and become 0, 2, 2, 5. Bucket k then owns the entries from
    // start_[k] up to start_[k + 1].
    for (const Cell& c : cells)
        if (finite(c)) ++start_[bucket_of(c) + 1];
    for (std::size_t k = 0; k < buckets; ++k) start_[k + 1] += start_[k];
    entries_.resize(start_[buckets]);
    // Write positions, one per bucket, advance in this copy while start_ keeps the offsets. Going
    // through the cells in order leaves each bucket ascending.
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (finite(cells[i])) entries_[fill[bucket_of(cells[i])]++] = static_cast<std::uint32_t>(i);
}

// Clamping happens before the cast, so a far coordinate lands in an edge column. The largest
// centre needs it too: with origin 0, step 5 and 20 columns, x = 100 gives 20 and is held at 19.
// The grid must not be empty, or the upper limit would be -1.
int CentreGrid::column(double x) const {
    return static_cast<int>(std::clamp(std::floor((x - x0_) / step_x_), 0.0, static_cast<double>(nx_ - 1)));
}

int CentreGrid::row(double y) const {
    return static_cast<int>(std::clamp(std::floor((y - y0_) / step_y_), 0.0, static_cast<double>(ny_ - 1)));
}

bool CentreGrid::range(const Bounds& box, int& i0, int& i1, int& j0, int& j1) const {
    // The comparison is negated so that a NaN edge is refused along with a reversed box.
    if (start_.empty() || !(box.xmin <= box.xmax && box.ymin <= box.ymax)) return false;
    // Without this test the clamping in column() and row() would give a box lying outside the
    // centres the edge buckets.
    if (box.xmax < all_.xmin || box.xmin > all_.xmax || box.ymax < all_.ymin || box.ymin > all_.ymax) return false;
    i0 = column(box.xmin);
    i1 = column(box.xmax);
    j0 = row(box.ymin);
    j1 = row(box.ymax);
    return true;
}

Bounds CentreGrid::bucket(int i, int j) const {
    return {x0_ + i * step_x_, y0_ + j * step_y_, x0_ + (i + 1) * step_x_, y0_ + (j + 1) * step_y_};
}

// The span points into entries_ and lives no longer than the grid. The indices are not checked, so
// they must come from range() or lie below columns() and rows().
std::span<const std::uint32_t> CentreGrid::cells(int i, int j) const {
    const std::size_t k = static_cast<std::size_t>(j) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(i);
    return {entries_.data() + start_[k], entries_.data() + start_[k + 1]};
}

CellIndex::CellIndex(const std::vector<Cell>& cells) : centres_(cells) {
    boxes_.reserve(cells.size());
    Bounds all{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const Cell& c : cells) {
        // A cell without geometry still takes a place, so that position i in boxes_ remains the
        // number of cell i. Its NaN envelope fails every comparison and so enters no bucket.
        const Bounds b = c.polygon.empty() ? Bounds{NAN, NAN, NAN, NAN} : c.polygon.bounds();
        boxes_.push_back(b);
        if (std::isfinite(b.xmin) && std::isfinite(b.xmax) && std::isfinite(b.ymin) && std::isfinite(b.ymax)) {
            all.xmin = std::min(all.xmin, b.xmin);
            all.ymin = std::min(all.ymin, b.ymin);
            all.xmax = std::max(all.xmax, b.xmax);
            all.ymax = std::max(all.ymax, b.ymax);
        }
    }
    if (!(all.xmin <= all.xmax)) return;  // nothing to index
    all_ = all;
    // About sixteen cells per bucket when the cells tile the area: a tile's
    // query meets each cell in few buckets, a point's in few cells.
    std::tie(x0_, y0_, step_x_, step_y_, nx_, ny_) =
        grid_over(all, static_cast<double>(std::max<std::size_t>(cells.size(), 1)), 16.0);
    const std::size_t buckets = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_);
    start_.assign(buckets + 1, 0);
    // Both passes go through this one walk, so the entries written match the entries counted. An
    // envelope covering 2 x 3 buckets is listed six times.
    auto each_bucket = [&](const Bounds& b, auto&& fn) {
        int ia, ib, ja, jb;
        if (!cell_range(b.xmin, b.xmax, x0_, step_x_, nx_, ia, ib)) return;
        if (!cell_range(b.ymin, b.ymax, y0_, step_y_, ny_, ja, jb)) return;
        for (int j = ja; j <= jb; ++j)
            for (int i = ia; i <= ib; ++i) fn(static_cast<std::size_t>(j) * static_cast<std::size_t>(nx_) + i);
    };
    for (const Bounds& b : boxes_) each_bucket(b, [&](std::size_t k) { ++start_[k + 1]; });
    for (std::size_t k = 0; k < buckets; ++k) start_[k + 1] += start_[k];
    entries_.resize(start_[buckets]);
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < boxes_.size(); ++i)
        each_bucket(boxes_[i], [&](std::size_t k) { entries_[fill[k]++] = static_cast<std::uint32_t>(i); });
}

// Turns an interval into the buckets it touches, and returns false when it is NaN, reversed or off
// the grid. With origin 0, step 5 and 20 buckets, [7, 12] gives 1 to 2, and [98, 130] is cut to 19
// to 19.
bool CellIndex::cell_range(double lo, double hi, double origin, double step, int count, int& a, int& b) const {
    if (!(lo <= hi) || hi < origin || lo > origin + step * count) return false;
    const double last = static_cast<double>(count - 1);
    a = static_cast<int>(std::clamp(std::floor((lo - origin) / step), 0.0, last));
    b = static_cast<int>(std::clamp(std::floor((hi - origin) / step), 0.0, last));
    return true;
}

std::vector<std::size_t> CellIndex::query(const Bounds& box) const {
    std::vector<std::size_t> out;
    query(box, out);
    return out;
}

void CellIndex::query(const Bounds& box, std::vector<std::size_t>& out) const {
    out.clear();
    // Unlimited work needs at most two steps: the full scan alone, or the walk followed by the
    // merging of repeats.
    Stepper stepper(*this, box);
    while (!stepper.done()) stepper.step(out, std::numeric_limits<std::size_t>::max());
}

// For [4, 21] with step 5, origin 0 and buckets 0 to 4, the result is 1 to 3, which cover 5 to 20.
// When no bucket fits, c ends above d and the walk treats none as inside.
void CellIndex::inner_range(double lo, double hi, double origin, double step, int a, int b, int& c, int& d) const {
    // A bucket's entries meet its extent up to rounding; a margin far above
    // it keeps "inside" true for each of them.
    const double margin = step * 1e-6;
    c = a;
    d = b;
    while (c <= d && origin + step * c < lo + margin) ++c;
    while (d >= c && origin + step * (d + 1) > hi - margin) --d;
}

CellIndex::Stepper::Stepper(const CellIndex& index, const Bounds& box, const std::uint8_t* classes)
    : index_(&index), classes_(classes), box_(box) {
    // The stage starts as done, so each early return here leaves a finished query without hits.
    // The index and the classes are held by pointer and must outlive the stepper.
    if (index.start_.empty()) return;
    if (box.xmin <= index.all_.xmin && box.xmax >= index.all_.xmax && box.ymin <= index.all_.ymin &&
        box.ymax >= index.all_.ymax) {
        // The box holds every indexed cell (a whole board in one tile): each
        // cell with an envelope is a hit, with no bucket walk to undo.
        stage_ = Stage::whole;
        return;
    }
    // Widened a hair: a rounding at a bucket edge must not lose a cell.
    if (!index.cell_range(box.xmin - index.step_x_ * 1e-9, box.xmax + index.step_x_ * 1e-9, index.x0_,
                          index.step_x_, index.nx_, ia_, ib_))
        return;
    if (!index.cell_range(box.ymin - index.step_y_ * 1e-9, box.ymax + index.step_y_ * 1e-9, index.y0_,
                          index.step_y_, index.ny_, ja_, jb_))
        return;
    // The inner buckets are taken from the box itself, not the widened one, because their entries
    // skip the envelope test.
    index.inner_range(box.xmin, box.xmax, index.x0_, index.step_x_, ia_, ib_, ca_, cb_);
    index.inner_range(box.ymin, box.ymax, index.y0_, index.step_y_, ja_, jb_, da_, db_);
    stage_ = Stage::walk;
    i_ = ia_;
    j_ = ja_;
    next_ = index.start_[static_cast<std::size_t>(j_) * static_cast<std::size_t>(index.nx_) + i_];
}

// A query's steps must share one vector, empty before the first step, because the final merge
// rebuilds all of it. Work must be above zero for the scan or the walk to advance.
void CellIndex::Stepper::step(std::vector<std::size_t>& out, std::size_t work, std::vector<std::uint64_t>* scratch) {
    const CellIndex& x = *index_;
    if (stage_ == Stage::whole) {
        if (next_ == 0) out.reserve(x.boxes_.size());
        // The remainder is compared with the work before adding, so the largest size_t cannot
        // overflow the sum.
        const std::size_t end = x.boxes_.size() - next_ > work ? next_ + work : x.boxes_.size();
        for (; next_ < end; ++next_) {
            const Bounds& b = x.boxes_[next_];
            if (b.xmin <= b.xmax && b.ymin <= b.ymax && kept(static_cast<std::uint32_t>(next_))) out.push_back(next_);
        }
        if (next_ == x.boxes_.size()) stage_ = Stage::done;
        return;
    }
    if (stage_ == Stage::walk) {
        walk(out, work);
        return;
    }
    // Merging is a step of its own and is not split by the work limit.
    if (stage_ == Stage::unique) {
        std::vector<std::uint64_t> own;
        unique(out, scratch ? *scratch : own);
        stage_ = Stage::done;
    }
}

void CellIndex::Stepper::walk(std::vector<std::size_t>& out, std::size_t work) {
    const CellIndex& x = *index_;
    const Bounds& box = box_;
    const std::size_t nx = static_cast<std::size_t>(x.nx_);
    // Only an untouched walk reserves memory. Neighbouring columns of a row are contiguous in
    // entries_, so one subtraction per row counts its hits at most, repeats included.
    if (i_ == ia_ && j_ == ja_ && next_ == x.start_[static_cast<std::size_t>(j_) * nx + i_]) {
        std::size_t most = 0;
        for (int j = ja_; j <= jb_; ++j) {
            const std::size_t row = static_cast<std::size_t>(j) * nx;
            most += x.start_[row + ib_ + 1] - x.start_[row + ia_];
        }
        out.reserve(out.size() + most);
    }
    std::size_t walked = 0;
    while (j_ <= jb_) {
        const std::size_t k = static_cast<std::size_t>(j_) * nx + i_;
        const std::size_t end = x.start_[k + 1];
        const bool inner = i_ >= ca_ && i_ <= cb_ && j_ >= da_ && j_ <= db_;
        for (; next_ < end; ++next_, ++walked) {
            // Stopping before the entry is read leaves next_ on it for the next call. Entries left
            // out by class count as work too.
            if (walked == work) return;
            const std::uint32_t cell = x.entries_[next_];
            if (!kept(cell)) continue;
            const Bounds& b = x.boxes_[cell];
            if (inner || (b.xmin <= box.xmax && b.xmax >= box.xmin && b.ymin <= box.ymax && b.ymax >= box.ymin))
                out.push_back(cell);
        }
        if (++i_ > ib_) {
            i_ = ia_;
            ++j_;
        }
        // After the last row there may be no further bucket, so its offset is not read.
        if (j_ <= jb_) next_ = x.start_[static_cast<std::size_t>(j_) * nx + i_];
    }
    // A single bucket lists each cell once and in order, so nothing needs merging. An empty list
    // must skip it as well, since unique() reads the smallest and largest hit.
    stage_ = (ia_ != ib_ || ja_ != jb_) && !out.empty() ? Stage::unique : Stage::done;
}

void CellIndex::Stepper::unique(std::vector<std::size_t>& out, std::vector<std::uint64_t>& bits) const {
    // A cell spanning several buckets was met once in each: a bit per index
    // between the smallest and largest hit gives them back once, in
    // ascending order, without sorting the (often huge) hit list.
    const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    // Hits 70, 5, 70, 9 give base 5 and span 66, so two words. Cell 70 sets bit 65, the second bit
    // of word 1, twice over, and 5, 9, 70 come out.
    const std::size_t base = *lo, span = *hi - *lo + 1;
    bits.assign((span + 63) / 64, 0);
    for (std::size_t i : out) bits[(i - base) >> 6] |= std::uint64_t{1} << ((i - base) & 63);
    out.clear();
    for (std::size_t w = 0; w < bits.size(); ++w) {
        // Clearing the lowest set bit each round visits just the bits that are set, from low to
        // high.
        for (std::uint64_t word = bits[w]; word; word &= word - 1)
            out.push_back(base + w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
    }
}

}  // namespace ostrilo::gui
