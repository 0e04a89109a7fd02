// PNG input through libpng: images of every color type and bit depth, and
// the palette (PLTE) of an indexed image.
#pragma once

#include <cstdint>

#include "common/byte_source.hpp"
#include "common/color.hpp"
#include "prep/prep_image.hpp"
#include "prep/prep_status.hpp"

namespace dorvex {

// True if `src` begins with the PNG signature.
bool looks_like_png(const ByteSource& src);

// Decodes a PNG image from `src` into `image`.
PrepResult read_png(const ByteSource& src, ImageBuilder& image);

// The palette of the indexed PNG image in `src`: its colors in `palette`
// from entry 0 (the rest left as they are) and their number in `count`.
PrepResult read_png_palette(const ByteSource& src, OutputPalette& palette, unsigned& count);

}  // namespace dorvex
