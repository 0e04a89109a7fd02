/*
 * Opens one file, checks its header and reads evenly spaced stretches of its pixel words,
 * returning false at the first step that fails, when `words` may already be partly filled.
 */
#include "run/file_sample.hpp"

#include <cstddef>

#include "common/byte_source.hpp"
#include "common/posix_file.hpp"
#include "image/tga_reader.hpp"
#include "quantize/cycle_sample.hpp"

namespace dorvex {

bool read_file_sample(int directory_fd, const std::string& name, std::uint8_t* words) {
  SizedFile file;
  file.fd = open_regular_file_at(directory_fd, name, file.size);
  if (!file.fd.valid()) return false;
  TgaLayout tga;
  if (read_tga_header(file_source(file), tga) != TgaHeaderCheck::ok || tga.run_length) return false;
  const std::uint64_t pixels = std::uint64_t{tga.width} * tga.height;
  // Also keeps the unsigned subtraction below from wrapping.
  if (pixels < kSampleStretchPixels) return false;
  constexpr std::size_t kStretchBytes = 2 * kSampleStretchPixels;
  for (std::size_t k = 0; k < kSampleStretches; ++k) {
    // Runs from 0 at the first k to pixels - kSampleStretchPixels at the last; stretches overlap
    // in a small file.
    const std::uint64_t first = (pixels - kSampleStretchPixels) * k / (kSampleStretches - 1);
    const auto at = static_cast<std::int64_t>(tga.pixel_offset + 2 * first);
    if (read_at(file.fd.get(), words + k * kStretchBytes, kStretchBytes, at) != kStretchBytes) return false;
  }
  return true;
}

}  // namespace dorvex
