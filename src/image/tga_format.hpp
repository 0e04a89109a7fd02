// The TGA format, as dorvex reads it and its tools write it. A file is an
// 18-byte header, an image ID, a color map, then the pixel data; bytes after
// the pixel data (a TGA 2.0 extension area and footer) belong to none of them.
//
// The header, two-byte fields little-endian, is TgaHeader below, field by
// field with its offset. The ID field is `id_length` bytes; a color map,
// announced by color map type 1, is `color_map_length` entries of
// ceil(`color_map_entry_bits` / 8) bytes.
//
// A 15- or 16-bit pixel is a 16-bit little-endian word: red level in bits
// 10-14, green 5-9, blue 0-4; bit 15 is the attribute bit (kTgaAttributeBit).
// Plain data (image type 2) is the rows one after another, `width` pixels
// each, without gaps. Run-length data (image type 10) is a sequence of
// packets: a count byte c, then for c & kTgaRunPacket one pixel that stands
// for (c & 0x7F) + 1 pixels, else c + 1 pixels as they are; a packet holds at
// most kTgaLongestPacket pixels. Rows are stored top row first when the
// descriptor has kTgaTopFirst, else bottom row first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"

namespace dorvex {

inline constexpr std::size_t kTgaHeaderBytes = 18;

// Image types.
inline constexpr std::uint8_t kTgaTrueColor = 2;
inline constexpr std::uint8_t kTgaRunLengthTrueColor = 10;

// Bits of the image descriptor: the number of alpha bits a pixel carries,
// columns stored right to left, rows stored top row first.
inline constexpr std::uint8_t kTgaAlphaBits = 0x0F;
inline constexpr std::uint8_t kTgaRightToLeft = 0x10;
inline constexpr std::uint8_t kTgaTopFirst = 0x20;

// Bit 15 of a 15/16-bit pixel word. Many 16-bit writers set it in every
// pixel to mark it opaque; a descriptor with one alpha bit makes it the
// pixel's alpha.
inline constexpr std::uint16_t kTgaAttributeBit = 0x8000;

// Run-length packets: the flag of a run packet in its count byte, and the
// most pixels one packet holds.
inline constexpr std::uint8_t kTgaRunPacket = 0x80;
inline constexpr std::size_t kTgaLongestPacket = 128;

// The fields of the header, with their offsets.
struct TgaHeader {
  std::uint8_t id_length = 0;             //  0: bytes of image ID after the header
  std::uint8_t color_map_type = 0;        //  1: 0 none, 1 a color map follows the ID
  std::uint8_t image_type = 0;            //  2: kTgaTrueColor, kTgaRunLengthTrueColor, ...
  std::uint16_t color_map_first = 0;      //  3: first color map entry
  std::uint16_t color_map_length = 0;     //  5: color map entries
  std::uint8_t color_map_entry_bits = 0;  //  7: bits of a color map entry
  std::uint16_t x_origin = 0;             //  8
  std::uint16_t y_origin = 0;             // 10
  std::uint16_t width = 0;                // 12
  std::uint16_t height = 0;               // 14
  std::uint8_t depth = 0;                 // 16: bits a pixel
  std::uint8_t descriptor = 0;            // 17: kTgaAlphaBits, kTgaRightToLeft, kTgaTopFirst
};

// The header stored in the kTgaHeaderBytes bytes at `p`.
inline TgaHeader load_tga_header(const std::uint8_t* p) {
  TgaHeader h;
  h.id_length = p[0];
  h.color_map_type = p[1];
  h.image_type = p[2];
  h.color_map_first = load_u16le(p + 3);
  h.color_map_length = load_u16le(p + 5);
  h.color_map_entry_bits = p[7];
  h.x_origin = load_u16le(p + 8);
  h.y_origin = load_u16le(p + 10);
  h.width = load_u16le(p + 12);
  h.height = load_u16le(p + 14);
  h.depth = p[16];
  h.descriptor = p[17];
  return h;
}

// Stores `h` into the kTgaHeaderBytes bytes at `p`.
inline void store_tga_header(const TgaHeader& h, std::uint8_t* p) {
  p[0] = h.id_length;
  p[1] = h.color_map_type;
  p[2] = h.image_type;
  store_u16le(p + 3, h.color_map_first);
  store_u16le(p + 5, h.color_map_length);
  p[7] = h.color_map_entry_bits;
  store_u16le(p + 8, h.x_origin);
  store_u16le(p + 10, h.y_origin);
  store_u16le(p + 12, h.width);
  store_u16le(p + 14, h.height);
  p[16] = h.depth;
  p[17] = h.descriptor;
}

// Bytes of the color map `h` announces: 0 unless its color map type is 1.
inline std::uint64_t tga_color_map_bytes(const TgaHeader& h) {
  if (h.color_map_type != 1) return 0;
  return std::uint64_t{h.color_map_length} * ((h.color_map_entry_bits + 7u) / 8u);
}

}  // namespace dorvex
