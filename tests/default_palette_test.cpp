// The built-in palette: known entries, its level layout, no two entries
// alike.
#include "palette/default_palette.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <utility>

namespace dorvex {
namespace {

// The defaulted equality lets EXPECT_EQ and EXPECT_NE compare whole colors, and the stream
// operator lets a failure print as "(5,33,0)".
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << '(' << c.r << ',' << c.g << ',' << c.b << ')'; }

Rgb entry(const WorkingPalette& p, std::size_t i) {
  return {palette_red(p, i), palette_green(p, i), palette_blue(p, i)};
}

TEST(DefaultPalette, KnownEntries) {
  WorkingPalette p;
  build_default_palette(p);
  const std::pair<std::size_t, Rgb> cases[] = {
      {0, {0, 3, 0}},   {3, {0, 3, 63}},     {24, {0, 33, 0}},    {28, {0, 57, 0}},
      {56, {5, 33, 0}}, {224, {63, 3, 0}},   {247, {63, 63, 63}}, {255, {59, 57, 63}},
      {20, {0, 63, 0}}, {154, {32, 33, 42}}, {153, {32, 33, 21}}, {8, {0, 27, 0}},
  };
  for (const auto& [index, rgb] : cases) EXPECT_EQ(entry(p, index), rgb) << "entry " << index;
}

TEST(DefaultPalette, FollowsTheLevelLayoutAndHasNoDuplicates) {
  WorkingPalette p;
  build_default_palette(p);
  const int green[8] = {3, 15, 27, 39, 51, 63, 33, 57};
  for (int n = 0; n < 256; ++n) {
    // The entry number splits into three fields: n = 56 gives i = 1, j = 6, k = 0.
    const int i = n >> 5, j = (n >> 2) & 7, k = n & 3;
    // The last two green levels take a red that is 4 lower, but not below 0: entry 56 has red 9 -
    // 4 = 5, and entry 24, with i = 0, stays at 0.
    const int red = j < 6 ? 9 * i : (i == 0 ? 0 : 9 * i - 4);
    EXPECT_EQ(entry(p, static_cast<std::size_t>(n)), (Rgb{red, green[j], 21 * k})) << "entry " << n;
    // Each entry is checked against those before it, so each pair is compared once.
    for (int m = 0; m < n; ++m) EXPECT_NE(entry(p, static_cast<std::size_t>(m)), entry(p, static_cast<std::size_t>(n)));
  }
}

}  // namespace
}  // namespace dorvex
