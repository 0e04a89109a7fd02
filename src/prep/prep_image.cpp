/*
 * Turns rows of samples into TGA pixel words and stores them or streams them to a sink. start()
 * must come first: it checks the size and fills tables with an entry for every sample value, so an
 * opaque pixel needs lookups, not divisions. Both put_row() overloads end in the put() template,
 * which composites, packs the word and, with sums, adds the pixel's color. When streaming, one row
 * buffer is reused.
 */
#include "prep/prep_image.hpp"

#include <array>
#include <cassert>

namespace dorvex {

PrepStatus ImageBuilder::start(std::uint64_t width, std::uint64_t height, unsigned maxval, RowOrder order) {
  if (width == 0 || height == 0) return PrepStatus::no_pixels;
  if (width > kMaxSide || height > kMaxSide) return PrepStatus::too_large;
  // The sides are checked first, so the product is at most 65535 x 65535 and cannot overflow 64
  // bits. A refused size leaves the builder as it was.
  if (sink_ == nullptr && width * height > settings_.max_pixels) return PrepStatus::too_large_whole;
  width_ = static_cast<std::uint32_t>(width);
  height_ = static_cast<std::uint32_t>(height);
  maxval_ = maxval;
  levels_.resize(std::size_t{maxval} + 1);
  for (unsigned v = 0; v <= maxval; ++v) {
    levels_[v] = static_cast<std::uint8_t>(settings_.truncate ? truncated_level(v, maxval) : nearest_level(v, maxval));
  }
  if (sums_ != nullptr) {
    eights_.resize(std::size_t{maxval} + 1);
    // Halves round up, as for the levels: v = 16 with maxval 31 gives (8160 + 31) / 62 = 132.
    for (unsigned v = 0; v <= maxval; ++v) eights_[v] = static_cast<std::uint8_t>((510u * v + maxval) / (2u * maxval));
  }
  if (settings_.background) {
    for (std::size_t c = 0; c < 3; ++c) background_[c] = (2u * (*settings_.background)[c] * maxval + 255u) / 510u;
  }
  transparent_ = false;
  if (sink_ == nullptr) {
    words_.assign(std::size_t{width_} * height_, 0);
    return PrepStatus::ok;
  }
  words_.clear();
  row_.assign(width_, 0);
  next_row_ = 0;
  order_ = order;
  sink_->begin(width_, height_, order);
  return PrepStatus::ok;
}

template <bool kKeepColors, typename Sample>
void ImageBuilder::put(std::uint32_t y, const Sample* samples, unsigned channels) {
  assert(y < height_);
  assert(sink_ == nullptr || y == (order_ == RowOrder::top_first ? next_row_ : height_ - 1 - next_row_));
  std::uint16_t* out = sink_ == nullptr ? words_.data() + std::size_t{y} * width_ : row_.data();
  const bool color = channels >= 3;
  const bool alpha = channels == 2 || channels == 4;
  const std::uint8_t* const levels = levels_.data();
  const std::uint64_t m = maxval_;
  const std::uint32_t kept = width_ & ~1u;  // columns dorvex converts: an odd width loses its last
  // Sets out[x] from the pixel at `at`; its color, mixed with the background.
  const auto convert = [&](std::uint32_t x, const Sample* at) {
    std::array<unsigned, 3> c{at[0], color ? at[1] : at[0], color ? at[2] : at[0]};
    const unsigned a = alpha ? at[channels - 1] : maxval_;
    if (a != maxval_) {
      if (!settings_.background) {
        // The word is still made from the uncomposited color, so the caller has to ask
        // transparent() after the last row.
        transparent_ = true;
      } else {
        for (std::size_t k = 0; k < 3; ++k) {
          // At maxval 65535 twice this sum can pass 32 bits, hence the 64-bit type. With 8-bit
          // data, c = 200 at a = 128 over black gives (51200 + 255) / 510 = 100.
          const std::uint64_t mixed = std::uint64_t{c[k]} * a + std::uint64_t{background_[k]} * (m - a);
          c[k] = static_cast<unsigned>((2 * mixed + m) / (2 * m));
        }
      }
    }
    out[x] = static_cast<std::uint16_t>(levels[c[0]] << 10 | levels[c[1]] << 5 | levels[c[2]]);
    return c;
  };
  std::uint32_t x = 0;
  if constexpr (kKeepColors) {
    // x and samples are captured by reference, so the last loop goes on where this one stops.
    const auto keep = [&](const auto& eight) {
      for (; x < kept; ++x, samples += channels) {
        const std::array<unsigned, 3> c = convert(x, samples);
        ColorSum& sum = (*sums_)[out[x]];
        ++sum.count;
        for (std::size_t k = 0; k < 3; ++k) sum.rgb[k] += eight(c[k]);
      }
    };
    // 8-bit samples are their own 8-bit values: no table to read.
    if (maxval_ == 255) {
      keep([](unsigned v) { return v; });
    } else {
      keep([this](unsigned v) { return eights_[v]; });
    }
  }
  // The rest: all of them without sums, else an odd width's last column,
  // which adds no color.
  for (; x < width_; ++x, samples += channels) convert(x, samples);
  // The next row overwrites this buffer, so a sink must use or copy the words before its row()
  // returns.
  if (sink_ != nullptr) {
    ++next_row_;
    sink_->row(out);
  }
}

void ImageBuilder::put_row(std::uint32_t y, const std::uint16_t* samples, unsigned channels) {
  if (sums_ != nullptr) return put<true>(y, samples, channels);
  put<false>(y, samples, channels);
}

void ImageBuilder::put_row(std::uint32_t y, const std::uint8_t* samples, unsigned channels) {
  if (sums_ != nullptr) return put<true>(y, samples, channels);
  put<false>(y, samples, channels);
}

}  // namespace dorvex
