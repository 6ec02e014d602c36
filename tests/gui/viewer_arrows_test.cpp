// The flow arrows of the board canvas: a tile draws, through the cell
// index, exactly the arrows of the whole view's table that reach into it,
// at any zoom, on a mesh with the awkward cells too; a zoom step builds no
// new arrow geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "viewer_fixture.hpp"

namespace ostrilo::gui {
namespace {

using testing::small_board;
using testing::small_config;
using testing::StateUnderTest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 40 x 30 grid of 0.1 mm cells on F.Cu, a coarser grid of 1.3 mm cells on
// B.Cu, and the odd ones: a 6 mm cell, a cell whose centre lies outside its
// box, one without a polygon, one without a centre, a GND cell. Densities
// vary from below the cutoff up; some cells have no flow.
std::shared_ptr<Results> mixed_mesh() {
    auto nw = std::make_shared<Network>();
    const auto add = [&](Geom polygon, int layer, double x, double y, const std::string& net = "VCC") {
        nw->cells.push_back({.polygon = std::move(polygon), .layer = layer, .x = x, .y = y, .thickness = 35e-6,
                             .net = net});
    };
    for (int j = 0; j < 30; ++j)
        for (int i = 0; i < 40; ++i) add(testing::box_mm(0.1 * i, 0.1 * j, 0.1 * i + 0.1, 0.1 * j + 0.1), 0,
                                         (0.1 * i + 0.05) * 1e-3, (0.1 * j + 0.05) * 1e-3);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) add(testing::box_mm(1.3 * i, 1.3 * j, 1.3 * i + 1.3, 1.3 * j + 1.3), 31,
                                        (1.3 * i + 0.65) * 1e-3, (1.3 * j + 0.65) * 1e-3);
    add(testing::box_mm(-2, -2, 4, 4), 31, 1e-3, 1e-3);
    add(testing::box_mm(1, 1, 1.2, 1.2), 0, 2.5e-3, 0.3e-3);  // its centre outside its box
    add(Geom(), 0, 0.7e-3, 0.7e-3);
    add(testing::box_mm(2, 2, 2.1, 2.1), 0, kNaN, 2.05e-3);
    add(testing::box_mm(3, 0, 3.1, 0.1), 0, 3.05e-3, 0.05e-3, "GND");
    const auto n = static_cast<Eigen::Index>(nw->cells.size());
    nw->edges.resize(0, 2);
    nw->mesh_size = 1e-4;
    auto r = std::make_shared<Results>();
    r->network = nw;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    r->voltage = RealArray::Constant(n, 3.3);
    r->cell_current = RealArray::Constant(n, 1.0);
    r->cell_loss = RealArray::Constant(n, 1e-6);
    r->cell_density.resize(n);
    r->jx.resize(n);
    r->jy.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = unit(random);
        r->cell_density[i] = u < 0.1 ? 1e-3 : u < 0.15 ? kNaN : 1e8 * u;
        const double angle = 6.2831853 * unit(random);
        const double flow = unit(random) < 0.1 ? 0.0 : r->cell_density[i];
        r->jx[i] = flow * std::cos(angle);
        r->jy[i] = flow * std::sin(angle);
    }
    r->reference_voltage = 3.3;
    return r;
}

ArrowTable reaching(StateUnderTest& s, const Bounds& box) {
    ArrowTable out;
    for (const auto& entry : s.arrow_table().second) {
        const Bounds& b = s.cell_tree()->envelope(entry.first);
        if (b.xmin <= b.xmax && b.ymin <= b.ymax && b.xmin <= box.xmax && b.xmax >= box.xmin &&
            b.ymin <= box.ymax && b.ymax >= box.ymin)
            out.push_back(entry);
    }
    return out;
}

TEST(ViewerArrows, ATileDrawsTheArrowsOfTheWholeViewThatReachIt) {
    StateUnderTest s(small_board());
    s.set_results(mixed_mesh(), small_config());
    std::mt19937 random(11);
    std::uniform_real_distribution<double> at(-3e-3, 6e-3), side(1e-5, 4e-3);
    // From a whole board in a few bins to bins far smaller than a cell.
    for (const double scale : {2e3, 3e4, 2.5e5, 4e6, 1e8}) {
        for (const char* density : {"Low", "Auto", "High"}) {
            s.scale = scale;
            s.arrow_density = density;
            const ArrowTable whole = s.arrow_table().second;
            ASSERT_FALSE(whole.empty());
            std::vector<Bounds> boxes = {{-1, -1, 1, 1}, {1e-3, 1e-3, 1e-3, 1e-3}};
            for (int k = 0; k < 40; ++k) {
                const double x = at(random), y = at(random), w = side(random) * (k % 4 ? 1.0 : 1e-3);
                boxes.push_back({x, y, x + w, y + w * 0.7});
            }
            for (const Bounds& box : boxes)
                EXPECT_EQ(s.arrows_in(box), reaching(s, box))
                    << "scale " << scale << " " << density << " box " << box.xmin << "," << box.ymin << " "
                    << box.xmax - box.xmin;
        }
    }
    EXPECT_EQ(s.render_cache_stats["arrow_geometry_builds"], 1) << "one pass over the result for every scale";
}

TEST(ViewerArrows, TheCellsThatMayCarryAnArrowFollowTheShownLayersAndNet) {
    StateUnderTest s(small_board());
    const auto r = mixed_mesh();
    s.set_results(r, small_config());
    const std::vector<char> all = s.arrow_cells().eligible;
    s.layers = {31};
    const std::vector<char>& back = s.arrow_cells().eligible;
    const std::size_t n = r->network->cells.size();
    ASSERT_EQ(all.size(), n);
    ASSERT_EQ(back.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const Cell& c = r->network->cells[i];
        const auto ii = static_cast<Eigen::Index>(i);
        const bool flowing = std::isfinite(r->cell_density[ii]) && r->cell_density[ii] > 1.0 &&
                             std::hypot(r->jx[ii], r->jy[ii]) > 0.0;
        const bool placed = std::isfinite(c.x) && std::isfinite(c.y);
        EXPECT_EQ(all[i], flowing && placed && c.net == "VCC") << "cell " << i;
        EXPECT_EQ(back[i], all[i] && c.layer == 31) << "cell " << i;
    }
    EXPECT_EQ(s.render_cache_stats["arrow_geometry_builds"], 2);
}

}  // namespace
}  // namespace ostrilo::gui
