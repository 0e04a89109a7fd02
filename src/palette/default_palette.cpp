#include "palette/default_palette.hpp"

namespace dorvex {

void build_default_palette(WorkingPalette& palette) {
  // Green levels 0..5 form a regular grid (3, 15, ... 63); levels 6 and 7 add
  // the in-between values 33 and 57, and their red is lowered by 4 (never
  // below 0) to keep those entries apart from the grid.
  constexpr std::uint8_t kGreen[8] = {3, 15, 27, 39, 51, 63, 33, 57};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t n = 32 * i + 4 * j + k;
        std::size_t red = 9 * i;
        if (j >= 6 && red >= 4) red -= 4;
        palette.bytes[3 * n] = static_cast<std::uint8_t>(red);
        palette.bytes[3 * n + 1] = kGreen[j];
        palette.bytes[3 * n + 2] = static_cast<std::uint8_t>(21 * k);
      }
    }
  }
}

void build_default_output_palette(const WorkingPalette& working, OutputPalette& output) {
  for (std::size_t k = 0; k < kPaletteBytes; ++k)
    output.bytes[k] = static_cast<std::uint8_t>((4u * working.bytes[k]) & 0xFFu);
}

}  // namespace dorvex
