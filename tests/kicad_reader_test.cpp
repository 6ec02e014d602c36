// The KiCad board reader: S-expressions, file versions, layers, geometry of
// every item kind, lands that depend on connectivity, the outline and texts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

#include "kicad/pcbnew.hpp"
#include "kicad/sexpr.hpp"

namespace {

using namespace kicad;
namespace fs = std::filesystem;
constexpr double kPi = std::numbers::pi;
// Coordinates are whole nanometres, so this is 0.005 mm, the bound handed to each shape conversion
// below. The area tolerances use it again as a perimeter in mm times 0.005.
constexpr int kErr = 5000;  // 5 µm
const fs::path kBoards = fs::path(OSTRILO_TEST_DATA) / "boards";

// Binary mode and a copy of the whole buffer keep the bytes as they are, line ends included.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file numbers follow KiCad 9, where B.Cu is 2 and the inner layers start at 4. The text
// closes with a net table, so a body can use nets 1 (GND) and 2 (VCC) without declaring them.
const char* kFourLayers = R"((layers
    (0 "F.Cu" signal "top")
    (4 "In1.Cu" power)
    (6 "In2.Cu" power)
    (2 "B.Cu" signal)
    (25 "Edge.Cuts" user)
    (5 "F.SilkS" user "F.Silkscreen")
    (7 "B.SilkS" user "B.Silkscreen")
    (1 "F.Mask" user)
    (3 "B.Mask" user)
    (35 "F.Fab" user))
  (net 0 "") (net 1 "GND") (net 2 "VCC"))";

// A KiCad 9 board holding `body`.
std::unique_ptr<BOARD> Board(const std::string& body, const char* layers = kFourLayers) {
  // The body is placed inside the top-level list, after the layers and nets it refers to.
  return ParseBoard(std::string("(kicad_pcb (version 20241229) (generator \"pcbnew\")\n  ") +
                        layers + "\n" + body + "\n)",
                    "fixture.kicad_pcb");
}

// Returns the text of a kicad Error, or "(no error)" if `f` returned. Other exceptions are not
// caught and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// A millimetre is 10^6 nm, so a square millimetre is 10^12 nm².
double Mm2(double nm2) { return nm2 * 1e-12; }

// ---------------------------------------------------------------------------
// S-expressions

TEST(Sexpr, MalformedTextGivesOneSentenceWithItsLine) {
  struct Case {
    const char* text;
    const char* message;
    // Lines count from 1. A stray atom or parenthesis is reported where it stands, a text that
    // ends too early at its last line: "(a\n  (b" gives 2.
    int line;
  };
  // A second list after the first is refused as incomplete as well. Among the UTF-8 cases, C3
  // followed by 28 lacks its continuation byte, E2 82 breaks off after two of three bytes, and C0
  // AF is an overlong form.
  const Case cases[] = {
      {")", "Unbalanced S-expression", 1},
      {"(a)\n)", "Unbalanced S-expression", 2},
      {"x (a)", "Atom outside S-expression", 1},
      {"(a)\n\n y", "Atom outside S-expression", 3},
      {"(a\n  (b", "Incomplete S-expression", 2},
      {"", "Incomplete S-expression", 1},
      {"  \n\t ", "Incomplete S-expression", 2},
      {"(a)\n(b)", "Incomplete S-expression", 2},
      {"(a \"\xC3\x28\")", "Invalid UTF-8 text", 1},
      {"(a)\n(b \xFF)", "Invalid UTF-8 text", 2},
      // Past the first eight bytes, after valid sequences that straddle the
      // eight-byte steps of the ASCII skip.
      {"(text \"abc\xC3\xA9\xE2\x82\xAC\"\n (b \"\xF0\x9F\x98\x80\")\n (c \"x\xE2\x82\")\n)", "Invalid UTF-8 text", 3},
      {"(long (list of atoms) (on one line)\n (and \xC0\xAF))", "Invalid UTF-8 text", 2},
  };
  for (const Case& c : cases) {
    try {
      sexpr::Parse(c.text);
      // Reached only if Parse returned, so a malformed text that is accepted fails the test
      // instead of slipping through.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const sexpr::ParseError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
      EXPECT_EQ(e.line(), c.line) << c.text;
    }
  }
}

TEST(Sexpr, AtomsStringsAndEscapes) {
  // After C++ has read the literal, the third string holds a real line break, while the fourth
  // holds backslash escapes that the parser has to resolve.
  const std::string text = "(root bare \"two words\" \"p(a)r\nen\" \"q\\\"x\\\\y\\nz\" b\"c (k v))";
  const sexpr::Document doc = sexpr::Parse(text);
  const sexpr::Node root = doc.Root();
  // The head counts as element 0: root, bare, three quoted strings, one bare atom with a quote in
  // it, and the list (k v) make seven.
  ASSERT_EQ(root.Size(), 7u);
  EXPECT_EQ(root.Head(), "root");
  EXPECT_EQ(root.AtomAt(1), "bare");
  EXPECT_FALSE(root.At(1).IsQuoted());
  EXPECT_EQ(root.AtomAt(2), "two words");
  EXPECT_TRUE(root.At(2).IsQuoted());
  EXPECT_EQ(root.AtomAt(3), "p(a)r\nen");  // one atom across a line break
  EXPECT_EQ(root.AtomAt(4), "q\"x\\y\nz");
  EXPECT_EQ(root.AtomAt(5), "b\"c");  // a quote inside a bare atom is a character
  EXPECT_EQ(root.At(6).Line(), 2);
  EXPECT_EQ(root.Child("k").AtomAt(1), "v");
  // Looking up an absent child does not throw; it gives a node that tests as false.
  EXPECT_FALSE(root.Child("missing"));

  // The literal convention keeps \n as the letter n.
  const sexpr::Document lit = sexpr::Parse("(a \"x\\ny\")", {sexpr::Escapes::Literal, true});
  EXPECT_EQ(lit.Root().AtomAt(1), "xny");
  // A quote that opens no complete string starts a bare atom.
  const sexpr::Document open = sexpr::Parse("(a \"bc)");
  // The bare atom keeps its opening quote and ends at the closing parenthesis, which still closes
  // the list.
  EXPECT_EQ(open.Root().AtomAt(1), "\"bc");
}

TEST(Sexpr, DeepNestingNeedsNoStack) {
  // A parser that called itself once per level would risk running out of stack at this depth. The
  // document must also be destroyed without such recursion when the test ends.
  const int depth = 100000;
  const std::string deep = std::string(depth, '(') + "x" + std::string(depth, ')');
  const sexpr::Document doc = sexpr::Parse(deep);
  int levels = 0;
  // Goes down through the first element of each list until it meets the atom x, which is not a
  // list.
  for (sexpr::Node n = doc.Root(); n.IsList(); n = n.First()) ++levels;
  EXPECT_EQ(levels, depth);
  try {
    // Drops the last parenthesis, so exactly one of the 100000 lists stays open, which must still
    // be noticed.
    sexpr::Parse(deep.substr(0, deep.size() - 1));
    ADD_FAILURE() << "one list left open was accepted";
  } catch (const sexpr::ParseError& e) {
    EXPECT_STREQ(e.what(), "Incomplete S-expression");
  }
}

// ---------------------------------------------------------------------------
// Refused and malformed boards

TEST(LoadBoard, MalformedInputGivesOneClearSentence) {
  const std::string good = ReadFile(kBoards / "test_pads_inside_pads.kicad_pcb");
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(rng() & 0xFF);
  // An opening parenthesis at the front gets the parser into a list, so the noise is read as
  // content and not refused at its first byte.
  garbage[0] = '(';

  struct Case {
    std::string name, text, expect;
  };
  const std::vector<Case> cases = {
      {"KiCad 5", "(kicad_pcb (version 20171130) (host pcbnew 5.1.9))",
       "Unsupported board file t.kicad_pcb: format version 20171130 is from KiCad 5 or older"},
      {"no version", "(kicad_pcb (host pcbnew 4))", "Unsupported board file t.kicad_pcb: it has no format version"},
      {"not a board", "(module foo (layer F.Cu))", "not a KiCad board"},
      {"truncated", good.substr(0, good.size() * 3 / 5), "Incomplete S-expression."},
      {"extra parenthesis", good + ")", "Unbalanced S-expression."},
      {"empty", "", "line 1: Incomplete S-expression."},
      {"binary", garbage, "Cannot read board file t.kicad_pcb, line "},
      {"word for number",
       "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal))\n(segment (start a 1) (end 2 2) (width 0.2) (layer \"F.Cu\") (net 0)))",
       "line 2: expected a number in (start ...), found 'a'."},
      {"list for text",
       "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal))\n(segment (start 1 1) (end 2 2) (width 0.2) (layer (x)) (net 0)))",
       "line 2: expected a text in (layer ...), found a list."},
      {"huge number",
       "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal))\n(segment (start 1e400 1) (end 2 2) (width 0.2) (layer \"F.Cu\")))",
       "out of range."},
      {"beyond a kilometre",
       "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal))\n(via (at 1e7 1) (size 1) (drill 0.5) (layers \"F.Cu\" \"F.Cu\")))",
       "line 2: number '1e7' out of range."},
      {"unknown layer",
       "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal))\n(segment (start 1 1) (end 2 2) (width 0.2) (layer \"Q.Cu\")))",
       "unknown layer 'Q.Cu'."},
      {"segment without end",
       "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal))\n(segment (start 1 1) (width 0.2) (layer \"F.Cu\")))",
       "line 2: (segment ...) without (end ...)."},
  };
  for (const Case& c : cases) {
    const std::string msg = ErrorOf([&] { ParseBoard(c.text, "t.kicad_pcb"); });
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.name << ": " << msg;
    // Whatever the cause, the message has to end as a sentence, since it is shown to the user.
    EXPECT_EQ(msg.back(), '.') << c.name << ": " << msg;
  }
  EXPECT_EQ(ErrorOf([] { LoadBoard("/nonexistent/x.kicad_pcb"); }),
            "Cannot open board file /nonexistent/x.kicad_pcb: No such file or directory.");
}

TEST(LoadBoard, KiCadVersionIsTheStatedOneElseTheReleaseOfTheFormatDate) {
  // A generator_version in the file is returned as it stands. Without one the release follows from
  // the format date: 20211014 gives 6 and 20220131 already 7, while 20250324 lies past the dates
  // known for 9.
  const struct {
    const char* header;
    const char* version;
  } cases[] = {
      {"(version 20210424) (generator pcbnew)", "6 (format 20210424)"},  // a 6.0 development file
      {"(version 20211014) (generator pcbnew)", "6 (format 20211014)"},
      {"(version 20220131) (generator pcbnew)", "7 (format 20220131)"},
      {"(version 20221018) (generator pcbnew)", "7 (format 20221018)"},
      {"(version 20231120) (generator pcbnew)", "8 (format 20231120)"},
      {"(version 20240108) (generator \"pcbnew\") (generator_version \"8.0\")", "8.0"},
      {"(version 20241229) (generator \"pcbnew\") (generator_version \"9.0\")", "9.0"},
      {"(version 20241229) (generator pcbnew)", "9 (format 20241229)"},
      {"(version 20250324) (generator pcbnew)", "later than 9 (format 20250324)"},
  };
  for (const auto& c : cases) {
    const auto board = ParseBoard(std::string("(kicad_pcb ") + c.header + " (layers (0 \"F.Cu\" signal)))");
    EXPECT_EQ(board->GetKiCadVersion(), c.version) << c.header;
  }
}

TEST(LoadBoard, OnlyRegularFilesAreReadAndNothingBlocks) {
  std::string pattern = (fs::temp_directory_path() / "kicad_reader_test_XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path fifo = dir / "pipe.kicad_pcb";
  // Opening a pipe for reading normally waits until somebody writes. Nobody does here, so a plain
  // open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.kicad_pcb";
  fs::create_directory(folder);
  const fs::path socket_path = dir / "socket.kicad_pcb";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // bind is what creates the socket file in the folder; the descriptor is kept open until the loop
  // is done.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path board = dir / "board.kicad_pcb";
  std::ofstream(board) << "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal)))";
  const fs::path link = dir / "link.kicad_pcb";
  fs::create_symlink(board, link);
  const fs::path link_to_fifo = dir / "link-to-pipe.kicad_pcb";
  fs::create_symlink(fifo, link_to_fifo);

  // Links are judged by what they point to: the link to the board loads, and the link to the pipe
  // is refused in the same words as the pipe.
  const struct {
    fs::path path;
    std::string reason;  // "" when the file loads
  } cases[] = {
      {fifo, "it is a named pipe, not a regular file."},
      {link_to_fifo, "it is a named pipe, not a regular file."},
      {folder, "it is a directory, not a regular file."},
      {"/dev/null", "it is a character device, not a regular file."},
      {"/dev/zero", "it is a character device, not a regular file."},
      {socket_path, "it is a socket, not a regular file."},
      {link, ""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string message = ErrorOf([&] { LoadBoard(c.path.string()); });
    // Catches a load that waits for a while and then fails properly. /dev/zero belongs here
    // because reading it to its end would never finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
    EXPECT_EQ(message, c.reason.empty() ? "(no error)" : "Cannot read board file " + c.path.string() + ": " + c.reason);
  }
  ::close(sock);
  fs::remove_all(dir);
}

TEST(LoadBoard, DeepNestingInsideABoardIsSkippedNotFatal) {
  // The lists have no head that the board reader could know, so it has to pass over them, again
  // without recursion per level.
  const std::string deep = std::string(100000, '(') + std::string(100000, ')');
  const auto b = Board(deep);
  EXPECT_TRUE(b->GetTracks().empty());
  // The layers come before the nested lists, so they must have survived.
  EXPECT_EQ(b->GetCopperLayerCount(), 4);
}

// ---------------------------------------------------------------------------
// Layers

TEST(Layers, OneNumberingForEveryFileVersion) {
  // The ids follow a rule: F.Cu is 0, B.Cu is 2 and inner layer n is 2n + 2, so In1.Cu is 4 and
  // In30.Cu is 62. In31.Cu does not exist and gives UNDEFINED_LAYER.
  EXPECT_EQ(LayerIdFromName("F.Cu"), 0);
  EXPECT_EQ(LayerIdFromName("B.Cu"), 2);
  EXPECT_EQ(LayerIdFromName("In1.Cu"), 4);
  EXPECT_EQ(LayerIdFromName("In2.Cu"), 6);
  EXPECT_EQ(LayerIdFromName("In30.Cu"), 62);
  EXPECT_EQ(LayerIdFromName("Edge.Cuts"), Edge_Cuts);
  EXPECT_EQ(LayerIdFromName("User.1"), 39);
  EXPECT_EQ(LayerIdFromName("In31.Cu"), UNDEFINED_LAYER);
  int named = 0;
  // Goes through the whole id range. An empty name marks an id that is not in use; for the others,
  // name and id must lead back to each other.
  for (PCB_LAYER_ID id = 0; id < PCB_LAYER_ID_COUNT; ++id) {
    const std::string n = LayerName(id);
    if (n.empty()) continue;
    ++named;
    EXPECT_EQ(LayerIdFromName(n), id) << n;
    // The length is tested first so that the subtraction in substr cannot wrap around on a short
    // name.
    EXPECT_EQ(IsCopperLayer(id), n.size() > 3 && n.substr(n.size() - 3) == ".Cu") << n;
  }
  // The 32 are the two outer and thirty inner copper layers. A layer added to the table without
  // adapting this sum fails here.
  EXPECT_EQ(named, 32 + 19 + MAX_USER_LAYERS);

  // The same board saved by KiCad 6 (B.Cu numbered 31, In1.Cu 1) and by
  // KiCad 9 keeps every id.
  const std::string body =
      "(net 0 \"\") (net 1 \"A\")\n"
      "(segment (start 0 0) (end 1 0) (width 0.2) (layer \"In1.Cu\") (net 1) (tstamp 10000000-0000-0000-0000-000000000001))\n"
      "(segment (start 0 0) (end 1 0) (width 0.2) (layer \"B.Cu\") (net 1) (tstamp 10000000-0000-0000-0000-000000000002))";
  // The two files differ in the numbers they give to B.Cu (31 and 2) and In1.Cu (1 and 4), while
  // the items name their layers. Ids must therefore come from the names and not from the file's
  // numbers.
  const auto v6 = ParseBoard(
      "(kicad_pcb (version 20211014) (layers (0 \"F.Cu\" signal) (1 \"In1.Cu\" signal) (31 \"B.Cu\" signal \"bottom\"))\n" +
      body + ")");
  const auto v9 = ParseBoard(
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (2 \"B.Cu\" signal \"bottom\"))\n" +
      body + ")");
  for (const BOARD* b : {v6.get(), v9.get()}) {
    // The stack runs from top to bottom and not by id: In1_Cu, which is 4, comes before B_Cu,
    // which is 2.
    EXPECT_EQ(b->GetEnabledLayers().CuStack(), (std::vector<PCB_LAYER_ID>{F_Cu, In1_Cu, B_Cu}));
    EXPECT_EQ(b->GetTracks()[0]->GetLayer(), In1_Cu);
    EXPECT_EQ(b->GetTracks()[1]->GetLayer(), B_Cu);
    // The board returns the user's name for a layer, while the free function LayerName keeps the
    // fixed one. Without a user name the board falls back to the fixed name.
    EXPECT_EQ(b->GetLayerName(B_Cu), "bottom");
    EXPECT_EQ(LayerName(B_Cu), "B.Cu");
    EXPECT_EQ(b->GetLayerName(In1_Cu), "In1.Cu");
  }
}

TEST(Layers, RealBoardsInStackOrderWithTheirUserNames) {
  const auto kit = LoadBoard((kBoards / "kit-dev-coldfire-xilinx_5213.kicad_pcb").string());
  std::vector<std::string> names;
  for (PCB_LAYER_ID id : kit->GetEnabledLayers().CuStack()) names.push_back(kit->GetLayerName(id));
  EXPECT_EQ(names, (std::vector<std::string>{"Top_layer", "GND_layer", "VDD_layer", "Bottom_layer"}));
  EXPECT_EQ(kit->GetEnabledLayers().CuStack(), (std::vector<PCB_LAYER_ID>{F_Cu, In1_Cu, In2_Cu, B_Cu}));
  // Nanometres again: 1.6 mm.
  EXPECT_EQ(kit->GetDesignSettings().GetBoardThickness(), 1600000);
}

TEST(Layers, WildcardsInLayerLists) {
  const auto b = Board(R"(
  (footprint "L:X" (layer "F.Cu") (uuid "f0000000-0000-0000-0000-000000000001") (at 0 0)
    (pad "1" thru_hole circle (at 0 0) (size 1 1) (drill 0.5) (layers "*.Cu" "*.Mask") (uuid "f0000000-0000-0000-0000-000000000002"))
    (pad "2" thru_hole circle (at 2 0) (size 1 1) (drill 0.5) (layers "F&B.Cu") (uuid "f0000000-0000-0000-0000-000000000003")))
  (zone (net 1) (net_name "GND") (layers "*.Cu") (uuid "f0000000-0000-0000-0000-000000000004") (polygon (pts (xy 0 0) (xy 1 0) (xy 1 1)))))");
  const PAD* all = b->GetPads()[0];
  const PAD* outer = b->GetPads()[1];
  // "*.Cu" reaches the inner layers too and "*.Mask" both mask sides. F_SilkS, matched by neither
  // pattern, has to stay out.
  for (PCB_LAYER_ID l : {F_Cu, In1_Cu, In2_Cu, B_Cu, F_Mask, B_Mask}) EXPECT_TRUE(all->IsOnLayer(l)) << l;
  EXPECT_FALSE(all->IsOnLayer(F_SilkS));
  // "F&B.Cu" stands for the two outer layers and leaves the inner ones out.
  EXPECT_TRUE(outer->IsOnLayer(F_Cu));
  EXPECT_TRUE(outer->IsOnLayer(B_Cu));
  EXPECT_FALSE(outer->IsOnLayer(In1_Cu));
  // On a zone the wildcard covers the four copper layers that this board has, not the 32 that the
  // format allows.
  EXPECT_EQ(b->Zones()[0]->GetLayerSet().CuStack().size(), 4u);
}

// ---------------------------------------------------------------------------
// Real boards of KiCad 7, 8 and 9: counts as their files hold them.

TEST(NewerBoards, LoadWithTheCountsOfTheirFiles) {
  struct Case {
    const char* file;
    // `copper` is the number of copper layers. `fills` counts filled outlines per layer, so it can
    // exceed `zones`.
    int version, copper, zones, fills, vias, arcs;
  };
  const Case cases[] = {
      {"antmicro__jetson-agx-csi-adapter__antmicro-jetson-agx-csi-adapter", 20221018, 4, 17, 27, 223, 995},
      {"skot__bitaxe__bitaxeUltra", 20221018, 4, 15, 26, 201, 0},
      {"OLIMEX__Neo6502pc__Neo6502PC-PWR_Rev_B", 20221018, 2, 208, 229, 500, 0},
      {"antmicro__job-oculink-expansion__antmicro-job-oculink-expansion", 20240108, 4, 5, 17, 123, 183},
      {"GlasgowEmbedded__glasgow__glasgow", 20240108, 4, 32, 32, 416, 0},
      {"sparkfun__SparkFun_IoT_RedBoard-RP2350__SparkFun_IoT_RedBoard-RP2350", 20240108, 4, 17, 44, 392, 0},
      {"LibreSolar__bms-c1__bms-c1", 20241229, 4, 62, 117, 805, 0},
      {"bitaxeorg__bitaxeGamma__bitaxeGamma", 20241229, 4, 17, 16, 200, 0},
      {"antmicro__m2-oculink-adapter__antmicro-m2-oculink-adapter-hw", 20241229, 4, 24, 21, 183, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto b = LoadBoard((kBoards / "newer" / (std::string(c.file) + ".kicad_pcb")).string());
    EXPECT_EQ(b->GetFileFormatVersion(), c.version);
    EXPECT_EQ(b->GetCopperLayerCount(), c.copper);
    EXPECT_EQ(static_cast<int>(b->Zones().size()), c.zones);
    // A zone filled on two layers adds the outlines of both, and a fill in several pieces adds one
    // for each piece.
    int fills = 0;
    for (const ZONE* z : b->Zones()) {
      // Zones on mask layers hold fills too.
      for (PCB_LAYER_ID l : z->GetLayerSet().Seq()) fills += z->GetFilledPolysList(l).OutlineCount();
    }
    EXPECT_EQ(fills, c.fills);
    int vias = 0, arcs = 0;
    for (const PCB_TRACK* t : b->GetTracks()) {
      // Each comparison adds 1 or 0. Vias and arcs share the track list with the straight
      // segments, so the type tells them apart.
      vias += t->Type() == KICAD_T::PCB_VIA_T;
      arcs += t->Type() == KICAD_T::PCB_ARC_T;
    }
    EXPECT_EQ(vias, c.vias);
    EXPECT_EQ(arcs, c.arcs);
    SHAPE_POLY_SET outline;
    std::string why;
    // These outlines come from real edge drawings, so this also exercises the chaining. `why`
    // carries the reason into the failure message.
    EXPECT_TRUE(b->GetBoardPolygonOutlines(outline, &why)) << why;
  }
}

TEST(NewerBoards, TeardropsRuleAreasAndMultiLayerZones) {
  const auto olimex = LoadBoard((kBoards / "newer/OLIMEX__Neo6502pc__Neo6502PC-PWR_Rev_B.kicad_pcb").string());
  int teardrops = 0, keepouts = 0;
  for (const ZONE* z : olimex->Zones()) {
    if (z->IsTeardropArea()) {
      ++teardrops;
      // A teardrop is copper that belongs to a track and its pad or via, so it must have kept its
      // net.
      EXPECT_FALSE(z->GetNetname().empty());
    }
    keepouts += z->GetIsRuleArea();
  }
  EXPECT_EQ(teardrops, 204);
  EXPECT_EQ(keepouts, 1);

  const auto bms = LoadBoard((kBoards / "newer/LibreSolar__bms-c1__bms-c1.kicad_pcb").string());
  int multi = 0;
  for (const ZONE* z : bms->Zones()) {
    // Counts copper layers alone, so a zone on one copper layer and a mask layer is not taken for
    // a multi-layer zone.
    if (z->GetLayerSet().CuStack().size() > 1) {
      ++multi;
      int filled_layers = 0;
      for (PCB_LAYER_ID l : z->GetLayerSet().CuStack()) filled_layers += z->HasFilledPolysForLayer(l);
      // One filled layer is enough: a zone may list a layer on which it holds no fill.
      EXPECT_GE(filled_layers, 1);
    }
  }
  EXPECT_EQ(multi, 8);

  const auto m2 = LoadBoard((kBoards / "newer/antmicro__m2-oculink-adapter__antmicro-m2-oculink-adapter-hw.kicad_pcb").string());
  int rules = 0;
  for (const ZONE* z : m2->Zones()) rules += z->GetIsRuleArea();
  EXPECT_EQ(rules, 10);
  // The name contains parentheses, which must not have been taken for list marks.
  EXPECT_NE(m2->FindNet("Net-(C1-Pad2)"), nullptr);
}

// ---------------------------------------------------------------------------
// Pad copper against closed forms

struct PadCase {
  const char* name;
  const char* pad;  // the (pad ...) text, at the origin
  // The exact area of the ideal shape, which the polygon may miss only downwards.
  double area_mm2;  // true area
  // Sets the tolerance. A chord lies at most 0.005 mm inside its curve, so the polygon loses at
  // most about perimeter times 0.005. A rough value will do, and for the chamfered pads it is
  // simply that of the full rectangle.
  double perimeter_mm;
};

TEST(PadShapes, AreasMatchClosedFormsWithinTheCurveError) {
  const double r = 0.25;  // roundrect corner of a 2 x 1 pad, ratio 0.25
  // Each rounded corner loses (4 - pi) / 4 * r², so four of them lose 0.054 mm². The chamfer is
  // 0.2 of the short side of 1 mm and cuts a triangle of 0.02 mm². In the custom pad the 1 x 1
  // anchor and the 1 x 1 polygon are joined by a ring of radius 1 and width 0.2, which lies
  // between 0.9 and 1.1.
  const PadCase cases[] = {
      {"circle", R"((pad "1" smd circle (at 0 0) (size 2 2) (layers "F.Cu")))", kPi, 2 * kPi},
      {"rect", R"((pad "1" smd rect (at 0 0 30) (size 2 1) (layers "F.Cu")))", 2.0, 6.0},
      {"oval", R"((pad "1" smd oval (at 0 0) (size 3 1) (layers "F.Cu")))", 2.0 + kPi * 0.25, 4.0 + kPi},
      {"roundrect", R"((pad "1" smd roundrect (at 0 0) (size 2 1) (layers "F.Cu") (roundrect_rratio 0.25)))",
       2.0 - (4 - kPi) * r * r, 6.0 - 8 * r + 2 * kPi * r},
      {"chamfered", R"((pad "1" smd roundrect (at 0 0) (size 2 1) (layers "F.Cu") (roundrect_rratio 0) (chamfer_ratio 0.2) (chamfer top_left bottom_right)))",
       2.0 - 2 * 0.5 * 0.2 * 0.2, 6.0},
      {"chamfered and rounded", R"((pad "1" smd roundrect (at 0 0) (size 2 1) (layers "F.Cu") (roundrect_rratio 0.25) (chamfer_ratio 0.2) (chamfer top_right)))",
       2.0 - 0.5 * 0.2 * 0.2 - 3 * (4 - kPi) / 4 * r * r, 6.0},
      {"trapezoid", R"((pad "1" smd trapezoid (at 0 0) (size 2 1) (rect_delta 0 0.4) (layers "F.Cu")))", 2.0, 6.1},
      {"custom", R"((pad "1" smd custom (at 0 0 90) (size 1 1) (layers "F.Cu") (options (clearance outline) (anchor rect))
          (primitives (gr_poly (pts (xy 2 -0.5) (xy 3 -0.5) (xy 3 0.5) (xy 2 0.5)) (width 0) (fill yes))
                      (gr_circle (center 6 0) (end 7 0) (width 0.2)))))",
       1.0 + 1.0 + kPi * (1.1 * 1.1 - 0.9 * 0.9), 8.0 + 2 * kPi * 2.0},
  };
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The footprint is moved to (10, 20), so the copper is computed away from the origin as on a
    // real board.
    const auto b = Board(std::string(R"((footprint "L:X" (layer "F.Cu") (at 10 20) )") + c.pad + ")");
    const PAD* p = b->GetPads()[0];
    ASSERT_TRUE(p->FlashLayer(F_Cu));
    SHAPE_POLY_SET s;
    p->TransformShapeToPolygon(s, F_Cu, 0, kErr, ERROR_INSIDE);
    // Parts do not overlap here, so the sum of the parts is the union.
    const double a = Mm2(s.Area());
    // With the error inside, the polygon must not exceed the true area. The small allowance is for
    // corners rounded to whole nanometres.
    EXPECT_LE(a, c.area_mm2 + 1e-6);
    EXPECT_GE(a, c.area_mm2 - c.perimeter_mm * 0.005) << a << " vs " << c.area_mm2;
    EXPECT_FALSE(p->FlashLayer(B_Cu));
  }
}

TEST(PadShapes, TrapezoidWidensTheBottomAndRotationTurnsTheShape) {
  // The pad is 2 mm wide and the delta is 0.4, so one side should grow to 2.4 mm and the opposite
  // one shrink to 1.6 mm.
  const auto b = Board(R"((footprint "L:X" (layer "F.Cu") (at 0 0)
      (pad "1" smd trapezoid (at 0 0) (size 2 1) (rect_delta 0 0.4) (layers "F.Cu"))
      (pad "2" smd rect (at 10 0 90) (size 2 1) (layers "F.Cu"))))");
  SHAPE_POLY_SET trap;
  b->GetPads()[0]->TransformShapeToPolygon(trap, F_Cu, 0, kErr, ERROR_INSIDE);
  // Starting from 0 works because the pad is centred on x = 0 and each edge has corners on both
  // sides of it.
  std::int64_t bottom_min = 0, bottom_max = 0, top_min = 0, top_max = 0;
  for (const VECTOR2I& p : trap.Outline(0).CPoints()) {
    if (p.y > 0) bottom_min = std::min(bottom_min, p.x), bottom_max = std::max(bottom_max, p.x);
    if (p.y < 0) top_min = std::min(top_min, p.x), top_max = std::max(top_max, p.x);
  }
  EXPECT_EQ(bottom_max - bottom_min, 2400000);  // y grows downwards: the bottom edge
  EXPECT_EQ(top_max - top_min, 1600000);
  SHAPE_POLY_SET rect;
  b->GetPads()[1]->TransformShapeToPolygon(rect, F_Cu, 0, kErr, ERROR_INSIDE);
  // The pad is 2 wide and 1 high before its quarter turn, so the box has to be 1 wide and 2 high.
  EXPECT_EQ(rect.BBox().GetWidth(), 1000000);
  EXPECT_EQ(rect.BBox().GetHeight(), 2000000);
}

TEST(PadShapes, DrillOffsetMovesCopperNotHoleAndSlotsAreOblong) {
  const auto b = Board(R"((footprint "L:X" (layer "F.Cu") (at 0 0)
      (pad "1" thru_hole circle (at 5 5 90) (size 2 2) (drill 1 (offset 1 0)) (layers "*.Cu"))
      (pad "2" thru_hole oval (at 0 0) (size 2 3) (drill oval 1 2) (layers "*.Cu"))))");
  const PAD* off = b->GetPads()[0];
  SHAPE_POLY_SET copper, hole;
  off->TransformShapeToPolygon(copper, F_Cu, 0, kErr, ERROR_INSIDE);
  off->TransformHoleToPolygon(hole, 0, kErr, ERROR_OUTSIDE);
  // The mean of the corners is the centre here because the corners of the approximated circle are
  // evenly spread.
  auto centre = [](const SHAPE_POLY_SET& s) {
    double x = 0, y = 0;
    for (const VECTOR2I& p : s.Outline(0).CPoints()) x += p.x, y += p.y;
    const double n = s.Outline(0).PointCount();
    return std::pair<double, double>{x / n, y / n};
  };
  // Offset (1, 0) turned by 90°: one millimetre up the screen.
  EXPECT_NEAR(centre(copper).first, 5e6, 2);
  // The offset turns with the pad and is added to its position: (5, 5) becomes (5, 4) for the
  // copper, while the hole below stays at (5, 5).
  EXPECT_NEAR(centre(copper).second, 4e6, 2);
  EXPECT_NEAR(centre(hole).first, 5e6, 2);
  EXPECT_NEAR(centre(hole).second, 5e6, 2);

  const PAD* slot = b->GetPads()[1];
  // A slot keeps both sizes in the order of the file, 1 mm in x and 2 mm in y.
  EXPECT_EQ(slot->GetDrillSize(), (VECTOR2I{1000000, 2000000}));
  EXPECT_EQ(slot->GetDrillShape(), PAD_DRILL_SHAPE::OBLONG);
  SHAPE_POLY_SET sh;
  slot->TransformHoleToPolygon(sh, 0, kErr, ERROR_OUTSIDE);
  const double truth = 1.0 + kPi * 0.25;  // 1 x 1 rectangle and two half discs
  // Holes are approximated with the error outside, so the polygon may be larger than the true slot
  // but not smaller. Its perimeter, two straight millimetres and two half circles of diameter 1,
  // gives the upper bound.
  EXPECT_GE(Mm2(sh.Area()), truth);
  EXPECT_LE(Mm2(sh.Area()), truth + (2.0 + kPi) * 0.005);
  EXPECT_GE(sh.BBox().GetHeight(), 2000000);
  // Both round ends may stand out by one error bound, hence twice kErr.
  EXPECT_LE(sh.BBox().GetHeight(), 2000000 + 2 * kErr);
}

TEST(PadShapes, PadstacksGiveLayersTheirOwnCopper) {
  // The pad's own values describe the front. The "Inner" entry covers both inner layers and the
  // "B.Cu" entry the back, so one pad has three different lands.
  const auto b = Board(R"((footprint "L:X" (layer "F.Cu") (at 0 0)
      (pad "1" thru_hole rect (at 0 0) (size 1.2 1.2) (drill 0.6) (layers "*.Cu")
        (padstack (mode front_inner_back)
          (layer "Inner" (shape circle) (size 0.8 0.8))
          (layer "B.Cu" (shape roundrect) (size 1 1.4) (roundrect_rratio 0.5))))))");
  const PAD* p = b->GetPads()[0];
  // Asked without a layer, the pad answers with the shape of the front.
  EXPECT_EQ(p->GetShape(), PAD_SHAPE::RECTANGLE);
  EXPECT_EQ(p->GetShape(F_Cu), PAD_SHAPE::RECTANGLE);
  EXPECT_EQ(p->GetShape(In1_Cu), PAD_SHAPE::CIRCLE);
  EXPECT_EQ(p->GetShape(In2_Cu), PAD_SHAPE::CIRCLE);
  EXPECT_EQ(p->GetShape(B_Cu), PAD_SHAPE::ROUNDRECT);
  EXPECT_EQ(p->GetSize(B_Cu), (VECTOR2I{1000000, 1400000}));
  SHAPE_POLY_SET f, in, bk;
  p->TransformShapeToPolygon(f, F_Cu, 0, kErr, ERROR_INSIDE);
  p->TransformShapeToPolygon(in, In1_Cu, 0, kErr, ERROR_INSIDE);
  p->TransformShapeToPolygon(bk, B_Cu, 0, kErr, ERROR_INSIDE);
  // A square of 1.2 mm has no curves, so the tolerance is far tighter than for the two lands
  // below.
  EXPECT_NEAR(Mm2(f.Area()), 1.44, 1e-9);
  EXPECT_NEAR(Mm2(in.Area()), kPi * 0.16, 2 * kPi * 0.8 * 0.005);
  // Ratio 0.5 rounds the short side fully: a stadium.
  EXPECT_NEAR(Mm2(bk.Area()), 0.4 + kPi * 0.25, (0.8 + kPi) * 0.005);
}

// ---------------------------------------------------------------------------
// Curves: the error lies on the side asked for, within the bound.

TEST(Curves, CircleErrorOnTheNamedSide) {
  // The radii run from 0.05 mm to 25 mm, because the number of corners needed for one fixed error
  // changes with the size.
  for (std::int64_t r : {50000LL, 300000LL, 1000000LL, 25000000LL}) {
    for (ERROR_LOC side : {ERROR_INSIDE, ERROR_OUTSIDE}) {
      SHAPE_LINE_CHAIN ch;
      // The centre lies off the origin, so a circle that ignored it would fail.
      ApproximateCircle(ch, {1000, -2000}, r, kErr, side);
      const auto& pts = ch.CPoints();
      ASSERT_GE(pts.size(), 8u);
      for (std::size_t i = 0; i < pts.size(); ++i) {
        // The index wraps around so that the closing edge from the last point to the first is
        // tested as well.
        const VECTOR2I a = pts[i], b = pts[(i + 1) % pts.size()];
        const double va = std::hypot(a.x - 1000.0, a.y + 2000.0);
        // Distance from the centre to the chord's line.
        const double mx = (a.x + b.x) / 2.0 - 1000.0, my = (a.y + b.y) / 2.0 + 2000.0;
        const double chord = std::hypot(mx, my);
        // Inside means corners on the circle and edges that sink in by at most kErr. Outside means
        // edges that do not cut into the circle and corners that stand out by at most kErr. The
        // extra 1.0 is a nanometre for rounding.
        if (side == ERROR_INSIDE) {
          EXPECT_NEAR(va, r, 1.0);
          EXPECT_GE(chord, r - kErr - 1.0);
        } else {
          EXPECT_GE(chord, r - 1.0);
          EXPECT_LE(va, r + kErr + 1.0);
        }
      }
    }
  }
}

TEST(Curves, TracksAndArcsHaveTheirAreaAndLength) {
  // The arc runs through (10, 0), (15, 5) and (20, 0), which is half a circle of radius 5 around
  // (15, 0).
  const auto b = Board(R"(
  (segment (start 0 0) (end 10 0) (width 1) (layer "F.Cu") (net 1) (uuid "c0000000-0000-0000-0000-000000000001"))
  (arc (start 10 0) (mid 15 5) (end 20 0) (width 0.5) (layer "In1.Cu") (net 1) (uuid "c0000000-0000-0000-0000-000000000002")))");
  const PCB_TRACK* seg = b->GetTracks()[0];
  const auto* arc = dynamic_cast<const PCB_ARC*>(b->GetTracks()[1]);
  // The list holds base pointers. A null here would mean that the arc was read as a straight
  // track, and the calls below would not work.
  ASSERT_NE(arc, nullptr);
  EXPECT_DOUBLE_EQ(seg->GetLength(), 10e6);
  EXPECT_NEAR(arc->GetLength(), kPi * 5e6, 1.0);
  EXPECT_NEAR(arc->GetRadius(), 5e6, 1e-3);
  EXPECT_EQ(arc->GetCenter(), (VECTOR2I{15000000, 0}));
  EXPECT_EQ(arc->GetMid(), (VECTOR2I{15000000, 5000000}));

  struct Case {
    const PCB_TRACK* t;
    PCB_LAYER_ID layer;
    // The track is a 10 x 1 rectangle with two half discs, 10 + pi / 4. The arc is its length of 5
    // pi times 0.5, with two half discs of radius 0.25. Its perimeter is both long sides, together
    // 10 pi, and the two ends.
    double area, perimeter;  // mm², mm
  };
  const Case cases[] = {
      {seg, F_Cu, 10.0 + kPi * 0.25, 20.0 + kPi},
      {arc, In1_Cu, kPi * 5.0 * 0.5 + kPi * 0.0625, 2 * kPi * 5.0 + kPi * 0.5},
  };
  for (const Case& c : cases) {
    SHAPE_POLY_SET in, out, other;
    c.t->TransformShapeToPolygon(in, c.layer, 0, kErr, ERROR_INSIDE);
    c.t->TransformShapeToPolygon(out, c.layer, 0, kErr, ERROR_OUTSIDE);
    // Neither item lies on B.Cu. Asking for a layer that an item is not on leaves the set empty
    // and is no error.
    c.t->TransformShapeToPolygon(other, B_Cu, 0, kErr, ERROR_INSIDE);
    // The two conversions enclose the truth: the inner one is at most the exact area, the outer
    // one at least, each within the perimeter bound.
    EXPECT_LE(Mm2(in.Area()), c.area);
    EXPECT_GE(Mm2(in.Area()), c.area - c.perimeter * 0.005);
    EXPECT_GE(Mm2(out.Area()), c.area);
    EXPECT_LE(Mm2(out.Area()), c.area + c.perimeter * 0.005);
    EXPECT_TRUE(other.IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// Footprint transform

TEST(Footprints, ChildrenCarryPositionRotationAndSide) {
  // In the file, positions of pads, texts and lines are relative to the footprint and not yet
  // turned, while the angles already include the footprint's rotation.
  const auto b = Board(R"(
  (footprint "Lib:R_0603" (layer "F.Cu") (uuid "d0000000-0000-0000-0000-000000000001") (at 10 10 90)
    (property "Reference" "R1" (at 0 -1.5 90) (layer "F.SilkS") (uuid "d0000000-0000-0000-0000-000000000002") (effects (font (size 1 0.8) (thickness 0.15))))
    (property "Value" "10k" (at 0 1.5 90) (layer "F.Fab") (hide yes) (uuid "d0000000-0000-0000-0000-000000000003") (effects (font (size 1 1) (thickness 0.15))))
    (fp_line (start 0 0) (end 1 0) (stroke (width 0.1) (type solid)) (layer "F.SilkS") (uuid "d0000000-0000-0000-0000-000000000004"))
    (pad "1" smd rect (at 1 0 90) (size 1 0.5) (layers "F.Cu" "F.Mask") (net 2 "VCC") (uuid "d0000000-0000-0000-0000-000000000005")))
  (footprint "Lib:C" (layer "B.Cu") (uuid "d0000000-0000-0000-0000-000000000006") (at 20 10 180)
    (fp_text reference "C1" (at 0 0 180) (layer "B.SilkS") (effects (font (size 1 1) (thickness 0.15)) (justify mirror)) (uuid "d0000000-0000-0000-0000-000000000007"))
    (pad "1" smd rect (at 1 0 180) (size 1 1) (layers "B.Cu" "B.Mask") (net 1 "GND") (uuid "d0000000-0000-0000-0000-000000000008"))))");
  ASSERT_EQ(b->GetFootprints().size(), 2u);
  const FOOTPRINT* r1 = b->GetFootprints()[0];
  const PAD* p = r1->Pads()[0];
  // The pad at (1, 0) turns to (0, -1) and is then moved by (10, 10), which gives (10, 9).
  EXPECT_EQ(p->GetPosition(), (VECTOR2I{10000000, 9000000}));  // 90° turns +x to up the screen
  // The file says 90 for the pad and for the footprint, and the result is 90: the two are not
  // added.
  EXPECT_DOUBLE_EQ(p->GetOrientationDegrees(), 90.0);
  EXPECT_EQ(p->GetParentFootprint(), r1);
  EXPECT_EQ(p->GetNetname(), "VCC");
  EXPECT_EQ(r1->GetReference(), "R1");
  EXPECT_EQ(r1->GetValue(), "10k");
  EXPECT_FALSE(r1->Value().IsVisible());
  EXPECT_TRUE(r1->Reference().IsVisible());
  // The same turn takes (0, -1.5) to (-1.5, 0), and so to (8.5, 10).
  EXPECT_EQ(r1->Reference().GetPosition(), (VECTOR2I{8500000, 10000000}));
  EXPECT_DOUBLE_EQ(r1->Reference().GetTextAngleDegrees(), 90.0);
  // The font size in the file gives the height first and the width second: "(size 1 0.8)".
  EXPECT_EQ(r1->Reference().GetTextHeight(), 1000000);
  EXPECT_EQ(r1->Reference().GetTextWidth(), 800000);
  // Reference and value are reached through their own accessors and are not counted here, which
  // leaves the line.
  ASSERT_EQ(r1->GraphicalItems().size(), 1u);
  const auto* line = static_cast<const PCB_SHAPE*>(r1->GraphicalItems()[0]);
  EXPECT_EQ(line->GetStart(), (VECTOR2I{10000000, 10000000}));
  EXPECT_EQ(line->GetEnd(), (VECTOR2I{10000000, 9000000}));
  const BOX2I box = r1->GetBoundingBox(false);
  EXPECT_TRUE(box.Contains(p->GetPosition()));
  EXPECT_TRUE(box.Contains(line->GetEnd()));

  const FOOTPRINT* c1 = b->GetFootprints()[1];
  EXPECT_TRUE(c1->IsFlipped());
  // The half turn takes (1, 0) to (-1, 0), hence x = 19. Being on the back does not mirror x a
  // second time.
  EXPECT_EQ(c1->Pads()[0]->GetPosition(), (VECTOR2I{19000000, 10000000}));
  EXPECT_TRUE(c1->Pads()[0]->FlashLayer(B_Cu));
  EXPECT_FALSE(c1->Pads()[0]->FlashLayer(F_Cu));
  EXPECT_EQ(c1->Reference().GetLayer(), B_SilkS);
  EXPECT_TRUE(c1->Reference().IsMirrored());
  EXPECT_EQ(b->GetPads().size(), 2u);
}

// ---------------------------------------------------------------------------
// Vias: lands that depend on what connects to them

TEST(Vias, UnusedLandsFollowSameNetConnections) {
  // FLAGS is a placeholder that the loop replaces by the flags of each case. The via has a radius
  // of 0.3 mm, which decides below what touches it.
  const std::string via =
      R"((via (at 10 10) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") FLAGS (net 1) (uuid "e0000000-0000-0000-0000-000000000001")))";
  struct Case {
    const char* name;
    const char* flags;
    const char* extra;
    // Whether the via should have a land on F.Cu, In1.Cu, In2.Cu and B.Cu, in that order.
    bool f, in1, in2, bk;
  };
  // A bare "(remove_unused_layers)" counts as yes. The track that connects ends 0.2 from the
  // centre, within the radius of 0.3. The one passing by is 0.6 away, while radius and half width
  // make 0.4. The fill that is cut around leaves 0.5 free, so it does not touch. With end layers
  // not kept, the pad on F.Cu keeps that land alone.
  const Case cases[] = {
      {"keeps every land", "", "", true, true, true, true},
      {"unused removed, nothing connects", "(remove_unused_layers yes) (keep_end_layers no)", "", false, false, false, false},
      {"end layers kept", "(remove_unused_layers) (keep_end_layers)", "", true, false, false, true},
      {"explicitly not removed", "(remove_unused_layers no)", "", true, true, true, true},
      {"track of the net ends on it", "(remove_unused_layers) (keep_end_layers)",
       R"((segment (start 10.2 10) (end 15 10) (width 0.2) (layer "In1.Cu") (net 1) (uuid "e0000000-0000-0000-0000-000000000002")))",
       true, true, false, true},
      {"track of another net ends on it", "(remove_unused_layers) (keep_end_layers)",
       R"((segment (start 10 10) (end 15 10) (width 0.2) (layer "In1.Cu") (net 2) (uuid "e0000000-0000-0000-0000-000000000002")))",
       true, false, false, true},
      {"track of the net passes by", "(remove_unused_layers) (keep_end_layers)",
       R"((segment (start 9 10.6) (end 15 10.6) (width 0.2) (layer "In2.Cu") (net 1) (uuid "e0000000-0000-0000-0000-000000000002")))",
       true, false, false, true},
      {"fill of the net covers it", "(remove_unused_layers) (keep_end_layers)",
       R"((zone (net 1) (net_name "GND") (layer "In2.Cu") (uuid "e0000000-0000-0000-0000-000000000003") (fill yes)
            (polygon (pts (xy 0 0) (xy 20 0) (xy 20 20) (xy 0 20)))
            (filled_polygon (layer "In2.Cu") (pts (xy 0 0) (xy 20 0) (xy 20 20) (xy 0 20)))))",
       true, false, true, true},
      {"fill of the net is cut around it", "(remove_unused_layers) (keep_end_layers)",
       R"((zone (net 1) (net_name "GND") (layer "In2.Cu") (uuid "e0000000-0000-0000-0000-000000000003") (fill yes)
            (polygon (pts (xy 0 0) (xy 20 0) (xy 20 20) (xy 0 20)))
            (filled_polygon (layer "In2.Cu") (pts (xy 0 0) (xy 20 0) (xy 20 20) (xy 0 20) (xy 0 0)
                                                (xy 9.5 9.5) (xy 9.5 10.5) (xy 10.5 10.5) (xy 10.5 9.5) (xy 9.5 9.5)))))",
       true, false, false, true},
      {"file names a zone connection", "(remove_unused_layers) (keep_end_layers) (zone_layer_connections \"In1.Cu\")", "",
       true, true, false, true},
      {"pad of the net under it", "(remove_unused_layers) (keep_end_layers no)",
       R"((footprint "L:X" (layer "F.Cu") (at 10 10) (pad "1" smd rect (at 0 0) (size 2 2) (layers "F.Cu") (net 1 "GND"))))",
       true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v = via;
    // Replaces the five letters of FLAGS in a copy, so the template stays intact for the next
    // case.
    v.replace(v.find("FLAGS"), 5, c.flags);
    const auto b = Board(v + "\n" + c.extra);
    // The via comes first in the body, ahead of the track that some cases add, so index 0 is the
    // via.
    const auto* pv = dynamic_cast<const PCB_VIA*>(b->GetTracks()[0]);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(pv->FlashLayer(F_Cu), c.f);
    EXPECT_EQ(pv->FlashLayer(In1_Cu), c.in1);
    EXPECT_EQ(pv->FlashLayer(In2_Cu), c.in2);
    EXPECT_EQ(pv->FlashLayer(B_Cu), c.bk);
    EXPECT_EQ(pv->GetLayerSet().CuStack().size(), 4u);  // the barrel passes every layer
    SHAPE_POLY_SET land;
    pv->TransformShapeToPolygon(land, In1_Cu, 0, kErr, ERROR_INSIDE);
    // The polygon has to agree with FlashLayer: a removed land yields no copper at all, not a ring
    // around the hole.
    EXPECT_EQ(land.IsEmpty(), !c.in1);
  }
}

TEST(Vias, LayerPairsDrillAndPerLayerSizes) {
  const auto b = Board(R"(
  (via blind (at 1 1) (size 0.5) (drill 0.2) (layers "In1.Cu" "F.Cu") (net 1) (uuid "e1000000-0000-0000-0000-000000000001"))
  (via (at 2 2) (size 0.8) (drill 0.4) (layers "F.Cu" "B.Cu")
       (padstack (mode front_inner_back) (layer "Inner" (size 0.6)) (layer "B.Cu" (size 0.7))) (net 1) (uuid "e1000000-0000-0000-0000-000000000002")))");
  const auto* blind = static_cast<const PCB_VIA*>(b->GetTracks()[0]);
  EXPECT_EQ(blind->GetViaType(), VIATYPE::BLIND_BURIED);
  // The file lists In1.Cu before F.Cu. Top and bottom come from the position in the stack and not
  // from that order.
  EXPECT_EQ(blind->TopLayer(), F_Cu);
  EXPECT_EQ(blind->BottomLayer(), In1_Cu);
  EXPECT_EQ(blind->GetLayerSet().CuStack(), (std::vector<PCB_LAYER_ID>{F_Cu, In1_Cu}));
  // In2.Cu lies below the end of this via, so it has no land there whatever is connected.
  EXPECT_FALSE(blind->FlashLayer(In2_Cu));
  EXPECT_EQ(blind->GetDrillValue(), 200000);
  const auto* stack = static_cast<const PCB_VIA*>(b->GetTracks()[1]);
  // The size of 0.8 outside the padstack is the front's. "Inner" gives 0.6 to both inner layers
  // and the back has its own 0.7.
  EXPECT_EQ(stack->GetWidth(F_Cu), 800000);
  EXPECT_EQ(stack->GetWidth(In1_Cu), 600000);
  EXPECT_EQ(stack->GetWidth(In2_Cu), 600000);
  EXPECT_EQ(stack->GetWidth(B_Cu), 700000);
  // Without a layer the width is that of the front.
  EXPECT_EQ(stack->GetWidth(), 800000);
  SHAPE_POLY_SET hole;
  stack->TransformHoleToPolygon(hole, 0, kErr, ERROR_OUTSIDE);
  // The drill of 0.4 has a radius of 0.2 and so an area of 0.04 pi, which the polygon with its
  // error outside must at least reach.
  EXPECT_GE(Mm2(hole.Area()), kPi * 0.04);
}

TEST(Pads, PlatedLandsRemovedWhereUnconnectedAndBareHolesHaveNoCopper) {
  // The track starts in the middle of pad 1 on In2.Cu, the one connection that the pad has on an
  // inner layer.
  const auto b = Board(R"(
  (footprint "L:X" (layer "F.Cu") (at 10 10)
    (pad "1" thru_hole circle (at 0 0) (size 1.6 1.6) (drill 0.8) (layers "*.Cu" "*.Mask") (remove_unused_layers) (keep_end_layers) (net 1 "GND"))
    (pad "2" np_thru_hole circle (at 5 0) (size 1 1) (drill 1) (layers "*.Cu" "*.Mask"))
    (pad "3" np_thru_hole circle (at 8 0) (size 2 2) (drill 1) (layers "*.Cu" "*.Mask")))
  (segment (start 10 10) (end 10 15) (width 0.25) (layer "In2.Cu") (net 1) (uuid "e2000000-0000-0000-0000-000000000001")))");
  const PAD* pth = b->GetPads()[0];
  EXPECT_EQ(pth->GetAttribute(), PAD_ATTRIB_PTH);
  EXPECT_TRUE(pth->FlashLayer(F_Cu));
  // Nothing of the net reaches the pad on In1.Cu, so its land is gone, while the outer layers keep
  // theirs through keep_end_layers.
  EXPECT_FALSE(pth->FlashLayer(In1_Cu));
  EXPECT_TRUE(pth->FlashLayer(In2_Cu));
  EXPECT_TRUE(pth->FlashLayer(B_Cu));
  // IsOnLayer tells which layers the pad is declared on and FlashLayer where it has copper.
  // Removing an unused land changes only the second.
  EXPECT_TRUE(pth->IsOnLayer(In1_Cu));
  EXPECT_EQ(pth->GetPrimaryDrillStartLayer(), F_Cu);
  EXPECT_EQ(pth->GetPrimaryDrillEndLayer(), B_Cu);
  const PAD* bare = b->GetPads()[1];
  EXPECT_EQ(bare->GetAttribute(), PAD_ATTRIB_NPTH);
  // The pad is 1 mm wide and its drill is 1 mm too, so the hole leaves nothing of it.
  EXPECT_FALSE(bare->FlashLayer(F_Cu));
  EXPECT_TRUE(b->GetPads()[2]->FlashLayer(F_Cu));  // copper ring larger than the hole
  EXPECT_EQ(bare->GetNumber(), "2");
}

// ---------------------------------------------------------------------------
// Zones

TEST(Zones, FillsPerLayerNamesAndRuleAreas) {
  const auto b = Board(R"(
  (zone (net 1) (net_name "GND") (layers "F.Cu" "In1.Cu") (uuid "e3000000-0000-0000-0000-000000000001") (name "plane") (fill yes (thermal_gap 0.5))
    (polygon (pts (xy 0 0) (xy 10 0) (xy 10 10) (xy 0 10)))
    (filled_polygon (layer "In1.Cu") (pts (xy 0 0) (xy 10 0) (xy 10 10) (xy 0 10))))
  (zone (net 0) (net_name "") (layer "B.Cu") (uuid "e3000000-0000-0000-0000-000000000002") (keepout (tracks not_allowed) (vias not_allowed))
    (polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))
  (zone (net 2) (net_name "VCC") (layer "F.Cu") (uuid "e3000000-0000-0000-0000-000000000003") (fill (thermal_gap 0.5))
    (polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))
  (footprint "L:Tie" (layer "F.Cu") (at 100 100 90)
    (zone (net 1) (net_name "GND") (layer "F.Cu") (uuid "e3000000-0000-0000-0000-000000000004") (fill yes)
      (polygon (pts (xy 101 99) (xy 102 99) (xy 102 100)))
      (filled_polygon (layer "F.Cu") (pts (xy 101 99) (xy 102 99) (xy 102 100))))))");
  ASSERT_EQ(b->Zones().size(), 3u);  // footprint zones are reached through their footprint
  const ZONE* plane = b->Zones()[0];
  EXPECT_EQ(plane->GetZoneName(), "plane");
  // A fill on one of its two layers makes the zone count as filled, although F.Cu has none.
  EXPECT_TRUE(plane->IsFilled());
  EXPECT_TRUE(plane->IsOnLayer(F_Cu));
  EXPECT_TRUE(plane->IsOnLayer(In1_Cu));
  EXPECT_FALSE(plane->IsOnLayer(B_Cu));
  EXPECT_TRUE(plane->HasFilledPolysForLayer(In1_Cu));
  EXPECT_FALSE(plane->HasFilledPolysForLayer(F_Cu));
  // A layer without a fill gives an empty set that can be used like any other, so callers need not
  // ask first.
  EXPECT_TRUE(plane->GetFilledPolysList(F_Cu).IsEmpty());
  // The fill is a square of 10 mm, that is 100 mm².
  EXPECT_DOUBLE_EQ(Mm2(plane->GetFilledPolysList(In1_Cu).Area()), 100.0);
  EXPECT_FALSE(plane->NeedRefill());
  EXPECT_EQ(plane->GetNetname(), "GND");
  // It is the keepout entry that makes a zone a rule area, not the lack of a net.
  EXPECT_TRUE(b->Zones()[1]->GetIsRuleArea());
  ASSERT_EQ(b->GetFootprints().size(), 1u);
  ASSERT_EQ(b->GetFootprints()[0]->Zones().size(), 1u);
  const ZONE* fz = b->GetFootprints()[0]->Zones()[0];
  // A zone inside a footprint knows its owner, which matters because the board's own list leaves
  // it out.
  EXPECT_EQ(fz->GetParentFootprint(), b->GetFootprints()[0]);
  EXPECT_EQ(fz->GetPosition(), (VECTOR2I{101000000, 99000000}));  // as saved, not moved again
  // The fill has to stay where it was saved as well, although the footprint is moved and turned by
  // 90°.
  EXPECT_EQ(fz->GetFilledPolysList(F_Cu).BBox().GetOrigin(), (VECTOR2I{101000000, 99000000}));
  // "(fill (thermal_gap 0.5))" holds settings but no "yes", so the zone is unfilled. It has no
  // keepout either, so it is an ordinary zone.
  EXPECT_FALSE(b->Zones()[2]->IsFilled());
  EXPECT_FALSE(b->Zones()[2]->GetIsRuleArea());
}

TEST(PolySets, UnfractureRestoresHoles) {
  // One outline with a slit to a square hole, as zone fills are stored, and a
  // second fractured outline with two holes.
  SHAPE_POLY_SET s;
  // The ring returns to (0, 0), walks the slit to (3, 3), goes round the hole and is closed by the
  // edge back to the start. That edge is the second pass over the slit.
  s.AddOutline(SHAPE_LINE_CHAIN({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {3, 3}, {3, 7}, {7, 7}, {7, 3}, {3, 3}}));
  // Here the second hole hangs on the first: one slit leads from (20, 0) to (22, 2), another from
  // there to (32, 2).
  s.AddOutline(SHAPE_LINE_CHAIN({{20, 0}, {40, 0}, {40, 10}, {20, 10}, {20, 0},
                                 {22, 2}, {22, 8}, {28, 8}, {28, 2}, {22, 2},
                                 {32, 2}, {32, 8}, {38, 8}, {38, 2}, {32, 2}, {22, 2}, {20, 0}}));
  const SHAPE_POLY_SET before = s;
  // Unfracture changes the set in place, so it is applied to a copy.
  SHAPE_POLY_SET u = s.CloneDropTriangulation();
  u.Unfracture();
  ASSERT_EQ(u.OutlineCount(), 2);
  EXPECT_EQ(u.HoleCount(0), 1);
  EXPECT_EQ(u.HoleCount(1), 2);
  // The ten stored points become four for the outline and four for the hole; the two repeated
  // points where the slit begins and ends are gone.
  EXPECT_EQ(u.Outline(0).PointCount(), 4);
  EXPECT_EQ(u.Hole(0, 0).PointCount(), 4);
  // 10 x 10 less 4 x 4, and 20 x 10 less twice 6 x 6, make 212.
  EXPECT_DOUBLE_EQ(u.Area(), 100.0 - 16.0 + 200.0 - 36.0 - 36.0);
  EXPECT_EQ(s.OutlineCount(), before.OutlineCount());  // the copy was changed, not the original
  EXPECT_EQ(s.Outline(0).PointCount(), 10);

  // An outline without a slit has to come through unchanged.
  SHAPE_POLY_SET plain;
  plain.AddOutline(SHAPE_LINE_CHAIN({{0, 0}, {5, 0}, {5, 5}}));
  plain.Unfracture();
  EXPECT_EQ(plain.OutlineCount(), 1);
  EXPECT_EQ(plain.Outline(0).PointCount(), 3);
}

// Slits that share a segment, and chains long enough to skip the quick test
// for repeated points: each pairing of an edge with the first unpaired one
// met the other way round gives back the outline and its holes.
TEST(PolySets, UnfracturePairsEverySlit) {
  // Builds a rectangle of 299 x 100 with 300 points along its bottom edge. With `slit` it returns
  // to the start and goes round a 10 x 10 hole that hangs on that corner.
  auto long_bottom = [](bool slit) {
    std::vector<VECTOR2I> p;
    for (int x = 0; x < 300; ++x) p.push_back({x, 0});
    p.push_back({299, 100});
    p.push_back({0, 100});
    if (slit) {
      p.push_back({0, 0});
      for (VECTOR2I q : {VECTOR2I{10, 10}, {10, 20}, {20, 20}, {20, 10}, {10, 10}}) p.push_back(q);
    }
    return SHAPE_LINE_CHAIN(p);
  };
  struct Case {
    const char* name;
    SHAPE_LINE_CHAIN chain;
    int holes;
    double area;
  };
  // The areas tell whether the holes were recovered: 30 x 30 less two squares of 5 x 5 leaves 850.
  // The long rectangle without a slit checks that nothing is invented.
  const Case cases[] = {
      // (0,0)-(5,5) is walked twice each way: to the first hole and back, and
      // again on the way to the second, whose own slit starts at (5,5).
      {"one segment walked four times",
       SHAPE_LINE_CHAIN({{0, 0}, {30, 0}, {30, 30}, {0, 30}, {0, 0}, {5, 5}, {5, 10}, {10, 10}, {10, 5}, {5, 5},
                         {0, 0}, {5, 5}, {15, 5}, {15, 10}, {20, 10}, {20, 5}, {15, 5}, {5, 5}}),
       2, 900.0 - 25.0 - 25.0},
      {"long chain with a slit", long_bottom(true), 1, 299.0 * 100.0 - 100.0},
      {"long chain without a slit", long_bottom(false), 0, 299.0 * 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SHAPE_POLY_SET s;
    s.AddOutline(c.chain);
    s.Unfracture();
    ASSERT_EQ(s.OutlineCount(), 1);
    EXPECT_EQ(s.HoleCount(0), c.holes);
    EXPECT_DOUBLE_EQ(s.Area(), c.area);
    // Each hole here is a square, so a fifth point would be a leftover of the slit.
    for (int j = 0; j < s.HoleCount(0); ++j) EXPECT_EQ(s.Hole(0, j).PointCount(), 4);
  }
}

// ---------------------------------------------------------------------------
// Outline

TEST(Outline, ChainsEdgeCutsIntoOutlinesWithHoles) {
  // The 20 x 10 mm rectangle, 200 mm², that two of the cases start from.
  const char* rect = R"((gr_rect (start 0 0) (end 20 10) (stroke (width 0.1)) (fill no) (layer "Edge.Cuts")))";
  struct Case {
    const char* name;
    std::string body;
    // What GetBoardPolygonOutlines should return; where it is false, the other expected values are
    // zero.
    bool closed;
    int outlines, holes;
    double area;  // mm²
  };
  const double r = 2.0;
  // The round hole has radius 2 and takes away 4 pi. Rounded corners of radius 2 cost (4 - pi) * 4
  // together. The cut-out is 16 x 6 = 96 and the island in it 2 x 2 = 4, which makes a second
  // outline and not a hole. One arc ends at y = 10.000003 and its neighbour at 10, so ends need
  // not match exactly. The footprint at (5, 10) moves its line to run from (0, 10) to (10, 10).
  const Case cases[] = {
      {"rectangle with a round hole",
       std::string(rect) + R"((gr_circle (center 10 5) (end 12 5) (stroke (width 0.1)) (layer "Edge.Cuts")))",
       true, 1, 1, 200.0 - kPi * 4.0},
      {"lines and arcs in any order and direction, with a 3 µm gap",
       R"((gr_line (start 2 0) (end 18 0) (layer "Edge.Cuts") (width 0.1))
          (gr_arc (start 20 2) (mid 19.414214 0.585786) (end 18 0) (layer "Edge.Cuts") (width 0.1))
          (gr_line (start 20 2) (end 20 8) (layer "Edge.Cuts") (width 0.1))
          (gr_line (start 2 10) (end 18 10) (layer "Edge.Cuts") (width 0.1))
          (gr_arc (start 18 10) (mid 19.414214 9.414214) (end 20 8) (layer "Edge.Cuts") (width 0.1))
          (gr_arc (start 0 8) (mid 0.585786 9.414214) (end 2 10.000003) (layer "Edge.Cuts") (width 0.1))
          (gr_line (start 0 2) (end 0 8) (layer "Edge.Cuts") (width 0.1))
          (gr_arc (start 2 0) (mid 0.585786 0.585786) (end 0 2) (layer "Edge.Cuts") (width 0.1)))",
       true, 1, 0, 200.0 - (4.0 - kPi) * r * r},
      {"an island inside a cut-out",
       std::string(rect) + R"((gr_rect (start 2 2) (end 18 8) (layer "Edge.Cuts")) (gr_poly (pts (xy 4 4) (xy 6 4) (xy 6 6) (xy 4 6)) (layer "Edge.Cuts") (fill none)))",
       true, 2, 1, 200.0 - 96.0 + 4.0},
      {"closed by a footprint's edge line",
       R"((gr_line (start 0 0) (end 10 0) (layer "Edge.Cuts") (width 0.1))
          (gr_line (start 10 0) (end 10 10) (layer "Edge.Cuts") (width 0.1))
          (gr_line (start 0 10) (end 0 0) (layer "Edge.Cuts") (width 0.1))
          (footprint "L:Edge" (layer "F.Cu") (at 5 10) (fp_line (start -5 0) (end 5 0) (layer "Edge.Cuts") (width 0.1))))",
       true, 1, 0, 100.0},
      {"open chain", R"((gr_line (start 0 0) (end 10 0) (layer "Edge.Cuts")) (gr_line (start 10 0) (end 10 10) (layer "Edge.Cuts")))",
       false, 0, 0, 0.0},
      {"no edge shapes", R"((gr_line (start 0 0) (end 10 0) (layer "F.SilkS")))", false, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = Board(c.body);
    SHAPE_POLY_SET o;
    std::string why;
    EXPECT_EQ(b->GetBoardPolygonOutlines(o, &why), c.closed) << why;
    EXPECT_EQ(o.OutlineCount(), c.outlines);
    int holes = 0;
    // Holes belong to their outline, so the total is summed over the outlines.
    for (int i = 0; i < o.OutlineCount(); ++i) holes += o.HoleCount(i);
    EXPECT_EQ(holes, c.holes);
    EXPECT_NEAR(Mm2(o.Area()), c.area, 0.05);  // arcs within 5 µm
    // A board without a closed outline leaves the set empty, as checked above, and must say why.
    if (!c.closed) {
      EXPECT_FALSE(why.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Texts, nets and ids

TEST(Texts, ShownTextVisibilityAndOutline) {
  const auto b = Board(R"(
  (title_block (title "Demo") (rev "B") (comment 2 "second"))
  (property "PROJECT" "railvane")
  (gr_text "${TITLE} rev ${REVISION} ${COMMENT2} ${PROJECT} ${NOPE}" (at 5 5 0) (layer "F.SilkS") (uuid "e4000000-0000-0000-0000-000000000001")
    (effects (font (size 1 1) (thickness 0.1)) (justify left)))
  (footprint "Lib:R_0603" (layer "F.Cu") (uuid "e4000000-0000-0000-0000-000000000002") (at 10 10)
    (property "Reference" "R7" (at 0 -1.5 0) (layer "F.SilkS") (uuid "e4000000-0000-0000-0000-000000000003") (effects (font (size 1 1) (thickness 0.15))))
    (property "Value" "1k" (at 0 1.5 0) (layer "F.Fab") (uuid "e4000000-0000-0000-0000-000000000004") (effects (font (size 1 1) (thickness 0.15))))
    (property "MPN" "RC0603" (at 0 0 0) (layer "F.Fab") (hide yes) (uuid "e4000000-0000-0000-0000-000000000005") (effects (font (size 1 1))))
    (fp_text user "${REFERENCE}=${VALUE} ${MPN} ${FOOTPRINT_NAME} ${LAYER}" (at 0 0 90) (layer "F.Fab") (uuid "e4000000-0000-0000-0000-000000000006") (effects (font (size 0.5 0.5) (thickness 0.08))))
    (fp_text user "gone" (at 0 0) (layer "F.Fab") hide (effects (font (size 0.5 0.5) (thickness 0.08))) (uuid "e4000000-0000-0000-0000-000000000007"))))");
  const auto* board_text = static_cast<const PCB_TEXT*>(b->GetDrawings()[0]);
  // The variables come from the title block and from the board's property. An unknown one stays in
  // the text as written.
  EXPECT_EQ(board_text->GetShownText(false), "Demo rev B second railvane ${NOPE}");
  const FOOTPRINT* fp = b->GetFootprints()[0];
  // The properties, MPN included, are not in this list, so the two fp_text items remain.
  ASSERT_EQ(fp->GraphicalItems().size(), 2u);
  const auto* user = static_cast<const PCB_TEXT*>(fp->GraphicalItems()[0]);
  EXPECT_EQ(user->GetText(), "${REFERENCE}=${VALUE} ${MPN} ${FOOTPRINT_NAME} ${LAYER}");
  // A hidden property still supplies its value, as MPN does. FOOTPRINT_NAME drops the library
  // prefix "Lib:", and LAYER is the layer of the text itself.
  EXPECT_EQ(user->GetShownText(false), "R7=1k RC0603 R_0603 F.Fab");
  EXPECT_TRUE(user->IsVisible());
  // This one uses the bare word "hide" instead of "(hide yes)"; both have to work.
  EXPECT_FALSE(static_cast<const PCB_TEXT*>(fp->GraphicalItems()[1])->IsVisible());
  EXPECT_EQ(*fp->GetProperty("MPN"), "RC0603");

  // The outline of a left-justified one-line text starts at its anchor and
  // stands text-height tall (plus the stroke).
  SHAPE_POLY_SET box;
  board_text->TransformTextToPolySet(box, 0, kErr, ERROR_INSIDE);
  ASSERT_EQ(box.OutlineCount(), 1);
  // The stroke is 0.1 mm wide, so the box begins half of that to the left of the anchor at x = 5
  // mm.
  EXPECT_NEAR(static_cast<double>(box.BBox().GetOrigin().x), 5e6 - 0.05e6, 2);
  // One millimetre of text height and half a stroke above and below make 1.1 mm.
  EXPECT_NEAR(static_cast<double>(box.BBox().GetHeight()), 1.1e6, 2);
  // Turned by 90°, the box of the footprint text is taller than wide.
  SHAPE_POLY_SET turned;
  user->TransformTextToPolySet(turned, 0, kErr, ERROR_INSIDE);
  EXPECT_GT(turned.BBox().GetHeight(), turned.BBox().GetWidth());
}

TEST(Nets, TableNamesAndFilesWithoutTable) {
  // This file has no net table and its items carry net names instead of numbers, so the codes have
  // to be assigned while reading.
  const auto named = ParseBoard(R"((kicad_pcb (version 20250101) (layers (0 "F.Cu" signal) (2 "B.Cu" signal))
    (segment (start 0 0) (end 1 0) (width 0.2) (layer "F.Cu") (net "GND"))
    (segment (start 0 0) (end 1 0) (width 0.2) (layer "B.Cu") (net "/P/+3V3"))
    (segment (start 1 0) (end 2 0) (width 0.2) (layer "B.Cu") (net "GND"))))");
  const auto& t = named->GetTracks();
  EXPECT_EQ(t[0]->GetNetname(), "GND");
  EXPECT_EQ(t[1]->GetNetname(), "/P/+3V3");
  // The same name gets the same code again, even on another layer.
  EXPECT_EQ(t[0]->GetNetCode(), t[2]->GetNetCode());
  EXPECT_NE(t[0]->GetNetCode(), t[1]->GetNetCode());
  EXPECT_EQ(named->GetNetCount(), 3);  // with the unconnected net 0
  EXPECT_EQ(named->GetNetsByNetcode().at(0).GetNetname(), "");

  const auto kit = LoadBoard((kBoards / "kit-dev-coldfire-xilinx_5213.kicad_pcb").string());
  EXPECT_EQ(kit->GetNetCount(), 279);
  const auto* via = kit->GetTracks().back();
  // Code and name have to lead to the same net for an item of a real board, whose file does have a
  // net table.
  EXPECT_EQ(kit->FindNet(via->GetNetCode())->GetNetname(), via->GetNetname());
}

TEST(Ids, FileIdsOrStableDerivedOnes) {
  // The first segment has an id in the file. The other two have none and are alike in each detail,
  // the hardest case for derived ids.
  const std::string text = R"((kicad_pcb (version 20211014) (layers (0 "F.Cu" signal))
    (segment (start 0 0) (end 1 0) (width 0.2) (layer "F.Cu") (net 0) (tstamp 5933d281-99eb-4979-bcd3-a1622ea44da4))
    (segment (start 0 0) (end 1 0) (width 0.2) (layer "F.Cu") (net 0))
    (segment (start 0 0) (end 1 0) (width 0.2) (layer "F.Cu") (net 0))))";
  // Parsing the same text twice shows whether derived ids depend on the text alone and not on
  // chance or time.
  const auto a = ParseBoard(text);
  const auto b = ParseBoard(text);
  EXPECT_EQ(a->GetTracks()[0]->m_Uuid.AsString(), "5933d281-99eb-4979-bcd3-a1622ea44da4");
  const std::string d1 = a->GetTracks()[1]->m_Uuid.AsString();
  const std::string d2 = a->GetTracks()[2]->m_Uuid.AsString();
  // A derived id has the usual textual form of a UUID, 32 digits and 4 hyphens.
  EXPECT_EQ(d1.size(), 36u);
  EXPECT_NE(d1, d2);  // identical items still get distinct ids
  EXPECT_EQ(d1, b->GetTracks()[1]->m_Uuid.AsString());
  EXPECT_EQ(d2, b->GetTracks()[2]->m_Uuid.AsString());
  // A derived id works for look-up like one from the file, and leads to the very same object.
  EXPECT_EQ(a->FindItem(d2), a->GetTracks()[2]);
}

}  // namespace
