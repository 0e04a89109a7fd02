/*
 * Checks the exhaustive inverse map, which gives a palette index for each 15-bit color, against a
 * distance computed independently here, and checks palette setup through its console text and
 * resulting tables. The fixture builds the default palette and then its map, and its tests probe
 * that pair. The setup tests fill or leave a RunState, call set_up_palette once and compare what
 * it leaves there.
 */
#include "palette/inverse_map.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "run/driver.hpp"
#include "support/capture.hpp"

namespace dorvex {
namespace {

using test::Capture;

// Sum of absolute channel differences on the palette's 6-bit scale. Each 5-bit channel is doubled,
// so 0x7FFF becomes (62, 62, 62) and lies 3 away from an entry of (63, 63, 63).
int distance(const WorkingPalette& p, unsigned color, unsigned i) {
  const int r6 = static_cast<int>(2 * ((color >> 10) & 31)), g6 = static_cast<int>(2 * ((color >> 5) & 31)),
            b6 = static_cast<int>(2 * (color & 31));
  return std::abs(palette_red(p, i) - r6) + std::abs(palette_green(p, i) - g6) + std::abs(palette_blue(p, i) - b6);
}

struct DefaultMap : ::testing::Test {
  void SetUp() override {
    build_default_palette(palette);
    build_inverse_map_exhaustive(palette, *map);
  }
  WorkingPalette palette;
  std::unique_ptr<InverseColorMap> map = std::make_unique<InverseColorMap>();
};

TEST_F(DefaultMap, KnownColors) {
  const struct {
    unsigned color, index;
    int distance;
  } cases[] = {
      {0x0000, 0, 3},                                                        // black: no entry is pure black
      {0x7FFF, 247, 3},                                                      // white compares as (62, 62, 62)
      {0x7C00, 224, 4}, {0x03E0, 20, 1}, {0x001F, 3, 4}, {0x4210, 154, 11},  // next nearest is 153 at 12
      {0x01E5, 8, 13},                                                       // tied with entry 24: the lower index wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map->entries[c.color], c.index) << std::hex << c.color;
    EXPECT_EQ(distance(palette, c.color, c.index), c.distance) << std::hex << c.color;
  }
  EXPECT_EQ(distance(palette, 0x4210, 153), 12);
  EXPECT_EQ(distance(palette, 0x01E5, 24), 13);
}

TEST_F(DefaultMap, EveryEntryIsNearestWithLowestIndexOnTies) {
  unsigned tied_colors = 0;
  for (unsigned c = 0; c < kColorCount; ++c) {
    const unsigned chosen = map->entries[c];
    const int best = distance(palette, c, chosen);
    // Counts the chosen entry too, so only a value above 1 means a tie.
    unsigned equally_near = 0;
    for (unsigned i = 0; i < 256; ++i) {
      const int d = distance(palette, c, i);
      ASSERT_GE(d, best) << "color " << c << " entry " << i;
      if (d == best) {
        // Reaching an equal distance at an index below the chosen one breaks the lowest-index
        // rule.
        ASSERT_GE(i, chosen) << "color " << c << ": lower tied entry " << i;
        ++equally_near;
      }
    }
    if (equally_near > 1) ++tied_colors;
  }
  EXPECT_EQ(tied_colors, 1408u);
}

TEST_F(DefaultMap, EveryDefaultEntryIsTheAnswerForSomeColor) {
  bool used[256] = {};
  for (PaletteIndex i : map->entries) used[i] = true;
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(used[i]) << "entry " << i;
}

TEST(InverseMap, EqualEntriesGiveIndexZeroEverywhere) {
  WorkingPalette p;
  for (std::size_t k = 0; k < kPaletteBytes; ++k) p.bytes[k] = 40;
  auto map = std::make_unique<InverseColorMap>();
  // A nonzero prefill makes any color the builder fails to write show up as 99 rather than pass as
  // 0.
  map->entries.fill(99);
  build_inverse_map_exhaustive(p, *map);
  for (PaletteIndex i : map->entries) ASSERT_EQ(i, 0);
}

std::string expected_progress(bool imported) {
  return std::string(imported ? "Using palette from PCX file.\n" : "") + "\nGenerating palette " +
         std::string(1024, '.') + " done\n";
}

TEST(SetUpPalette, DefaultPaletteDerivesOutputPaletteAndPrintsProgress) {
  auto run = std::make_unique<RunState>();
  Capture console;
  set_up_palette(run->setup, console.file());
  EXPECT_EQ(console.text(), expected_progress(false));
  const auto& out = run->setup.output_palette.bytes;
  // Output bytes are the 6-bit values times four: entry 0 is (0, 3, 0), which is why black is 3
  // away from it, and bytes 741 to 743 are entry 247, 63 * 4 = 252.
  EXPECT_EQ((std::array<int, 3>{out[0], out[1], out[2]}), (std::array<int, 3>{0, 12, 0}));
  EXPECT_EQ((std::array<int, 3>{out[741], out[742], out[743]}), (std::array<int, 3>{252, 252, 252}));
  EXPECT_EQ((std::array<int, 3>{out[765], out[766], out[767]}), (std::array<int, 3>{236, 228, 252}));

  auto reference = std::make_unique<InverseColorMap>();
  build_inverse_map_exhaustive(run->setup.working_palette, *reference);
  // Comparing whole maps also covers the choice made on ties.
  EXPECT_EQ(run->setup.map.entries, reference->entries);
}

TEST(SetUpPalette, ImportedPaletteKeepsOutputBytesAndAnnouncesIt) {
  auto run = std::make_unique<RunState>();
  for (std::size_t k = 0; k < kPaletteBytes; ++k) {
    // These bytes use the low two bits, which the shift to 6 bits drops: 255 becomes 63, and 63 *
    // 4 is only 252. Output bytes derived again from the working palette would therefore differ
    // from the saved copy.
    run->setup.output_palette.bytes[k] = static_cast<std::uint8_t>(255 - k % 256);
    run->setup.working_palette.bytes[k] = static_cast<std::uint8_t>(run->setup.output_palette.bytes[k] >> 2);
  }
  run->setup.settings.palette_from_pcx = true;
  const OutputPalette before = run->setup.output_palette;
  Capture console;
  set_up_palette(run->setup, console.file());
  EXPECT_EQ(console.text(), expected_progress(true));
  EXPECT_EQ(run->setup.output_palette.bytes, before.bytes);
}

}  // namespace
}  // namespace dorvex
