// The color records every part shares: pixel words, the two palettes and the
// inverse color map. Each is a plain record of fixed size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dorvex {

// One TGA pixel word with bit 15 cleared: red level in bits 10-14, green in
// bits 5-9, blue in bits 0-4, each 0..31.
using Pixel15 = std::uint16_t;

// Index into a 256-entry palette.
using PaletteIndex = std::uint8_t;

inline constexpr std::size_t kPaletteEntries = 256;
inline constexpr std::size_t kPaletteBytes = 3 * kPaletteEntries;
inline constexpr std::size_t kColorCount = 32768;

// Palette on the 0..63 scale used for all color matching; entry n is
// bytes 3n (red), 3n+1 (green), 3n+2 (blue).
struct WorkingPalette {
  std::array<std::uint8_t, kPaletteBytes> bytes{};
};
static_assert(sizeof(WorkingPalette) == 768);

// Palette on the 0..255 scale, written unchanged as every output file's
// palette trailer.
struct OutputPalette {
  std::array<std::uint8_t, kPaletteBytes> bytes{};
};
static_assert(sizeof(OutputPalette) == 768);

// Nearest working-palette index for every Pixel15 value.
struct InverseColorMap {
  std::array<PaletteIndex, kColorCount> entries{};
};
static_assert(sizeof(InverseColorMap) == 32768);

// Red, green and blue of working-palette entry `index`.
inline std::uint8_t palette_red(const WorkingPalette& p, std::size_t index) { return p.bytes[3 * index]; }
inline std::uint8_t palette_green(const WorkingPalette& p, std::size_t index) { return p.bytes[3 * index + 1]; }
inline std::uint8_t palette_blue(const WorkingPalette& p, std::size_t index) { return p.bytes[3 * index + 2]; }

}  // namespace dorvex
