// The spatial index over copper items: entry numbers stay those of the
// insertion order, also when an item has no geometry at all or an empty one.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrilo
