// Copper areas of a board as KiCad's own scripting interface would report
// them: item counts and, per net and copper layer, the area of the union of
// the copper the layer carries (tracks, arcs, via lands, flashed pad copper,
// zone fills), before any hole cut or outline clip; plus the outline area.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad/pcbnew.hpp"

namespace board_areas {

struct Counts {
  int tracks = 0;  // straight segments
  int arcs = 0;
  int vias = 0;
  int pads = 0;
  int zones = 0;  // board-level zones, rule areas and teardrops included
};

struct Report {
  std::string board;                       // file name without folders
  std::string kicad;                       // reader version
  std::vector<std::string> copper_layers;  // board layer names, stack order
  int nets = 0;                            // nets with a non-empty name
  Counts counts;
  std::optional<double> outline_area_mm2;  // absent when the outline is not closed
  // net name -> board layer name -> mm²; only non-zero areas appear.
  std::map<std::string, std::map<std::string, double>> copper_area_mm2;
};

// `nets` empty: every net (the unnamed one, "", included).
Report Compute(const kicad::BOARD& board, const std::vector<std::string>& nets = {});

// The JSON form of the oracle files (areas rounded to 0.0001 mm²).
nlohmann::ordered_json ToJson(const Report& report);

}  // namespace board_areas
