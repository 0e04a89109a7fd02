// Binary PPM (P6) and PAM (P7) input.
#pragma once

#include "common/byte_source.hpp"
#include "prep/prep_image.hpp"
#include "prep/prep_status.hpp"

namespace dorvex {

// True if `src` begins with "P6" or "P7" and a blank.
bool looks_like_pnm(const ByteSource& src);

// Decodes a P6 or P7 file from `src` into `image`.
PrepResult read_pnm(const ByteSource& src, ImageBuilder& image);

}  // namespace dorvex
