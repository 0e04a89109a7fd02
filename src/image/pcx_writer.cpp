// PCX version 5, 8 bits per pixel, one plane. All two-byte fields are
// little-endian. Row coding: a byte below 0xC0 is one pixel of that index; a
// byte 0xC1..0xFF is a count (value - 0xC0) and the next byte the index
// repeated. A lone index of 0xC0 or more must therefore be written as the
// pair 0xC1, index.
#include "image/pcx_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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

namespace {

// Eight indices at a time, as one word in memory order.
inline std::uint64_t load8(const PaletteIndex* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One bit per byte of `v`, set where the byte is not zero; bit k stands for
// the k-th byte in memory order.
inline std::uint64_t nonzero_byte_bits(std::uint64_t v) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t high = (((v & kLow7) + kLow7) | v) & ~kLow7;  // top bit of each nonzero byte
  if constexpr (std::endian::native == std::endian::little) {
    return ((high >> 7) * 0x0102040810204080ull) >> 56;
  } else {
    std::uint64_t bits = 0;
    for (unsigned k = 0; k < 8; ++k) bits |= ((high >> (63 - 8 * k)) & 1u) << k;
    return bits;
  }
}

// Writes a run of `length` (1 or more) pixels of `index`: full runs of 63
// first, then the rest, without a branch on the common short runs.
inline std::uint8_t* put_run(std::uint8_t* out, std::size_t length, PaletteIndex index) {
  while (length > 63) {
    out = write_run(out, 63, index);
    length -= 63;
  }
  // Arithmetic rather than a branch: whether a run is a single byte is as
  // good as random in a dithered row.
  const unsigned single = static_cast<unsigned>(length == 1) & static_cast<unsigned>(index < 0xC0);
  const unsigned pair_mask = single - 1u;  // all ones for a pair, 0 for a single byte
  const unsigned count_byte = 0xC0u + static_cast<unsigned>(length);
  out[0] = static_cast<std::uint8_t>(index ^ ((index ^ count_byte) & pair_mask));
  out[1] = index;  // needed only by a pair; harmless room otherwise
  return out + 2 - single;
}

// Writes eight runs of one pixel, the indices at `p`.
inline std::uint8_t* put_singles(std::uint8_t* out, const PaletteIndex* p) {
  for (unsigned k = 0; k < 8; ++k) {
    const unsigned index = p[k];
    const unsigned pair = index >= 0xC0 ? 1u : 0u;
    out[0] = static_cast<std::uint8_t>(index ^ ((index ^ 0xC1u) & (0u - pair)));
    out[1] = static_cast<std::uint8_t>(index);
    out += 1 + pair;
  }
  return out;
}

}  // namespace

std::size_t encode_row(const PaletteIndex* indices, std::size_t count, std::uint8_t* out) {
  std::uint8_t* const start = out;
  // A run ends wherever an index differs from the one before it; those
  // places are found 64 at a time as a bit mask and the runs between them
  // written one after another.
  std::size_t run_start = 0;
  std::size_t x = 1;
  for (; count - x >= 64 && count > 64; x += 64) {
    std::uint64_t changes = 0;
    for (unsigned k = 0; k < 8; ++k) {
      const PaletteIndex* p = indices + x + 8 * k;
      changes |= nonzero_byte_bits(load8(p) ^ load8(p - 1)) << (8 * k);
    }
    while (changes != 0) {
      unsigned bit = static_cast<unsigned>(std::countr_zero(changes));
      changes &= changes - 1;
      out = put_run(out, x + bit - run_start, indices[run_start]);
      run_start = x + bit;
      // Eight runs of one in a row (each of the next eight indices differs
      // from the one before it), common in dithered rows: each index is one
      // byte, or 0xC1 and the index from 0xC0 up.
      while (bit + 9 <= 64 && ((changes >> (bit + 1)) & 0xFFu) == 0xFFu) {
        out = put_singles(out, indices + run_start);
        changes &= ~(std::uint64_t{0xFF} << (bit + 1));
        run_start += 8;
        bit += 8;
      }
    }
  }
  for (; x < count; ++x) {
    if (indices[x] != indices[x - 1]) {
      out = put_run(out, x - run_start, indices[run_start]);
      run_start = x;
    }
  }
  out = put_run(out, count - run_start, indices[run_start]);
  return static_cast<std::size_t>(out - start);
}

std::array<std::uint8_t, kPcxTrailerBytes> write_pcx_trailer(const OutputPalette& palette) {
  std::array<std::uint8_t, kPcxTrailerBytes> t{};
  t[0] = 12;  // marker: a 256-color palette follows
  std::copy(palette.bytes.begin(), palette.bytes.end(), t.begin() + 1);
  return t;
}

}  // namespace dorvex
