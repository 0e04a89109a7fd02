// The nearest-entry map of the built-in palette, computed when the program is
// built (by tools/make_default_map.cpp, which runs the map builder on the
// built-in palette) and compiled in, so a run with that palette starts
// without building it.
#pragma once

#include <array>

#include "common/color.hpp"

namespace dorvex {

// The map build_inverse_map_fast gives for build_default_palette's palette.
extern const std::array<PaletteIndex, kColorCount> kDefaultInverseMap;

}  // namespace dorvex
