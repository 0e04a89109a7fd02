// Constants of the PCX format as this program writes and reads it: version 5,
// run-length coded, 8 bits per pixel, one plane, a 256-color palette at the
// end of the file after a marker byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/color.hpp"

namespace dorvex {

inline constexpr std::size_t kPcxHeaderBytes = 128;
// The first four header bytes: manufacturer (ZSoft), version 5 (256-color
// palette), encoding 1 (run-length), 8 bits per pixel in a plane.
inline constexpr std::uint8_t kPcxManufacturer = 10;
inline constexpr std::uint8_t kPcxVersion = 5;
inline constexpr std::uint8_t kPcxRunLengthEncoding = 1;
inline constexpr std::uint8_t kPcxBitsPerPixel = 8;

// Row coding: a byte from kPcxRunTag up is a count (value - kPcxRunTag,
// 1..kPcxLongestRun) and the next byte the index repeated; a smaller byte is
// one pixel of that index.
inline constexpr std::uint8_t kPcxRunTag = 0xC0;
inline constexpr unsigned kPcxLongestRun = 63;

// The trailer: the marker byte, then the 768-byte palette.
inline constexpr std::uint8_t kPcxPaletteMarker = 12;
inline constexpr std::size_t kPcxTrailerBytes = 1 + kPaletteBytes;

}  // namespace dorvex
