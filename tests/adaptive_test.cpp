// Adaptive quadtree meshing: the pieces of one layer (order, tiling, depth
// around features, the limits and their sentences), the face connections
// between cells of unequal size, and whole meshes checked against physics: a
// plane's end-to-end resistance against a fine uniform mesh and the strip
// formula, and every shared face connected exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ostrilo/adaptive.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/solver.hpp"

namespace ostrilo {
namespace {

constexpr double MM = 1e-3;
constexpr double T35 = 35e-6;

Geom box_mm(double x0, double y0, double x1, double y1) { return make_box(x0 * MM, y0 * MM, x1 * MM, y1 * MM); }

CopperItem item(const std::string& id, const std::string& kind, const Geom& polygon) {
    CopperItem it;
    it.id = id;
    it.kind = copper_kind_of(kind);
    it.net = "GND";
    it.polygon = polygon;
    return it;
}

CopperItem track(const std::string& id, const Geom& polygon, double width) {
    CopperItem t = item(id, "track", polygon);
    t.metadata["width"] = width;
    return t;
}

SimulationConfig setup(double pitch_mm, std::int64_t levels, std::int64_t max_nodes = 150000) {
    SimulationConfig c;
    c.mesh_size = pitch_mm * MM;
    c.adaptive = true;
    c.adaptive_levels = levels;
    c.max_nodes = max_nodes;
    return c;
}

// Runs the whole sequence of one layer.
std::vector<Geom> pieces(const Geom& copper, const std::vector<CopperItem>& items, const SimulationConfig& config,
                         const std::vector<Pt>& points = {}, const Cancel& cancel = {}) {
    std::vector<const CopperItem*> pointers;
    for (const auto& i : items) pointers.push_back(&i);
    BoardData board;
    PieceGenerator next = fragments(copper, pointers, board, config, 0, cancel, points);
    std::vector<Geom> out;
    for (Geom g = next(); !g.null(); g = next()) out.push_back(g);
    return out;
}

double side(const Geom& g) {
    Bounds b = g.bounds();
    return std::max(b.xmax - b.xmin, b.ymax - b.ymin);
}

double smallest_side(const std::vector<Geom>& ps) {
    double s = 1.0;
    for (const auto& p : ps) s = std::min(s, side(p));
    return s;
}

// The pieces tile the copper: their areas add up to it and none overlaps another.
void expect_tiles(const std::vector<Geom>& ps, const Geom& copper) {
    double sum = 0.0;
    for (const auto& p : ps) {
        ASSERT_EQ(p.type_id(), GEOS_POLYGON);
        EXPECT_GT(p.area(), 0.0);
        sum += p.area();
    }
    EXPECT_NEAR(sum, copper.area(), copper.area() * 1e-9);
    EXPECT_NEAR(unary_union(ps).area(), copper.area(), copper.area() * 1e-9);
}

TEST(Fragments, BareSquaresComeRowByRowUpwardsLeftToRight) {
    // A 2 mm x 1 mm plane offset from the lattice at 0.5 mm: rows and
    // columns start on whole multiples of the pitch, not at the copper.
    const Geom copper = box_mm(0.2, 0.1, 1.7, 0.9);
    const auto ps = pieces(copper, {}, setup(0.5, 3));
    expect_tiles(ps, copper);
    double last_y = -1.0, last_x = -1.0;
    for (const auto& p : ps) {
        Bounds b = p.bounds();
        // Squares lie on the lattice through the origin; cut ones are refined
        // only when they hold less than 35 % copper.
        if (b.ymin > last_y + 1e-12) last_x = -1.0;
        EXPECT_GE(b.ymin, last_y - 1e-12);
        if (std::abs(b.ymin - last_y) < 1e-12) {
            EXPECT_GT(b.xmin, last_x);
        }
        last_y = std::max(last_y, b.ymin);
        last_x = b.xmin;
    }
    // Interior squares [0.5, 1.5] x [0.5, 0.9] etc. keep the full pitch.
    int full = 0;
    for (const auto& p : ps) full += std::abs(side(p) - 0.5 * MM) < 1e-12;
    EXPECT_GE(full, 4);
    // An aligned plane is its own base squares, uncut, in walk order.
    const auto aligned = pieces(box_mm(0, 0, 1, 1), {}, setup(0.5, 3));
    ASSERT_EQ(aligned.size(), 4u);
    const std::vector<Geom> expected = {box_mm(0, 0, 0.5, 0.5), box_mm(0.5, 0, 1, 0.5), box_mm(0, 0.5, 0.5, 1),
                                        box_mm(0.5, 0.5, 1, 1)};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(difference(aligned[k], expected[k]).area(), 0.0, 1e-20) << k;
}

TEST(Fragments, CoverageBelowThirtyFivePercentIsRefined) {
    // One row of squares of which the copper covers a fraction.
    struct Case {
        double fraction;
        std::int64_t levels;
        double smallest;  // in pitches
    } cases[] = {
        {0.5, 3, 1.0},     // well covered: stays whole
        {0.36, 3, 1.0},    // just above the threshold
        {0.3, 3, 0.5},     // halved once: the lower halves then hold 60 %
        {0.1, 3, 0.25},    // twice: quarter squares hold 40 %
        {0.02, 3, 0.125},  // down to the last level
        {0.1, 1, 0.5},     // but never past it
    };
    for (const auto& c : cases) {
        const Geom copper = box_mm(0, 0, 2, 0.5 * c.fraction);
        const auto ps = pieces(copper, {}, setup(0.5, c.levels));
        expect_tiles(ps, copper);
        EXPECT_NEAR(smallest_side(ps) / (0.5 * MM), std::min(c.smallest, 1.0), 1e-9) << c.fraction;
    }
}

TEST(Fragments, FeaturesRefineToTheirDepth) {
    const Geom plane = box_mm(0, 0, 4, 4);
    const Geom pad = box_mm(1.9, 1.9, 2.1, 2.1);
    // A pad or a gradient point brings the squares it touches down to the
    // smallest side pitch / 2^levels, whatever the number of levels.
    for (std::int64_t levels : {1, 2, 3, 5}) {
        const auto with_pad = pieces(unite(plane, pad), {item("pad", "pad", pad)}, setup(1.0, levels));
        expect_tiles(with_pad, plane);
        EXPECT_NEAR(smallest_side(with_pad), 1.0 * MM / std::pow(2.0, double(levels)), 1e-12) << levels;
        const auto with_point = pieces(plane, {}, setup(1.0, levels), {Pt{3.5 * MM, 0.5 * MM}});
        EXPECT_NEAR(smallest_side(with_point), 1.0 * MM / std::pow(2.0, double(levels)), 1e-12) << levels;
    }
    // The refinement stays near the feature: far squares keep the pitch.
    const auto ps = pieces(plane, {item("pad", "pad", pad)}, setup(1.0, 3));
    for (const auto& p : ps) {
        Bounds b = p.bounds();
        if (b.xmin >= 3.0 * MM || b.xmax <= 1.0 * MM) {
            EXPECT_NEAR(side(p), 1.0 * MM, 1e-12);
        }
    }
    // A gradient point off the copper still refines the squares its disc touches.
    const auto off = pieces(plane, {}, setup(1.0, 3), {Pt{4.3 * MM, 2.5 * MM}});
    EXPECT_NEAR(smallest_side(off), 0.125 * MM, 1e-12);
    EXPECT_GT(off.size(), 16u);
}

TEST(Fragments, NarrowTracksNeedThreeCellsAcrossTheirWidth) {
    // Pitch 0.5 mm, 3 levels: down to 0.1875 mm a track is resolved at depth
    // ceil(log2(1.5 mm / width)); narrower ones ask for more levels.
    struct Case {
        double width_mm;
        double smallest_mm;  // 0: refused
        std::string message;
    } cases[] = {
        {1.5, 0.5, ""},  // exactly three pitches: not narrow
        {0.75, 0.25, ""},
        {0.1875, 0.0625, ""},
        {0.15, 0.0, "Adaptive Levels must be at least 4 to resolve track T:0 with three cells across its width."},
        {0.01, 0.0, "Adaptive Levels must be at least 8 to resolve track T:0 with three cells across its width."},
    };
    for (const auto& c : cases) {
        // Track centred on the lattice line y = 1 mm, across a 3 mm wide plane.
        const double w = c.width_mm;
        const Geom tr = box_mm(0, 1.0 - w / 2, 3, 1.0 + w / 2);
        const std::vector<CopperItem> items = {track("T:0", tr, w * MM)};
        if (c.message.empty()) {
            const auto ps = pieces(tr, items, setup(0.5, 3));
            expect_tiles(ps, tr);
            EXPECT_NEAR(smallest_side(ps), c.smallest_mm * MM, 1e-12) << w;
            continue;
        }
        std::vector<const CopperItem*> pointers = {&items[0]};
        BoardData board;
        // Nothing happens until the first piece is asked for.
        PieceGenerator next;
        ASSERT_NO_THROW(next = fragments(tr, pointers, board, setup(0.5, 3), 0, {}, {}));
        try {
            next();
            ADD_FAILURE() << "accepted " << w;
        } catch (const AnalysisError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(next().null()) << "a failed sequence delivers nothing more";
    }
    // A track without a recorded width is never narrow.
    CopperItem bare = item("T:0", "track", box_mm(0, 0.9, 3, 1.1));
    EXPECT_NO_THROW(pieces(box_mm(0, 0.9, 3, 1.1), {bare}, setup(0.5, 1)));
}

TEST(Fragments, SharpZoneCornersRefineStraightRunsDoNot) {
    // A square zone with a hole: every corner of either ring is sharp. Extra
    // vertices on a straight run, a repeated vertex and a spike that doubles
    // straight back add no refinement.
    const double s = 1.0;  // pitch, mm
    std::vector<Pt> plain = {{0, 0}, {4 * MM, 0}, {4 * MM, 4 * MM}, {0, 4 * MM}};
    std::vector<Pt> extra = {{0, 0}, {1.3 * MM, 0}, {1.3 * MM, 0}, {4 * MM, 0}, {4 * MM, 4 * MM},
                             {2 * MM, 4 * MM}, {0, 4 * MM}};
    const std::vector<Pt> hole = {{1.5 * MM, 1.5 * MM}, {2.5 * MM, 1.5 * MM}, {2.5 * MM, 2.5 * MM}, {1.5 * MM, 2.5 * MM}};
    const Geom a = make_polygon(plain, {hole}), b = make_polygon(extra, {hole});
    const auto pa = pieces(a, {item("Z:0", "zone", a)}, setup(s, 2));
    const auto pb = pieces(a, {item("Z:0", "zone", b)}, setup(s, 2));
    expect_tiles(pa, a);
    ASSERT_EQ(pa.size(), pb.size());
    for (std::size_t k = 0; k < pa.size(); ++k) EXPECT_TRUE(pa[k] == pb[k]) << k;
    // The outer corners and the hole's corners reach the last level.
    auto smallest_near = [&](double x, double y) {
        double best = 1.0;
        for (const auto& p : pa)
            if (distance(p, make_point(x * MM, y * MM)) < 1e-9) best = std::min(best, side(p));
        return best;
    };
    for (auto [x, y] : {std::pair{0.0, 0.0}, {4.0, 4.0}, {1.5, 1.5}, {2.5, 2.5}})
        EXPECT_NEAR(smallest_near(x, y), 0.25 * MM, 1e-12) << x << "," << y;
    // Without a zone item the same copper is not refined at all.
    EXPECT_NEAR(smallest_side(pieces(a, {}, setup(s, 2))), 1.0 * MM, 1e-12);
}

TEST(Fragments, NodeLimitAndCancelStopAtTheRequestThatReachesThem) {
    const Geom plane = box_mm(0, 0, 4, 3);  // 12 base squares of 1 mm
    const std::vector<CopperItem> none;
    ASSERT_EQ(pieces(plane, none, setup(1.0, 3, 12)).size(), 12u);
    {
        PieceGenerator next = fragments(plane, {}, BoardData{}, setup(1.0, 3, 11), 0, {}, {});
        for (int k = 0; k < 11; ++k) ASSERT_FALSE(next().null()) << k;
        try {
            next();
            ADD_FAILURE() << "polygon 12 delivered";
        } catch (const AnalysisError& e) {
            EXPECT_EQ(std::string(e.what()), "Adaptive mesh exceeds Maximum Nodes.");
        }
        EXPECT_TRUE(next().null());
    }
    // Cancellation is polled once per row of base squares: a token that turns
    // on at its second question lets the first row (4 squares) through.
    int asked = 0;
    Cancel cancel([&] { return ++asked >= 2; });
    PieceGenerator next = fragments(plane, {}, BoardData{}, setup(1.0, 3), 0, cancel, {});
    for (int k = 0; k < 4; ++k) ASSERT_FALSE(next().null()) << k;
    EXPECT_THROW(next(), AnalysisCancelled);
    EXPECT_EQ(asked, 2);
}

// --- face connections ---------------------------------------------------------------

struct Branch {
    std::int64_t a, b;
    double area, length;
    std::string kind, ids;
};

Cell cell_of(const Geom& polygon, std::vector<std::string> ids = {}, int layer = 0) {
    Cell c;
    c.polygon = polygon;
    Pt centre = centroid(polygon);
    c.x = centre.x;
    c.y = centre.y;
    c.thickness = T35;
    c.layer = layer;
    c.item_ids = std::move(ids);
    return c;
}

std::vector<Branch> connect(const std::vector<Cell>& cells, double epsilon = 1e-9, const Cancel& cancel = {}) {
    std::map<int, std::vector<std::int64_t>> by_layer;
    for (std::size_t i = 0; i < cells.size(); ++i) by_layer[cells[i].layer].push_back(static_cast<std::int64_t>(i));
    LayerIndices indices(by_layer.begin(), by_layer.end());
    std::vector<Branch> out;
    AddBranch add = [&](std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                        const std::string& ids) { out.push_back({a, b, area, length, kind, ids}); };
    connections(cells, indices, add, epsilon, cancel);
    return out;
}

TEST(Connections, UnequalNeighboursShareTheirCommonFace) {
    const double s = 1.0;  // mm; cells in metres below
    // A 2s square beside two s squares: one branch per smaller neighbour.
    const auto worked = connect({cell_of(box_mm(0, 0, 2 * s, 2 * s)), cell_of(box_mm(2 * s, 0, 3 * s, s)),
                                 cell_of(box_mm(2 * s, s, 3 * s, 2 * s))});
    // (the two small cells are joined to each other as well, last)
    ASSERT_EQ(worked.size(), 3u);
    EXPECT_EQ(worked[2].kind, "copper_y");
    for (std::int64_t k = 0; k < 2; ++k) {
        EXPECT_EQ(worked[k].a, 0);
        EXPECT_EQ(worked[k].b, k + 1);
        EXPECT_NEAR(worked[k].area, s * MM * T35, 1e-18);
        EXPECT_NEAR(worked[k].length, 1.5 * s * MM, 1e-15);
        EXPECT_EQ(worked[k].kind, "copper_x");
    }
    // Where one cell's copper reaches only part of the face, the common
    // copper counts, not the overlap of the squares.
    const Geom l_shape = make_polygon({{1 * MM, 0}, {2 * MM, 0}, {2 * MM, 1 * MM}, {1.5 * MM, 1 * MM},
                                       {1.5 * MM, 0.5 * MM}, {1 * MM, 0.5 * MM}});
    const auto l = connect({cell_of(box_mm(0, 0, 1, 1)), cell_of(l_shape)});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NEAR(l[0].area / T35, 0.5 * MM, 1e-15);
    // Cut cells on both sides: the face is where their copper meets.
    const Geom left = make_polygon({{0, 0}, {1 * MM, 0}, {1 * MM, 0.6 * MM}, {0, 0.2 * MM}});
    const Geom right = make_polygon({{1 * MM, 0.1 * MM}, {2 * MM, 0.1 * MM}, {2 * MM, 1 * MM}, {1 * MM, 1 * MM}});
    const auto cut = connect({cell_of(left), cell_of(right)});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_NEAR(cut[0].area / T35, 0.5 * MM, 1e-15);
}

TEST(Connections, OnlyCellsTouchingAlongAFaceOfOneLayerAreJoined) {
    const double eps = 1e-9;
    struct Case {
        const char* what;
        Geom other;
        int layer;
        std::size_t branches;
        const char* kind;
    } cases[] = {
        {"face along +x", box_mm(1, 0.5, 2, 1.5), 0, 1, "copper_x"},
        {"face along -x", box_mm(-1, 0.5, 0, 1.5), 0, 1, "copper_x"},
        {"face along +y", box_mm(0.5, 1, 1, 2), 0, 1, "copper_y"},
        {"face along -y", box_mm(0, -0.5, 0.5, 0), 0, 1, "copper_y"},
        {"corner only", box_mm(1, 1, 2, 2), 0, 0, ""},
        {"gap just below epsilon", make_box(1 * MM + 0.5 * eps, 0, 2 * MM, 1 * MM), 0, 1, "copper_x"},
        {"gap of two epsilon", make_box(1 * MM + 2 * eps, 0, 2 * MM, 1 * MM), 0, 0, ""},
        {"face of epsilon", make_box(1 * MM, 1 * MM - eps, 2 * MM, 2 * MM), 0, 0, ""},
        {"other layer", box_mm(1, 0, 2, 1), 31, 0, ""},
        {"overlapping", box_mm(0.5, 0, 1.5, 1), 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto out = connect({cell_of(box_mm(0, 0, 1, 1)), cell_of(c.other, {}, c.layer)}, eps);
        ASSERT_EQ(out.size(), c.branches) << c.what;
        if (c.branches == 0) continue;
        EXPECT_EQ(out[0].a, 0) << c.what;
        EXPECT_EQ(out[0].b, 1) << c.what;
        EXPECT_EQ(out[0].kind, c.kind) << c.what;
    }
}

TEST(Connections, ItemIdsAreTheSharedOnesElseAllSortedOnce) {
    struct Case {
        std::vector<std::string> a, b;
        std::string ids;
    } cases[] = {
        {{"q", "p"}, {"p", "r"}, "p"},
        {{"q"}, {"r"}, "q;r"},
        {{}, {}, ""},
        {{"zone:0", "b", "b"}, {"a"}, "a;b;zone:0"},
        {{"t:0", "z:0"}, {"z:0", "t:0"}, "t:0;z:0"},
    };
    for (const auto& c : cases) {
        const auto out = connect({cell_of(box_mm(0, 0, 1, 1), c.a), cell_of(box_mm(1, 0, 2, 1), c.b)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ids, c.ids);
    }
}

TEST(Connections, CancelAndRefusedBranchesStopThePass) {
    std::vector<Cell> row;
    for (int k = 0; k < 5; ++k) row.push_back(cell_of(box_mm(k, 0, k + 1, 1)));
    CancelEvent event;
    event.set();
    std::vector<Branch> recorded;
    AddBranch add = [&](std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                        const std::string& ids) {
        if (a == 2) throw AnalysisError("Branch length must be greater than zero.");
        recorded.push_back({a, b, area, length, kind, ids});
    };
    LayerIndices indices = {{31, {}}, {0, {0, 1, 2, 3, 4}}};
    EXPECT_THROW(connections(row, indices, add, 1e-9, Cancel(event)), AnalysisCancelled);
    EXPECT_TRUE(recorded.empty());
    EXPECT_THROW(connections(row, indices, add, 1e-9, {}), AnalysisError);
    ASSERT_EQ(recorded.size(), 2u);  // 0-1 and 1-2, then 2-3 refused
    EXPECT_EQ(recorded[1].a, 1);
}

// --- whole meshes -------------------------------------------------------------------

BoardData plane_board(const Geom& copper, const std::vector<std::tuple<std::string, Geom, Pt>>& pads) {
    BoardData board;
    board.layers = {Layer{0, "F.Cu", T35, 0.0}};
    board.items.push_back(item("plane:0", "zone", copper));
    for (const auto& [id, polygon, at] : pads) {
        board.items.push_back(item(id + ":0", "pad", polygon));
        Contact c;
        c.id = id;
        c.label = id;
        c.net = "GND";
        c.x = at.x;
        c.y = at.y;
        c.layers = {0};
        c.kind = "pad";
        c.item_ids = {id + ":0"};
        board.contacts.push_back(c);
    }
    return board;
}

SimulationConfig drop_setup(double pitch_mm, bool adaptive, double current) {
    SimulationConfig c = setup(pitch_mm, 3, 400000);
    c.adaptive = adaptive;
    c.power_net = "GND";
    c.return_net = "VCC";
    Source s;
    s.name = "S";
    s.contact = "SRC";
    s.voltage = 1.0;
    s.ideal = true;
    s.max_current = 100.0;
    c.sources = {s};
    Load l;
    l.name = "L";
    l.contact = "LOAD";
    l.current = current;
    c.loads = {l};
    return c;
}

TEST(AdaptivePhysics, PlaneResistanceMatchesAFineUniformMeshWithFarFewerCells) {
    // A 20 mm x 5 mm plane of 35 um copper with a source pad at one end and a
    // load pad at the other. Pads across the whole width make a strip whose
    // resistance between pad means is rho (L + 2a/3) / (w t) (current enters
    // evenly over each pad of length a); small pads add spreading resistance.
    const double I = 2.0, rho = resistivity(20.0);
    struct Case {
        const char* what;
        Geom source, load;
        double closed_form;  // 0: none
    } cases[] = {
        {"full-width pads", box_mm(0, 0, 1, 5), box_mm(19, 0, 20, 5), rho * (18 * MM + 2 * MM / 3) / (5 * MM * T35)},
        {"small pads", box_mm(0.5, 2, 1.5, 3), box_mm(18.5, 2, 19.5, 3), 0.0},
    };
    for (const auto& c : cases) {
        const BoardData board = plane_board(box_mm(0, 0, 20, 5), {{"SRC", c.source, centroid(c.source)},
                                                                  {"LOAD", c.load, centroid(c.load)}});
        // The mesh alone, without the driver's pilot pass: its scattered
        // gradient points refine a field that needs no refinement.
        auto run = [&](const SimulationConfig& config) {
            return solve(std::make_shared<Network>(build_network(board, config)), config);
        };
        const Results fine = run(drop_setup(0.125, false, I));
        const Results coarse = run(drop_setup(1.0, true, I));
        const double r_fine = (1.0 - fine.load_voltages.at(0)) / I;
        const double r_adaptive = (1.0 - coarse.load_voltages.at(0)) / I;
        EXPECT_NEAR(r_adaptive / r_fine, 1.0, 0.01) << c.what << ": " << r_adaptive << " vs " << r_fine;
        if (c.closed_form > 0) {
            EXPECT_NEAR(r_fine / c.closed_form, 1.0, 0.01) << c.what;
        }
        const auto n_fine = fine.network->node_count(), n_adaptive = coarse.network->node_count();
        EXPECT_LE(3 * n_adaptive, n_fine) << c.what << ": " << n_adaptive << " vs " << n_fine;
    }
}

double length_of(const GEOSGeometry* g) {
    double length = 0.0;
    GEOSLength_r(geos(), g, &length);
    return length;
}

TEST(AdaptivePhysics, EverySharedFaceIsConnectedExactlyOnce) {
    // A plane with an oblique edge, a round hole and a slot, pads and a
    // gradient point: cells of every size and many cut cells. Per cell, the
    // widths of its planar branches add up to its perimeter minus the part of
    // it that lies on the copper's own boundary.
    const Geom outline = make_polygon({{0, 0}, {12 * MM, 0}, {12 * MM, 3 * MM}, {9 * MM, 7 * MM}, {0, 7 * MM}});
    Geom copper = difference(outline, buffer(make_point(4.3 * MM, 3.7 * MM), 1.1 * MM, 16));
    copper = difference(copper, box_mm(7.2, 1.3, 7.7, 5.1));
    const Geom pad_a = box_mm(0.7, 0.6, 1.9, 1.4), pad_b = box_mm(10.1, 0.9, 11.2, 1.7);
    BoardData board = plane_board(copper, {{"A", pad_a, centroid(pad_a)}, {"B", pad_b, centroid(pad_b)}});
    SimulationConfig config = drop_setup(0.8, true, 1.0);
    const Network n = build_network(board, config, {}, {}, {GradientPoint{"GND", 0, 5.9 * MM, 6.1 * MM}});
    ASSERT_GT(n.node_count(), 200u);

    std::vector<double> face(n.node_count(), 0.0);
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    // Clipping at a lattice line a rounding step away from a copper edge
    // leaves slivers one rounding step wide; they and their faces lie on the
    // copper boundary and are left out of the sums.
    auto sliver = [&](std::int64_t i) {
        return n.cells[static_cast<std::size_t>(i)].polygon.area() < 1e-15;
    };
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        const std::int64_t a = n.edges(e, 0), b = n.edges(e, 1);
        ASSERT_LT(a, b);
        if (sliver(a) || sliver(b)) continue;
        EXPECT_TRUE(pairs.insert({a, b}).second) << "pair joined twice: " << a << "-" << b;
        const std::string& kind = n.kinds[static_cast<std::size_t>(e)];
        ASSERT_TRUE(kind == "copper_x" || kind == "copper_y") << kind;
        const double width = n.area[e] / T35;
        face[static_cast<std::size_t>(a)] += width;
        face[static_cast<std::size_t>(b)] += width;
    }
    // The copper boundary, thickened far less than any cell (1e-10 m, so each
    // face that ends on it loses that much) but enough to take in cut edges
    // that clipping rounded off the exact line.
    const Geom union_copper = unary_union(std::vector<Geom>{copper, pad_a, pad_b});
    const Geom rim = buffer(Geom(GEOSBoundary_r(geos(), union_copper.get())), 1e-10, 2);
    double smallest = 1.0;
    for (std::size_t i = 0; i < n.node_count(); ++i) {
        const Geom& p = n.cells[i].polygon;
        if (sliver(static_cast<std::int64_t>(i))) continue;
        const Bounds b = p.bounds();
        if (std::abs(p.area() - (b.xmax - b.xmin) * (b.ymax - b.ymin)) < 1e-18) smallest = std::min(smallest, side(p));
        const Geom ring(GEOSBoundary_r(geos(), p.get()));
        const double perimeter = length_of(ring.get());
        const double on_rim = length_of(intersection(ring, rim).get());
        EXPECT_NEAR(face[i], perimeter - on_rim, 5e-9) << "cell " << i << " " << p.wkt(6);
    }
    EXPECT_NEAR(smallest, 0.1 * MM, 1e-12);
}

}  // namespace
}  // namespace ostrilo
