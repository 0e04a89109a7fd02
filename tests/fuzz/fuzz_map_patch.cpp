// Fuzz target: the inverse map mended after each move of one entry against
// the map built anew. The input draws where the fill begins (the entries
// from there on copy entry 0 and move with it; 0: no fill), the 768 bytes of
// the palette (the lower six bits of each), then moves of four bytes: the
// entry (modulo the entries before the fill), and its new red, green and
// blue; where the red byte's top bit is set, the entry moves onto the place
// of the entry the blue byte names instead. After every move the mended map
// must be the builder's, byte for byte, and the dither table mended over the
// colors the patch visited the one built anew.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "palette/map_patch.hpp"
#include "palette/nearest_map.hpp"
#include "quantize/quantizer.hpp"

using namespace dorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + kPaletteBytes) return 0;
  const std::size_t fill = data[0] == 0 ? kPaletteEntries : data[0];
  WorkingPalette palette;
  for (std::size_t k = 0; k < kPaletteBytes; ++k) {
    palette.bytes[k] = static_cast<std::uint8_t>((k < 3 * fill ? data[1 + k] : data[1 + k % 3]) & 63u);
  }
  auto map = std::make_unique<InverseColorMap>();
  auto built = std::make_unique<InverseColorMap>();
  build_inverse_map_fast(palette, *map);
  auto table = std::make_unique<DitherTable>();
  auto table_built = std::make_unique<DitherTable>();
  prepare_dither_table(*map, palette, *table);
  std::vector<std::uint16_t> visited;
  for (std::size_t at = 1 + kPaletteBytes; at + 4 <= size; at += 4) {
    const std::size_t e = data[at] % fill;
    std::array<std::uint8_t, 3> to{static_cast<std::uint8_t>(data[at + 1] & 63u),
                                   static_cast<std::uint8_t>(data[at + 2] & 63u),
                                   static_cast<std::uint8_t>(data[at + 3] & 63u)};
    if ((data[at + 1] & 0x80u) != 0) {
      for (std::size_t k = 0; k < 3; ++k) to[k] = palette.bytes[3 * std::size_t{data[at + 3]} + k];
    }
    const std::array<std::uint8_t, 3> from{palette.bytes[3 * e], palette.bytes[3 * e + 1], palette.bytes[3 * e + 2]};
    for (std::size_t i = 0; i < kPaletteEntries; ++i) {
      if (i != e && !(e == 0 && i >= fill)) continue;
      for (std::size_t k = 0; k < 3; ++k) palette.bytes[3 * i + k] = to[k];
    }
    patch_inverse_map(palette, e, from, *map, &visited);
    build_inverse_map_fast(palette, *built);
    fuzz::check(map->entries == built->entries, "the mended map is the builder's");
    EntrySet was{};
    mend_dither_table(*map, palette, visited.data(), visited.size(), *table, was);
    prepare_dither_table(*map, palette, *table_built);
    fuzz::check(table->entries == table_built->entries, "the mended dither table is the one built anew");
  }
  return 0;
}
