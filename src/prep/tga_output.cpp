// The TGA files dorvex-prep writes. Header (two-byte fields little-endian):
//    0  ID length 0, 1 color map type 0
//    2  image type: 2 true-color, or 10 run-length true-color
//    3  color map fields, 8 x origin, 10 y origin: 0
//   12  width, 14 height
//   16  pixel depth 16 (bit 15 set in every pixel, as 16-bit writers mark
//       opaque pixels) or 15 (bit 15 clear)
//   17  image descriptor 0x20: top row first, or 0x00: bottom row first; no
//       alpha bits
// Pixels are 16-bit little-endian words, red level in bits 10-14, green 5-9,
// blue 0-4. Run-length rows are packets: a count byte c >= 0x80 and one word
// for (c & 0x7F) + 1 equal pixels, or c < 0x80 and c + 1 words as they are;
// a run packet for two or more equal pixels, never across a row's end.
#include "prep/tga_output.hpp"

#include <algorithm>

#include "common/bytes.hpp"

namespace dorvex {

namespace {

constexpr std::size_t kLongestPacket = 128;

}  // namespace

std::array<std::uint8_t, kTgaOutHeaderBytes> tga_out_header(std::uint16_t width, std::uint16_t height, bool fifteen,
                                                            bool run_length, bool top_first) {
  std::array<std::uint8_t, kTgaOutHeaderBytes> h{};  // every field not set below is 0
  std::uint8_t* p = h.data();
  p[0] = 0;                      //  0: ID length
  p[1] = 0;                      //  1: color map type: none
  p[2] = run_length ? 10 : 2;    //  2: image type
  store_u16le(p + 3, 0);         //  3: first color map entry
  store_u16le(p + 5, 0);         //  5: color map length
  p[7] = 0;                      //  7: color map entry bits
  store_u16le(p + 8, 0);         //  8: x origin
  store_u16le(p + 10, 0);        // 10: y origin
  store_u16le(p + 12, width);    // 12: width
  store_u16le(p + 14, height);   // 14: height
  p[16] = fifteen ? 15 : 16;     // 16: pixel depth
  p[17] = top_first ? 0x20 : 0;  // 17: descriptor: row order, no alpha bits
  return h;
}

std::size_t encode_tga_row(const std::uint16_t* words, std::size_t width, bool fifteen, bool run_length,
                           std::uint8_t* out) {
  const std::uint16_t mark = fifteen ? 0 : 0x8000;
  std::uint8_t* p = out;
  if (!run_length) {
    for (std::size_t x = 0; x < width; ++x, p += 2) store_u16le(p, static_cast<std::uint16_t>(words[x] | mark));
    return static_cast<std::size_t>(p - out);
  }
  std::size_t x = 0;
  while (x < width) {
    std::size_t run = 1;
    while (x + run < width && run < kLongestPacket && words[x + run] == words[x]) ++run;
    if (run >= 2) {
      *p++ = static_cast<std::uint8_t>(0x80u | (run - 1));
      store_u16le(p, static_cast<std::uint16_t>(words[x] | mark));
      p += 2;
      x += run;
      continue;
    }
    // Raw packet: up to the next pair of equal words.
    std::size_t n = 1;
    while (x + n < width && n < kLongestPacket && !(x + n + 1 < width && words[x + n] == words[x + n + 1])) ++n;
    *p++ = static_cast<std::uint8_t>(n - 1);
    for (std::size_t i = 0; i < n; ++i, p += 2) store_u16le(p, static_cast<std::uint16_t>(words[x + i] | mark));
    x += n;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace dorvex
