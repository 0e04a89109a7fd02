// The fast map builder and the compiled-in map of the built-in palette, both
// checked against the exhaustive search.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "convert/run_records.hpp"
#include "palette/default_inverse_map.hpp"
#include "palette/default_palette.hpp"
#include "palette/inverse_map.hpp"
#include "palette/nearest_map.hpp"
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

}  // namespace
}  // namespace dorvex
