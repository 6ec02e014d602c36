#include "ostrilo/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrilo/cache.hpp"

using namespace ostrilo;

namespace {

TEST(SetupRecords, DefaultsOfTheSetUp) {
    const SimulationConfig c;
    EXPECT_EQ(c.power_net, "VCC");
    EXPECT_EQ(c.return_net, "GND");
    EXPECT_TRUE(c.ideal_ground);
    EXPECT_TRUE(c.sources.empty());
    EXPECT_TRUE(c.loads.empty());
    EXPECT_EQ(c.mesh_size, 0.0005);
    EXPECT_EQ(c.max_nodes, 150000);
    EXPECT_EQ(c.copper_thickness, 3.5e-05);
    EXPECT_EQ(c.via_plating, 2.5e-05);
    EXPECT_EQ(c.board_thickness, 0.0016);
    EXPECT_EQ(c.temperature, 20.0);
    EXPECT_EQ(c.rho20, 1.724e-08);
    EXPECT_EQ(c.alpha, 0.00393);
    EXPECT_EQ(c.tolerance, 1e-08);
    EXPECT_EQ(c.drop_limit_percent, 5.0);
    EXPECT_EQ(c.density_limit, 200000000.0);
    EXPECT_EQ(c.via_current_limit, 2.0);
    EXPECT_FALSE(c.adaptive);
    EXPECT_EQ(c.adaptive_levels, 3);
    EXPECT_EQ(c.nonlinear_max_iterations, 60);
    EXPECT_EQ(c.nonlinear_tolerance, 1e-08);
    EXPECT_EQ(c.minimum_load_voltage, 0.2);

    const Source s;
    EXPECT_EQ(s.voltage, 5.0);
    EXPECT_EQ(s.resistance, 0.025);
    EXPECT_FALSE(s.ideal);
    EXPECT_EQ(s.max_current, 2.0);
    EXPECT_EQ(s.return_contact, "");
    const Load l;
    EXPECT_EQ(l.kind, "Constant Current");
    EXPECT_EQ(l.current, 2.0);
    EXPECT_EQ(l.resistance, 2.5);
    EXPECT_EQ(l.power, 10.0);
}

TEST(SetupRecords, CopiesOwnTheirSourcesAndLoads) {
    SimulationConfig a;
    SimulationConfig b;
    EXPECT_EQ(a, b);
    Source s;
    s.name = "VIN";
    s.contact = "J1.1";
    a.sources.push_back(s);
    EXPECT_NE(a, b);
    EXPECT_TRUE(b.sources.empty());

    SimulationConfig copy = a;
    copy.sources[0].voltage = 3.3;
    EXPECT_EQ(a.sources[0].voltage, 5.0);
    EXPECT_NE(copy, a);
}

TEST(BoardRecords, AbsentIsNotEmptyAndEqualityIsFieldwise) {
    Layer layer;  // from id and name alone
    layer.id = 0;
    layer.name = "F.Cu";
    EXPECT_FALSE(layer.thickness.has_value());
    EXPECT_FALSE(layer.z.has_value());
    Layer zero_thick = layer;
    zero_thick.thickness = 0.0;
    EXPECT_NE(layer, zero_thick);  // a thickness of 0 is not an absent one

    const BoardData board;
    EXPECT_FALSE(board.outline.has_value());
    EXPECT_FALSE(board.board_thickness.has_value());

    CopperItem unfilled;
    unfilled.kind = "zone";
    unfilled.polygon = make_empty_polygon();
    EXPECT_FALSE(unfilled.polygon.null());
    EXPECT_TRUE(unfilled.polygon.empty());
    EXPECT_NE(unfilled, CopperItem{});  // empty geometry vs none at all

    Contact a;
    a.id = "p1";
    a.x = 0.001;
    Contact b = a;
    EXPECT_EQ(a, b);
    b.y = 1e-12;
    EXPECT_NE(a, b);

    CopperItem track;
    track.polygon = make_box(0, 0, 1e-3, 1e-4);
    CopperItem same_shape;
    same_shape.polygon = make_box(0, 0, 1e-3, 1e-4);  // another object, same coordinates
    EXPECT_EQ(track, same_shape);
    same_shape.metadata["width"] = 1e-4;
    EXPECT_NE(track, same_shape);
}

Results result_on(std::shared_ptr<const Network> network, RealArray voltage, double reference) {
    Results r;
    r.network = std::move(network);
    r.voltage = std::move(voltage);
    r.reference_voltage = reference;
    const auto n = r.voltage.size();
    r.cell_current = RealArray::Constant(n, 1.0);
    r.cell_density = RealArray::Constant(n, 2.0);
    r.cell_loss = RealArray::Constant(n, 3.0);
    return r;
}

TEST(ResultRecords, ValuesByDisplayMode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RealArray v(3);
    v << 5.0, 4.9, nan;
    const Results r = result_on(std::make_shared<const Network>(), v, 5.0);

    const RealArray drop = r.values("Voltage Drop");
    EXPECT_EQ(drop[0], 0.0);
    EXPECT_NEAR(drop[1], 0.1, 1e-15);
    EXPECT_TRUE(std::isnan(drop[2]));
    EXPECT_EQ(r.values("Voltage")[1], 4.9);
    EXPECT_EQ(r.values("Current")[0], 1.0);
    EXPECT_EQ(r.values("Current Density")[0], 2.0);
    EXPECT_EQ(r.values("Power Loss")[0], 3.0);

    for (const char* mode : {"voltage", "Via Current", "Voltage  Drop", ""}) {
        try {
            r.values(mode);
            ADD_FAILURE() << mode;
        } catch (const LookupError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + mode + "'"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(r.stats.is_object());
    EXPECT_TRUE(r.convergence.is_object());
}

TEST(ResultRecords, ResultsOfOneCachedMeshShareTheNetwork) {
    clear_caches();
    auto factory = [] { return std::make_shared<const Network>(); };
    Results a = result_on(cached_mesh("board-key", factory).first, RealArray::Zero(0), 5.0);
    auto [again, hit] = cached_mesh("board-key", factory);
    ASSERT_TRUE(hit);
    Results b = result_on(std::move(again), RealArray::Zero(0), 3.3);
    EXPECT_EQ(a.network.get(), b.network.get());
    a.sections.push_back(Json{{"current", 1.0}});
    EXPECT_TRUE(b.sections.empty());
    clear_caches();
    EXPECT_EQ(a.network.use_count(), 2);  // the results keep it after the cache let go
}

}  // namespace
