// The fast map builder and the compiled-in map of the built-in palette, both
// checked against the exhaustive search; the map's patch for a moved entry
// checked against the fast builder, and the dither table mended with it
// against the table built anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/run_records.hpp"
#include "palette/default_inverse_map.hpp"
#include "palette/default_palette.hpp"
#include "palette/inverse_map.hpp"
#include "palette/map_patch.hpp"
#include "palette/nearest_map.hpp"
#include "quantize/quantizer.hpp"
#include "support/plain_support.hpp"

namespace dorvex {
namespace {

std::unique_ptr<InverseColorMap> exhaustive(const WorkingPalette& p) {
  auto map = std::make_unique<InverseColorMap>();
  build_inverse_map_exhaustive(p, *map);
  return map;
}

std::unique_ptr<InverseColorMap> fast(const WorkingPalette& p) {
  auto map = std::make_unique<InverseColorMap>();
  map->entries.fill(0xAB);  // every entry must be written
  build_inverse_map_fast(p, *map);
  return map;
}

// First color where the two maps differ, or -1.
long first_difference(const InverseColorMap& a, const InverseColorMap& b) {
  for (std::size_t c = 0; c < kColorCount; ++c) {
    if (a.entries[c] != b.entries[c]) return static_cast<long>(c);
  }
  return -1;
}

TEST(CompiledInMap, EqualsTheBuildersOnTheBuiltInPalette) {
  WorkingPalette p;
  build_default_palette(p);
  InverseColorMap compiled;
  compiled.entries = kDefaultInverseMap;
  EXPECT_EQ(first_difference(compiled, *exhaustive(p)), -1);
  EXPECT_EQ(first_difference(compiled, *fast(p)), -1);
}

TEST(CompiledInMap, IsWhatARunWithTheBuiltInPaletteUses) {
  auto run = std::make_unique<RunState>();
  build_default_palette(run->setup.working_palette);
  run->setup.map.entries.fill(0xAB);
  build_inverse_map(run->setup.working_palette, run->setup.settings.palette_from_pcx, run->setup.map);
  EXPECT_EQ(run->setup.map.entries, kDefaultInverseMap);
}

TEST(FastMap, ImportedPaletteRunBuildsTheExhaustiveMap) {
  auto run = std::make_unique<RunState>();
  for (std::size_t k = 0; k < kPaletteBytes; ++k)
    run->setup.working_palette.bytes[k] = static_cast<std::uint8_t>((k * 37) % 64);
  run->setup.settings.palette_from_pcx = true;
  build_inverse_map(run->setup.working_palette, run->setup.settings.palette_from_pcx, run->setup.map);
  EXPECT_EQ(first_difference(run->setup.map, *exhaustive(run->setup.working_palette)), -1);
}

TEST(FastMap, AllEntriesEqual) {
  for (int v : {0, 1, 31, 32, 62, 63}) {
    WorkingPalette p;
    p.bytes.fill(static_cast<std::uint8_t>(v));
    const auto got = fast(p);
    for (std::size_t c = 0; c < kColorCount; ++c) ASSERT_EQ(got->entries[c], 0) << "value " << v << " color " << c;
  }
}

TEST(FastMap, HandMadePalettes) {
  struct Case {
    const char* name;
    void (*fill)(WorkingPalette&);
  };
  const Case cases[] = {
      {"built-in", [](WorkingPalette& p) { build_default_palette(p); }},
      // Few distinct colors, each repeated many times in scattered places.
      {"eight colors repeated",
       [](WorkingPalette& p) {
         for (std::size_t i = 0; i < kPaletteEntries; ++i) {
           const std::size_t c = (i * 5) % 8;
           p.bytes[3 * i] = static_cast<std::uint8_t>(c & 1 ? 63 : 0);
           p.bytes[3 * i + 1] = static_cast<std::uint8_t>(c & 2 ? 63 : 0);
           p.bytes[3 * i + 2] = static_cast<std::uint8_t>(c & 4 ? 63 : 0);
         }
       }},
      // Odd values only: no color sits on an entry, ties everywhere.
      {"odd grey ramp",
       [](WorkingPalette& p) {
         for (std::size_t i = 0; i < kPaletteEntries; ++i) {
           p.bytes[3 * i] = p.bytes[3 * i + 1] = p.bytes[3 * i + 2] = static_cast<std::uint8_t>(2 * (i % 32) + 1);
         }
       }},
      // A single entry apart from black, at the far corner.
      {"black and one white",
       [](WorkingPalette& p) {
         constexpr std::size_t kWhite = 3 * std::size_t{200};
         p.bytes.fill(0);
         p.bytes[kWhite] = p.bytes[kWhite + 1] = p.bytes[kWhite + 2] = 63;
       }},
      // The later of two equal entries must never win.
      {"pairs of duplicates, high index first in memory order",
       [](WorkingPalette& p) {
         for (std::size_t i = 0; i < kPaletteEntries; ++i) {
           const std::size_t n = 127 - i / 2;
           p.bytes[3 * i] = static_cast<std::uint8_t>((n * 7) % 64);
           p.bytes[3 * i + 1] = static_cast<std::uint8_t>((n * 13) % 64);
           p.bytes[3 * i + 2] = static_cast<std::uint8_t>((n * 29) % 64);
         }
       }},
  };
  for (const Case& c : cases) {
    WorkingPalette p;
    c.fill(p);
    EXPECT_EQ(first_difference(*fast(p), *exhaustive(p)), -1) << c.name;
  }
}

// 1,000 random palettes in ten groups (so they can run side by side), of
// several kinds: uniform values, values crowded into a small box (many ties
// and duplicates), and palettes of only a few distinct entries.
class RandomPalettes : public ::testing::TestWithParam<int> {};

TEST_P(RandomPalettes, FastEqualsExhaustive) {
  test::XorShift64 random{0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(GetParam() + 1)};
  auto next = [&random] { return random.next(); };
  for (int n = 0; n < 100; ++n) {
    WorkingPalette p;
    const int kind = n % 4;
    const unsigned base = next() % 64, span = 1 + next() % 8;
    const std::size_t distinct = 1 + next() % 12;
    for (std::size_t k = 0; k < kPaletteBytes; ++k) {
      unsigned v = 0;
      if (kind == 0 || kind == 3) v = next() % 64;
      if (kind == 1) v = std::min(63u, base + next() % span);
      if (kind == 2) v = (static_cast<unsigned>(k / 3 % distinct) * 23u + static_cast<unsigned>(k % 3) * 41u) % 64u;
      p.bytes[k] = static_cast<std::uint8_t>(v);
    }
    if (kind == 3) {  // uniform, then every entry copied onto a later one
      for (std::size_t i = 0; i < 64; ++i) {
        const std::size_t from = next() % 256, to = next() % 256;
        for (std::size_t ch = 0; ch < 3; ++ch) p.bytes[3 * to + ch] = p.bytes[3 * from + ch];
      }
    }
    ASSERT_EQ(first_difference(*fast(p), *exhaustive(p)), -1) << "group " << GetParam() << " palette " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(ThousandPalettes, RandomPalettes, ::testing::Range(0, 10));

// A move of one entry in a test of the map's patch: to `to`, or onto the
// place entry `onto` holds when the move is made.
struct Move {
  std::size_t index;
  std::array<std::uint8_t, 3> to;
  int onto = -1;
};

// The map and the dither table of a palette, as a test moves its entries.
struct Mended {
  std::unique_ptr<InverseColorMap> map;
  std::unique_ptr<DitherTable> table = std::make_unique<DitherTable>();

  explicit Mended(const WorkingPalette& p) : map(fast(p)) { prepare_dither_table(*map, p, *table); }
};

// Makes `move` on `p` (entries `fill` on, copies of entry 0, move with it),
// patches the map, and checks the result against the builder's map of the
// new palette, byte for byte; then mends the dither table over the colors
// the patch visited, and checks it against the table built anew, and the
// entries it says changed records held against those the two tables show.
void expect_patch_equals_builder(WorkingPalette& p, Mended& m, Move move, std::size_t fill, const std::string& what) {
  InverseColorMap& map = *m.map;
  const std::size_t e = move.index;
  if (move.onto >= 0) {
    for (std::size_t k = 0; k < 3; ++k) move.to[k] = p.bytes[3 * static_cast<std::size_t>(move.onto) + k];
  }
  const std::array<std::uint8_t, 3> from{p.bytes[3 * e], p.bytes[3 * e + 1], p.bytes[3 * e + 2]};
  for (std::size_t i = 0; i < kPaletteEntries; ++i) {
    if (i != e && !(e == 0 && i >= fill)) continue;
    for (std::size_t k = 0; k < 3; ++k) p.bytes[3 * i + k] = move.to[k];
  }
  const InverseColorMap before = map;
  std::vector<std::uint16_t> visited;
  patch_inverse_map(p, e, from, map, &visited);
  const std::string where = what + ": entry " + std::to_string(e) + " from (" + std::to_string(from[0]) + ", " +
                            std::to_string(from[1]) + ", " + std::to_string(from[2]) + ") to (" +
                            std::to_string(move.to[0]) + ", " + std::to_string(move.to[1]) + ", " +
                            std::to_string(move.to[2]) + ")";
  ASSERT_EQ(first_difference(map, *fast(p)), -1) << where;
  // Every color the mend must look at was visited: those whose entry
  // changed and those that hold the moved entry, before or after.
  std::vector<bool> seen(kColorCount, false);
  for (const std::uint16_t c : visited) seen[c] = true;
  for (std::size_t c = 0; c < kColorCount; ++c) {
    if (before.entries[c] != map.entries[c] || before.entries[c] == e || map.entries[c] == e) {
      ASSERT_TRUE(seen[c]) << where << ", color " << c;
    }
  }
  const DitherTable old = *m.table;
  EntrySet was{};
  mend_dither_table(map, p, visited.data(), visited.size(), *m.table, was);
  auto built = std::make_unique<DitherTable>();
  prepare_dither_table(map, p, *built);
  ASSERT_TRUE(m.table->entries == built->entries) << where;
  EntrySet differ{};
  for (std::size_t key = 0; key < kColorCount; ++key) {
    const std::uint8_t* const a = &old.entries[DitherTable::kRecord * key];
    if (!std::equal(a, a + DitherTable::kRecord, &built->entries[DitherTable::kRecord * key])) {
      differ[a[DitherTable::kIndex] / 64] |= std::uint64_t{1} << (a[DitherTable::kIndex] % 64);
    }
  }
  ASSERT_EQ(was, differ) << where;
}

void uniform_palette(WorkingPalette& p) {
  for (std::size_t k = 0; k < kPaletteBytes; ++k) p.bytes[k] = static_cast<std::uint8_t>((k * 37 + k / 3 * 11) % 64);
}

// Odd values only: no color sits on an entry, ties everywhere; each grey
// eight times.
void odd_greys(WorkingPalette& p) {
  for (std::size_t i = 0; i < kPaletteEntries; ++i) {
    p.bytes[3 * i] = p.bytes[3 * i + 1] = p.bytes[3 * i + 2] = static_cast<std::uint8_t>(2 * (i % 32) + 1);
  }
}

// 28 places, the rest copies of entry 0, as a fit of a picture of few colors
// leaves the palette.
void few_places(WorkingPalette& p) {
  for (std::size_t i = 0; i < kPaletteEntries; ++i) {
    const std::size_t n = i < 28 ? i : 0;
    p.bytes[3 * i] = static_cast<std::uint8_t>((n * 19 + 5) % 64);
    p.bytes[3 * i + 1] = static_cast<std::uint8_t>((n * 7 + 30) % 64);
    p.bytes[3 * i + 2] = static_cast<std::uint8_t>((n * 45 + 2) % 64);
  }
}

void black_and_one_white(WorkingPalette& p) {
  p.bytes.fill(0);
  p.bytes[3 * 200] = p.bytes[3 * 200 + 1] = p.bytes[3 * 200 + 2] = 63;
}

// A table of palettes, each with moves patched one after the other.
TEST(PatchedMap, EqualsTheBuildersAfterEachMove) {
  struct Case {
    const char* name;
    void (*fill)(WorkingPalette&);
    std::vector<Move> moves;
    std::size_t fill_from = kPaletteEntries;
  };
  const std::vector<Case> cases = {
      {"uniform, steps of one",
       uniform_palette,
       {{5, {0, 0, 0}}, {5, {1, 0, 0}}, {5, {1, 1, 0}}, {5, {1, 1, 1}}, {200, {32, 33, 31}}, {200, {31, 32, 30}}}},
      {"uniform, onto another entry's place, below and above it",
       uniform_palette,
       {{9, {}, 3}, {1, {}, 9}, {3, {7, 7, 7}}, {9, {}, 255}, {255, {}, 0}}},
      {"uniform, to the grid's corners",
       uniform_palette,
       {{17, {0, 0, 0}}, {17, {63, 63, 63}}, {17, {63, 0, 63}}, {17, {0, 63, 0}}, {0, {63, 63, 0}}, {255, {0, 0, 63}}}},
      {"odd greys",
       odd_greys,
       {{0, {2, 2, 2}}, {32, {1, 1, 1}}, {40, {18, 17, 17}}, {40, {17, 17, 17}}, {7, {16, 15, 14}}, {64, {63, 63, 63}}}},
      {"black and one white",
       black_and_one_white,
       {{200, {62, 63, 63}}, {0, {31, 31, 31}}, {200, {0, 0, 0}}, {1, {63, 63, 63}}, {200, {1, 0, 0}}, {0, {0, 0, 0}}}},
      {"few places, the fill moving with entry 0",
       few_places,
       {{0, {}, 5}, {0, {0, 0, 0}}, {0, {63, 63, 63}}, {0, {62, 63, 63}}, {3, {}, 0}, {0, {33, 32, 1}}},
       28},
      {"few places, other entries",
       few_places,
       {{27, {0, 63, 63}}, {1, {}, 2}, {2, {0, 63, 0}}, {1, {1, 62, 1}}, {2, {}, 0}, {27, {63, 0, 0}}},
       28},
      {"the same place again", uniform_palette, {{12, {}, 12}, {0, {}, 0}}},
  };
  for (const Case& c : cases) {
    WorkingPalette p;
    c.fill(p);
    Mended mended(p);
    for (const Move& m : c.moves) expect_patch_equals_builder(p, mended, m, c.fill_from, c.name);
  }
}

// Random palettes of the kinds above, each with 24 moves patched one after
// the other: steps of one on a channel or on all three, jumps anywhere, and
// moves onto another entry's place.
TEST(PatchedMap, EqualsTheBuildersAfterRandomMoves) {
  test::XorShift64 random{0xD1B54A32D192ED03ull};
  auto next = [&random] { return random.next(); };
  for (int n = 0; n < 40; ++n) {
    WorkingPalette p;
    const int kind = n % 4;
    std::size_t fill = kPaletteEntries;
    const unsigned base = next() % 56;
    for (std::size_t k = 0; k < kPaletteBytes; ++k) {
      p.bytes[k] = static_cast<std::uint8_t>(kind == 1 ? base + next() % 8 : next() % 64);
    }
    if (kind == 2) {  // a few places and the fill
      fill = 1 + next() % 40;
      for (std::size_t k = 3 * fill; k < kPaletteBytes; ++k) p.bytes[k] = p.bytes[k % 3];
    }
    if (kind == 3) odd_greys(p);
    Mended mended(p);
    for (int m = 0; m < 24; ++m) {
      Move move{next() % (kind == 2 ? fill : kPaletteEntries), {}};
      const unsigned how = next() % 4, channel = next() % 3;
      const int sign = next() % 2 == 0 ? 1 : -1;
      for (std::size_t k = 0; k < 3; ++k) {
        const int at = p.bytes[3 * move.index + k];
        const int step = how == 1 || (how == 0 && k == channel) ? sign : 0;
        move.to[k] = static_cast<std::uint8_t>(how == 2 ? next() % 64 : std::clamp(at + step, 0, 63));
      }
      if (how == 3) move.onto = static_cast<int>(next() % kPaletteEntries);
      expect_patch_equals_builder(p, mended, move, fill, "palette " + std::to_string(n) + " move " + std::to_string(m));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dorvex
