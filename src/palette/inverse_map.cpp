#include "palette/inverse_map.hpp"

#include <unistd.h>

#include "common/console.hpp"

namespace dorvex {

namespace {

PaletteIndex nearest_entry(const WorkingPalette& palette, unsigned color) {
  const int r6 = static_cast<int>(2 * ((color >> 10) & 31u));
  const int g6 = static_cast<int>(2 * ((color >> 5) & 31u));
  const int b6 = static_cast<int>(2 * (color & 31u));
  int best_distance = 256;  // above the largest possible distance, 189
  unsigned best_index = 0;
  for (unsigned i = 0; i < kPaletteEntries; ++i) {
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

void build_inverse_map(const WorkingPalette& palette, const RunSettings& settings, OutputPalette& output,
                       InverseColorMap& map, std::FILE* console) {
  if (settings.palette_from_pcx) say(console, "Using palette from PCX file.\n");
  say(console, "\nGenerating palette ");
  // On a terminal each dot is shown as soon as it is due; into a file or a
  // pipe they simply go through the stream's buffer.
  const bool live = ::isatty(::fileno(console)) != 0;
  if (live) std::fflush(console);
  for (unsigned c = 0; c < kColorCount; ++c) {
    map.entries[c] = nearest_entry(palette, c);
    if ((c & 31u) == 31u) {
      std::fputc('.', console);
      if (live) std::fflush(console);
    }
  }
  if (!settings.palette_from_pcx) {
    for (std::size_t k = 0; k < kPaletteBytes; ++k) {
      output.bytes[k] = static_cast<std::uint8_t>((4u * palette.bytes[k]) & 0xFFu);
    }
  }
  say(console, " done\n");
}

}  // namespace dorvex
