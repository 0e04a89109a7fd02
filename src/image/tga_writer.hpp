// Writing of true-color TGA files of 15 or 16 bits a pixel (the layout is in
// tga_format.hpp): no image ID, no color map, plain rows or run-length
// packets that never run on from one row into the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "image/tga_format.hpp"

namespace dorvex {

// The header of a `width` x `height` file of `depth` (15 or 16) bits a pixel:
// image type kTgaTrueColor, or kTgaRunLengthTrueColor with `run_length`;
// descriptor kTgaTopFirst with `top_first`, else 0; every other field 0.
std::array<std::uint8_t, kTgaHeaderBytes> tga_file_header(std::uint16_t width, std::uint16_t height, std::uint8_t depth,
                                                          bool run_length, bool top_first);

// What a writer of `depth` bits sets in every pixel: kTgaAttributeBit at 16
// bits (opaque), nothing at 15.
constexpr std::uint16_t tga_opaque_mark(std::uint8_t depth) { return depth == 16 ? kTgaAttributeBit : 0; }

// Largest coded row of `width` pixels: every packet raw.
constexpr std::size_t tga_row_bound(std::size_t width) {
  return 2 * width + (width + kTgaLongestPacket - 1) / kTgaLongestPacket;
}

// Codes one row of `width` (at least 1) pixel words, `mark` set in each, into
// `out`, which holds tga_row_bound(width) bytes: the words as they are, or
// with `run_length` as packets (a run packet for two or more words stored
// equal). Returns the number of bytes written.
std::size_t encode_tga_row(const std::uint16_t* words, std::size_t width, std::uint16_t mark, bool run_length,
                           std::uint8_t* out);

}  // namespace dorvex
