/*
 * Builds a TGA header and codes pixels one row at a time into memory the caller supplies. No state
 * is kept between calls, so every row starts a new packet. Arguments are checked by assert alone.
 */
#include "image/tga_writer.hpp"

#include <cassert>

#include "common/bytes.hpp"

namespace dorvex {

std::array<std::uint8_t, kTgaHeaderBytes> tga_file_header(std::uint16_t width, std::uint16_t height, std::uint8_t depth,
                                                          bool run_length, bool top_first) {
  assert(depth == 15 || depth == 16);
  TgaHeader h;
  h.image_type = run_length ? kTgaRunLengthTrueColor : kTgaTrueColor;
  h.width = width;
  h.height = height;
  h.depth = depth;
  h.descriptor = top_first ? kTgaTopFirst : 0;
  std::array<std::uint8_t, kTgaHeaderBytes> bytes{};
  store_tga_header(h, bytes.data());
  return bytes;
}

std::size_t encode_tga_row(const std::uint16_t* words, std::size_t width, std::uint16_t mark, bool run_length,
                           std::uint8_t* out) {
  assert(width >= 1);
  // The word as stored: runs are of equal stored words.
  const auto stored = [words, mark](std::size_t x) { return static_cast<std::uint16_t>(words[x] | mark); };
  std::uint8_t* p = out;
  if (!run_length) {
    for (std::size_t x = 0; x < width; ++x, p += 2) store_u16le(p, stored(x));
    return static_cast<std::size_t>(p - out);
  }
  std::size_t x = 0;
  // Stored words 5 5 5 7 give a run packet with count byte kTgaRunPacket | 2, then a raw packet
  // with count byte 0.
  while (x < width) {
    std::size_t run = 1;
    while (x + run < width && run < kTgaLongestPacket && stored(x + run) == stored(x)) ++run;
    // Past this branch `run` is 1: the word at x has no equal right after it, so the raw packet
    // takes it without a test.
    if (run >= 2) {
      *p++ = static_cast<std::uint8_t>(kTgaRunPacket | (run - 1));
      store_u16le(p, stored(x));
      p += 2;
      x += run;
      continue;
    }
    // Raw packet: up to the next pair of equal words.
    std::size_t n = 1;
    while (x + n < width && n < kTgaLongestPacket && !(x + n + 1 < width && stored(x + n) == stored(x + n + 1))) ++n;
    *p++ = static_cast<std::uint8_t>(n - 1);
    // The scan stopped before any equal pair, so the next pass can code that pair as a run.
    for (std::size_t i = 0; i < n; ++i, p += 2) store_u16le(p, stored(x + i));
    x += n;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace dorvex
