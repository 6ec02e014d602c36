// Speed of the board reader: S-expression parsing of the largest shared board
// (MB/s of file text), full loads, and a load plus the polygons of all copper
// of kit-dev-coldfire-xilinx_5213 (target: under 0.5 s on one core).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kicad/pcbnew.hpp"
#include "kicad/sexpr.hpp"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so the string's size can serve as the file size in the
// throughput figures. A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares file sizes with a strict greater-than, so the first file met wins a tie and an empty
// file is never chosen. With no matching board the returned path is empty.
fs::path LargestSharedBoard() {
  fs::path best;
  std::uintmax_t size = 0;
  // The subdirectory is listed by itself because directory_iterator does not descend.
  for (const fs::path& dir : {fs::path(OSTRILO_TEST_DATA) / "boards", fs::path(OSTRILO_TEST_DATA) / "boards" / "newer"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".kicad_pcb" && e.file_size() > size) {
        size = e.file_size();
        best = e.path();
      }
    }
  }
  return best;
}

const fs::path kKit = fs::path(OSTRILO_TEST_DATA) / "boards" / "kit-dev-coldfire-xilinx_5213.kicad_pcb";

void BM_ParseLargestBoard(benchmark::State& state) {
  const fs::path path = LargestSharedBoard();
  const std::string text = ReadFile(path);
  // The choice depends on what the directories hold, so the label records which board the figures
  // belong to.
  state.SetLabel(path.filename().string());
  for (auto _ : state) {
    // The text is already in memory, so disk reading is not timed, but destroying the document at
    // the end of each pass is.
    const kicad::sexpr::Document doc = kicad::sexpr::Parse(text);
    benchmark::DoNotOptimize(doc.NodeCount());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseLargestBoard)->Unit(benchmark::kMillisecond);

void BM_LoadBoard(benchmark::State& state, const fs::path& path) {
  const std::uintmax_t size = fs::file_size(path);
  for (auto _ : state) {
    // Starts from the path on each pass, so unlike the parse benchmarks the time includes getting
    // the file's contents.
    const auto board = kicad::LoadBoard(path.string());
    benchmark::DoNotOptimize(board->GetTracks().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The captured argument is evaluated inside the benchmark function's call, so the directory search
// runs before the timed loop, not within it.
BENCHMARK_CAPTURE(BM_LoadBoard, largest, LargestSharedBoard())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBoard, kit_dev, kKit)->Unit(benchmark::kMillisecond);
// The two-layer board of the small whole-net case, whose load comes before
// anything else of its analysis.
BENCHMARK_CAPTURE(BM_LoadBoard, pic_programmer, fs::path(OSTRILO_TEST_DATA) / "boards" / "pic_programmer.kicad_pcb")
    ->Unit(benchmark::kMillisecond);

void BM_ParseSmallBoard(benchmark::State& state) {
  const std::string text = ReadFile(fs::path(OSTRILO_TEST_DATA) / "boards" / "pic_programmer.kicad_pcb");
  for (auto _ : state) {
    const kicad::sexpr::Document doc = kicad::sexpr::Parse(text);
    benchmark::DoNotOptimize(doc.NodeCount());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseSmallBoard)->Unit(benchmark::kMillisecond);

// Load, then every copper polygon the board input asks for: tracks and arcs,
// via lands, pad copper and holes, and zone fills cloned and unfractured.
void BM_LoadAndCopperPolygons(benchmark::State& state) {
  std::int64_t vertices = 0;
  for (auto _ : state) {
    const auto board = kicad::LoadBoard(kKit.string());
    const auto cu = board->GetEnabledLayers().CuStack();
    // Reset on each pass, so the counter reports one load's vertices, not a sum that grows with
    // the iteration count.
    vertices = 0;
    for (const kicad::PCB_TRACK* t : board->GetTracks()) {
      for (auto l : cu) {
        kicad::SHAPE_POLY_SET s;
        t->TransformShapeToPolygon(s, l, 0, 5000, kicad::ERROR_INSIDE);
        vertices += s.TotalVertices();
      }
    }
    for (const kicad::PAD* p : board->GetPads()) {
      // A pad's hole is taken once, outside the layer loop, while its copper is taken per layer.
      kicad::SHAPE_POLY_SET hole;
      p->TransformHoleToPolygon(hole, 0, 5000, kicad::ERROR_OUTSIDE);
      vertices += hole.TotalVertices();
      for (auto l : cu) {
        // Being on a layer is not enough: a pad can belong to a layer and yet have no copper
        // flashed there.
        if (!p->IsOnLayer(l) || !p->FlashLayer(l)) continue;
        kicad::SHAPE_POLY_SET s;
        p->TransformShapeToPolygon(s, l, 0, 5000, kicad::ERROR_INSIDE);
        vertices += s.TotalVertices();
      }
    }
    for (const kicad::ZONE* z : board->Zones()) {
      for (auto l : cu) {
        if (!z->HasFilledPolysForLayer(l)) continue;
        // Unfracture rewrites the set in place, so it works on a copy and the board's own fill
        // stays unchanged. It has to come before the count, since it changes the outlines'
        // vertices.
        kicad::SHAPE_POLY_SET s = z->GetFilledPolysList(l).CloneDropTriangulation();
        s.Unfracture();
        vertices += s.TotalVertices();
      }
    }
    // The board outline is timed with the rest but adds nothing to the vertex count.
    kicad::SHAPE_POLY_SET outline;
    benchmark::DoNotOptimize(board->GetBoardPolygonOutlines(outline));
    benchmark::DoNotOptimize(vertices);
  }
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_LoadAndCopperPolygons)->Unit(benchmark::kMillisecond);

}  // namespace
