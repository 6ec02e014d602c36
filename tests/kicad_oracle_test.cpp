// The reader against KiCad itself: for every board that KiCad's own scripting
// interface was asked about, the same counts and, per net and copper layer,
// the same union copper area (within 0.1 % or 0.01 mm², whichever is larger).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "board_areas.hpp"
#include "kicad/pcbnew.hpp"

namespace {

namespace fs = std::filesystem;
// The boards lie directly in this folder, the answers from KiCad in "oracle" and the boards
// without answers in "newer".
const fs::path kBoards = fs::path(OSTRILO_TEST_DATA) / "boards";

// A missing or empty file makes parse throw, so it fails the test instead of passing as an empty
// object.
nlohmann::json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

// Supplies the test parameters: the name of each answer file without ".json", which is also the
// name of its board. Directory order is unspecified, so the names are sorted to keep the order of
// the tests stable.
std::vector<std::string> OracleBoards() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kBoards / "oracle")) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tolerance is measured from `expected`, so the order of the arguments matters. For 50 mm² it
// is 0.05, for 5 mm² the floor of 0.01 applies; the two rules meet at 10 mm².
bool Close(double expected, double actual) {
  return std::fabs(expected - actual) <= std::max(0.001 * std::fabs(expected), 0.01);
}

class OracleTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OracleTest, CountsAndCopperAreasMatchKiCad) {
  const nlohmann::json oracle = ReadJson(kBoards / "oracle" / (GetParam() + ".json"));
  const auto board = kicad::LoadBoard((kBoards / (GetParam() + ".kicad_pcb")).string());
  const nlohmann::json mine = board_areas::ToJson(board_areas::Compute(*board));

  // Counts, net names and layer names have to agree exactly; the tolerance is for areas.
  EXPECT_EQ(mine["counts"], oracle["counts"]);
  EXPECT_EQ(mine["nets"], oracle["nets"]);
  EXPECT_EQ(mine["copper_layers"], oracle["copper_layers"]);
  // Stops here on a null outline, because get<double> would throw on it in the next check.
  ASSERT_FALSE(mine["outline_area_mm2"].is_null());
  EXPECT_TRUE(Close(oracle["outline_area_mm2"].get<double>(), mine["outline_area_mm2"].get<double>()))
      << oracle["outline_area_mm2"] << " vs " << mine["outline_area_mm2"];

  // Both directions: nothing KiCad reports is missing, nothing is invented.
  const auto& want = oracle["copper_area_mm2"];
  const auto& got = mine["copper_area_mm2"];
  for (const auto& [net, layers] : want.items()) {
    for (const auto& [layer, area] : layers.items()) {
      // The objects are const, and operator[] on a const json must not be given a missing key, so
      // contains is asked first. A missing entry counts as 0, which passes if KiCad's own area is
      // at most 0.01 mm².
      const double a = got.contains(net) && got[net].contains(layer) ? got[net][layer].get<double>() : 0.0;
      EXPECT_TRUE(Close(area.get<double>(), a)) << "net '" << net << "' on " << layer << ": KiCad "
                                                << area << ", reader " << a;
    }
  }
  for (const auto& [net, layers] : got.items()) {
    for (const auto& [layer, area] : layers.items()) {
      // Pairs known to both sides were compared above. What remains is copper that the reader
      // alone reports, and it passes only up to 0.01 mm².
      if (!(want.contains(net) && want[net].contains(layer))) {
        EXPECT_TRUE(Close(0.0, area.get<double>())) << "net '" << net << "' on " << layer
                                                    << ": reader " << area << ", KiCad none";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedBoards, OracleTest, ::testing::ValuesIn(OracleBoards()),
                         [](const auto& info) {
                           // gtest accepts letters, digits and underscores in a test name, so
                           // "a-b" becomes "a_b". Two boards whose names differ only in such
                           // characters would collide.
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// Boards of KiCad 7, 8 and 9 have no oracle: every net that owns copper must
// at least come out with copper area.
TEST(NewerBoards, EveryNetWithCopperHasArea) {
  for (const auto& e : fs::directory_iterator(kBoards / "newer")) {
    if (e.path().extension() != ".kicad_pcb") continue;
    SCOPED_TRACE(e.path().filename().string());
    const auto board = kicad::LoadBoard(e.path().string());
    const auto cu = board->GetEnabledLayers().CuStack();
    // Collects the nets that should have area, straight from the items: vias, tracks on an enabled
    // layer, pads with copper on some copper layer, and zones with a fill.
    std::set<std::string> with_copper;
    for (const kicad::PCB_TRACK* t : board->GetTracks()) {
      if (t->Type() == kicad::KICAD_T::PCB_VIA_T || board->GetEnabledLayers().Contains(t->GetLayer())) {
        with_copper.insert(t->GetNetname());
      }
    }
    for (const kicad::PAD* p : board->GetPads()) {
      for (auto l : cu) {
        if (p->FlashLayer(l)) with_copper.insert(p->GetNetname());
      }
    }
    for (const kicad::ZONE* z : board->Zones()) {
      for (auto l : cu) {
        // A rule area is a restriction and not copper, so its net must not be expected in the
        // report.
        if (!z->GetIsRuleArea() && z->HasFilledPolysForLayer(l)) with_copper.insert(z->GetNetname());
      }
    }
    const board_areas::Report r = board_areas::Compute(*board);
    EXPECT_EQ(r.copper_layers.size(), cu.size());
    ASSERT_TRUE(r.outline_area_mm2.has_value());
    EXPECT_GT(*r.outline_area_mm2, 100.0);
    for (const std::string& net : with_copper) {
      // A net need not have copper on each layer, so the sum over its layers is tested. A net
      // missing from the report keeps 0 and fails.
      double total = 0.0;
      if (auto it = r.copper_area_mm2.find(net); it != r.copper_area_mm2.end()) {
        for (const auto& [layer, a] : it->second) total += a;
      }
      EXPECT_GT(total, 0.0) << "net '" << net << "'";
    }
    // Each expected net was found above with copper, so equal sizes mean that the report names no
    // further net.
    EXPECT_EQ(r.copper_area_mm2.size(), with_copper.size());
  }
}

// A path in double quotes for the shell. Built by appending: GCC 12 at -O3
// takes `"\"" + path` (an insert at the front) for a possible overlap and
// warns.
std::string ShellWord(const fs::path& p) {
  // The shell still interprets dollar signs, backquotes, backslashes and quotes inside double
  // quotes, so this suits paths without them.
  std::string word = "\"";
  word += p.string();
  word += '"';
  return word;
}

// The program prints what the library computes, and names only the nets asked for.
TEST(BoardAreasProgram, PrintsTheComputationForTheNetsAsked) {
  const fs::path exe = fs::path(OSTRILO_BINARY_DIR) / "tools" / "board-areas";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const fs::path board = kBoards / "test_pads_inside_pads.kicad_pcb";
  const fs::path out = fs::temp_directory_path() / "board_areas_program_test.json";
  const std::string cmd = ShellWord(exe) + " " + ShellWord(board) + " /NET1 > " + ShellWord(out);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const nlohmann::json printed = ReadJson(out);
  fs::remove(out);
  const auto loaded = kicad::LoadBoard(board.string());
  const nlohmann::json direct = board_areas::ToJson(board_areas::Compute(*loaded, {"/NET1"}));
  // The printed numbers have been through text. Sending the direct result through dump and parse
  // gives both sides the same treatment before they are compared.
  EXPECT_EQ(nlohmann::json::parse(direct.dump()), printed);
  EXPECT_EQ(printed["copper_area_mm2"].size(), 1u);
  EXPECT_TRUE(printed["copper_area_mm2"].contains("/NET1"));

  // A board that cannot be opened must show in the exit status; the message itself is discarded.
  const std::string bad = ShellWord(exe) + " /nonexistent/board.kicad_pcb 2>/dev/null";
  EXPECT_NE(std::system(bad.c_str()), 0);
}

}  // namespace
