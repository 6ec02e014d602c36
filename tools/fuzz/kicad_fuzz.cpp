// Any input must end in a board or in kicad::Error: never a crash, a hang or
// unbounded memory. The geometry of the first items is built too, so shape
// code sees the fuzzed numbers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kicad/pcbnew.hpp"

// Feeds one libFuzzer input through the board parser, then builds polygons for tracks, pads,
// zones, drawings and footprints in turn, and finally the board outline. A kicad::Error from any
// step ends the run normally, while other exception types escape to the fuzzer as crashes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto board = kicad::ParseBoard(text, "fuzz.kicad_pcb");
    const auto cu = board->GetEnabledLayers().CuStack();
    // Shared by all five loops: after 60 tracks, four pads are shaped, the fifth breaks, and later
    // loops stop at their first item.
    int budget = 64;
    for (const kicad::PCB_TRACK* t : board->GetTracks()) {
      if (--budget < 0) break;
      kicad::SHAPE_POLY_SET s;
      for (auto l : cu) t->TransformShapeToPolygon(s, l, 0, 5000, kicad::ERROR_INSIDE);
    }
    for (const kicad::PAD* p : board->GetPads()) {
      if (--budget < 0) break;
      kicad::SHAPE_POLY_SET s;
      for (auto l : cu) {
        if (p->FlashLayer(l)) p->TransformShapeToPolygon(s, l, 0, 5000, kicad::ERROR_INSIDE);
      }
      // Outside the layer loop, so the hole is built even when the pad flashes on no copper layer.
      p->TransformHoleToPolygon(s, 0, 5000, kicad::ERROR_OUTSIDE);
    }
    for (const kicad::ZONE* z : board->Zones()) {
      if (--budget < 0) break;
      for (auto l : cu) {
        kicad::SHAPE_POLY_SET s = z->GetFilledPolysList(l).CloneDropTriangulation();
        s.Unfracture();
      }
    }
    for (const kicad::BOARD_ITEM* d : board->GetDrawings()) {
      if (--budget < 0) break;
      kicad::SHAPE_POLY_SET s;
      if (d->Type() == kicad::KICAD_T::PCB_SHAPE_T) {
        static_cast<const kicad::PCB_SHAPE*>(d)->TransformShapeToPolygon(s, d->GetLayer(), 0, 5000,
                                                                          kicad::ERROR_INSIDE);
      } else {
        // This cast relies on every drawing that is not a PCB_SHAPE_T being a PCB_TEXT.
        const auto* t = static_cast<const kicad::PCB_TEXT*>(d);
        (void)t->GetShownText(false);
        t->TransformTextToPolySet(s, 0, 5000, kicad::ERROR_INSIDE);
      }
    }
    for (const kicad::FOOTPRINT* fp : board->GetFootprints()) {
      if (--budget < 0) break;
      (void)fp->GetBoundingBox(false);
    }
    // Not counted against the budget, so it runs however many items came before.
    kicad::SHAPE_POLY_SET outline;
    (void)board->GetBoardPolygonOutlines(outline);
  } catch (const kicad::Error&) {
  }
  return 0;
}
