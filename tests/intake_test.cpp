// Board input on hand-made inputs: s-expressions, saved stack-ups, polygon
// conversion and the snapshot file.
#include "ostrilo/intake.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "kicad/pcbnew.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

using namespace ostrilo;
namespace fs = std::filesystem;

namespace {

// Owns one fresh directory for the life of a test: the constructor creates it and the destructor
// deletes it with everything inside. Keep it as a local that outlives the files it wrote, and do
// not copy it, since two copies would share and remove the same path.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "intake_test_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::string& content) const {
        const fs::path p = path_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned. Binary mode keeps bytes such as a lone
        // 0xE9 as given. A repeated name replaces the earlier content, which the case loops below
        // rely on.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

SExpr atom(std::string text) {
    SExpr a;
    a.atom = std::move(text);
    return a;
}

SExpr list(std::vector<SExpr> items) {
    SExpr l;
    // The flag has to be set by hand because an empty list has no items to tell it apart from an
    // empty atom; the "(())" case depends on that.
    l.is_list = true;
    l.items = std::move(items);
    return l;
}

// Gives the message of the ValueError that parsing throws, or an empty string when the text is
// accepted. The expected messages are non-empty, so a wrongly accepted document shows up as a
// mismatch. An exception of another type passes through and fails the test.
std::string parse_error(const std::string& text) {
    try {
        parse_sexpr(text);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

// Wraps layer entries in the setup and stackup lists of a small board. Its parentheses balance
// when those of the argument do, so a case can append a single ")" to get an unbalanced document.
// The 1.6 under general lies outside the stackup and must not affect the depths.
std::string board_with_stackup(const std::string& stackup_layers) {
    return "(kicad_pcb (version 20211014)\n (general (thickness 1.6))\n (setup\n  (stackup\n" + stackup_layers +
           "  )\n  (pad_to_mask_clearance 0))\n (net 0 \"\"))\n";
}

}  // namespace

// --- s-expressions ---------------------------------------------------------------

TEST(SExpr, BuildsTheTreeOfQuotedAndBareAtoms) {
    struct Case {
        const char* text;
        SExpr expected;
    };
    // Two cases show what happens when quoting fails: with no closing quote, or with a backslash
    // right before a line break, the quote character becomes an ordinary part of a bare atom.
    // Whitespace then splits the text as usual, so the second case yields two atoms. Semicolon and
    // hash start no comment.
    const std::vector<Case> cases = {
        {"(a (b c) d)", list({atom("a"), list({atom("b"), atom("c")}), atom("d")})},
        {"  (a)\n\t ", list({atom("a")})},
        // A quoted string may hold parentheses and span lines.
        {"(n \"a (b)\nc\")", list({atom("n"), atom("a (b)\nc")})},
        // Each backslash pair gives its second character; \n is the letter n.
        {R"((n "a\"b\\c\n"))", list({atom("n"), atom(R"(a"b\cn)")})},
        // A quote that opens no complete string starts a bare atom.
        {"(n \"abc)", list({atom("n"), atom("\"abc")})},
        {"(n \"a\\\nb\")", list({atom("n"), atom("\"a\\"), atom("b\"")})},
        {"(; #x y\"z)", list({atom(";"), atom("#x"), atom("y\"z")})},
        {"(x\"y\" z)", list({atom("x\"y\""), atom("z")})},
        {"(())", list({list({})})},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_sexpr(c.text), c.expected) << c.text;
}

TEST(SExpr, RefusesMalformedDocumentsWithTheirSentence) {
    // A document is exactly one list. A second top-level list gets the same message as text that
    // ends too early, while a stray atom before or after the list has a message of its own.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "Incomplete S-expression"},
        {" \n ", "Incomplete S-expression"},
        {"(a)(b)", "Incomplete S-expression"},
        {"((a)", "Incomplete S-expression"},
        {"(a))", "Unbalanced S-expression"},
        {")(a)", "Unbalanced S-expression"},
        {"x (a)", "Atom outside S-expression"},
        {"(a) x", "Atom outside S-expression"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << repr(text);
}

TEST(SExpr, ChildIsTheFirstListWithTheKeyAsHead) {
    // The input holds near misses as well as matches: two stackup lists, a bare stackup atom, and
    // a list whose head is itself a list. The second item, (x) or (y), tells which of the two
    // matches was returned.
    const SExpr doc = parse_sexpr("(setup (a 1) (stackup (x)) (stackup (y)) stackup ((stackup)))");
    const SExpr* found = sexpr_child(doc, "stackup");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->items[1], list({atom("x")}));
    EXPECT_EQ(sexpr_child(doc, "setup"), nullptr);  // the head itself is an atom
    EXPECT_EQ(sexpr_child(doc, "Stackup"), nullptr);
    EXPECT_EQ(sexpr_child(doc, "b"), nullptr);
}

// --- saved stack-up ----------------------------------------------------------------

TEST(SavedStackup, DepthsAddUpCopperAndDielectricAboveEachCopperMidPlane) {
    TempDir dir;
    const std::string path = dir.write("a.kicad_pcb", board_with_stackup(R"(
   (layer "F.SilkS" (type "Top Silk Screen") (thickness 0.02))
   (layer "F.Mask" (type "Top Solder Mask") (thickness 0.01))
   (layer "F.Cu" (type "copper") (thickness 0.035))
   (layer "dielectric 1" (type "core") (thickness 1.51) (material "FR4"))
   (layer "B.Cu" (type "copper") (thickness 0.035))
   (layer "B.Mask" (type "Bottom Solder Mask") (thickness 0.01))
)"));
    // File thicknesses are in millimetres and results in metres. F.Cu lies at half its own
    // thickness, 0.035 / 2 = 0.0175 mm. B.Cu lies at 0.035 + 1.51 + 0.0175 = 1.5625 mm. Silk
    // screen and mask add nothing, although they come first in the list.
    const Stackup s = read_saved_stackup(path);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NEAR(s.at("F.Cu").thickness, 3.5e-5, 1e-18);
    EXPECT_NEAR(*s.at("F.Cu").depth, 1.75e-5, 1e-18);
    EXPECT_NEAR(s.at("B.Cu").thickness, 3.5e-5, 1e-18);
    EXPECT_NEAR(*s.at("B.Cu").depth, 1.5625e-3, 1e-15);
}

TEST(SavedStackup, MissingOrUnusableThicknessesDropLayersAndLaterDepths) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* layers;
        // Maps a layer name to its thickness and an optional depth in metres; nullopt stands for a
        // depth that cannot be known.
        Stackup expected;
    };
    // Most entries carry no type, so the name alone must mark a layer as copper or dielectric.
    // Sub-layers: 0.1 + (0.1 + 0.2) + 0.05 = 0.45 mm for B.Cu. Repeated F.Cu: the second entry
    // replaces the first in the result, yet the first still counts as material above it, giving
    // 0.1 + 0.2 / 2 = 0.2 mm.
    const std::vector<Case> cases = {
        {"sub-layers of a dielectric add up",
         R"((layer "F.Cu" (thickness 0.1)) (layer "dielectric 1" (thickness 0.1) (thickness 0.2))
            (layer "B.Cu" (thickness 0.1)))",
         {{"F.Cu", {1e-4, 5e-5}}, {"B.Cu", {1e-4, 1e-4 + 3e-4 + 5e-5}}}},
        {"copper without thickness is left out, depths below it unknown",
         R"((layer "F.Cu" (thickness 0)) (layer "dielectric 1" (thickness 1)) (layer "In1.Cu" (thickness 0.1))
            (layer "B.Cu" (thickness 0.1)))",
         {{"In1.Cu", {1e-4, std::nullopt}}, {"B.Cu", {1e-4, std::nullopt}}}},
        {"dielectric without thickness makes later depths unknown",
         R"((layer "F.Cu" (thickness 0.1)) (layer "dielectric 1" (type "core")) (layer "B.Cu" (thickness 0.1)))",
         {{"F.Cu", {1e-4, 5e-5}}, {"B.Cu", {1e-4, std::nullopt}}}},
        {"other layers take no part",
         R"((layer "F.SilkS" (thickness 5)) (layer "F.Cu" (thickness 0.1)) (layer "Edge" (thickness 1)))",
         {{"F.Cu", {1e-4, 5e-5}}}},
        {"quoted names are unescaped", R"((layer "My\"Top.Cu" (thickness 0.1)))", {{"My\"Top.Cu", {1e-4, 5e-5}}}},
        {"a later entry of the same name wins",
         R"((layer "F.Cu" (thickness 0.1)) (layer "F.Cu" (thickness 0.2)))", {{"F.Cu", {2e-4, 1e-4 + 1e-4}}}},
    };
    for (const Case& c : cases) {
        const Stackup got = read_saved_stackup(dir.write("b.kicad_pcb", board_with_stackup(c.layers)));
        // Equal sizes together with the lookup of each expected name prove that both maps hold the
        // same layers, so an extra layer cannot go unnoticed.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (const auto& [name, want] : c.expected) {
            ASSERT_TRUE(got.contains(name)) << c.name << ": " << name;
            EXPECT_NEAR(got.at(name).thickness, want.thickness, 1e-15) << c.name;
            // This must stay an ASSERT: it ends the test on a mismatch, so the dereference below
            // cannot touch an empty optional.
            ASSERT_EQ(got.at(name).depth.has_value(), want.depth.has_value()) << c.name << ": " << name;
            if (want.depth) {
                EXPECT_NEAR(*got.at(name).depth, *want.depth, 1e-15) << c.name;
            }
        }
    }
    // A board without a setup list, or with a setup that has no stackup, is a normal board with
    // nothing saved, so the result is empty and no error is thrown.
    EXPECT_TRUE(read_saved_stackup(dir.write("c.kicad_pcb", "(kicad_pcb (version 1) (net 0 \"\"))")).empty());
    EXPECT_TRUE(read_saved_stackup(dir.write("d.kicad_pcb", "(kicad_pcb (setup (pad_to_mask_clearance 0)))")).empty());
}

TEST(SavedStackup, FaultsAreValueOrFileErrors) {
    TempDir dir;
    // The value "inf" is refused although common number parsers accept it, because an infinite
    // thickness would spoil the depths after it. The byte position in the UTF-8 message counts
    // from zero: 22 bytes come before the 0xE9, which starts a multi-byte sequence that the
    // following quote breaks off.
    const std::vector<std::pair<std::string, std::string>> value_cases = {
        {board_with_stackup(R"((layer "F.Cu" (thickness abc)))"), "Stackup thickness 'abc' is not a number."},
        {board_with_stackup(R"((layer "dielectric 1" (thickness inf)))"), "Stackup thickness 'inf' is not a number."},
        {board_with_stackup(R"((layer "F.Cu" (thickness)))"), "A stackup thickness has no value."},
        {board_with_stackup(R"((layer "F.Cu" (thickness (x))))"), "A stackup thickness value is not an atom."},
        {board_with_stackup(R"((layer))"), "A stackup layer has no name."},
        {board_with_stackup(R"((layer (F.Cu) (thickness 1)))"), "A stackup layer name is not an atom."},
        {board_with_stackup("") + ")", "Unbalanced S-expression"},
        {"(kicad_pcb (title \"caf\xe9\"))", "Board file is not valid UTF-8 text (byte 22)."},
    };
    for (const auto& [text, message] : value_cases) {
        try {
            read_saved_stackup(dir.write("bad.kicad_pcb", text));
            ADD_FAILURE() << "no error for " << message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // A file that cannot be opened is an OSError, which keeps it distinct from the ValueError for
    // bad content.
    EXPECT_THROW(read_saved_stackup((dir.path() / "missing.kicad_pcb").string()), OSError);
}

// --- polygon conversion --------------------------------------------------------------

namespace {

kicad::SHAPE_LINE_CHAIN chain(std::vector<kicad::VECTOR2I> points) { return kicad::SHAPE_LINE_CHAIN(std::move(points)); }

// Lists four corners without repeating the first; the closing edge is implied. Coordinates are
// integer nanometres, so a side of 1000000 is 1 mm.
kicad::SHAPE_LINE_CHAIN square(std::int64_t x, std::int64_t y, std::int64_t side) {
    return chain({{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}});
}

}  // namespace

TEST(PolysetToGeometry, ConvertsOutlinesAndHolesToMetres) {
    kicad::SHAPE_POLY_SET set;
    set.AddOutline(square(0, 0, 1000000));
    const Geom g = polyset_to_geometry(set);
    ASSERT_EQ(g.type_id(), GEOS_POLYGON);
    // The bounds are compared exactly, so scaling must land on the same double as the literal
    // 0.001. The area goes through further arithmetic and gets a tolerance.
    EXPECT_EQ(g.bounds(), (Bounds{0, 0, 0.001, 0.001}));
    EXPECT_NEAR(g.area(), 1e-6, 1e-18);

    kicad::SHAPE_POLY_SET holed;
    holed.AddOutline(square(0, 0, 10000000));
    holed.AddHole(square(1000000, 1000000, 2000000));
    holed.AddHole(chain({{5000000, 5000000}, {6000000, 6000000}}));  // degenerate: dropped
    const Geom h = polyset_to_geometry(holed);
    ASSERT_EQ(h.type_id(), GEOS_POLYGON);
    EXPECT_EQ(interior_points(h).size(), 1u);
    // The 10 mm square has 1e-4 square metres and the 2 mm hole takes away 4e-6. The two-point
    // hole contributes nothing.
    EXPECT_NEAR(h.area(), 1e-4 - 4e-6, 1e-15);
    EXPECT_EQ(holed.HoleCount(0), 2);  // the caller's set is left as it was
}

TEST(PolysetToGeometry, UnionsRepairsAndDropsAsNeeded) {
    struct Case {
        const char* name;
        std::vector<kicad::SHAPE_LINE_CHAIN> outlines;
        int type;
        std::size_t parts;
        // Expected area in square millimetres, scaled by 1e-6 to square metres at the comparison.
        double area_mm2;
    };
    const std::int64_t mm = 1000000;
    // Inputs without any area give an empty collection, not an error. Overlapping squares merge: 4
    // + 4 - 1 = 7. The bow-tie crosses itself at (1, 1) mm and becomes two triangles of 1 square
    // millimetre each, although its signed area is zero. The nearly straight corner sticks out by
    // 1 nm over a 2 mm base, which adds 1e-6 square millimetres; the tolerance is a thousandth of
    // that, so losing the corner would fail.
    const std::vector<Case> cases = {
        {"no outline", {}, GEOS_GEOMETRYCOLLECTION, 0, 0.0},
        {"two points", {chain({{0, 0}, {mm, mm}})}, GEOS_GEOMETRYCOLLECTION, 0, 0.0},
        {"collinear", {chain({{0, 0}, {mm, 0}, {2 * mm, 0}})}, GEOS_GEOMETRYCOLLECTION, 0, 0.0},
        {"overlapping", {square(0, 0, 2 * mm), square(mm, mm, 2 * mm)}, GEOS_POLYGON, 1, 7.0},
        {"disjoint", {square(0, 0, mm), square(5 * mm, 0, mm)}, GEOS_MULTIPOLYGON, 2, 2.0},
        {"bow-tie", {chain({{0, 0}, {2 * mm, 2 * mm}, {2 * mm, 0}, {0, 2 * mm}})}, GEOS_MULTIPOLYGON, 2, 2.0},
        // Convex rings, valid as drawn, whether one corner turns by a hair or
        // by a right angle.
        {"square", {square(0, 0, 2 * mm)}, GEOS_POLYGON, 1, 4.0},
        {"nearly straight corner", {chain({{0, 0}, {mm, -1}, {2 * mm, 0}, {2 * mm, 2 * mm}, {0, 2 * mm}})}, GEOS_POLYGON, 1,
         4.0 + 1e-6},
    };
    for (const Case& c : cases) {
        kicad::SHAPE_POLY_SET set;
        for (const auto& o : c.outlines) set.AddOutline(o);
        const Geom g = polyset_to_geometry(set);
        EXPECT_EQ(g.type_id(), c.type) << c.name;
        EXPECT_EQ(polygons_of(g).size(), c.parts) << c.name;
        EXPECT_NEAR(g.area(), c.area_mm2 * 1e-6, 1e-15) << c.name;
        EXPECT_TRUE(is_valid(g)) << c.name;
    }
}

// Every corner of a five-pointed star turns the same way, yet it goes round
// twice and crosses itself: it is no convex ring, and is checked and repaired.
TEST(PolysetToGeometry, AStarThatTurnsOneWayIsRepaired) {
    kicad::SHAPE_POLY_SET set;
    // The points lie on a 10 mm circle and each step advances 144 degrees, so five steps make 720
    // degrees, two full turns. A test that looks at turn direction alone would take this ring for
    // convex.
    set.AddOutline(chain({{0, 10000000}, {-5877853, -8090170}, {9510565, 3090170}, {-9510565, 3090170},
                          {5877853, -8090170}}));
    const Geom g = polyset_to_geometry(set);
    EXPECT_TRUE(is_valid(g));
    // The five tips touch each other only at points, which makes them separate parts. A filled
    // centre would join them into a single polygon.
    EXPECT_EQ(g.type_id(), GEOS_MULTIPOLYGON);
}

TEST(PolysetToGeometry, FracturedFillGetsATrueHole) {
    // A 10 mm square with a 2 mm square hole joined to the outline by a slit
    // along y = 4 mm, as zone fills are stored.
    const std::int64_t mm = 1000000;
    kicad::SHAPE_POLY_SET set;
    // The ring goes in along the slit, round the hole and back out, so (0, 4) and (4, 4) mm each
    // occur twice. The slit encloses no area, which leaves 100 - 4 = 96 square millimetres.
    set.AddOutline(chain({{0, 0},
                          {10 * mm, 0},
                          {10 * mm, 10 * mm},
                          {0, 10 * mm},
                          {0, 4 * mm},
                          {4 * mm, 4 * mm},
                          {4 * mm, 6 * mm},
                          {6 * mm, 6 * mm},
                          {6 * mm, 4 * mm},
                          {4 * mm, 4 * mm},
                          {0, 4 * mm}}));
    const Geom g = polyset_to_geometry(set);
    ASSERT_EQ(g.type_id(), GEOS_POLYGON);
    EXPECT_EQ(interior_points(g).size(), 1u);
    EXPECT_NEAR(g.area(), 96e-6, 1e-15);
    // Turning the slit into a hole must work on a copy: the caller's outline still has its 11
    // points.
    EXPECT_EQ(set.Outline(0).PointCount(), 11);
}

// --- snapshot file ----------------------------------------------------------------------

namespace {

// Fills the snapshot fields with values that a careless encoding would lose: missing optionals,
// layer ids out of order, a NUL inside a name, negative zero, the smallest subnormal double,
// repeated warnings, and both empty and null geometry. The recorded headers further down depend on
// this board, so any change to its values changes those bytes as well.
BoardData sample_board() {
    BoardData b;
    b.filename = "/boards/caf\xc3\xa9 board.kicad_pcb";
    b.kicad_version = "railvane-kicad-reader 1.1";
    b.layers = {{0, "top_layer", 3.5e-5, 1.75e-5}, {4, "In1.Cu", 1.7e-5, std::nullopt}, {2, "B.Cu", std::nullopt, std::nullopt}};
    // The explicit length keeps the NUL and the b after it; built from the literal alone, the
    // string would end after the a.
    b.nets = {"+3V3", "GND", "VCC", std::string("a\0b", 3)};
    CopperItem track{"u1:0", CopperKind::Track, "VCC", 0, make_box(0, 0, 0.01, 0.00025), "", {}};
    track.metadata = {{"length", 0.01}, {"width", 0.00025}, {"start", std::make_pair(0.0, 1.25e-4)},
                      {"end", std::make_pair(0.01, 1.25e-4)}};
    CopperItem zone{"z:2", CopperKind::Zone, "GND", 2, make_empty_collection(), "plane", {{"stale", false}, {"unfilled", true}}};
    CopperItem pad{"p:0", CopperKind::Pad, "", 0, buffer(make_point(0.1 / 3, -0.0), 7e-4, 32), "U7.", {}};
    pad.metadata[OUTSIDE_OUTLINE_KEY] = true;
    b.items = {track, zone, pad};
    b.contacts = {{"p", "U7.", "", 0.1 / 3, -0.0, {0}, "pad", {"p:0"}},
                  {"v", "Via 0123abcd", "VCC", 1e-300, 5e-324, {}, "via", {}}};
    b.vias = {{"v", "VCC", 0.01, 0.0, 8e-4, 4e-4, {0, 4, 2}, "via", ""},
              {"p", "", 0.1 / 3, 0, 1.6e-3, 1.0366e-3, {}, "pad barrel",
               "Backdrilled barrel sections are not supported by the DC adapter."}};
    b.outline = make_polygon({{0, 0}, {0.05, 0}, {0.05, 0.04}, {0, 0.04}}, {{{0.01, 0.01}, {0.02, 0.01}, {0.02, 0.02}}});
    b.board_thickness = 1.6e-3;
    b.warnings = {"Zone on GND/B.Cu is unfilled; refill in KiCad before analyzing this net.",
                  "Zone on GND/B.Cu is unfilled; refill in KiCad before analyzing this net."};
    ContextItem ref{"r", "reference", 5, "F.SilkS", buffer(make_point(0.01, 0.01), 4e-4, 16), "U7", "U7", "", {}};
    ref.metadata = {{"x", 0.01}, {"y", 0.01}, {"angle", 90.0}, {"height", 1e-3}};
    ContextItem line{"l", "drawing", 17, "Dwgs.User", make_linestring({{0, 0}, {1, 1}}), "", "", "", {}};
    ContextItem none{"n", "component", 0, "F.Cu", Geom(), "U7", "10k", "", {{"envelope", true}}};
    b.context_items = {ref, line, none};
    return b;
}

// Returns the message of a refused snapshot, or an empty string when the bytes decode. Only
// RuntimeError is caught, so an exception of another type escapes and fails the calling test.
std::string decode_error(std::string_view bytes) {
    try {
        decode_snapshot(bytes);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

// The envelope of a snapshot around another payload, digest recomputed.
std::string reseal(const std::string& encoded, const std::string& payload) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(payload.data(), payload.size(), digest, &size, EVP_sha256(), nullptr);
    // The first 12 bytes are kept from the real snapshot. The payload length follows as 8 bytes,
    // least significant first, so 300 is stored as 44, 1 and six zeros. The 32-byte SHA-256 digest
    // comes next, and the payload starts at offset 12 + 8 + 32 = 52.
    std::string out = encoded.substr(0, 12);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    out.append(reinterpret_cast<const char*>(digest), 32);
    return out + payload;
}

}  // namespace

TEST(Snapshot, RoundTripsEveryFieldExactly) {
    const BoardData board = sample_board();
    const BoardData back = decode_snapshot(encode_snapshot(board));
    EXPECT_EQ(back, board);
    // An empty geometry and a null one are different values, and each must come back as what it
    // was.
    EXPECT_TRUE(back.items[1].polygon.empty());
    EXPECT_FALSE(back.items[1].polygon.null());
    EXPECT_TRUE(back.context_items[2].geometry.null());
    // Negative zero compares equal to zero, so the comparison of whole boards cannot notice a lost
    // sign.
    EXPECT_TRUE(std::signbit(back.contacts[0].y));

    BoardData bare = board;
    bare.outline.reset();
    bare.board_thickness.reset();
    bare.context_items.clear();
    EXPECT_EQ(decode_snapshot(encode_snapshot(bare)), bare);
    EXPECT_EQ(decode_snapshot(encode_snapshot(BoardData{})), BoardData{});

    TempDir dir;
    const std::string path = (dir.path() / SNAPSHOT_FILE_NAME).string();
    write_snapshot_file(path, board);
    EXPECT_EQ(read_snapshot_file(path), board);
    EXPECT_THROW(read_snapshot_file((dir.path() / "none").string()), OSError);
}

// A snapshot written by one build is read by another: the bytes of a fixed
// board are the ones recorded when they were first written (the header holds
// the payload's length and digest, so it stands for every byte).
TEST(Snapshot, AFixedBoardKeepsItsRecordedBytes) {
    // This board keeps its context items, unlike the one of the same name in the round-trip test,
    // so the two encode differently.
    BoardData bare = sample_board();
    bare.outline.reset();
    bare.board_thickness.reset();
    struct Case {
        const char* what;
        const BoardData board;
        const char* header;
    };
    const Case cases[] = {
        {"every field", sample_board(),
         "4f535452534e415001000000331200000000000091e7265745b47146b5601ef01170a637fba187ce5432daf618fb4a40a9aafade"},
        {"no outline nor thickness", bare,
         "4f535452534e41500100000085110000000000000a4e34b1b12539eacc98a5f88ffe206b93c914f021d813c1174f5ecf9cfef47c"},
        {"empty", BoardData{},
         "4f535452534e4150010000002600000000000000762b023699a0e48aa95763f0cf7c0467f1d6e9880308c78ebbc1c423de7072d3"},
    };
    static constexpr char HEX[] = "0123456789abcdef";
    for (const Case& c : cases) {
        const std::string bytes = encode_snapshot(c.board);
        std::string header;
        // Covers the 52 header bytes and stops early if the output is shorter, which then fails as
        // a mismatch instead of reading past the end.
        for (std::size_t i = 0; i < 52 && i < bytes.size(); ++i) {
            // The cast matters where char is signed: a byte of 0x80 or more would otherwise become
            // a negative index into HEX.
            header += HEX[static_cast<unsigned char>(bytes[i]) >> 4];
            header += HEX[static_cast<unsigned char>(bytes[i]) & 15];
        }
        EXPECT_EQ(header, c.header) << c.what;
    }
}

TEST(Snapshot, DamagedOrForeignBytesAreRefusedWithOneSentence) {
    const std::string good = encode_snapshot(sample_board());
    std::vector<std::string> bad = {"", "not a snapshot at all", std::string(good.size(), '\0'), good + "x",
                                    good.substr(0, good.size() - 1)};
    std::string version = good;
    // This byte lies before the payload and outside the digest, so the decoder has to check it
    // separately.
    version[8] = 2;
    bad.push_back(version);
    for (std::size_t n = 0; n < good.size(); n += 7) bad.push_back(good.substr(0, n));
    // Flipping one bit in every fifth byte reaches both header and payload. A changed payload no
    // longer matches its digest; a changed header has to fail on the field that was hit.
    for (std::size_t i = 0; i < good.size(); i += 5) {
        std::string flipped = good;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x40);
        bad.push_back(flipped);
    }
    for (const std::string& b : bad) EXPECT_EQ(decode_error(b), INVALID_SNAPSHOT_MESSAGE) << b.size();
}

TEST(Snapshot, CorruptPayloadUnderAValidDigestNeverCrashes) {
    // Bounds checks, not the digest, must stop these: every byte of the
    // payload in turn set to 0xFF (huge lengths, bad tags) or cut short.
    const std::string good = encode_snapshot(sample_board());
    const std::string payload = good.substr(52);
    // Overwriting a byte does not always make the payload invalid: inside a stored number it may
    // merely give another number. So these refusals are counted and need only occur at all, while
    // each shortened payload must be refused.
    int refused = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        std::string p = payload;
        p[i] = '\xff';
        if (decode_error(reseal(good, p)) == INVALID_SNAPSHOT_MESSAGE) ++refused;
        // The length and digest are recomputed for the shortened payload, so the envelope agrees
        // with it and only the payload reader can notice that data is missing.
        EXPECT_EQ(decode_error(reseal(good, payload.substr(0, i))), INVALID_SNAPSHOT_MESSAGE);
    }
    EXPECT_GT(refused, 0);
    // The control case: an untouched payload in a resealed envelope still decodes to the same
    // board, which shows that the refusals above come from the payload and not from a faulty
    // envelope.
    EXPECT_EQ(decode_snapshot(reseal(good, payload)), sample_board());
}
