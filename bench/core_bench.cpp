// In-process benchmarks of the hot parts: the two map builders, the quantizer
// (dithered and plain) over whole rows, the dither table, and the row encoder.
// The image is a photo-like 4096 x 4096 TGA made by make_tga (same bytes on
// every machine). The one-thread dither, with the share of pixels it dithers
// step by step, is timed on the tests' pictures (tests/support) and on the
// bundled samples. The threaded quantizer is timed on the tests' pictures
// (photo-like with sensor noise, flat, gradient, noise), at several thread
// counts.
//
//   build/release/bench/dorvex_core_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/byte_source.hpp"
#include "image/pcx_writer.hpp"
#include "image/tga_reader.hpp"
#include "palette/default_inverse_map.hpp"
#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "quantize/parallel_quantizer.hpp"
#include "quantize/quantizer.hpp"
#include "support/dither_inputs.hpp"
#include "support/photo.hpp"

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
      quantize_span(w, kSide, row.data(), *map, *table, how == Quantize::kPlain, error);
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
    quantize_span(words.data() + 2 * kSide * y, kSide, indices.data() + kSide * y, *map, *table, plain, error);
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

enum class Picture { kPhoto, kFlat, kGradient, kNoise };

// TGA words of a `width` x `height` picture, from the tests' pictures, drawn
// from `seed`. Photo-like: test::photo_words (gradients and six soft round
// shapes of light and color, with Gaussian sensor noise of 2 % of full scale
// per channel, as cameras and renderers give). Flat: one grey throughout.
// Gradient: the photo's ramps alone, without shapes or noise. Noise: every
// word random. Bit 15 is set at random.
std::vector<std::uint8_t> picture_words(Picture picture, std::size_t width, std::size_t height, std::uint32_t seed) {
  if (picture == Picture::kPhoto) return test::word_bytes(test::photo_words(width, height, seed));
  if (picture == Picture::kGradient) {
    return test::word_bytes(test::photo_words(width, height, seed, {.noise = 0, .shapes = false}));
  }
  const test::Picture kind = picture == Picture::kFlat ? test::Picture::flat : test::Picture::noise;
  return test::picture_words(kind, width * height, width, seed);
}

// picture_words, made on first use and kept for the benchmarks after.
const std::vector<std::uint8_t>& cached_picture(Picture picture, std::size_t width, std::size_t height,
                                                std::uint32_t seed) {
  static std::map<std::tuple<Picture, std::size_t, std::size_t, std::uint32_t>, std::vector<std::uint8_t>> cache;
  auto& words = cache[{picture, width, height, seed}];
  if (words.empty()) words = picture_words(picture, width, height, seed);
  return words;
}

// The pictures' seed, unless a benchmark names another.
constexpr std::uint32_t kSeed = 3;

// The threaded dither (or, with `plain`, the -nd match) over a whole picture,
// handed over in spans of `span` pixels as the pipeline does. Counters: how
// often a segment's true chain met a guessed one, the share of pixels
// dithered twice, and of those by the one thread that holds the true state;
// the spans shared, failed, kept on one thread for their cycles, and the
// times a span's rest was planned again.
void BM_ParallelQuantize(benchmark::State& state, Picture picture, std::size_t width, std::size_t height,
                         std::size_t span, bool plain, std::uint32_t seed = kSeed) {
  const auto& words = cached_picture(picture, width, height, seed);
  const DefaultQuantizer q = default_quantizer();
  const std::size_t count = width * height;
  std::vector<PaletteIndex> indices(count);
  ParallelQuantizer team(static_cast<unsigned>(state.range(0)));
  DitherError error;
  for (auto _ : state) {
    for (std::size_t at = 0; at < count; at += span) {
      team.quantize(words.data() + 2 * at, std::min(span, count - at), indices.data() + at, *q.map, *q.table, plain,
                    error);
    }
    benchmark::DoNotOptimize(indices.data());
  }
  const SpeculationStats s = team.stats();
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count) / 1e6, benchmark::Counter::kIsRate);
  if (plain) return;
  const double pixels = static_cast<double>(std::max<std::uint64_t>(s.pixels, 1));
  state.counters["met"] = static_cast<double>(s.met) / static_cast<double>(std::max<std::uint64_t>(s.segments, 1));
  state.counters["redone"] = static_cast<double>(s.pixels_redone) / pixels;
  state.counters["serial"] = static_cast<double>(s.pixels_serial) / pixels;
  state.counters["shared"] = static_cast<double>(s.spans);
  state.counters["failed"] = static_cast<double>(s.spans_failed);
  state.counters["of_runs"] = static_cast<double>(s.spans_of_runs);
  state.counters["replans"] = static_cast<double>(s.replans);
}
void ThreadCounts(benchmark::internal::Benchmark* b) {
  for (int t : {1, 2, 4, 8, 15}) b->Arg(t);
  b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_CAPTURE(BM_ParallelQuantize, photo_1920x1080, Picture::kPhoto, 1920, 1080, 1920 * 1080, false)
    ->Apply(ThreadCounts);
BENCHMARK_CAPTURE(BM_ParallelQuantize, photo_4096x4096, Picture::kPhoto, 4096, 4096, 1 << 22, false)
    ->Apply(ThreadCounts);
// A photo on which guessed chains often miss: drawn from seed 1, a third of
// its spans fail to meet at 15 threads (those of seed 3 all meet), so the team
// pauses its sharing after them.
BENCHMARK_CAPTURE(BM_ParallelQuantize, photo_4096x4096_seed1, Picture::kPhoto, 4096, 4096, 1 << 22, false, 1)
    ->Apply(ThreadCounts);
BENCHMARK_CAPTURE(BM_ParallelQuantize, flat_1920x1080, Picture::kFlat, 1920, 1080, 1920 * 1080, false)
    ->Apply(ThreadCounts);
BENCHMARK_CAPTURE(BM_ParallelQuantize, gradient_1920x1080, Picture::kGradient, 1920, 1080, 1920 * 1080, false)
    ->Apply(ThreadCounts);
BENCHMARK_CAPTURE(BM_ParallelQuantize, noise_1920x1080, Picture::kNoise, 1920, 1080, 1920 * 1080, false)
    ->Apply(ThreadCounts);
BENCHMARK_CAPTURE(BM_ParallelQuantize, plain_photo_4096x4096, Picture::kPhoto, 4096, 4096, 1 << 22, true)
    ->Apply(ThreadCounts);

// One thread's dither over a whole picture, row by row as a one-thread
// conversion does it (the error carried from row to row). The counter
// `stepped` is the share of pixels dithered step by step; the rest were
// repeated from the cycles of runs of one color.
void BM_DitherOneThread(benchmark::State& state, Picture picture, std::size_t width, std::size_t height) {
  const auto& words = cached_picture(picture, width, height, kSeed);
  const DefaultQuantizer q = default_quantizer();
  std::vector<PaletteIndex> indices(width * height);
  DitherError error;
  for (auto _ : state) {
    for (std::size_t y = 0; y < height; ++y) {
      quantize_span(words.data() + 2 * width * y, width, indices.data() + width * y, *q.map, *q.table, false, error);
    }
    benchmark::DoNotOptimize(indices.data());
  }
  std::size_t steps = 0;
  for (std::size_t y = 0; y < height; ++y) {
    steps += dither_steps(words.data() + 2 * width * y, width, indices.data() + width * y, *q.table, error);
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * width * height) / 1e6, benchmark::Counter::kIsRate);
  state.counters["stepped"] = static_cast<double>(steps) / static_cast<double>(width * height);
}
BENCHMARK_CAPTURE(BM_DitherOneThread, flat_1920x1080, Picture::kFlat, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DitherOneThread, gradient_1920x1080, Picture::kGradient, 1920, 1080)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DitherOneThread, photo_1920x1080, Picture::kPhoto, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DitherOneThread, noise_1920x1080, Picture::kNoise, 1920, 1080)->Unit(benchmark::kMillisecond);

// The bundled samples' pixel words, display rows in order, as a run reads them.
std::vector<std::uint8_t> sample_words(const std::string& name, std::size_t& width) {
  std::FILE* f = std::fopen((std::string(DORVEX_SAMPLES_DIR) + "/" + name).c_str(), "rb");
  if (!f) std::abort();
  std::vector<std::uint8_t> bytes;
  for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  const std::span<const std::uint8_t> view(bytes);
  const ByteSource source = memory_source(view);
  TgaLayout layout;
  auto buffers = std::make_unique<TgaBuffers>();
  if (read_tga_header(source, layout) != TgaHeaderCheck::ok || !check_tga_data(source, layout, *buffers)) std::abort();
  width = layout.even_width;
  std::vector<std::uint8_t> words;
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    const std::uint8_t* row = nullptr;
    if (read_tga_row(source, layout, *buffers, y, row) == 0) std::abort();
    words.insert(words.end(), row, row + 2 * width);
  }
  return words;
}

// The share of a sample's pixels dithered step by step (built-in palette,
// from no error). Each iteration dithers the whole sample once.
void BM_SampleSteps(benchmark::State& state, const char* name) {
  std::size_t width = 0;
  const std::vector<std::uint8_t> words = sample_words(name, width);
  const std::size_t count = words.size() / 2;
  const DefaultQuantizer q = default_quantizer();
  std::vector<PaletteIndex> indices(count);
  std::size_t steps = 0;
  for (auto _ : state) {
    DitherError error;
    steps = 0;
    for (std::size_t y = 0; y < count / width; ++y) {
      steps += dither_steps(words.data() + 2 * width * y, width, indices.data() + width * y, *q.table, error);
    }
    benchmark::DoNotOptimize(indices.data());
  }
  state.counters["stepped"] = static_cast<double>(steps) / static_cast<double>(count);
}
BENCHMARK_CAPTURE(BM_SampleSteps, spheres, "spheres.tga")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleSteps, dusk, "dusk.tga")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleSteps, closeup, "closeup.tga")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
