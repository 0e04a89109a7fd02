// The two builders of the nearest-entry map, and its patch for one moved
// entry. Both give the same map: for each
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
#include <vector>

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

namespace {

// The patch works on the 32^3 colors: color (r, g, b) of the map, at
// r << 10 | g << 5 | b, sits at (2r, 2g, 2b) on the palette's scale.
constexpr unsigned kSide = 32;

// The key of an entry (distance x 256 + index, as the fast builder's) at
// place (pr, pg, pb) for `color`.
unsigned key_at(unsigned color, int pr, int pg, int pb, std::size_t index) {
  const int dr = static_cast<int>(2 * (color >> 10)) - pr;
  const int dg = static_cast<int>(2 * (color >> 5 & 31u)) - pg;
  const int db = static_cast<int>(2 * (color & 31u)) - pb;
  return static_cast<unsigned>((dr < 0 ? -dr : dr) + (dg < 0 ? -dg : dg) + (db < 0 ? -db : db)) * kStep +
         static_cast<unsigned>(index);
}

// The colors an entry at `place` holds, or comes to hold, form a region that
// every color of it reaches from one of the colors within one step of the
// place on each channel by steps of one level towards the place, each
// through colors of the region: a step towards the place brings a color 2
// nearer it and at most 2 nearer any other entry, so the entry keeps its
// lead (or its tie, which its index decides the same way). So the region is
// found by a flood from those colors (up to 8) through the six neighbours
// of each color, taking those for which `takes` holds; `out` gets them in
// the order taken.
template <class Takes>
void flood(const std::array<std::uint8_t, 3>& place, std::vector<std::uint16_t>& out, Takes takes) {
  std::array<std::uint64_t, kColorCount / 64> seen{};
  const auto visit = [&](unsigned color) {
    if ((seen[color / 64] >> (color % 64) & 1u) != 0) return;
    seen[color / 64] |= std::uint64_t{1} << (color % 64);
    if (takes(color)) out.push_back(static_cast<std::uint16_t>(color));
  };
  std::array<std::array<unsigned, 2>, 3> home{};
  std::array<unsigned, 3> homes{};
  for (std::size_t k = 0; k < 3; ++k) {
    const unsigned v = place[k];
    home[k][homes[k]++] = v / 2;
    if (v % 2 != 0 && v / 2 + 1 < kSide) home[k][homes[k]++] = v / 2 + 1;
  }
  out.clear();
  for (unsigned i = 0; i < homes[0]; ++i) {
    for (unsigned j = 0; j < homes[1]; ++j) {
      for (unsigned l = 0; l < homes[2]; ++l) visit(home[0][i] << 10 | home[1][j] << 5 | home[2][l]);
    }
  }
  for (std::size_t at = 0; at < out.size(); ++at) {
    const unsigned c = out[at], r = c >> 10, g = c >> 5 & 31u, b = c & 31u;
    if (r > 0) visit(c - (1u << 10));
    if (r + 1 < kSide) visit(c + (1u << 10));
    if (g > 0) visit(c - (1u << 5));
    if (g + 1 < kSide) visit(c + (1u << 5));
    if (b > 0) visit(c - 1);
    if (b + 1 < kSide) visit(c + 1);
  }
}

}  // namespace

void patch_inverse_map(const WorkingPalette& palette, std::size_t index, const std::array<std::uint8_t, 3>& from,
                       InverseColorMap& map) {
  const std::array<std::uint8_t, 3> to{palette_red(palette, index), palette_green(palette, index),
                                       palette_blue(palette, index)};
  // The colors that held the entry go to the nearest of all entries, which
  // is the nearest of the distinct places, each with the lowest index
  // standing there.
  std::vector<std::uint16_t> held;
  flood(from, held, [&](unsigned color) { return map.entries[color] == index; });
  if (!held.empty()) {
    std::vector<std::uint32_t> places(kPaletteEntries);  // place << 8 | index
    for (std::size_t i = 0; i < kPaletteEntries; ++i) {
      places[i] = static_cast<std::uint32_t>(palette_red(palette, i) << 20 | palette_green(palette, i) << 14 |
                                             palette_blue(palette, i) << 8) |
                  static_cast<std::uint32_t>(i);
    }
    std::sort(places.begin(), places.end());
    std::vector<int> pr, pg, pb;
    std::vector<unsigned> pi;
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (i > 0 && places[i] >> 8 == places[i - 1] >> 8) continue;
      pr.push_back(static_cast<int>(places[i] >> 20));
      pg.push_back(static_cast<int>(places[i] >> 14 & 63u));
      pb.push_back(static_cast<int>(places[i] >> 8 & 63u));
      pi.push_back(places[i] & 0xFFu);
    }
    for (const unsigned color : held) {
      const int r = static_cast<int>(2 * (color >> 10)), g = static_cast<int>(2 * (color >> 5 & 31u)),
                b = static_cast<int>(2 * (color & 31u));
      unsigned best = ~0u;
      for (std::size_t p = 0; p < pi.size(); ++p) {
        const int dr = r - pr[p], dg = g - pg[p], db = b - pb[p];
        const unsigned key =
            static_cast<unsigned>((dr < 0 ? -dr : dr) + (dg < 0 ? -dg : dg) + (db < 0 ? -db : db)) * kStep + pi[p];
        best = std::min(best, key);
      }
      map.entries[color] = static_cast<PaletteIndex>(best & 0xFFu);
    }
  }
  // Every other color keeps its entry unless the moved one is now nearer.
  std::vector<std::uint16_t> taken;
  flood(to, taken, [&](unsigned color) {
    const std::size_t was = map.entries[color];
    if (was == index) return true;
    if (key_at(color, to[0], to[1], to[2], index) >=
        key_at(color, palette_red(palette, was), palette_green(palette, was), palette_blue(palette, was), was))
      return false;
    map.entries[color] = static_cast<PaletteIndex>(index);
    return true;
  });
}

}  // namespace dorvex
