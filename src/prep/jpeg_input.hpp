// JPEG input through libjpeg (libjpeg-turbo).
#pragma once

#include "common/byte_source.hpp"
#include "prep/prep_image.hpp"
#include "prep/prep_status.hpp"

namespace dorvex {

// True if `src` begins with a JPEG start-of-image marker and another marker.
bool looks_like_jpeg(const ByteSource& src);

// Decodes a baseline or progressive JPEG image from `src` into `image`.
PrepResult read_jpeg(const ByteSource& src, ImageBuilder& image);

}  // namespace dorvex
