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
#include <string>

#include <nlohmann/json.hpp>

#include "board_areas.hpp"
#include "kicad/pcbnew.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kBoards = fs::path(OSTRILO_SHARED_DIR) / "boards";

nlohmann::json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

std::vector<std::string> OracleBoards() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kBoards / "oracle")) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Close(double expected, double actual) {
  return std::fabs(expected - actual) <= std::max(0.001 * std::fabs(expected), 0.01);
}

class OracleTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OracleTest, CountsAndCopperAreasMatchKiCad) {
  const nlohmann::json oracle = ReadJson(kBoards / "oracle" / (GetParam() + ".json"));
  const auto board = kicad::LoadBoard((kBoards / (GetParam() + ".kicad_pcb")).string());
  const nlohmann::json mine = board_areas::ToJson(board_areas::Compute(*board));

  EXPECT_EQ(mine["counts"], oracle["counts"]);
  EXPECT_EQ(mine["nets"], oracle["nets"]);
  EXPECT_EQ(mine["copper_layers"], oracle["copper_layers"]);
  ASSERT_FALSE(mine["outline_area_mm2"].is_null());
  EXPECT_TRUE(Close(oracle["outline_area_mm2"].get<double>(), mine["outline_area_mm2"].get<double>()))
      << oracle["outline_area_mm2"] << " vs " << mine["outline_area_mm2"];

  // Both directions: nothing KiCad reports is missing, nothing is invented.
  const auto& want = oracle["copper_area_mm2"];
  const auto& got = mine["copper_area_mm2"];
  for (const auto& [net, layers] : want.items()) {
    for (const auto& [layer, area] : layers.items()) {
      const double a = got.contains(net) && got[net].contains(layer) ? got[net][layer].get<double>() : 0.0;
      EXPECT_TRUE(Close(area.get<double>(), a)) << "net '" << net << "' on " << layer << ": KiCad "
                                                << area << ", reader " << a;
    }
  }
  for (const auto& [net, layers] : got.items()) {
    for (const auto& [layer, area] : layers.items()) {
      if (!(want.contains(net) && want[net].contains(layer))) {
        EXPECT_TRUE(Close(0.0, area.get<double>())) << "net '" << net << "' on " << layer
                                                    << ": reader " << area << ", KiCad none";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedBoards, OracleTest, ::testing::ValuesIn(OracleBoards()),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// The program prints what the library computes, and names only the nets asked for.
TEST(BoardAreasProgram, PrintsTheComputationForTheNetsAsked) {
  const fs::path exe = fs::path(OSTRILO_BINARY_DIR) / "tools" / "board-areas";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const fs::path board = kBoards / "test_pads_inside_pads.kicad_pcb";
  const fs::path out = fs::temp_directory_path() / "board_areas_program_test.json";
  const std::string cmd = "\"" + exe.string() + "\" \"" + board.string() + "\" /NET1 > \"" + out.string() + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const nlohmann::json printed = ReadJson(out);
  fs::remove(out);
  const auto loaded = kicad::LoadBoard(board.string());
  const nlohmann::json direct = board_areas::ToJson(board_areas::Compute(*loaded, {"/NET1"}));
  EXPECT_EQ(nlohmann::json::parse(direct.dump()), printed);
  EXPECT_EQ(printed["copper_area_mm2"].size(), 1u);
  EXPECT_TRUE(printed["copper_area_mm2"].contains("/NET1"));

  const std::string bad = "\"" + exe.string() + "\" /nonexistent/board.kicad_pcb 2>/dev/null";
  EXPECT_NE(std::system(bad.c_str()), 0);
}

}  // namespace
