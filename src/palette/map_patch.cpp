// The map's patch for one moved entry.
#include "palette/map_patch.hpp"

#include <algorithm>

namespace dorvex {

namespace {

// The patch works on the 32^3 colors: color (r, g, b) of the map, at
// r << 10 | g << 5 | b, sits at (2r, 2g, 2b) on the palette's scale.
constexpr unsigned kSide = 32;

// An entry's key for a color: distance x 256 + index, so that the smaller
// key is the nearer entry and, at equal distance, the lower index.
constexpr unsigned kStep = 256;

// The key of entry `index` at place (pr, pg, pb) for `color`.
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
                       InverseColorMap& map, std::vector<std::uint16_t>* visited) {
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
  if (visited != nullptr) {
    visited->assign(held.begin(), held.end());
    visited->insert(visited->end(), taken.begin(), taken.end());
  }
}

}  // namespace dorvex
