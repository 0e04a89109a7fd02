// TGA output for dorvex: 16-bit (or 15-bit) true-color, top or bottom row
// first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dorvex {

inline constexpr std::size_t kTgaOutHeaderBytes = 18;

// The header of a `width` x `height` file: image type 2, or 10 with
// `run_length`; pixel depth 16 or, with `fifteen`, 15; descriptor 0x20 for
// rows top first, 0x00 for bottom first.
std::array<std::uint8_t, kTgaOutHeaderBytes> tga_out_header(std::uint16_t width, std::uint16_t height, bool fifteen,
                                                            bool run_length, bool top_first = true);

// Largest coded row of `width` pixels: every packet raw.
constexpr std::size_t tga_row_bound(std::size_t width) { return 2 * width + (width + 127) / 128; }

// Codes one row of `width` (at least 1) words (bit 15 clear) into `out`,
// which holds tga_row_bound(width) bytes; sets bit 15 unless `fifteen`.
// Returns the number of bytes written. Run-length packets stay within the row.
std::size_t encode_tga_row(const std::uint16_t* words, std::size_t width, bool fifteen, bool run_length,
                           std::uint8_t* out);

}  // namespace dorvex
