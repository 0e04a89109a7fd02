// TGA input of every true-color depth: 15, 16, 24 and 32 bits.
#pragma once

#include "common/byte_source.hpp"
#include "prep/prep_image.hpp"
#include "prep/prep_status.hpp"

namespace dorvex {

// Decodes a true-color TGA file (plain or run-length) from `src` into `image`.
PrepResult read_tga(const ByteSource& src, ImageBuilder& image);

}  // namespace dorvex
