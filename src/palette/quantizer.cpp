// The dither works per channel on the palette's 0..63 scale. The pixel's
// component (2 x level) is added to the carried error; a negative sum is
// cleared; the level looked up is E/2, plus one when bit 5 of E is set (so
// level 16 is never looked up); a sum of 62 or more saturates at level 31 and
// its error is dropped. Otherwise the chosen entry's value is subtracted and
// the rest carried on.
#include "palette/quantizer.hpp"

#include "common/bytes.hpp"

namespace dorvex {

namespace {

struct ChannelStep {
  int sum;      // carried error plus component, cleared if negative
  int level;    // level to look up, 0..31
  bool saturated;
};

inline ChannelStep dither_channel(int carried, unsigned level5) {
  int sum = carried + static_cast<int>(2 * level5);
  if (sum < 0) sum = 0;
  int level = (sum >> 1) + ((sum >> 5) & 1);
  const bool saturated = level > 31;
  if (saturated) level = 31;
  return {sum, level, saturated};
}

inline PaletteIndex dither_pixel(unsigned pixel, const InverseColorMap& map, const WorkingPalette& palette,
                                 DitherError& error) {
  const ChannelStep r = dither_channel(error.r, (pixel >> 10) & 31u);
  const ChannelStep g = dither_channel(error.g, (pixel >> 5) & 31u);
  const ChannelStep b = dither_channel(error.b, pixel & 31u);
  const PaletteIndex index = map.entries[static_cast<std::size_t>((r.level << 10) | (g.level << 5) | b.level)];
  error.r = static_cast<std::int16_t>(r.saturated ? 0 : r.sum - palette_red(palette, index));
  error.g = static_cast<std::int16_t>(g.saturated ? 0 : g.sum - palette_green(palette, index));
  error.b = static_cast<std::int16_t>(b.saturated ? 0 : b.sum - palette_blue(palette, index));
  return index;
}

}  // namespace

PaletteIndex quantize_pixel(Pixel15 pixel, const InverseColorMap& map, const WorkingPalette& palette,
                            bool no_dither, DitherError& error) {
  if (no_dither) return map.entries[pixel & 0x7FFFu];
  return dither_pixel(pixel & 0x7FFFu, map, palette, error);
}

void quantize_row(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const InverseColorMap& map,
                  const WorkingPalette& palette, bool no_dither, DitherError& error) {
  if (no_dither) {
    for (std::size_t x = 0; x < count; ++x) indices[x] = map.entries[load_u16le(words + 2 * x) & 0x7FFFu];
    return;
  }
  DitherError e = error;
  for (std::size_t x = 0; x < count; ++x) indices[x] = dither_pixel(load_u16le(words + 2 * x) & 0x7FFFu, map, palette, e);
  error = e;
}

}  // namespace dorvex
