/*
 * Checks how the plain records behave as values: their defaults, what a copy owns or shares, and
 * when two count as equal. A copied set-up owns its lists, while copies of put-off copper, id
 * lists and results of one cached mesh go on sharing a single object, which the tests show by
 * comparing addresses. The text column is held against a plain vector filled by the same steps.
 * The mesh cache outlives a test, so the one that uses it clears it first and last.
 */
#include "ostrilo/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/kinds.hpp"
#include "ostrilo/text.hpp"

using namespace ostrilo;

namespace {

// The comparisons are exact, so a default must be the very double written here. These values also
// give a set-up document its meaning where it leaves a field out, because an empty config object
// reads back as this record.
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
    // The three magnitudes agree at the default source voltage: 2.0 A at 5.0 V is the same load as
    // 2.5 ohm or 10.0 W.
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

    // The write goes through the copy's list, so it would reach the first set-up too if the two
    // shared their sources; that one must stay at 5.0.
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
    unfilled.kind = CopperKind::Zone;
    unfilled.polygon = make_empty_polygon();
    EXPECT_FALSE(unfilled.polygon.null());
    EXPECT_TRUE(unfilled.polygon.empty());
    EXPECT_NE(unfilled, CopperItem{});  // empty geometry vs none at all

    Contact a;
    a.id = "p1";
    a.x = 0.001;
    Contact b = a;
    EXPECT_EQ(a, b);
    // Fields are compared without a tolerance, so even a shift of 1e-12 makes another contact.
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

// Copper whose making is put off is made once, whichever of many threads
// asks first, and every copy of the item sees that one geometry; a making
// that fails fails the caller that asked, and the next one to ask makes it
// again.
TEST(BoardRecords, PutOffCopperIsMadeOnceForAllWhoAsk) {
    // fetch_sub returns the count before the subtraction: the first making sees 1 and throws, the
    // second sees 0 and returns the box. Both counters are atomic because the maker may run on any
    // asking thread, and they are declared before the items whose maker refers to them.
    std::atomic<int> makings{0}, failures_left{1};
    CopperItem plane;
    plane.polygon = ItemShape(std::make_shared<LaterShape>([&] {
        ++makings;
        if (failures_left.fetch_sub(1) > 0) throw std::runtime_error("out of luck");
        return make_box(0, 0, 2e-3, 1e-3);
    }));
    // Copied before anything is made, so the copy can see the geometry later only by sharing the
    // shape.
    const CopperItem copy = plane;
    EXPECT_TRUE(copy.polygon.put_off());
    // Uses up the one planned failure here, so the threads below start with a shape still to be
    // made and a maker that succeeds.
    EXPECT_THROW(copy.polygon.area(), std::runtime_error);

    // Each thread writes its own preset slot, which needs no lock; the joins come before the slots
    // are read.
    std::vector<const GEOSGeometry*> seen(8, nullptr);
    std::vector<std::thread> askers;
    for (std::size_t t = 0; t < seen.size(); ++t)
        askers.emplace_back([&, t] { seen[t] = (t % 2 ? copy : plane).polygon.get(); });
    for (std::thread& t : askers) t.join();
    // One failed making and one good one. A third would mean that two threads had each made the
    // shape.
    EXPECT_EQ(makings.load(), 2);
    EXPECT_NE(seen.front(), nullptr);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), 8);
    EXPECT_DOUBLE_EQ(plane.polygon.area(), 2e-6);
    CopperItem drawn;
    drawn.polygon = make_box(0, 0, 2e-3, 1e-3);
    EXPECT_EQ(plane, drawn);
    EXPECT_FALSE(drawn.polygon.put_off());
}

// Wraps the given network and voltages in a result whose cell arrays are filled with 1, 2 and 3,
// so a display mode that picks the wrong array shows by its number. The length is taken from the
// result's own voltage, since the parameter has been moved from by then.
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

    // The drop is the reference less the cell's voltage: 5.0 - 5.0 is exactly 0, while 5.0 - 4.9
    // misses 0.1 by a rounding error and needs the tolerance. A cell without a voltage stays NaN
    // instead of showing a drop of 0.
    const RealArray drop = r.values(display_mode_of("Voltage Drop"));
    EXPECT_EQ(drop[0], 0.0);
    EXPECT_NEAR(drop[1], 0.1, 1e-15);
    EXPECT_TRUE(std::isnan(drop[2]));
    EXPECT_EQ(r.values(display_mode_of("Voltage"))[1], 4.9);
    EXPECT_EQ(r.values(display_mode_of("Current"))[0], 1.0);
    EXPECT_EQ(r.values(display_mode_of("Current Density"))[0], 2.0);
    EXPECT_EQ(r.values(display_mode_of("Power Loss"))[0], 3.0);

    // Wrong case, an unknown name, a doubled blank and an empty text: names are matched to the
    // letter, and the refusal quotes what was asked for.
    for (const char* mode : {"voltage", "Via Current", "Voltage  Drop", ""}) {
        try {
            r.values(display_mode_of(mode));
            ADD_FAILURE() << mode;
        } catch (const LookupError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + mode + "'"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(r.stats.is_object());
    EXPECT_TRUE(r.convergence.is_object());
}

TEST(ResultRecords, ResultsOfOneCachedMeshShareTheNetwork) {
    // An entry left under the same key would otherwise decide whether the first call builds the
    // network.
    clear_caches();
    auto factory = [] { return std::make_shared<const Network>(); };
    Results a = result_on(cached_mesh("board-key", factory).first, RealArray::Zero(0), 5.0);
    auto [again, hit] = cached_mesh("board-key", factory);
    ASSERT_TRUE(hit);
    // Moving the pointer on leaves no reference behind in the local, which the count of 2 at the
    // end relies on: one for each result once the cache has dropped its own.
    Results b = result_on(std::move(again), RealArray::Zero(0), 3.3);
    EXPECT_EQ(a.network.get(), b.network.get());
    a.sections.push_back(Json{{"current", 1.0}});
    EXPECT_TRUE(b.sections.empty());
    clear_caches();
    EXPECT_EQ(a.network.use_count(), 2);  // the results keep it after the cache let go
}

// --- text columns ---------------------------------------------------------------------

// Every way of filling a column reads back as the same texts in a plain
// vector filled the same way.
TEST(TextColumns, ReadBackAsTheTextsPutIn) {
    using Plain = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(TextColumn&, Plain&)> fill;
    };
    const std::vector<Case> cases = {
        {"runs and repeats",
         [](TextColumn& c, Plain& p) {
             for (const char* t : {"copper_x", "copper_x", "copper_y", "via", "copper_x", "", "via"}) {
                 c.push_back(t);
                 p.push_back(t);
             }
         }},
        {"appended column numbered otherwise",
         [](TextColumn& c, Plain& p) {
             c = {"a", "b"};
             p = {"a", "b"};
             // Its texts first appear in the order c, b, a, against a, b in the receiving column,
             // so entries must be carried over by text; their bare numbers would name other texts.
             const TextColumn other = {"c", "b", "c", "a"};
             c.append(other);
             p.insert(p.end(), other.begin(), other.end());
         }},
        {"appended to itself",
         [](TextColumn& c, Plain& p) {
             c = {"a", "b", "a"};
             p = {"a", "b", "a"};
             c.append(c);
             // A vector may not insert a range of its own elements, so the plain side goes through
             // a copy. The column has to manage without one.
             const Plain before = p;
             p.insert(p.end(), before.begin(), before.end());
         }},
        {"one entry reset",
         [](TextColumn& c, Plain& p) {
             c = {"a", "a", "a"};
             p = {"a", "a", "a"};
             c.set(1, "b");
             p[1] = "b";
             c.set(2, c[1]);
             p[2] = p[1];
         }},
        {"assigned from one of its own texts",
         [](TextColumn& c, Plain& p) {
             c = {"zone-with-a-long-identity:0", "t"};
             // The argument refers to a text the column itself holds, so it must survive the old
             // entries being dropped.
             c.assign(3, c[0]);
             p.assign(3, "zone-with-a-long-identity:0");
         }},
        {"last entries removed, then a new one",
         [](TextColumn& c, Plain& p) {
             c = {"a", "b", "c"};
             p = {"a", "b", "c"};
             c.pop_back();
             c.pop_back();
             p.resize(1);
             c.push_back("b");
             p.push_back("b");
         }},
        {"entries repeated, then one of their texts put in again",
         [](TextColumn& c, Plain& p) {
             // repeat(k) adds entry k once more: a b, then entry 0 gives a, entry 2 gives that a
             // again, entry 1 gives b, and the push ends with a.
             c = {"a", "b"};
             c.repeat(0);
             c.repeat(2);
             c.repeat(1);
             c.push_back("a");
             p = {"a", "b", "a", "a", "b", "a"};
         }},
        {"cleared and refilled",
         [](TextColumn& c, Plain& p) {
             c = {"a", "b"};
             c.clear();
             c.push_back("b");
             p = {"b"};
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TextColumn column;
        Plain plain;
        test.fill(column, plain);
        ASSERT_EQ(column.size(), plain.size());
        for (std::size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(column[k], plain[k]) << k;
        EXPECT_TRUE(std::equal(column.begin(), column.end(), plain.begin(), plain.end()));
    }
}

// A million-branch column holds each distinct text once, and a reference to
// an entry's text outlives any growth of the table (the sanitizer run reads
// it after the growth).
TEST(TextColumns, ShareTextsAndKeepReferences) {
    TextColumn column;
    for (int k = 0; k < 100000; ++k) column.push_back(k % 3 == 0 ? "copper_x" : k % 3 == 1 ? "copper_y" : "zone:0");
    EXPECT_EQ(column.size(), 100000u);
    EXPECT_EQ(column.distinct(), 3u);
    // Held across 10000 new distinct texts, which with the three before them make the 10003
    // counted below.
    const std::string& first = column[0];
    for (int k = 0; k < 10000; ++k) column.push_back("item-" + std::to_string(k) + "-with-a-long-identity:0");
    EXPECT_EQ(first, "copper_x");
    EXPECT_EQ(column.distinct(), 10003u);
    EXPECT_EQ(column.back(), "item-9999-with-a-long-identity:0");
}

// Copies and moves: each column finds its texts in its own table, whatever
// happens to the one it came from.
TEST(TextColumns, CopiesAndMovesOwnTheirTables) {
    // Kept on the heap so that it can be destroyed before the others are used; a lookup still
    // pointing into its table would then read freed memory.
    auto original = std::make_unique<TextColumn>(TextColumn{"zone-with-a-long-identity:0", "t1:0", "t1:0"});
    TextColumn copy(*original);
    TextColumn assigned;
    assigned = *original;
    TextColumn moved(std::move(*original));
    original.reset();
    for (TextColumn* c : {&copy, &assigned, &moved}) {
        c->push_back("zone-with-a-long-identity:0");
        c->push_back("t1:0");
        EXPECT_EQ(c->distinct(), 2u) << "a text already held was numbered again";
        EXPECT_EQ(*c, (TextColumn{"zone-with-a-long-identity:0", "t1:0", "t1:0", "zone-with-a-long-identity:0",
                                  "t1:0"}));
    }
    copy.set(0, "other");
    EXPECT_EQ(assigned[0], "zone-with-a-long-identity:0");
}

TEST(TextColumns, EqualByTextAndCheckedAccess) {
    TextColumn ab = {"a", "b", "a"};
    TextColumn ba;  // the same entries, texts numbered the other way round
    ba.push_back("b");
    ba.clear();
    ba.push_back("a");
    // Meets b before a and then drops it, so its table may number the texts the other way round
    // from ab. Equality has to go by the texts.
    TextColumn b_first = {"b"};
    b_first.pop_back();
    b_first.push_back("a");
    b_first.push_back("b");
    b_first.push_back("a");
    EXPECT_EQ(ab, b_first);
    EXPECT_FALSE(ab == ba);
    b_first.set(2, "c");
    EXPECT_FALSE(ab == b_first);
    EXPECT_EQ(ab.at(2), "a");
    EXPECT_THROW(ab.at(3), std::out_of_range);
}

// --- id lists -------------------------------------------------------------------------

TEST(IdLists, ReadAsTheirVectorAndCopiesShareIt) {
    using Ids = std::vector<std::string>;
    const std::vector<std::pair<IdList, Ids>> cases = {
        {IdList(), {}},
        {IdList(Ids{}), {}},
        {IdList{"zone:0"}, {"zone:0"}},
        {IdList(Ids{"t1:0", "zone:0"}), {"t1:0", "zone:0"}},
    };
    for (const auto& [list, ids] : cases) {
        SCOPED_TRACE(::testing::PrintToString(ids));
        EXPECT_EQ(list, ids);
        EXPECT_EQ(list.size(), ids.size());
        EXPECT_EQ(list.empty(), ids.empty());
        EXPECT_TRUE(std::equal(list.begin(), list.end(), ids.begin(), ids.end()));
        const IdList copy = list;
        // The same address, not just equal contents: copying a list must not copy its vector.
        EXPECT_EQ(&copy.list(), &list.list());
        EXPECT_EQ(copy, list);
    }
    EXPECT_FALSE(IdList{"a"} == IdList({"a", "b"}));
}

}  // namespace

// Each kind crosses files and messages as its text: every value reads back
// from its own text, no two share one, and a text naming none is refused
// with one sentence that names it.
TEST(KindTexts, EveryValueReadsBackAndUnknownTextIsNamed) {
    std::set<std::string_view> copper;
    for (const auto& [kind, text] : COPPER_KINDS) {
        EXPECT_EQ(copper_kind_of(text), kind) << text;
        // insert reports false for a text already in the set, which is how two kinds sharing one
        // text would show.
        EXPECT_TRUE(copper.insert(text).second) << text;
    }
    std::set<std::string_view> modes;
    for (const auto& [mode, text] : DISPLAY_MODES) {
        EXPECT_EQ(display_mode_of(text), mode) << text;
        EXPECT_TRUE(modes.insert(text).second) << text;
    }
    EXPECT_EQ(text_of(CopperKind::Zone), "zone");
    EXPECT_EQ(text_of(DisplayMode::VoltageDrop), "Voltage Drop");
    for (const char* text : {"Zone", "pad barrel", ""}) {
        try {
            copper_kind_of(text);
            ADD_FAILURE() << text;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown copper item kind " + repr(text) + ".");
        }
    }
    // An unknown display mode raises another error type than an unknown copper kind, so callers
    // cannot catch both as ValueError.
    EXPECT_THROW(display_mode_of("Temperature"), LookupError);
}
