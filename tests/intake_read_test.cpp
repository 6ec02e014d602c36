// Board reading through the KiCad reader: a hand-made fixture whose every
// item has a known outcome, and the real boards against what KiCad itself
// reports for them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>

#include "kicad/pcbnew.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"

using namespace ostrilo;
namespace fs = std::filesystem;

namespace {

const std::string FIXTURE = std::string(OSTRILO_TEST_DATA) + "/intake/fixture.kicad_pcb";
const std::string BOARDS = std::string(OSTRILO_TEST_DATA) + "/boards";

const char* UNKNOWN_WARNING = "Copper thickness UNKNOWN on one or more layers; configured manual values are ASSUMED.";
const char* SAVED_WARNING =
    "Copper thickness and layer depth come from the SAVED board stackup; save and reload analysis after stackup "
    "edits.";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The fixture parsed from memory under a name that is no file: no stack-up.
BoardData read_fixture_text(const std::string& text, unsigned threads = 0) {
    auto board = kicad::ParseBoard(text, "fixture-in-memory.kicad_pcb");
    return read_board(*board, false, {}, threads);
}

const CopperItem& item(const BoardData& b, const std::string& id) {
    for (const CopperItem& i : b.items)
        if (i.id == id) return i;
    throw std::runtime_error("no item " + id);
}

bool has_item(const BoardData& b, const std::string& prefix) {
    for (const CopperItem& i : b.items)
        if (i.id.rfind(prefix, 0) == 0) return true;
    return false;
}

double mm2(const Geom& g) { return g.area() * 1e6; }

// Positions are products of integer nanometres and 1e-9: compared to within
// rounding.
void expect_contact(const Contact& got, const Contact& want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.label, want.label);
    EXPECT_EQ(got.net, want.net);
    EXPECT_NEAR(got.x, want.x, 1e-15);
    EXPECT_NEAR(got.y, want.y, 1e-15);
    EXPECT_EQ(got.layers, want.layers);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.item_ids, want.item_ids);
}

void expect_via(const Via& got, const Via& want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.net, want.net);
    EXPECT_NEAR(got.x, want.x, 1e-15);
    EXPECT_NEAR(got.y, want.y, 1e-15);
    EXPECT_NEAR(got.diameter, want.diameter, 1e-15);
    EXPECT_NEAR(got.drill, want.drill, 1e-15);
    EXPECT_EQ(got.layers, want.layers);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.unsupported_reason, want.unsupported_reason);
}

}  // namespace

TEST(ReadBoard, FixtureCopperBarrelsAndContacts) {
    const BoardData b = read_fixture_text(slurp(FIXTURE));
    ASSERT_EQ(b.layers.size(), 2u);
    EXPECT_EQ(b.layers[0], (Layer{0, "F.Cu", std::nullopt, std::nullopt}));
    EXPECT_EQ(b.layers[1], (Layer{2, "B.Cu", std::nullopt, std::nullopt}));
    EXPECT_EQ(b.nets, (std::vector<std::string>{"GND", "VCC"}));
    EXPECT_EQ(b.board_thickness, 1.6e-3);
    ASSERT_TRUE(b.outline.has_value());
    // The board-edge circle of H1 cuts a 4 mm hole out of the 50 x 40 mm board.
    EXPECT_NEAR(mm2(*b.outline), 2000.0 - std::numbers::pi * 4, 0.05);

    // Item order: tracks and via lands in file order, then pads, then zones.
    std::vector<std::string> kinds;
    for (const CopperItem& i : b.items) kinds.push_back(std::string(text_of(i.kind)));
    EXPECT_EQ(kinds, (std::vector<std::string>{"track", "track", "track", "track", "track", "via", "via", "pad",
                                               "pad", "pad", "zone", "zone"}));

    // A track ending on the via loses the via's hole.
    const CopperItem& t1 = item(b, "d0000000-0000-0000-0000-000000000001:0");
    // Stadium of 15 x 0.25 mm less its part inside the 0.4 mm hole at the end:
    // the end cap and the band |y| < 0.125 of the disc's left half.
    const double full = 15 * 0.25 + std::numbers::pi * 0.125 * 0.125;
    const double h = 0.125, r = 0.2;
    const double in_hole = std::numbers::pi * h * h / 2 + h * std::sqrt(r * r - h * h) + r * r * std::asin(h / r);
    EXPECT_NEAR(mm2(t1.polygon), full - in_hole, 0.003);
    EXPECT_NEAR(std::get<double>(t1.metadata.at("length")), 0.015, 1e-15);
    EXPECT_NEAR(std::get<double>(t1.metadata.at("width")), 0.00025, 1e-18);
    EXPECT_EQ(t1.metadata.at("end"), MetaValue(std::make_pair(0.02, 0.005)));
    EXPECT_FALSE(t1.metadata.contains("mid"));

    // Copper wholly outside the outline keeps its item, empty and marked.
    const CopperItem& outside = item(b, "d0000000-0000-0000-0000-000000000002:0");
    EXPECT_TRUE(outside.polygon.empty());
    EXPECT_EQ(outside.metadata.at(OUTSIDE_OUTLINE_KEY), MetaValue(true));
    // Copper partly outside is clipped to the edge and not marked.
    const CopperItem& partial = item(b, "d0000000-0000-0000-0000-000000000003:0");
    EXPECT_NEAR(mm2(partial.polygon), 5 * 0.5 + std::numbers::pi * 0.25 * 0.25 / 2, 0.005);
    EXPECT_LE(partial.polygon.bounds().xmax, 0.05);
    EXPECT_FALSE(partial.metadata.contains(OUTSIDE_OUTLINE_KEY));
    // A stub inside the via's hole keeps its item, empty and marked.
    const CopperItem& stub = item(b, "d0000000-0000-0000-0000-000000000005:0");
    EXPECT_TRUE(stub.polygon.empty());
    EXPECT_EQ(stub.metadata.at(INSIDE_HOLE_KEY), MetaValue(true));
    EXPECT_FALSE(t1.metadata.contains(INSIDE_HOLE_KEY));
    // A track of another net crossing a non-plated hole and the board
    // cut-out around it is cut in two: the stadium less its band in the
    // 2 mm cut-out.
    const CopperItem& crossing = item(b, "d0000000-0000-0000-0000-000000000004:2");
    EXPECT_EQ(polygons_of(crossing.polygon).size(), 2u);
    const double band = 2 * (0.25 * std::sqrt(4 - 0.0625) + 4 * std::asin(0.125));
    EXPECT_NEAR(mm2(crossing.polygon), 10 * 0.5 + std::numbers::pi * 0.0625 - band, 0.01);

    // The via: lands without the drill, a barrel and a via contact.
    const std::string via = "f0000000-0000-0000-0000-000000000001";
    const CopperItem& land = item(b, via + ":2");
    EXPECT_EQ(land.label, "Via f0000000");
    // Curves become polygons inside the land and outside the hole: a little less copper.
    EXPECT_NEAR(mm2(land.polygon), std::numbers::pi * (0.16 - 0.04), 0.012);
    EXPECT_EQ(std::get<double>(land.metadata.at("drill")), 0.4e-3);
    ASSERT_GE(b.vias.size(), 1u);
    expect_via(b.vias[0], {via, "VCC", 0.02, 0.005, 0.8e-3, 0.4e-3, {0, 2}, "via", ""});
    ASSERT_GE(b.contacts.size(), 1u);
    expect_contact(b.contacts[0], {via, "Via f0000000", "VCC", 0.02, 0.005, {0, 2}, "via", {via + ":0", via + ":2"}});

    // The plated 1 x 2 mm slot: pad copper on both layers, a barrel of the
    // same perimeter, one warning naming the pad.
    const std::string slot = "a0000000-0000-0000-0000-000000000004";
    const CopperItem& slot_pad = item(b, slot + ":0");
    EXPECT_EQ(slot_pad.label, "J1.1");
    EXPECT_EQ(std::get<double>(slot_pad.metadata.at("drill_x")), 1e-3);
    EXPECT_EQ(std::get<double>(slot_pad.metadata.at("drill_y")), 2e-3);
    const Via& barrel = b.vias.at(1);
    EXPECT_EQ(barrel.id, slot);
    EXPECT_EQ(barrel.kind, "pad barrel");
    EXPECT_EQ(barrel.layers, (std::vector<int>{0, 2}));
    EXPECT_NEAR(barrel.diameter, 3e-3, 1e-15);
    // The hole polygon lies outside the true slot, so its perimeter is a
    // little longer (well under 1 %).
    EXPECT_NEAR(barrel.drill, (2 + std::numbers::pi) / std::numbers::pi * 1e-3, 0.008e-3);
    EXPECT_GE(barrel.drill, (2 + std::numbers::pi) / std::numbers::pi * 1e-3);
    // The hole is taken out of the pad: its copper is the oval minus the slot.
    const double oval = 2 * 1 + std::numbers::pi;  // 2 x 3 oval: 1 x 2 box and a 2 mm disc
    const double hole = 1 * 1 + std::numbers::pi * 0.25;
    EXPECT_NEAR(mm2(slot_pad.polygon), oval - hole, 0.04);

    // The non-plated hole gives no copper, contact or barrel; the pad of U7
    // without number or hole is one front contact.
    EXPECT_FALSE(has_item(b, "b0000000-0000-0000-0000-000000000004"));
    EXPECT_EQ(b.vias.size(), 2u);
    ASSERT_EQ(b.contacts.size(), 3u);
    EXPECT_EQ(b.contacts[1].id, slot);
    EXPECT_EQ(b.contacts[1].layers, (std::vector<int>{0, 2}));
    const std::string smd = "c0000000-0000-0000-0000-000000000004";
    expect_contact(b.contacts[2], {smd, "U7.", "GND", 0.04, 0.03, {0}, "pad", {smd + ":0"}});
    EXPECT_EQ(std::get<double>(item(b, smd + ":0").metadata.at("drill_x")), 0.0);

    // Zones: the unfilled one stays with an empty shape; rule areas are left out.
    const CopperItem& unfilled = item(b, "90000000-0000-0000-0000-000000000001:2");
    EXPECT_TRUE(unfilled.polygon.empty());
    EXPECT_FALSE(unfilled.polygon.null());
    EXPECT_EQ(unfilled.metadata, (Metadata{{"stale", false}, {"unfilled", true}}));
    const CopperItem& island = item(b, "90000000-0000-0000-0000-000000000002:0");
    EXPECT_EQ(island.label, "island");
    EXPECT_NEAR(mm2(island.polygon), 36.0, 1e-6);
    EXPECT_FALSE(has_item(b, "90000000-0000-0000-0000-000000000003"));

    EXPECT_EQ(b.warnings, (std::vector<std::string>{
                              UNKNOWN_WARNING,
                              "J1.1: slotted plated hole uses equivalent-perimeter barrel approximation.",
                              "Zone on GND/B.Cu is unfilled; refill in KiCad before analyzing this net.",
                          }));
}

// KiCad names the zones whose fill is out of date; a board file cannot say.
// Every layer of a named zone is read stale, filled or not, and its sentence
// says so; an id no zone has changes nothing.
TEST(ReadBoard, ZonesKiCadNamesOutOfDateAreReadStale) {
    const std::string plane = "90000000-0000-0000-0000-000000000001", island = "90000000-0000-0000-0000-000000000002";
    const BoardData b = read_board_file(FIXTURE, {plane, island, "90000000-0000-0000-0000-0000000000ff"});
    EXPECT_EQ(item(b, plane + ":2").metadata, (Metadata{{"stale", true}, {"unfilled", true}}));
    const CopperItem& filled = item(b, island + ":0");
    EXPECT_EQ(filled.metadata, (Metadata{{"stale", true}, {"unfilled", false}}));
    EXPECT_NEAR(mm2(filled.polygon), 36.0, 1e-6);  // the fill it has is kept
    EXPECT_EQ(b.warnings, (std::vector<std::string>{
                              "J1.1: slotted plated hole uses equivalent-perimeter barrel approximation.",
                              "Zone on GND/B.Cu is stale; refill in KiCad before analyzing this net.",
                              "Zone on VCC/F.Cu is stale; refill in KiCad before analyzing this net.",
                          }));
    const BoardData none = read_board_file(FIXTURE, {"90000000-0000-0000-0000-0000000000ff"});
    EXPECT_EQ(none, read_board_file(FIXTURE));
}

// A zone fill of one outline is checked for validity while its holes are
// being cut: a fill that proves invalid (a bow-tie crossing itself at its
// waist) is repaired into its two lobes and then cut, as if it had been
// checked first, on one thread as on many.
TEST(ReadBoard, ZoneFillIsRepairedBeforeItsHolesAreCut) {
    const char* square = "(xy 2 30) (xy 8 30) (xy 8 36) (xy 2 36)";
    const char* bow_tie = "(xy 2 30) (xy 8 36) (xy 8 30) (xy 2 36)";
    // The via's drill of 0.4 mm is a disc of 128 chords.
    const double r = 0.2, hole = 64 * r * r * std::sin(2 * std::numbers::pi / 128);
    struct Case {
        const char* name;
        const char* fill;
        const char* via_at;
        double area;  // mm²
        std::size_t parts;
    };
    const Case cases[] = {
        {"square, via inside", square, "7 33", 36.0 - hole, 1},
        {"square, via beside", square, "12 33", 36.0, 1},
        {"bow-tie, via in a lobe", bow_tie, "7 33", 18.0 - hole, 2},
        {"bow-tie, via beside", bow_tie, "12 33", 18.0, 2},
        // Each lobe meets the disc in a right-angled wedge: half the disc.
        {"bow-tie, via on the waist", bow_tie, "5 33", 18.0 - hole / 2, 2},
    };
    const std::string fixture = slurp(FIXTURE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = replaced(fixture, "(filled_polygon\n      (layer \"F.Cu\")\n      (pts\n        (xy 2 30) (xy 8 30) (xy 8 36) (xy 2 36)",
                                    std::string("(filled_polygon\n      (layer \"F.Cu\")\n      (pts\n        ") + c.fill);
        text = replaced(text, "  (zone (net 1)",
                        std::string("  (via (at ") + c.via_at +
                            ") (size 0.8) (drill 0.4) (layers \"F.Cu\" \"B.Cu\") (net 1) "
                            "(tstamp f0000000-0000-0000-0000-0000000000ff))\n  (zone (net 1)");
        std::optional<Geom> first;
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const BoardData b = read_fixture_text(text, threads);
            const CopperItem& island = item(b, "90000000-0000-0000-0000-000000000002:0");
            EXPECT_NEAR(mm2(island.polygon), c.area, 1e-9);
            EXPECT_TRUE(is_valid(island.polygon));
            EXPECT_EQ(polygon_parts(island.polygon).size(), c.parts);
            EXPECT_EQ(island.metadata, (Metadata{{"stale", false}, {"unfilled", false}}));
            if (first) EXPECT_TRUE(island.polygon == *first);
            else first = island.polygon;
        }
    }
}

// A fill that surely keeps copper after its cut is left to be cut when its
// copper is first asked for (an analysis of another net never waits for
// it); one that may lose all its copper is cut at once, so that its marks
// are known with the rest of the board. Either way the copper and the
// marks are those of the cut.
TEST(ReadBoard, FillsAreCutWhenAskedForUnlessTheyMayVanish) {
    const double r = 0.2, hole = 64 * r * r * std::sin(2 * std::numbers::pi / 128);
    struct Case {
        const char* name;
        const char* fill;
        bool put_off;
        double area;  // mm²
        const char* mark;
    };
    const Case cases[] = {
        {"around the via", "(xy 2 30) (xy 8 30) (xy 8 36) (xy 2 36)", true, 36.0 - hole, nullptr},
        // The middle of the widest stretch is the via's centre: copper is
        // found on another line across.
        {"the via in its middle", "(xy 6.5 32.5) (xy 7.5 32.5) (xy 7.5 33.5) (xy 6.5 33.5)", true, 1.0 - hole, nullptr},
        {"across the board edge", "(xy 46 30) (xy 52 30) (xy 52 36) (xy 46 36)", true, 24.0, nullptr},
        {"inside the via's drill", "(xy 6.95 32.95) (xy 7.05 32.95) (xy 7.05 33.05) (xy 6.95 33.05)", false, 0.0,
         INSIDE_HOLE_KEY},
        {"beyond the board edge", "(xy 52 30) (xy 58 30) (xy 58 36) (xy 52 36)", false, 0.0, OUTSIDE_OUTLINE_KEY},
    };
    std::string fixture = slurp(FIXTURE);
    fixture = replaced(fixture, "  (zone (net 1)",
                       "  (via (at 7 33) (size 0.8) (drill 0.4) (layers \"F.Cu\" \"B.Cu\") (net 1) "
                       "(tstamp f0000000-0000-0000-0000-0000000000ff))\n  (zone (net 1)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = replaced(
            fixture, "(filled_polygon\n      (layer \"F.Cu\")\n      (pts\n        (xy 2 30) (xy 8 30) (xy 8 36) (xy 2 36)",
            std::string("(filled_polygon\n      (layer \"F.Cu\")\n      (pts\n        ") + c.fill);
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const BoardData b = read_fixture_text(text, threads);
            const CopperItem& island = item(b, "90000000-0000-0000-0000-000000000002:0");
            EXPECT_EQ(island.polygon.put_off(), c.put_off);
            Metadata marks{{"stale", false}, {"unfilled", false}};
            if (c.mark != nullptr) marks[c.mark] = true;
            EXPECT_EQ(island.metadata, marks);
            EXPECT_NEAR(mm2(island.polygon), c.area, 1e-9);
            EXPECT_EQ(island.polygon.empty(), c.area == 0.0);
        }
    }
}

TEST(ReadBoard, SavedStackupWarningsDependOnHowTheBoardWasLoaded) {
    const BoardData from_file = read_board_file(FIXTURE);
    EXPECT_NEAR(*from_file.layers[0].thickness, 3.5e-5, 1e-18);
    EXPECT_NEAR(*from_file.layers[1].z, 1.5625e-3, 1e-15);
    EXPECT_EQ(from_file.warnings.size(), 2u);
    EXPECT_EQ(from_file.filename, fs::weakly_canonical(FIXTURE).string());
    EXPECT_EQ(from_file.kicad_version, "6 (format 20211014)");

    auto live = kicad::LoadBoard(FIXTURE);
    const BoardData edited = read_board(*live);
    ASSERT_EQ(edited.warnings.size(), 3u);
    EXPECT_EQ(edited.warnings[0], SAVED_WARNING);

    // A stack-up that cannot be read only warns, whatever its fault.
    const std::string text = slurp(FIXTURE);
    const std::vector<std::pair<std::string, std::string>> faults = {
        {replaced(text, "(thickness 1.51)", "(thickness 1.51mm)"), "Stackup thickness '1.51mm' is not a number."},
        {replaced(text, "(layer \"B.Cu\" (type \"copper\")", "(layer (B.Cu) (type \"copper\")"),
         "A stackup layer name is not an atom."},
        {replaced(text, "(layer \"B.Cu\" (type \"copper\") (thickness 0.035)", "(layer \"B.Cu\" (thickness)"),
         "A stackup thickness has no value."},
    };
    const fs::path dir = fs::temp_directory_path() / ("intake_read_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const auto& [broken, message] : faults) {
        const std::string path = (dir / "broken.kicad_pcb").string();
        std::ofstream(path, std::ios::binary) << broken;
        auto board = kicad::LoadBoard(path);
        const BoardData b = read_board(*board);
        ASSERT_GE(b.warnings.size(), 2u) << message;
        EXPECT_EQ(b.warnings[0], "Saved stackup could not be read: " + message);
        EXPECT_EQ(b.warnings[1], UNKNOWN_WARNING);
        EXPECT_FALSE(b.layers[0].thickness.has_value());
        EXPECT_EQ(b.items.size(), 12u);
    }
    fs::remove_all(dir);
}

TEST(ReadBoard, GeometryAndStackupComeFromOneReadOfTheFile) {
    // Two opens of the file could read two different boards, when the file
    // is replaced in between: the board file is opened exactly once.
    const fs::path dir = fs::temp_directory_path() / ("intake_one_read_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path board = dir / "board.kicad_pcb";
    fs::copy_file(FIXTURE, board, fs::copy_options::overwrite_existing);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Closes are watched too: the queue merges repeats of one event.
    ASSERT_GE(inotify_add_watch(watch, board.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    const BoardData got = read_board_file(board.string());
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            opens += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0;
    ::close(watch);
    EXPECT_EQ(opens, 1);
    // ... and both the copper and the stack-up are taken from it.
    EXPECT_NEAR(*got.layers[0].thickness, 3.5e-5, 1e-18);
    EXPECT_EQ(got.items.size(), read_board_file(FIXTURE).items.size());
    fs::remove_all(dir);
}

TEST(ReadBoard, MissingOutlineLeavesCopperUnclipped) {
    const std::string text =
        replaced(replaced(slurp(FIXTURE), "(layer \"Edge.Cuts\") (width 0.1)", "(layer \"F.Fab\") (width 0.1)"),
                 "(layer \"Edge.Cuts\") (width 0.05)", "(layer \"F.Fab\") (width 0.05)");
    const BoardData b = read_fixture_text(text);
    EXPECT_FALSE(b.outline.has_value());
    EXPECT_EQ(b.warnings.back(),
              "Board outline is missing or invalid; no outline was invented. Copper is not clipped to board edges.");
    const CopperItem& outside = item(b, "d0000000-0000-0000-0000-000000000002:0");
    EXPECT_NEAR(mm2(outside.polygon), 10 * 0.25 + std::numbers::pi * 0.125 * 0.125, 0.005);
    EXPECT_FALSE(outside.metadata.contains(OUTSIDE_OUTLINE_KEY));
}

TEST(ReadBoard, BareBoardsGiveOnlyTheirFindings) {
    const std::string outline_missing =
        "Board outline is missing or invalid; no outline was invented. Copper is not clipped to board edges.";
    struct Case {
        const char* name;
        const char* layers;
        std::vector<std::string> warnings;
        std::size_t copper_layers;
    };
    const std::vector<Case> cases = {
        {"no copper layer", R"((44 "Edge.Cuts" user))", {outline_missing}, 0},
        {"copper without stack-up", R"((0 "F.Cu" signal) (31 "B.Cu" signal))", {UNKNOWN_WARNING, outline_missing}, 2},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("(kicad_pcb (version 20211014) (generator pcbnew)\n (layers ") + c.layers +
                                 ")\n (net 0 \"\") (net 1 \"VCC\"))\n";
        const BoardData b = read_fixture_text(text);
        EXPECT_EQ(b.warnings, c.warnings) << c.name;
        EXPECT_EQ(b.layers.size(), c.copper_layers) << c.name;
        EXPECT_TRUE(b.items.empty() && b.contacts.empty() && b.vias.empty()) << c.name;
        EXPECT_EQ(b.nets, std::vector<std::string>{"VCC"}) << c.name;
        EXPECT_FALSE(b.outline.has_value()) << c.name;
    }
}

TEST(ReadBoard, ContextItemsOfTheFixture) {
    const BoardData b = read_fixture_text(slurp(FIXTURE));
    std::vector<std::string> seen;
    for (const ContextItem& c : b.context_items)
        seen.push_back(c.kind + "|" + c.layer_name + "|" + c.reference + "|" + c.label);
    // Board drawings first (board-edge ones and hidden texts left out), then
    // per footprint its envelope, its graphics (board-edge ones kept; hidden
    // texts left out) and its visible reference. Texts are "silk" on any layer.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "drawing|User.Drawings||",
                        "silk|F.Silkscreen||HELLO",
                        "component|F.Cu|J1|SLOT",
                        "component|F.Silkscreen|J1|",
                        "silk|F.Fab|J1|J1",
                        "reference|F.Silkscreen|J1|J1",
                        "component|F.Cu|H1|HOLE",
                        "component|Edge.Cuts|H1|",
                        "component|F.Cu|U7|CHIP",
                        "reference|F.Silkscreen|U7|U7",
                        "component|B.Cu||",
                        "drawing|B.Silkscreen||",
                        "reference|B.Silkscreen||",
                    }));
    ASSERT_EQ(b.context_items.size(), 13u);
    const ContextItem& ref = b.context_items[5];
    EXPECT_EQ(ref.id, "a0000000-0000-0000-0000-000000000002");
    EXPECT_NEAR(std::get<double>(ref.metadata.at("x")), 0.01, 1e-15);
    EXPECT_NEAR(std::get<double>(ref.metadata.at("y")), 0.007, 1e-15);
    EXPECT_NEAR(std::get<double>(ref.metadata.at("height")), 1e-3, 1e-15);
    EXPECT_EQ(ref.metadata.at("angle"), MetaValue(0.0));
    EXPECT_EQ(b.context_items[2].metadata, (Metadata{{"envelope", true}}));
    EXPECT_TRUE(b.context_items[3].metadata.empty());
    // The envelope of J1 holds its pad and graphics.
    const Bounds box = b.context_items[2].geometry.bounds();
    EXPECT_LE(box.xmin, 0.008);
    EXPECT_GE(box.xmax, 0.012);
    // A reference without text becomes a 0.4 mm disc at its position.
    const ContextItem& blank = b.context_items[12];
    EXPECT_NEAR(blank.geometry.area(), std::numbers::pi * 0.0004 * 0.0004, 2.5e-9);
    EXPECT_NEAR(centroid(blank.geometry).x, 0.015, 1e-9);
    for (const ContextItem& c : b.context_items) {
        EXPECT_FALSE(c.geometry.empty()) << c.id;
        EXPECT_EQ(c.net, "") << c.id;
    }
}

// --- the real boards against KiCad's own figures -----------------------------------------

namespace {

struct OracleBoard {
    std::string name;
    nlohmann::json oracle;
    BoardData board;
    std::unique_ptr<kicad::BOARD> kicad_board;
};

const std::vector<OracleBoard>& oracle_boards() {
    static const std::vector<OracleBoard> boards = [] {
        std::vector<OracleBoard> out;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(BOARDS + "/oracle")) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            OracleBoard b;
            b.name = f.stem().string();
            b.oracle = nlohmann::json::parse(std::ifstream(f));
            const std::string path = BOARDS + "/" + b.oracle["board"].get<std::string>();
            b.board = read_board_file(path);
            b.kicad_board = kicad::LoadBoard(path);
            out.push_back(std::move(b));
        }
        return out;
    }();
    return boards;
}

}  // namespace

TEST(RealBoards, CountsAgreeWithKiCad) {
    ASSERT_EQ(oracle_boards().size(), 5u);
    for (const OracleBoard& ob : oracle_boards()) {
        SCOPED_TRACE(ob.name);
        const BoardData& b = ob.board;
        const auto& counts = ob.oracle["counts"];
        std::map<std::string, int> kinds;
        std::set<std::string> zones;
        for (const CopperItem& i : b.items) {
            ++kinds[std::string(text_of(i.kind))];
            if (i.kind == CopperKind::Zone) zones.insert(i.id.substr(0, i.id.find(':')));
            EXPECT_FALSE(i.metadata.contains(OUTSIDE_OUTLINE_KEY)) << i.id;
        }
        EXPECT_EQ(kinds["track"], counts["tracks"].get<int>());
        EXPECT_EQ(kinds["arc"], counts["arcs"].get<int>());
        EXPECT_EQ(static_cast<int>(zones.size()), counts["zones"].get<int>());
        int via_barrels = 0, pad_barrels = 0, via_contacts = 0, pad_contacts = 0;
        for (const Via& v : b.vias) ++(v.kind == "via" ? via_barrels : pad_barrels);
        for (const Contact& c : b.contacts) ++(c.kind == "via" ? via_contacts : pad_contacts);
        EXPECT_EQ(via_barrels, counts["vias"].get<int>());
        EXPECT_EQ(via_contacts, counts["vias"].get<int>());
        // Every pad is a contact except non-plated holes and pads without
        // copper (paste apertures); every plated hole is a barrel.
        int no_contact = 0, pth = 0;
        for (const kicad::PAD* pad : ob.kicad_board->GetPads()) {
            bool copper = false;
            for (const Layer& l : b.layers) copper = copper || pad->IsOnLayer(l.id);
            no_contact += pad->GetAttribute() == kicad::PAD_ATTRIB_NPTH || !copper;
            pth += pad->GetAttribute() == kicad::PAD_ATTRIB_PTH && pad->GetDrillSize().x > 0;
        }
        EXPECT_EQ(pad_contacts + no_contact, counts["pads"].get<int>());
        EXPECT_EQ(pad_barrels, pth);
        EXPECT_EQ(static_cast<int>(b.nets.size()), ob.oracle["nets"].get<int>());
        std::vector<std::string> names;
        for (const Layer& l : b.layers) names.push_back(l.name);
        EXPECT_EQ(names, ob.oracle["copper_layers"].get<std::vector<std::string>>());
        ASSERT_TRUE(b.outline.has_value());
        EXPECT_NEAR(mm2(*b.outline), ob.oracle["outline_area_mm2"].get<double>(), 1e-3);
    }
}

TEST(RealBoards, CopperPerNetAndLayerIsKiCadsLessTheHoles) {
    for (const OracleBoard& ob : oracle_boards()) {
        SCOPED_TRACE(ob.name);
        const BoardData& b = ob.board;
        std::map<int, std::string> layer_names;
        for (const Layer& l : b.layers) layer_names[l.id] = l.name;
        // The drill of every pad and via, from the reader, by id.
        std::map<std::string, Geom> drills;
        for (const kicad::PAD* pad : ob.kicad_board->GetPads()) {
            kicad::SHAPE_POLY_SET set;
            pad->TransformHoleToPolygon(set, 0, 5000, kicad::ERROR_OUTSIDE);
            drills[pad->m_Uuid.AsString()] = polyset_to_geometry(set);
        }
        for (const Via& v : b.vias)
            if (v.kind == "via") drills[v.id] = buffer(make_point(v.x, v.y), v.drill / 2, 32);
        std::map<std::pair<std::string, std::string>, std::vector<Geom>> copper, holes;
        for (const CopperItem& i : b.items) {
            const auto key = std::make_pair(i.net, layer_names.at(i.layer));
            copper[key].push_back(i.polygon);
            if (i.kind == CopperKind::Pad || i.kind == CopperKind::Via) holes[key].push_back(drills.at(i.id.substr(0, i.id.find(':'))));
        }
        for (const auto& [net, layers] : ob.oracle["copper_area_mm2"].items()) {
            for (const auto& [layer, area] : layers.items()) {
                const auto key = std::make_pair(net, layer);
                const double ours = mm2(unary_union(copper[key]));
                const double drilled = mm2(unary_union(holes[key]));
                const double raw = area.get<double>();
                // Holes only ever remove copper, and apart from the holes the
                // copper is KiCad's own.
                EXPECT_LE(ours, raw * 1.0005 + 1e-3) << net << "/" << layer;
                EXPECT_NEAR(ours + drilled, raw, raw * 0.02 + 0.01) << net << "/" << layer;
            }
        }
    }
}

TEST(RealBoards, StackupsAndSlotsOfTheDemoBoards) {
    std::map<std::string, const BoardData*> by_name;
    for (const OracleBoard& ob : oracle_boards()) by_name[ob.name] = &ob.board;

    const BoardData& pic = *by_name.at("pic_programmer");
    ASSERT_EQ(pic.layers.size(), 2u);
    EXPECT_EQ(pic.layers[0].name, "top_layer");
    EXPECT_NEAR(*pic.layers[0].thickness, 3.5e-5, 1e-18);
    EXPECT_NEAR(*pic.layers[0].z, 1.75e-5, 1e-18);
    EXPECT_NEAR(*pic.layers[1].thickness, 3.5e-5, 1e-18);
    EXPECT_NEAR(*pic.layers[1].z, 1.5625e-3, 1e-15);

    const BoardData& kit = *by_name.at("kit-dev-coldfire-xilinx_5213");
    ASSERT_EQ(kit.layers.size(), 4u);
    const std::vector<std::pair<int, double>> depths = {{4, 5.325e-4}, {6, 1.0475e-3}, {2, 1.5625e-3}};
    for (const auto& [id, z] : depths) {
        auto l = std::find_if(kit.layers.begin(), kit.layers.end(), [&](const Layer& x) { return x.id == id; });
        ASSERT_NE(l, kit.layers.end());
        EXPECT_NEAR(*l->z, z, 1e-15) << l->name;
    }
    std::vector<std::string> slots;
    for (const std::string& w : kit.warnings) {
        if (w.find(": slotted plated hole uses equivalent-perimeter barrel approximation.") != std::string::npos)
            slots.push_back(w);
        EXPECT_EQ(w.find("Saved stackup"), std::string::npos);
        EXPECT_EQ(w.find("SAVED"), std::string::npos);
    }
    EXPECT_EQ(slots.size(), 3u);
    // The slots' barrels: a round drill of the slot's perimeter.
    for (const Via& v : kit.vias) {
        if (v.kind != "pad barrel") continue;
        const auto* pad = dynamic_cast<const kicad::PAD*>(oracle_boards()[2].kicad_board->FindItem(v.id));
        ASSERT_NE(pad, nullptr);
        const double w = std::min(pad->GetDrillSize().x, pad->GetDrillSize().y) * 1e-9;
        const double h = std::max(pad->GetDrillSize().x, pad->GetDrillSize().y) * 1e-9;
        // Hole polygons lie outside the true slot: a slightly longer perimeter.
        EXPECT_NEAR(v.drill, w + 2 * (h - w) / std::numbers::pi, v.drill * 5e-3) << v.id;
    }
}

TEST(RealBoards, NewerBoardsReadIntoConsistentSnapshots) {
    for (const auto& e : fs::directory_iterator(BOARDS + "/newer")) {
        if (e.path().extension() != ".kicad_pcb") continue;
        SCOPED_TRACE(e.path().filename().string());
        const BoardData b = read_board_file(e.path().string());
        std::set<int> layer_ids;
        for (const Layer& l : b.layers) layer_ids.insert(l.id);
        std::set<std::string> item_ids;
        for (const CopperItem& i : b.items) {
            EXPECT_TRUE(layer_ids.contains(i.layer)) << i.id;
            EXPECT_TRUE(item_ids.insert(i.id).second) << "duplicate " << i.id;
            // Copper without area is always accounted for: an unfilled zone,
            // or copper wholly outside the outline or inside holes.
            if (i.polygon.empty()) {
                EXPECT_TRUE(i.metadata.contains(OUTSIDE_OUTLINE_KEY) || i.metadata.contains(INSIDE_HOLE_KEY) ||
                            (i.kind == CopperKind::Zone && std::get<bool>(i.metadata.at("unfilled"))))
                    << text_of(i.kind) << " " << i.id;
            }
        }
        for (const Contact& c : b.contacts) {
            ASSERT_EQ(c.item_ids.size(), c.layers.size()) << c.id;
            for (const std::string& id : c.item_ids) EXPECT_TRUE(item_ids.contains(id)) << id;
        }
        EXPECT_FALSE(b.items.empty());
        EXPECT_EQ(decode_snapshot(encode_snapshot(b)), b);
    }
}

// Pads, zone fills and the cutting of holes are shared out over threads: the
// board read on any number of them is the board read on one, byte for byte
// (a race, or a result filed under the wrong item, shows here).
TEST(RealBoards, ReadIsTheSameOnAnyNumberOfThreads) {
    const std::vector<std::string> boards = {
        BOARDS + "/pic_programmer.kicad_pcb",
        BOARDS + "/custom_pads_test.kicad_pcb",
        BOARDS + "/test_pads_inside_pads.kicad_pcb",
        BOARDS + "/newer/bitaxeorg__bitaxeGamma__bitaxeGamma.kicad_pcb",
    };
    for (const std::string& path : boards) {
        SCOPED_TRACE(fs::path(path).filename().string());
        const std::string one = encode_snapshot(read_board_file(path, {}, 1));
        for (unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_TRUE(encode_snapshot(read_board_file(path, {}, threads)) == one);
        }
    }
}
