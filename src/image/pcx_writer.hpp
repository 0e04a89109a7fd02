// PCX output: 128-byte header, run-length coded rows of palette indices, and
// the 256-color palette trailer (marker byte 12, then 768 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/color.hpp"
#include "common/output_file.hpp"
#include "image/pcx_format.hpp"

namespace dorvex {

// Header of a version-5, 8-bit, one-plane, run-length PCX image `width` by
// `height` pixels (width even and at least 2, height at least 1).
std::array<std::uint8_t, kPcxHeaderBytes> pcx_header(std::uint16_t width, std::uint16_t height);

// The most bytes a row of `count` indices takes coded: two a pixel, at worst.
constexpr std::size_t pcx_row_bound(std::size_t count) { return 2 * count; }

// Run-length codes one row of `count` (at least 1) indices into `out`, which
// must hold pcx_row_bound(count) bytes; returns the number of bytes written.
// Runs never reach past the row.
std::size_t encode_row(const PaletteIndex* indices, std::size_t count, std::uint8_t* out);

// Run-length codes `rows` rows of `width` (at least 1) indices each, one
// after another, into `out`, which must hold pcx_row_bound(rows * width)
// bytes: encode_row row by row. Returns the number of bytes written.
std::size_t encode_rows(const PaletteIndex* indices, std::size_t width, std::size_t rows, std::uint8_t* out);

// The plain run-by-run coder: what encode_row does where the processor lacks
// the instructions of its fast path (the same bytes).
std::size_t encode_row_portable(const PaletteIndex* indices, std::size_t count, std::uint8_t* out);

// The palette trailer: the marker byte 12 followed by `palette` unchanged.
std::array<std::uint8_t, kPcxTrailerBytes> pcx_trailer(const OutputPalette& palette);

// Run-length codes `count` indices as the next row of `out`, whose buffer
// holds at least pcx_row_bound(count) bytes.
void write_pcx_row(OutputFile& out, const PaletteIndex* indices, std::size_t count);

// Appends the palette trailer of `palette` to `out`.
void write_pcx_trailer(OutputFile& out, const OutputPalette& palette);

}  // namespace dorvex
