// The nearest-entry map mended after one entry moved, rather than built anew:
// the same map as the builders of nearest_map.hpp give (for each color the
// entry at the smallest distance, the sum of the absolute channel
// differences with a 5-bit level v counted as 2v; the lowest index among
// equals).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/color.hpp"

namespace dorvex {

// Brings `map`, the map of a palette, to the map of `palette`, which differs
// from it in entry `index` alone, moved from place `from` (red, green, blue
// on the 0..63 scale) to its place in `palette`; entries above `index` that
// stood at `from` too may have moved along with it (they win no color,
// before or after). The result is the map build_inverse_map_fast gives for
// `palette`; only the colors that held the entry or come nearer its new
// place are visited. Where `visited` is given, it gets those colors: every
// color whose entry changed, or that holds the entry before or after, is
// among them (some twice).
void patch_inverse_map(const WorkingPalette& palette, std::size_t index, const std::array<std::uint8_t, 3>& from,
                       InverseColorMap& map, std::vector<std::uint16_t>* visited = nullptr);

}  // namespace dorvex
