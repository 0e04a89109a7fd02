// The built-in palette used when no "-f" palette file is given.
#pragma once

#include "common/color.hpp"

namespace dorvex {

// Fills all 256 entries of `palette` with the built-in palette. Entry
// n = 32i + 4j + k has red level i (0..7), green level j (0..7) and blue level
// k (0..3); green levels 6 and 7 sit between the regular grid values.
void build_default_palette(WorkingPalette& palette);

// The output palette of the built-in palette: four times each byte of
// `working` (the 0..63 scale stretched to 0..252).
void build_default_output_palette(const WorkingPalette& working, OutputPalette& output);

}  // namespace dorvex
