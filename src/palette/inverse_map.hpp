// The run's inverse color map: the nearest working-palette entry for every
// 15-bit color.
#pragma once

#include "common/color.hpp"

namespace dorvex {

// Fills `map` for `palette`. With the built-in palette (`imported` false,
// `palette` filled by build_default_palette) it is the map computed when the
// program was built; an imported palette's map is built here.
void build_inverse_map(const WorkingPalette& palette, bool imported, InverseColorMap& map);

}  // namespace dorvex
