// PCX version 5, 8 bits per pixel, one plane. All two-byte fields are
// little-endian. Row coding: a byte below 0xC0 is one pixel of that index; a
// byte 0xC1..0xFF is a count (value - 0xC0) and the next byte the index
// repeated. A lone index of 0xC0 or more must therefore be written as the
// pair 0xC1, index.
#include "image/pcx_writer.hpp"

#include <algorithm>

#include "common/bytes.hpp"

namespace dorvex {

std::array<std::uint8_t, kPcxHeaderBytes> write_pcx_header(std::uint16_t width, std::uint16_t height) {
  std::array<std::uint8_t, kPcxHeaderBytes> h{};  // every field not set below is 0
  std::uint8_t* p = h.data();
  p[0] = 10;                                                     //   0: manufacturer (ZSoft)
  p[1] = 5;                                                      //   1: version 5 (256-color palette)
  p[2] = 1;                                                      //   2: encoding: run-length
  p[3] = 8;                                                      //   3: bits per pixel per plane
  store_u16le(p + 4, 0);                                         //   4: xmin
  store_u16le(p + 6, 0);                                         //   6: ymin
  store_u16le(p + 8, static_cast<std::uint16_t>(width - 1u));    //   8: xmax
  store_u16le(p + 10, static_cast<std::uint16_t>(height - 1u));  //  10: ymax
  store_u16le(p + 12, 0);                                        //  12: horizontal resolution
  store_u16le(p + 14, 0);                                        //  14: vertical resolution
                                                                 //  16: 16-color palette, 48 bytes of 0
  p[64] = 0;                                                     //  64: reserved
  p[65] = 1;                                                     //  65: color planes
  store_u16le(p + 66, static_cast<std::uint16_t>((width + 1u) & ~1u));  //  66: bytes per line
  store_u16le(p + 68, 1);                                        //  68: palette interpretation: color
  store_u16le(p + 70, 0);                                        //  70: horizontal screen size
  store_u16le(p + 72, 0);                                        //  72: vertical screen size
                                                                 //  74: filler, 54 bytes of 0
  return h;
}

std::uint8_t* write_run(std::uint8_t* out, unsigned count, PaletteIndex index) {
  if (count == 1 && index < 0xC0) {
    *out++ = index;
  } else {
    *out++ = static_cast<std::uint8_t>(0xC0u + count);
    *out++ = index;
  }
  return out;
}

std::size_t encode_row(const PaletteIndex* indices, std::size_t count, std::uint8_t* out) {
  std::uint8_t* const start = out;
  std::size_t x = 0;
  while (x < count) {
    const PaletteIndex index = indices[x];
    const std::size_t limit = std::min<std::size_t>(count, x + 63);
    std::size_t end = x + 1;
    while (end < limit && indices[end] == index) ++end;
    out = write_run(out, static_cast<unsigned>(end - x), index);
    x = end;
  }
  return static_cast<std::size_t>(out - start);
}

std::array<std::uint8_t, kPcxTrailerBytes> write_pcx_trailer(const OutputPalette& palette) {
  std::array<std::uint8_t, kPcxTrailerBytes> t{};
  t[0] = 12;  // marker: a 256-color palette follows
  std::copy(palette.bytes.begin(), palette.bytes.end(), t.begin() + 1);
  return t;
}

}  // namespace dorvex
