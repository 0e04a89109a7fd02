// Palette files as paint programs and game tools keep them: Adobe color
// tables (.act), JASC-PAL (.pal), GIMP palettes (.gpl) and the palette of an
// indexed PNG image.
#pragma once

#include <cstddef>
#include <vector>

#include "common/byte_source.hpp"
#include "common/color.hpp"
#include "prep/prep_status.hpp"

namespace dorvex {

// Longest JASC or GIMP palette file read: text palettes are small, and a
// longer file is refused before it is parsed.
inline constexpr std::size_t kTextPaletteBytes = std::size_t{1} << 20;

// A palette as read: its colors from entry 0 in file order, the rest black.
struct ReadPalette {
  OutputPalette palette;
  unsigned count = 0;    // colors the file holds (1..256)
  int transparent = -1;  // the entry an ACT file marks transparent, or -1
};

// Reads the palette file in `src`, whichever of the four forms it is.
PrepResult read_palette(const ByteSource& src, ReadPalette& out);

// The PCX file that carries `palette` for dorvex's -f: 16 x 16
// pixels, pixel i of index i, then the marker byte and the palette.
std::vector<std::uint8_t> palette_pcx(const OutputPalette& palette);

}  // namespace dorvex
