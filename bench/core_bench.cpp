// In-process benchmarks of the hot parts: the two map builders, the quantizer
// (dithered and plain) over whole rows, the dither table, and the row encoder. The image is a
// photo-like 4096 x 4096 TGA made by make_tga (same bytes on every machine).
//
//   build/release/bench/dorvex_core_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image/pcx_writer.hpp"
#include "palette/default_inverse_map.hpp"
#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "palette/quantizer.hpp"

namespace {

using namespace dorvex;

constexpr std::size_t kSide = 4096;
constexpr std::size_t kTgaHeader = 18;

// Pixel words of the photo-like test image, top row first in file order.
const std::vector<std::uint8_t>& image_words() {
  static const std::vector<std::uint8_t> words = [] {
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/dorvex_bench_" +
                             std::to_string(kSide) + ".tga";
    const std::string command = std::string(DORVEX_MAKE_TGA) + " " + path + " " + std::to_string(kSide) + " " +
                                std::to_string(kSide) + " --seed 3";
    if (std::system(command.c_str()) != 0) std::abort();
    std::vector<std::uint8_t> bytes(kTgaHeader + 2 * kSide * kSide);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    std::remove(path.c_str());
    return std::vector<std::uint8_t>(bytes.begin() + kTgaHeader, bytes.end());
  }();
  return words;
}

WorkingPalette default_palette() {
  WorkingPalette p;
  build_default_palette(p);
  return p;
}

WorkingPalette random_palette() {
  WorkingPalette p;
  std::uint32_t s = 12345;
  for (auto& b : p.bytes) {
    s = s * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>((s >> 16) % 64);
  }
  return p;
}

using MapBuilder = void (*)(const WorkingPalette&, InverseColorMap&);

void BM_MapBuild(benchmark::State& state, MapBuilder build, bool random) {
  const WorkingPalette p = random ? random_palette() : default_palette();
  auto map = std::make_unique<InverseColorMap>();
  for (auto _ : state) {
    build(p, *map);
    benchmark::DoNotOptimize(map->entries.data());
  }
}
BENCHMARK_CAPTURE(BM_MapBuild, exhaustive_builtin, build_inverse_map_exhaustive, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MapBuild, exhaustive_random, build_inverse_map_exhaustive, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MapBuild, fast_builtin, build_inverse_map_fast, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MapBuild, fast_random, build_inverse_map_fast, true)->Unit(benchmark::kMillisecond);

void BM_PrepareDitherTable(benchmark::State& state) {
  const WorkingPalette palette = default_palette();
  auto map = std::make_unique<InverseColorMap>();
  map->entries = kDefaultInverseMap;
  auto table = std::make_unique<DitherTable>();
  for (auto _ : state) {
    prepare_dither_table(*map, palette, *table);
    benchmark::DoNotOptimize(table->entries.data());
  }
}
BENCHMARK(BM_PrepareDitherTable)->Unit(benchmark::kMicrosecond);

// The built-in palette's map and dither table, as a run without "-f" has them.
struct DefaultQuantizer {
  std::unique_ptr<InverseColorMap> map;
  std::unique_ptr<DitherTable> table;
};

DefaultQuantizer default_quantizer() {
  DefaultQuantizer q{std::make_unique<InverseColorMap>(), std::make_unique<DitherTable>()};
  q.map->entries = kDefaultInverseMap;
  prepare_dither_table(*q.map, default_palette(), *q.table);
  return q;
}

enum class Quantize { kDitherTable, kPlain };

// Quantizes the whole image row by row, as a conversion does: dithered with
// the per-run table, or plain.
void BM_Quantize(benchmark::State& state, Quantize how) {
  const auto& words = image_words();
  const DefaultQuantizer q = default_quantizer();
  const InverseColorMap* const map = q.map.get();
  const DitherTable* const table = q.table.get();
  std::vector<PaletteIndex> row(kSide);
  DitherError error;
  for (auto _ : state) {
    for (std::size_t y = 0; y < kSide; ++y) {
      const std::uint8_t* w = words.data() + 2 * kSide * y;
      quantize_row(w, kSide, row.data(), *map, *table, how == Quantize::kPlain, error);
      benchmark::DoNotOptimize(row.data());
    }
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSide * kSide) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Quantize, dithered, Quantize::kDitherTable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Quantize, plain, Quantize::kPlain)->Unit(benchmark::kMillisecond);

// Run-length codes the dithered (short runs) or plain (longer runs) indices
// of the whole image.
void BM_EncodeRows(benchmark::State& state, bool plain, bool portable) {
  const auto& words = image_words();
  const DefaultQuantizer q = default_quantizer();
  const InverseColorMap* const map = q.map.get();
  const DitherTable* const table = q.table.get();
  std::vector<PaletteIndex> indices(kSide * kSide);
  DitherError error;
  for (std::size_t y = 0; y < kSide; ++y) {
    quantize_row(words.data() + 2 * kSide * y, kSide, indices.data() + kSide * y, *map, *table, plain, error);
  }
  const auto encode = portable ? encode_row_portable : encode_row;
  std::vector<std::uint8_t> out(2 * kSide);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (std::size_t y = 0; y < kSide; ++y) bytes += encode(indices.data() + kSide * y, kSide, out.data());
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSide * kSide) / 1e6, benchmark::Counter::kIsRate);
  state.counters["coded_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_EncodeRows, dithered, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeRows, plain, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeRows, dithered_portable, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeRows, plain_portable, true, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
