// The spatial index over copper items: entry numbers stay those of the
// insertion order, also when an item has no geometry at all or an empty one.
// And the well-known binary that keys meshes and compares geometries: the
// bytes GEOS's own writer gives, whichever way they are made. And boxes whose
// GEOS geometry is made on first need: the same polygon as a box made at once.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrilo/geom.hpp"

namespace ostrilo {
namespace {

TEST(StrTree, EntriesWithoutOrWithEmptyGeometryKeepNumberingAndAreNeverHit) {
    StrTree tree;
    EXPECT_EQ(tree.insert(make_box(0, 0, 1, 1)), 0u);
    EXPECT_EQ(tree.insert(Geom()), 1u);  // an item that has no polygon
    EXPECT_EQ(tree.insert(make_box(2, 0, 3, 1)), 2u);
    // Copper kept outside the outline or in a hole carries an empty polygon.
    EXPECT_EQ(tree.insert(make_empty_polygon()), 3u);
    EXPECT_EQ(tree.insert(make_box(4, 0, 5, 1)), 4u);
    EXPECT_EQ(tree.size(), 5u);
    EXPECT_EQ(tree.query(make_box(-1, -1, 6, 2)), (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_EQ(tree.query_intersects(make_box(2.5, 0.5, 2.6, 0.6)), (std::vector<std::size_t>{2}));
    EXPECT_EQ(tree.query_intersects(make_box(-1, -1, 6, 2)), (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_TRUE(tree.query(make_box(5, 5, 6, 6)).empty());
}


std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// GEOS's writer, little-endian, two dimensions: what the bytes must be.
std::string geos_wkb(const Geom& g) {
    GEOSWKBWriter* w = GEOSWKBWriter_create_r(geos());
    GEOSWKBWriter_setByteOrder_r(geos(), w, GEOS_WKB_NDR);
    GEOSWKBWriter_setOutputDimension_r(geos(), w, 2);
    std::size_t size = 0;
    unsigned char* data = GEOSWKBWriter_write_r(geos(), w, g.get(), &size);
    GEOSWKBWriter_destroy_r(geos(), w);
    std::string out(reinterpret_cast<const char*>(data), size);
    GEOSFree_r(geos(), data);
    return out;
}

TEST(WellKnownBinary, IsTheLittleEndianLayoutGeosWrites) {
    // Byte order 1, type, ring count, point count, then x and y of each point.
    EXPECT_EQ(hex(Geom::from_wkt("POLYGON ((0 0, 1 0, 0 1, 0 0))").wkb()),
              "01030000000100000004000000"
              "00000000000000000000000000000000"
              "000000000000F03F0000000000000000"
              "0000000000000000000000000000F03F"
              "00000000000000000000000000000000");
    EXPECT_EQ(hex(make_point(1, 2).wkb()), "0101000000000000000000F03F0000000000000040");
    const std::vector<std::string> shapes = {
        "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 1 2, 2 2, 1 1), (3 3, 3 3.5, 3.5 3.5, 3 3))",
        "POLYGON Z ((0 0 7, 1 0 7, 0 1 7, 0 0 7))",  // the height is left out
        "MULTIPOLYGON (((0 0, 1 0, 0 1, 0 0)), ((5 5, 6 5, 6 6, 5 5), (5.5 5.2, 5.8 5.5, 5.8 5.2, 5.5 5.2)))",
        "POLYGON EMPTY",
        "MULTIPOLYGON EMPTY",
        "GEOMETRYCOLLECTION (POLYGON ((0 0, 1 0, 0 1, 0 0)), LINESTRING (0 0, 3 3))",
        "LINESTRING (0 0, 1 1, 2 0)",
        "POINT (0.1 -0.2)",
    };
    for (const auto& wkt : shapes) {
        const Geom g = Geom::from_wkt(wkt);
        const std::string bytes = g.wkb();
        EXPECT_EQ(hex(bytes), hex(geos_wkb(g))) << wkt;
        EXPECT_EQ(Geom::from_wkb(bytes).wkb(), bytes) << wkt;
    }
    EXPECT_EQ(make_box(0.25, -1.5, 3.125, 2.0).wkb(), geos_wkb(make_box(0.25, -1.5, 3.125, 2.0)));
}


std::vector<std::uint64_t> bits(const Bounds& b) {
    return {std::bit_cast<std::uint64_t>(b.xmin), std::bit_cast<std::uint64_t>(b.ymin),
            std::bit_cast<std::uint64_t>(b.xmax), std::bit_cast<std::uint64_t>(b.ymax)};
}

// Lattice squares as the mesher makes them (an origin off the grid of
// doubles, signed zeros, tiny and large squares), and boxes without area,
// which are made at once.
const std::vector<Bounds>& box_cases() {
    static const std::vector<Bounds> cases = [] {
        std::vector<Bounds> out = {
            {0.0, 0.0, 1.0, 1.0},
            {0.25, -1.5, 3.125, 2.0},
            {-0.0, -0.0, 1.25e-4, 1.25e-4},
            {-1.25e-4, -1.25e-4, -0.0, -0.0},
            {5e-324, 0.0, 1e-323, 5e-324},
            {-3.5e8, 2.0e8, 4.25e8, 5.0e8},
            {1.0, 1.0, 1.0, 2.0},  // no width
            {2.0, 0.0, 1.0, 1.0},  // reversed
            {0.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0},
        };
        const double m = 1.25e-4;
        const double ox = std::floor(0.0837419 / m) * m, oy = std::floor(-0.0412093 / m) * m;
        for (std::int64_t ix : {-3, 0, 1, 417, 1234})
            for (std::int64_t iy : {-7, 0, 9, 388}) {
                out.push_back({ox + static_cast<double>(ix) * m, oy + static_cast<double>(iy) * m,
                               ox + static_cast<double>(ix + 1) * m, oy + static_cast<double>(iy + 1) * m});
            }
        return out;
    }();
    return cases;
}

// Every reader of a lazy box sees what it would of the box made at once:
// what is told without making the geometry (read first, before anything
// makes it), the bytes, the measures and the predicates.
TEST(LazyBox, ReadsAsTheBoxMadeAtOnce) {
    const Geom probe = Geom::from_wkt("POLYGON ((0.08 -0.05, 0.3 -0.04, 0.25 0.02, 0.08 -0.05))");
    for (const Bounds& c : box_cases()) {
        const Geom eager = make_box(c.xmin, c.ymin, c.xmax, c.ymax);
        const Geom lazy = make_lazy_box(c.xmin, c.ymin, c.xmax, c.ymax);
        SCOPED_TRACE(hex(eager.wkb()));
        EXPECT_EQ(lazy.null(), eager.null());
        EXPECT_EQ(static_cast<bool>(lazy), static_cast<bool>(eager));
        EXPECT_EQ(lazy.empty(), eager.empty());
        EXPECT_EQ(lazy.type_id(), eager.type_id());
        EXPECT_EQ(lazy.num_geometries(), eager.num_geometries());
        EXPECT_EQ(bits(lazy.bounds()), bits(eager.bounds()));
        EXPECT_EQ(hex(lazy.wkb()), hex(eager.wkb()));
        EXPECT_EQ(hex(geos_wkb(lazy)), hex(geos_wkb(eager)));
        EXPECT_EQ(lazy.wkt(), eager.wkt());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lazy.area()), std::bit_cast<std::uint64_t>(eager.area()));
        EXPECT_TRUE(lazy == eager);
        EXPECT_TRUE(eager == lazy);
        EXPECT_EQ(Geom(lazy.clone()).wkb(), eager.wkb());
        // GEOS refuses to measure a box with a corner that is no number.
        if (eager.empty() || std::isnan(c.xmin + c.ymin + c.xmax + c.ymax)) continue;
        EXPECT_EQ(lazy.geometry_n(0).wkb(), eager.geometry_n(0).wkb());
        EXPECT_EQ(intersects(lazy, probe), intersects(eager, probe));
        EXPECT_EQ(covers(probe, lazy), covers(probe, eager));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(distance(lazy, probe)), std::bit_cast<std::uint64_t>(distance(eager, probe)));
        EXPECT_EQ(intersection(lazy, probe).wkb(), intersection(eager, probe).wkb());
        // A lazy box is kept as its own: another box with the same corners
        // is equal to it but is not it.
        const Geom twin = make_lazy_box(c.xmin, c.ymin, c.xmax, c.ymax);
        EXPECT_TRUE(twin == lazy);
        EXPECT_NE(twin.get(), lazy.get());
    }
}

// Copies of a lazy box, read first on many threads at once, all read one
// geometry, which is the box's.
TEST(LazyBox, CopiesReadOneGeometryWhicheverThreadMakesIt) {
    const std::vector<Bounds>& cases = box_cases();
    std::vector<Geom> boxes;
    for (int round = 0; round < 40; ++round)
        for (const Bounds& c : cases) boxes.push_back(make_lazy_box(c.xmin, c.ymin, c.xmax, c.ymax));
    constexpr unsigned THREADS = 8;
    std::vector<std::vector<const GEOSGeometry*>> seen(THREADS, std::vector<const GEOSGeometry*>(boxes.size()));
    std::vector<std::vector<Geom>> copies(THREADS, boxes);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Half the threads walk backwards, so that they meet the others.
            for (std::size_t k = 0; k < boxes.size(); ++k) {
                const std::size_t i = t % 2 == 0 ? k : boxes.size() - 1 - k;
                seen[t][i] = copies[t][i].get();
            }
        });
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        for (unsigned t = 0; t < THREADS; ++t) ASSERT_EQ(seen[t][i], boxes[i].get()) << "box " << i << ", thread " << t;
        const Bounds& c = cases[i % cases.size()];
        ASSERT_EQ(boxes[i].wkb(), make_box(c.xmin, c.ymin, c.xmax, c.ymax).wkb()) << "box " << i;
    }
}

// A geometry moved from is absent, lazy or not; the one moved to is the box,
// and a lazy box outlives the copy it was made through.
TEST(LazyBox, MovedFromIsAbsent) {
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "made at once");
        Geom a = lazy ? make_lazy_box(0, 0, 2, 1) : make_box(0, 0, 2, 1);
        Geom b = std::move(a);
        EXPECT_TRUE(a.null());  // NOLINT(bugprone-use-after-move): what is left is the point
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_TRUE(a == Geom());
        Geom c;
        c = std::move(b);
        EXPECT_TRUE(b.null());  // NOLINT(bugprone-use-after-move)
        EXPECT_FALSE(b == c);
        c = std::move(c);
        {
            Geom d = make_lazy_box(5, 5, 6, 6);
            b = d;
        }
        EXPECT_EQ(b.wkb(), make_box(5, 5, 6, 6).wkb());
        EXPECT_EQ(c.wkb(), make_box(0, 0, 2, 1).wkb());
        EXPECT_EQ(c.bounds(), (Bounds{0, 0, 2, 1}));
    }
}

}  // namespace
}  // namespace ostrilo
