// board-areas BOARD [NET ...]: counts and per-net, per-layer copper areas of a
// board as JSON, in the form of the files KiCad's own scripting interface
// produced for the shared boards, so the reader can be checked against KiCad.
#include <iostream>

#include "board_areas.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: board-areas BOARD [NET ...]\n";
    return 2;
  }
  try {
    const auto board = kicad::LoadBoard(argv[1]);
    const std::vector<std::string> nets(argv + 2, argv + argc);
    std::cout << board_areas::ToJson(board_areas::Compute(*board, nets)).dump(1) << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
