// The inverse color map: for each of the 32,768 15-bit colors, the index of
// the nearest working-palette entry. A 5-bit level v counts as 2v on the
// palette's 0..63 scale; distance is the sum of the absolute channel
// differences; among equally near entries the lowest index wins.
#pragma once

#include <cstdio>

#include "common/types.hpp"

namespace dorvex {

// Nearest-entry map by exhaustive search over all 256 entries for every color.
void build_inverse_map_exhaustive(const WorkingPalette& palette, InverseColorMap& map);

// Builds `map` from `palette` for the run, printing the progress line on
// `console` ("Using palette from PCX file." first when one was imported). With
// the built-in palette it also sets `output` to four times each working byte.
void build_inverse_map(const WorkingPalette& palette, const RunSettings& settings, OutputPalette& output,
                       InverseColorMap& map, std::FILE* console);

}  // namespace dorvex
