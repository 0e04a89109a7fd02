// Pixel quantizer: turns 15-bit pixels into palette indices, either by plain
// lookup in the inverse color map or by a dither that carries each channel's
// residual error on to the next pixel quantized (never to the row below, and
// never reset between rows or files).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/types.hpp"

namespace dorvex {

// Index for one pixel (bit 15 already clear). With `no_dither` it is the map
// entry and `error` is untouched; otherwise `error` is read and updated.
PaletteIndex quantize_pixel(Pixel15 pixel, const InverseColorMap& map, const WorkingPalette& palette, bool no_dither,
                            DitherError& error);

// Fills `table` from `map` and `palette`; the table then serves quantize_row
// for as long as the two stay unchanged.
void prepare_dither_table(const InverseColorMap& map, const WorkingPalette& palette, DitherTable& table);

// Quantizes `count` TGA pixel words (16-bit little-endian, bit 15 ignored) from
// `words` into `indices`, left to right, exactly as `count` calls of
// quantize_pixel with `map` and the palette would; the palette is read from
// `table`, which prepare_dither_table made from `map` and it. Each accumulator
// of `error` must lie in -63..61, the range the dither always leaves them in
// (it is looked up by tables).
void quantize_row(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const InverseColorMap& map,
                  const DitherTable& table, bool no_dither, DitherError& error);

}  // namespace dorvex
