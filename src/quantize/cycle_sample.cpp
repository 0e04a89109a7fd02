/*
 * Totals the dither steps of sampled stretches and discards the indices they produce.
 */
#include "quantize/cycle_sample.hpp"

#include <array>

namespace dorvex {

bool repeats_cheaply(const std::uint8_t* words, std::size_t count, const DitherTable& table) {
  if (count < kSamplePixels) return false;
  std::array<PaletteIndex, kSampleStretchPixels> scratch{};
  std::size_t steps = 0;
  for (std::size_t k = 0; k < kSampleStretches; ++k) {
    DitherError error;
    // Rounding down leaves at most 6 words unsampled at the end: 5,000 words give starts 641
    // apart, ending at 4,999.
    const std::size_t at = (count - kSampleStretchPixels) / (kSampleStretches - 1) * k;
    steps += dither_steps(words + 2 * at, kSampleStretchPixels, scratch.data(), table, error);
  }
  // True up to 1,365 steps.
  return 3 * steps < kSamplePixels;
}

}  // namespace dorvex
