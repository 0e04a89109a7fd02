// Fuzz target: dorvex-prep's palette reader (ACT, JASC-PAL, GIMP, indexed
// PNG) on arbitrary bytes. An accepted palette has 1 to 256 colors, black
// after them, a transparent entry among them if any; its PCX file is a 16 x
// 16 picture of index i at pixel i followed by the palette unchanged.
#include <cstdint>
#include <cstring>
#include <span>

#include "image/pcx_format.hpp"
#include "prep/palette_input.hpp"
#include "prep_fuzz.hpp"

using namespace dorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ByteSource src = memory_source(bytes);
  ReadPalette p;
  if (read_palette(src, p).status != PrepStatus::ok) return 0;
  fuzz::prep_check(p.count >= 1 && p.count <= kPaletteEntries, "1 to 256 colors");
  for (std::size_t i = 3 * std::size_t{p.count}; i < kPaletteBytes; ++i) {
    fuzz::prep_check(p.palette.bytes[i] == 0, "black after the colors");
  }
  fuzz::prep_check(p.transparent < static_cast<int>(p.count), "the transparent entry among the colors");
  const std::vector<std::uint8_t> pcx = palette_pcx(p.palette);
  fuzz::prep_check(pcx.size() > kPcxHeaderBytes + kPcxTrailerBytes, "a header, rows and the trailer");
  fuzz::prep_check(pcx[pcx.size() - kPcxTrailerBytes] == kPcxPaletteMarker, "the marker byte");
  fuzz::prep_check(std::memcmp(pcx.data() + pcx.size() - kPaletteBytes, p.palette.bytes.data(), kPaletteBytes) == 0,
                   "the palette unchanged");
  // The rows: 16 of 16 indices, i at pixel i.
  std::size_t pos = kPcxHeaderBytes;
  for (unsigned i = 0; i < kPaletteEntries;) {
    const std::uint8_t b = pcx[pos++];
    unsigned count = 1;
    std::uint8_t index = b;
    if (b >= kPcxRunTag) {
      count = b - kPcxRunTag;
      index = pcx[pos++];
    }
    for (unsigned k = 0; k < count; ++k, ++i) fuzz::prep_check(index == i, "pixel i of index i");
  }
  fuzz::prep_check(pos == pcx.size() - kPcxTrailerBytes, "the rows end at the trailer");
  return 0;
}
