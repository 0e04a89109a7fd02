// The two builders of the nearest-entry map: for each of the 32,768 15-bit
// colors, the index of the nearest working-palette entry. A 5-bit level v
// counts as 2v on the palette's 0..63 scale; distance is the sum of the
// absolute channel differences; among equally near entries the lowest index
// wins.
#pragma once

#include "common/color.hpp"

namespace dorvex {

// Nearest-entry map by exhaustive search over all 256 entries for every color:
// the reference the fast builder is checked against.
void build_inverse_map_exhaustive(const WorkingPalette& palette, InverseColorMap& map);

// The same map as build_inverse_map_exhaustive, by a distance transform over
// the grid of palette values (a small fraction of the time).
void build_inverse_map_fast(const WorkingPalette& palette, InverseColorMap& map);

}  // namespace dorvex
