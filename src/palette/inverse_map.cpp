#include "palette/inverse_map.hpp"

#include <algorithm>
#include <string>

#include "common/console.hpp"
#include "palette/default_inverse_map.hpp"

namespace dorvex {

void build_inverse_map(const WorkingPalette& palette, const RunSettings& settings, OutputPalette& output,
                       InverseColorMap& map, std::FILE* console) {
  if (settings.palette_from_pcx) say(console, "Using palette from PCX file.\n");
  say(console, "\nGenerating palette ");
  if (settings.palette_from_pcx) {
    build_inverse_map_fast(palette, map);
  } else {
    std::copy(kDefaultInverseMap.begin(), kDefaultInverseMap.end(), map.entries.begin());
  }
  // One dot for every 32 colors, 1,024 in all, as the line has always shown.
  // The map is complete before the first one, so they go out together.
  say(console, std::string(1024, '.'));
  if (!settings.palette_from_pcx) {
    for (std::size_t k = 0; k < kPaletteBytes; ++k) {
      output.bytes[k] = static_cast<std::uint8_t>((4u * palette.bytes[k]) & 0xFFu);
    }
  }
  say(console, " done\n");
}

}  // namespace dorvex
