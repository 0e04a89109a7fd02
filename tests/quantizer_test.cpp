/*
 * Checks the error-diffusing quantizer against fixed sequences, edge values and its own bulk form.
 * In the dithered cases a channel's 5-bit level is doubled and added to the carried error, the sum
 * picks a palette entry through the inverse map, and what that entry doesn't cover is carried to
 * the next pixel. Results therefore depend on pixel order, and the fixture's palette, map and
 * running error are shared by the calls within one test.
 */
#include "quantize/quantizer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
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
    // The map is built from the palette, so the palette has to be filled first.
    build_default_palette(palette);
    build_inverse_map_exhaustive(palette, *map);
  }
  PaletteIndex dither(Pixel15 p) { return quantize_pixel(p, *map, palette, false, error); }

  // Runs on from the current error without resetting it, so a wrong remainder at one step can also
  // upset the steps after it.
  void expect_sequence(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      // This call updates the error, so it must come before the accumulator check below.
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
  // Level 16 doubles to 32. The remainder 0, -1, -10 means entry 154 counts as 32, 33, 42. The
  // second pixel then sums to 32, 31, 22, which is looked up as levels 17, 15, 11 and gives 137.
  expect_sequence({{0x4210, 154, 0, -1, -10},
                   {0x4210, 137, -4, 4, 1},
                   {0x4210, 110, 1, -3, -9},
                   {0x4210, 137, -3, 2, 2},
                   {0x4210, 110, 2, -5, -8},
                   {0x4210, 137, -2, 0, 3}});
}

TEST_F(Quantizer, GreyEightSequence) {
  // At the second pixel blue is 16 - 5 = 11; entry 68 has no blue, so all 11 is carried on.
  expect_sequence({{0x2108, 69, -2, 1, -5}, {0x2108, 68, -4, 2, 11}, {0x2108, 37, 3, 3, 6}, {0x2108, 69, 1, 4, 1}});
}

TEST_F(Quantizer, SaturationDropsTheErrorAndNegativeErrorIsCleared) {
  expect_sequence({{0x7FFF, 247, 0, 0, 0},   // white saturates in all three channels
                   {0x7C00, 224, 0, -3, 0},  // red saturates; green carries 0 - 3
                   {0x0000, 0, 0, -3, 0},    // -3 + 0 is cleared to 0, then 0 - 3 again
                   {0x0000, 0, 0, -3, 0}});
}

// Levels up to 15 double to at most 30, so bit 5 stays clear and halving returns the same level.
TEST_F(Quantizer, LowLevelsWithoutErrorMatchPlainly) {
  for (unsigned r = 0; r < 16; r += 3) {
    for (unsigned g = 0; g < 16; g += 5) {
      for (unsigned b = 0; b < 16; b += 7) {
        const Pixel15 p = static_cast<Pixel15>(r << 10 | g << 5 | b);
        // The previous pixel left a remainder that would shift this lookup.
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
  // The level is half the sum, with its lowest bit set when bit 5 of the sum is set: 30 gives 15,
  // but 32 gives 16 | 1 = 17.
  const struct {
    std::int16_t carried;
    int level;  // red level looked up for a black pixel
  } cases[] = {{30, 15}, {31, 15}, {32, 17}, {33, 17}, {61, 31}, {62, 31}, {100, 31}, {-5, 0}};
  for (const auto& c : cases) {
    DitherError e{c.carried, 0, 0};
    EXPECT_EQ(quantize_pixel(0x0000, *level_map, zero, false, e), c.level) << "E = " << c.carried;
    // The palette subtracts nothing here, so a sum below 62 is carried whole, or as 0 if negative;
    // from 62 up it is dropped.
    EXPECT_EQ(e.r, c.carried >= 62 ? 0 : std::max<int>(c.carried, 0)) << "E = " << c.carried;
  }
}

TEST(QuantizerZeroPalette, ErrorAlternatesAndSaturationDropsIt) {
  WorkingPalette zero;
  auto map = std::make_unique<InverseColorMap>();
  build_inverse_map_exhaustive(zero, *map);
  DitherError e;
  // The first pixel leaves 32 - 0 = 32; the second reaches 32 + 32 = 64, which saturates and
  // leaves 0.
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
    // The bytes keep bit 15 while this copy clears it, so the two results agree only if the span
    // ignores that bit.
    pixels.push_back(static_cast<Pixel15>(w & 0x7FFF));
  }
  auto table = std::make_unique<DitherTable>();
  prepare_dither_table(*map, palette, *table);
  for (bool no_dither : {false, true}) {
    // Both start from the same non-zero error, so a span that began from zero could show up as a
    // difference.
    DitherError by_pixel{3, -2, 1}, by_span{3, -2, 1};
    std::vector<PaletteIndex> expected, got(pixels.size());
    for (Pixel15 p : pixels) expected.push_back(quantize_pixel(p, *map, palette, no_dither, by_pixel));
    // Two calls: the error must run on from the first half into the second.
    quantize_span(words.data(), 1500, got.data(), *map, *table, no_dither, by_span);
    // The input offset is in bytes, two per pixel: 1500 pixels end at byte 3000, while the output
    // moves by 1500 entries.
    quantize_span(words.data() + 3000, 2500, got.data() + 1500, *map, *table, no_dither, by_span);
    EXPECT_EQ(got, expected) << "no_dither " << no_dither;
    EXPECT_EQ((std::array<int, 3>{by_span.r, by_span.g, by_span.b}),
              (std::array<int, 3>{by_pixel.r, by_pixel.g, by_pixel.b}));
  }
}

}  // namespace
}  // namespace dorvex
