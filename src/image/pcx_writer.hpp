// PCX output: 128-byte header, run-length coded rows of palette indices, and
// the 256-color palette trailer (marker byte 12, then 768 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/types.hpp"

namespace dorvex {

inline constexpr std::size_t kPcxHeaderBytes = 128;
inline constexpr std::size_t kPcxTrailerBytes = 1 + kPaletteBytes;

// Header of a version-5, 8-bit, one-plane, run-length PCX image `width` by
// `height` pixels (width even and at least 2, height at least 1).
std::array<std::uint8_t, kPcxHeaderBytes> write_pcx_header(std::uint16_t width, std::uint16_t height);

// Writes one run of `count` (1..63) pixels of `index` at `out`; returns the
// position after it (one byte or two).
std::uint8_t* write_run(std::uint8_t* out, unsigned count, PaletteIndex index);

// Run-length codes one row of `count` (at least 1) indices into `out`, which
// must hold 2 x count bytes; returns the number of bytes written. Runs never
// reach past the row.
std::size_t encode_row(const PaletteIndex* indices, std::size_t count, std::uint8_t* out);

// encode_row without instructions particular to a processor: what encode_row does
// where they are missing (the same bytes).
std::size_t encode_row_portable(const PaletteIndex* indices, std::size_t count, std::uint8_t* out);

// The palette trailer: the marker byte 12 followed by `palette` unchanged.
std::array<std::uint8_t, kPcxTrailerBytes> write_pcx_trailer(const OutputPalette& palette);

}  // namespace dorvex
