// The spatial index over copper items: entry numbers stay those of the
// insertion order, also when an item has no geometry at all or an empty one.
// And the well-known binary that keys meshes and compares geometries: the
// bytes GEOS's own writer gives, whichever way they are made.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace ostrilo
