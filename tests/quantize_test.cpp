// The quantizer on one thread: the one-pixel dither by its worked steps, and
// the row-at-a-time paths that speed it up (the dither table, the repeated
// cycles of runs of one color) against the one-pixel definition.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "quantize/quantizer.hpp"
#include "support/dither_inputs.hpp"
#include "support/plain_support.hpp"

namespace dorvex {
namespace {

struct Step {
  Pixel15 pixel;
  PaletteIndex index;
  std::int16_t r, g, b;  // accumulators after the pixel
};

struct Quantizer : ::testing::Test {
  void SetUp() override {
    build_default_palette(palette);
    build_inverse_map_exhaustive(palette, *map);
  }
  PaletteIndex dither(Pixel15 p) { return quantize_pixel(p, *map, palette, false, error); }

  void expect_sequence(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      EXPECT_EQ(dither(s.pixel), s.index) << "pixel " << i;
      EXPECT_EQ((std::array<int, 3>{error.r, error.g, error.b}), (std::array<int, 3>{s.r, s.g, s.b})) << "pixel " << i;
    }
  }

  WorkingPalette palette;
  std::unique_ptr<InverseColorMap> map = std::make_unique<InverseColorMap>();
  DitherError error;
};

TEST_F(Quantizer, PlainMatchIsTheMapEntryAndKeepsTheError) {
  error = {5, -7, 9};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(quantize_pixel(0x4210, *map, palette, true, error), 154);
  EXPECT_EQ(quantize_pixel(0x8000 | 0x4210, *map, palette, true, error), 154);  // bit 15 ignored
  EXPECT_EQ((std::array<int, 3>{error.r, error.g, error.b}), (std::array<int, 3>{5, -7, 9}));
}

TEST_F(Quantizer, GreySixteenSequence) {
  expect_sequence({{0x4210, 154, 0, -1, -10},
                   {0x4210, 137, -4, 4, 1},
                   {0x4210, 110, 1, -3, -9},
                   {0x4210, 137, -3, 2, 2},
                   {0x4210, 110, 2, -5, -8},
                   {0x4210, 137, -2, 0, 3}});
}

TEST_F(Quantizer, GreyEightSequence) {
  expect_sequence({{0x2108, 69, -2, 1, -5}, {0x2108, 68, -4, 2, 11}, {0x2108, 37, 3, 3, 6}, {0x2108, 69, 1, 4, 1}});
}

TEST_F(Quantizer, SaturationDropsTheErrorAndNegativeErrorIsCleared) {
  expect_sequence({{0x7FFF, 247, 0, 0, 0},   // white saturates in all three channels
                   {0x7C00, 224, 0, -3, 0},  // red saturates; green carries 0 - 3
                   {0x0000, 0, 0, -3, 0},    // -3 + 0 is cleared to 0, then 0 - 3 again
                   {0x0000, 0, 0, -3, 0}});
}

TEST_F(Quantizer, LowLevelsWithoutErrorMatchPlainly) {
  for (unsigned r = 0; r < 16; r += 3) {
    for (unsigned g = 0; g < 16; g += 5) {
      for (unsigned b = 0; b < 16; b += 7) {
        const Pixel15 p = static_cast<Pixel15>(r << 10 | g << 5 | b);
        error = {};
        EXPECT_EQ(dither(p), map->entries[p]) << p;
      }
    }
  }
}

TEST_F(Quantizer, LevelRoundingTestsBitFive) {
  // With a palette of one meaningful entry the looked-up level shows in the
  // map index; build a map that records its own color's red level.
  auto level_map = std::make_unique<InverseColorMap>();
  for (unsigned c = 0; c < kColorCount; ++c) level_map->entries[c] = static_cast<PaletteIndex>(c >> 10);
  WorkingPalette zero;
  const struct {
    std::int16_t carried;
    int level;  // red level looked up for a black pixel
  } cases[] = {{30, 15}, {31, 15}, {32, 17}, {33, 17}, {61, 31}, {62, 31}, {100, 31}, {-5, 0}};
  for (const auto& c : cases) {
    DitherError e{c.carried, 0, 0};
    EXPECT_EQ(quantize_pixel(0x0000, *level_map, zero, false, e), c.level) << "E = " << c.carried;
    EXPECT_EQ(e.r, c.carried >= 62 ? 0 : std::max<int>(c.carried, 0)) << "E = " << c.carried;
  }
}

TEST(QuantizerZeroPalette, ErrorAlternatesAndSaturationDropsIt) {
  WorkingPalette zero;
  auto map = std::make_unique<InverseColorMap>();
  build_inverse_map_exhaustive(zero, *map);
  DitherError e;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(quantize_pixel(0x4210, *map, zero, false, e), 0);
    const int expected = i % 2 == 0 ? 32 : 0;
    EXPECT_EQ((std::array<int, 3>{e.r, e.g, e.b}), (std::array<int, 3>{expected, expected, expected})) << i;
  }
}

TEST_F(Quantizer, RowEqualsPixelByPixelAndCarriesOn) {
  std::vector<std::uint8_t> words;
  std::vector<Pixel15> pixels;
  test::Lcg32 random{99};
  for (int i = 0; i < 4000; ++i) {
    const auto w = static_cast<std::uint16_t>(random.next() >> 8);  // bit 15 set about half the time
    words.push_back(static_cast<std::uint8_t>(w & 0xFF));
    words.push_back(static_cast<std::uint8_t>(w >> 8));
    pixels.push_back(static_cast<Pixel15>(w & 0x7FFF));
  }
  auto table = std::make_unique<DitherTable>();
  prepare_dither_table(*map, palette, *table);
  for (bool no_dither : {false, true}) {
    DitherError by_pixel{3, -2, 1}, by_span{3, -2, 1};
    std::vector<PaletteIndex> expected, got(pixels.size());
    for (Pixel15 p : pixels) expected.push_back(quantize_pixel(p, *map, palette, no_dither, by_pixel));
    // Two calls: the error must run on from the first half into the second.
    quantize_span(words.data(), 1500, got.data(), *map, *table, no_dither, by_span);
    quantize_span(words.data() + 3000, 2500, got.data() + 1500, *map, *table, no_dither, by_span);
    EXPECT_EQ(got, expected) << "no_dither " << no_dither;
    EXPECT_EQ((std::array<int, 3>{by_span.r, by_span.g, by_span.b}),
              (std::array<int, 3>{by_pixel.r, by_pixel.g, by_pixel.b}));
  }
}

using Random = test::XorShift64;

// TGA words of `count` pixels; `kind` 0: any color, bit 15 often set; 1: near
// white (saturation); 2: a few levels, long stretches of one word.
std::vector<std::uint8_t> make_words(Random& rnd, std::size_t count, int kind) {
  std::vector<std::uint8_t> words;
  unsigned w = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (kind == 0) w = rnd.next() & 0xFFFFu;
    if (kind == 1) w = 0x7FFFu & ~(rnd.next() & 0x0C63u);
    if (kind == 2 && rnd.next() % 16 == 0) w = (rnd.next() & 0x4210u) | 0x8000u;
    words.push_back(static_cast<std::uint8_t>(w & 0xFF));
    words.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return words;
}

void expect_table_path_matches(const WorkingPalette& palette, const InverseColorMap& map, std::uint64_t seed) {
  auto table = std::make_unique<DitherTable>();
  prepare_dither_table(map, palette, *table);
  Random rnd{seed};
  for (int kind = 0; kind < 3; ++kind) {
    for (bool no_dither : {false, true}) {
      const std::size_t count = 3000;
      const auto words = make_words(rnd, count, kind);
      // Start from every corner of the carried-error range in turn.
      const std::int16_t e0 = static_cast<std::int16_t>(static_cast<int>(rnd.next() % 125) - 63);
      DitherError by_pixel{e0, static_cast<std::int16_t>(-63), 61}, by_span = by_pixel;
      std::vector<PaletteIndex> expected, got(count);
      for (std::size_t i = 0; i < count; ++i) {
        const auto p = static_cast<Pixel15>((words[2 * i] | words[2 * i + 1] << 8) & 0x7FFF);
        expected.push_back(quantize_pixel(p, map, palette, no_dither, by_pixel));
      }
      // Rows of uneven lengths, one of a single pixel: the error runs on.
      const std::size_t cuts[] = {0, 1, 2, 777, 778, 2048, count};
      for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
        quantize_span(words.data() + 2 * cuts[c], cuts[c + 1] - cuts[c], got.data() + cuts[c], map, *table, no_dither,
                      by_span);
      }
      ASSERT_EQ(got, expected) << "kind " << kind << " no_dither " << no_dither << " seed " << seed;
      ASSERT_EQ((std::array<int, 3>{by_span.r, by_span.g, by_span.b}),
                (std::array<int, 3>{by_pixel.r, by_pixel.g, by_pixel.b}));
    }
  }
}

TEST(DitherTable, BuiltInPalette) {
  WorkingPalette p;
  build_default_palette(p);
  auto map = std::make_unique<InverseColorMap>();
  build_inverse_map_fast(p, *map);
  expect_table_path_matches(p, *map, 1);
}

TEST(DitherTable, RandomPalettes) {
  Random rnd{77};
  for (int n = 0; n < 20; ++n) {
    WorkingPalette p;
    for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rnd.next() % 64);
    auto map = std::make_unique<InverseColorMap>();
    build_inverse_map_fast(p, *map);
    expect_table_path_matches(p, *map, 100 + static_cast<std::uint64_t>(n));
  }
}

// Two chains stepped in one loop: each the same as its own span quantized
// alone, whatever the palette, the words (runs of one color and saturation
// among them), the length (none, one pixel, one under a block) and the start
// errors (the range's corners, and both chains on the same words).
TEST(DitherPair, EachChainAsItsOwnSpan) {
  const test::PaletteKind kinds[] = {test::PaletteKind::built_in, test::PaletteKind::random,
                                     test::PaletteKind::grey_ramp, test::PaletteKind::all_equal};
  Random rnd{31};
  for (const test::PaletteKind kind : kinds) {
    const test::DitherSetup setup = test::make_setup(test::make_palette(kind, 7));
    for (int words_kind = 0; words_kind < 3; ++words_kind) {
      for (const std::size_t count :
           {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{255}, std::size_t{3000}}) {
        const auto words_a = make_words(rnd, count, words_kind);
        const auto other = make_words(rnd, count, (words_kind + 1) % 3);
        for (const bool same_words : {false, true}) {
          const auto& words_b = same_words ? words_a : other;
          const DitherError start_a{-63, 61, static_cast<std::int16_t>(rnd.next() % 125 - 63)};
          const DitherError start_b = same_words ? DitherError{61, -63, 0} : test::random_start_error(rnd.next());
          DitherError alone_a = start_a, alone_b = start_b, pair_a = start_a, pair_b = start_b;
          std::vector<PaletteIndex> expected_a(count), expected_b(count), got(2 * count, 0xEE);
          quantize_span(words_a.data(), count, expected_a.data(), *setup.map, *setup.table, false, alone_a);
          quantize_span(words_b.data(), count, expected_b.data(), *setup.map, *setup.table, false, alone_b);
          dither_pair(words_a.data(), words_b.data(), count, got.data(), got.data() + count, *setup.table, pair_a,
                      pair_b);
          const std::string where = "palette " + std::to_string(static_cast<int>(kind)) + ", words " +
                                    std::to_string(words_kind) + ", " + std::to_string(count) + " pixels" +
                                    (same_words ? ", same words" : "");
          ASSERT_EQ(std::vector<PaletteIndex>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(count)),
                    expected_a)
              << where;
          ASSERT_EQ(std::vector<PaletteIndex>(got.begin() + static_cast<std::ptrdiff_t>(count), got.end()), expected_b)
              << where;
          ASSERT_EQ(test::as_array(pair_a), test::as_array(alone_a)) << where;
          ASSERT_EQ(test::as_array(pair_b), test::as_array(alone_b)) << where;
        }
      }
    }
  }
}

TEST(DitherTable, MapThatShowsTheLevelsLookedUp) {
  // Index = looked-up red level + 8 x (green level & 7): the table must look
  // up level 31 for a saturated channel, never code 16 itself.
  auto map = std::make_unique<InverseColorMap>();
  for (unsigned c = 0; c < kColorCount; ++c)
    map->entries[c] = static_cast<PaletteIndex>((c >> 10) | ((c >> 5) & 7u) << 5);
  WorkingPalette p;
  for (std::size_t i = 0; i < kPaletteEntries; ++i) {
    p.bytes[3 * i] = static_cast<std::uint8_t>(2 * (i & 31u));
    p.bytes[3 * i + 1] = static_cast<std::uint8_t>(63 - (i >> 5) * 9);
    p.bytes[3 * i + 2] = static_cast<std::uint8_t>(i % 64);
  }
  expect_table_path_matches(p, *map, 5);
}

// The first state that comes back when `color` is dithered again and again
// from `start`, one pixel at a time: {steps before the cycle, its period}.
std::pair<std::size_t, std::size_t> cycle_of(Pixel15 color, DitherError start, const test::DitherSetup& setup) {
  std::map<std::array<int, 3>, std::size_t> seen;
  DitherError e = start;
  for (std::size_t j = 0;; ++j) {
    const auto [it, fresh] = seen.emplace(std::array<int, 3>{e.r, e.g, e.b}, j);
    if (!fresh) return {it->second, j - it->second};
    quantize_pixel(color, *setup.map, setup.palette, false, e);
  }
}

// Runs of one color, cut out of pixels of other colors, of every length from
// one pixel to well past the steps before the cycle and three periods,
// dithered by the row and one pixel at a time from random states.
TEST(DitherRuns, CycleRepeatMatchesPixelByPixel) {
  struct Case {
    test::PaletteKind kind;
    std::uint32_t seed;
    const char* what;
  };
  const Case cases[] = {
      {test::PaletteKind::built_in, 1, "built-in palette"},
      {test::PaletteKind::random, 2, "random palette (as imported from a file)"},
      {test::PaletteKind::random, 3, "another random palette"},
      {test::PaletteKind::grey_ramp, 4, "imported grey ramp"},
      {test::PaletteKind::all_equal, 5, "one color 256 times"},
  };
  std::size_t repeated = 0;  // runs where the cycle was repeated, not dithered
  for (const Case& c : cases) {
    const test::DitherSetup setup = test::make_setup(test::make_palette(c.kind, c.seed));
    Random rnd{c.seed};
    for (int trial = 0; trial < 6; ++trial) {
      // Greys and random colors; the built-in palette's grey 0x4210 too.
      const auto color = static_cast<Pixel15>(trial == 0 ? 0x4210 : rnd.next() & 0x7FFF);
      const DitherError start = test::random_start_error(rnd.next());
      const auto [before, period] = cycle_of(color, start, setup);
      const std::size_t longest = std::min<std::size_t>(before + 3 * period + 40, 600);
      for (std::size_t length = 1; length <= longest; ++length) {
        std::vector<std::uint8_t> words;
        auto put = [&words](unsigned w) {
          words.push_back(static_cast<std::uint8_t>(w & 0xFF));
          words.push_back(static_cast<std::uint8_t>(w >> 8));
        };
        // Three other pixels before the run and after it; bit 15 at random.
        for (int k = 0; k < 3; ++k) put((rnd.next() & 0xFFFF) | 1u);
        for (std::size_t k = 0; k < length; ++k) put(color | (rnd.next() & 0x8000u));
        for (int k = 0; k < 3; ++k) put(rnd.next() & 0xFFFF);
        const std::size_t count = words.size() / 2;
        // The first three pixels differ from the run (bit 0 set, unlike most).
        DitherError by_pixel = start, by_span = start, counted = start;
        std::vector<PaletteIndex> expected(count), got(count), again(count);
        for (std::size_t i = 0; i < count; ++i) {
          const auto p = static_cast<Pixel15>((words[2 * i] | words[2 * i + 1] << 8) & 0x7FFF);
          expected[i] = quantize_pixel(p, *setup.map, setup.palette, false, by_pixel);
        }
        quantize_span(words.data(), count, got.data(), *setup.map, *setup.table, false, by_span);
        const std::size_t steps = dither_steps(words.data(), count, again.data(), *setup.table, counted);
        if (steps < count) ++repeated;
        ASSERT_EQ(got, expected) << c.what << ", color " << color << ", run of " << length << " (cycle after " << before
                                 << " steps, period " << period << ")";
        ASSERT_EQ(again, expected) << c.what;
        ASSERT_EQ((std::array<int, 3>{by_span.r, by_span.g, by_span.b}),
                  (std::array<int, 3>{by_pixel.r, by_pixel.g, by_pixel.b}))
            << c.what << ", color " << color << ", run of " << length;
        ASSERT_EQ((std::array<int, 3>{counted.r, counted.g, counted.b}),
                  (std::array<int, 3>{by_pixel.r, by_pixel.g, by_pixel.b}));
      }
    }
  }
  // The cycles were found and repeated, not every run dithered step by step.
  EXPECT_GT(repeated, 500u);
}

// Rows where a run of a color comes first, its search (if any) raising the
// length searched, and a grey run follows, of a length about the ones
// searched, in the row or at its end: the same as one pixel at a time, and a
// long grey run whose cycle comes back soon is still repeated.
TEST(DitherRuns, RunsAfterOthersAndAtTheRowsEnd) {
  const test::DitherSetup setup = test::make_setup(test::make_palette(test::PaletteKind::built_in, 1));
  Random rnd{7};
  const std::size_t firsts[] = {0, 20, 40, 70, 100, 150, 300};
  const std::size_t greys[] = {15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 79, 80, 81, 127, 128, 129, 600};
  std::size_t repeatable = 0;  // long grey runs whose cycle comes back within their first 100 steps
  for (const std::size_t first : firsts) {
    for (const std::size_t grey : greys) {
      for (const bool at_end : {false, true}) {
        std::vector<std::uint8_t> words;
        auto put = [&words](unsigned w) {
          words.push_back(static_cast<std::uint8_t>(w & 0xFF));
          words.push_back(static_cast<std::uint8_t>(w >> 8));
        };
        const unsigned color = rnd.next() & 0x7BDEu;  // bit 0 clear: never the grey
        for (int k = 0; k < 5; ++k) put((rnd.next() & 0xFFFF) | 1u);
        for (std::size_t k = 0; k < first; ++k) put(color | (rnd.next() & 0x8000u));
        for (int k = 0; k < 3; ++k) put((rnd.next() & 0xFFFF) | 1u);
        const std::size_t grey_at = words.size() / 2;
        for (std::size_t k = 0; k < grey; ++k) put(0x4210u | (rnd.next() & 0x8000u));
        if (!at_end) {
          for (int k = 0; k < 3; ++k) put((rnd.next() & 0xFFFF) | 1u);
        }
        const std::size_t count = words.size() / 2;
        DitherError by_pixel = test::random_start_error(rnd.next()), by_span = by_pixel, counted = by_pixel;
        DitherError at_grey;
        std::vector<PaletteIndex> expected(count), got(count), again(count);
        for (std::size_t i = 0; i < count; ++i) {
          if (i == grey_at) at_grey = by_pixel;
          const auto p = static_cast<Pixel15>((words[2 * i] | words[2 * i + 1] << 8) & 0x7FFF);
          expected[i] = quantize_pixel(p, *setup.map, setup.palette, false, by_pixel);
        }
        quantize_span(words.data(), count, got.data(), *setup.map, *setup.table, false, by_span);
        const std::size_t steps = dither_steps(words.data(), count, again.data(), *setup.table, counted);
        const std::string what = "run of " + std::to_string(first) + ", grey run of " + std::to_string(grey) +
                                 (at_end ? " at the end" : " inside");
        ASSERT_EQ(got, expected) << what;
        ASSERT_EQ(again, expected) << what;
        ASSERT_EQ((std::array<int, 3>{by_span.r, by_span.g, by_span.b}),
                  (std::array<int, 3>{by_pixel.r, by_pixel.g, by_pixel.b}))
            << what;
        ASSERT_EQ((std::array<int, 3>{counted.r, counted.g, counted.b}),
                  (std::array<int, 3>{by_pixel.r, by_pixel.g, by_pixel.b}))
            << what;
        const auto [before, period] = cycle_of(0x4210, at_grey, setup);
        if (grey == 600 && before + period <= 100) {
          ++repeatable;
          EXPECT_LT(steps, count) << what;
        }
      }
    }
  }
  EXPECT_GT(repeatable, 4u);
}

// A row of one grey, as a flat picture has: only its first steps, until the
// state comes back, are dithered.
TEST(DitherRuns, FlatRowRepeatsItsCycle) {
  const test::DitherSetup setup = test::make_setup(test::make_palette(test::PaletteKind::built_in, 1));
  std::vector<std::uint8_t> words;
  for (int k = 0; k < 1920; ++k) {
    words.push_back(0x10);
    words.push_back(0x42);
  }
  std::vector<PaletteIndex> indices(1920);
  DitherError error;
  EXPECT_LT(dither_steps(words.data(), 1920, indices.data(), *setup.table, error), 400u);
}

}  // namespace
}  // namespace dorvex
