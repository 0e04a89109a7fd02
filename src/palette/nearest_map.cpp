// The two builders of the nearest-entry map. Both give the same map: for each
// color the entry at the smallest distance, the lowest index among equals.
//
// The fast builder is an L1 distance transform on the 64 x 64 x 64 grid of
// palette values. Each grid cell holds a key = distance x 256 + index, so that
// the smaller key is the nearer entry and, at equal distance, the lower index:
// comparing keys is the whole tie rule. The cells holding a palette entry
// start with distance 0 (the lowest index standing there); every other cell
// starts empty. A forward and a backward sweep along one axis, adding 256 (one
// step of distance) per cell moved, give every cell the best key over its
// line; because the distance is a sum over the three axes, sweeping the axes
// one after the other gives the best key over the whole grid. Colors only ever
// ask for even grid values (a 5-bit level v stands for 2v), so after each
// axis only its even coordinates are kept: 64^3 -> 32 x 64 x 64 ->
// 32 x 32 x 64 -> 32^3.
#include "palette/nearest_map.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace dorvex {

namespace {

using Key = std::uint16_t;
// Above every real key (189 x 256 + 255) and still 256 below the top of the
// type, so one step added to it cannot wrap.
constexpr Key kEmpty = 0xFFFF - 256;
constexpr unsigned kStep = 256;
constexpr std::size_t kGrid = 64;
constexpr std::size_t kHalfPlane = std::size_t{32} * 32;  // cells of a 32 x 32 plane

inline Key step_min(Key here, Key neighbour) { return static_cast<Key>(std::min<unsigned>(here, neighbour + kStep)); }

// Sweeps `lines` independent lines of `length` cells along an axis whose cells
// lie `stride` keys apart; the lines start at consecutive keys from `cells`
// (the inner loop runs over them, so it works on whole rows of memory).
void sweep(Key* cells, std::size_t length, std::size_t stride, std::size_t lines) {
  for (std::size_t i = 1; i < length; ++i) {
    Key* here = cells + i * stride;
    const Key* before = here - stride;
    for (std::size_t j = 0; j < lines; ++j) here[j] = step_min(here[j], before[j]);
  }
  for (std::size_t i = length - 1; i-- > 0;) {
    Key* here = cells + i * stride;
    const Key* after = here + stride;
    for (std::size_t j = 0; j < lines; ++j) here[j] = step_min(here[j], after[j]);
  }
}

PaletteIndex nearest_entry(const WorkingPalette& palette, unsigned color) {
  const int r6 = static_cast<int>(2 * ((color >> 10) & 31u));
  const int g6 = static_cast<int>(2 * ((color >> 5) & 31u));
  const int b6 = static_cast<int>(2 * (color & 31u));
  int best_distance = 256;  // above the largest possible distance, 189
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < kPaletteEntries; ++i) {
    const int dr = palette.bytes[3 * i] - r6;
    const int dg = palette.bytes[3 * i + 1] - g6;
    const int db = palette.bytes[3 * i + 2] - b6;
    const int d = (dr < 0 ? -dr : dr) + (dg < 0 ? -dg : dg) + (db < 0 ? -db : db);
    if (d < best_distance) {
      best_distance = d;
      best_index = i;
    }
  }
  return static_cast<PaletteIndex>(best_index);
}

}  // namespace

void build_inverse_map_exhaustive(const WorkingPalette& palette, InverseColorMap& map) {
  for (unsigned c = 0; c < kColorCount; ++c) map.entries[c] = nearest_entry(palette, c);
}

void build_inverse_map_fast(const WorkingPalette& palette, InverseColorMap& map) {
  // Red outermost, blue innermost: cell (r, g, b) of the full grid is
  // grid[(r * 64 + g) * 64 + b].
  const auto grid = std::make_unique<Key[]>(kGrid * kGrid * kGrid);
  std::fill_n(grid.get(), kGrid * kGrid * kGrid, kEmpty);
  for (std::size_t i = kPaletteEntries; i-- > 0;) {  // downwards: the lowest index stays
    const std::size_t cell =
        (std::size_t{palette_red(palette, i)} * kGrid + palette_green(palette, i)) * kGrid + palette_blue(palette, i);
    grid[cell] = static_cast<Key>(i);
  }

  // Red: 64 planes of 64 x 64 cells; keep the even planes.
  sweep(grid.get(), kGrid, kGrid * kGrid, kGrid * kGrid);
  const auto reds = std::make_unique<Key[]>(32 * kGrid * kGrid);  // [r/2][g][b]
  for (std::size_t r = 0; r < 32; ++r) {
    std::copy_n(grid.get() + 2 * r * kGrid * kGrid, kGrid * kGrid, reds.get() + r * kGrid * kGrid);
  }

  // Green: in each red plane, 64 rows of 64 blue cells; keep the even rows.
  // The result is stored blue outermost, so that blue, too, is swept a whole
  // row at a time: [b][r/2][g/2].
  Key* const greens = grid.get();  // the full grid is no longer needed
  for (std::size_t r = 0; r < 32; ++r) {
    Key* plane = reds.get() + r * kGrid * kGrid;
    sweep(plane, kGrid, kGrid, kGrid);
    for (std::size_t g = 0; g < 32; ++g) {
      for (std::size_t b = 0; b < kGrid; ++b) greens[(b * 32 + r) * 32 + g] = plane[2 * g * kGrid + b];
    }
  }

  // Blue: 64 planes of 32 x 32 cells; the even planes give the map.
  sweep(greens, kGrid, kHalfPlane, kHalfPlane);
  for (std::size_t b = 0; b < 32; ++b) {
    const Key* plane = greens + 2 * b * kHalfPlane;
    for (std::size_t rg = 0; rg < kHalfPlane; ++rg) {
      map.entries[rg * 32 + b] = static_cast<PaletteIndex>(plane[rg] & 0xFFu);
    }
  }
}

}  // namespace dorvex
