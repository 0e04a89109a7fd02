// The image dorvex-prep builds from a decoded picture: each pixel's three
// 5-bit levels, packed as a TGA pixel word (red in bits 10-14, green 5-9,
// blue 0-4, bit 15 clear).
//
// The readers hand over rows of samples on a scale 0..maxval (255 for 8-bit
// data, 65535 for 16-bit, 31 for a 15/16-bit TGA) with 1 to 4 channels: gray,
// gray and alpha, red green blue, red green blue and alpha. A sample v becomes
// the nearest level, round(31 v / maxval) with halves up, which is
// (62 v + maxval) / (2 maxval) in integers; or with `truncate` its top five
// bits, 32 v / (maxval + 1) (v >> 3 for 8 bits, v >> 11 for 16). Both are
// exact, so a 16-bit sample goes straight to its level, never through 8 bits.
//
// Alpha a (0..maxval): a pixel with a = maxval is opaque. Any other pixel
// either marks the image as transparent (refused), or, with a background
// color, is composited over it on the sample scale before the level is taken:
// the background byte b becomes B = round(b maxval / 255) (exactly b for 8-bit
// data, 257 b for 16-bit), and the sample is round((c a + B (maxval - a)) /
// maxval), halves up.
//
// The words are either held whole, for a caller that needs the picture at
// once, or handed row by row to a RowSink as the reader makes them, which
// keeps only one row whatever the size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "prep/palette_fit.hpp"
#include "prep/prep_status.hpp"

namespace dorvex {

// Largest image held whole by default: 32 Mi pixels (e.g. 8192 x 4096). The
// words take 2 bytes a pixel; a decoder that holds the picture whole at most 8
// more.
inline constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{1} << 25;
// Widest and tallest image a TGA header can state.
inline constexpr std::uint32_t kMaxSide = 65535;

// How dorvex-prep converts and writes images (one record for the whole run).
struct PrepSettings {
  bool truncate = false;                                  // v >> 3 instead of the nearest level
  std::optional<std::array<std::uint8_t, 3>> background;  // composite over this color
  bool fifteen = false;                                   // 15-bit words (bit 15 clear)
  bool run_length = false;                                // image type 10
  std::uint64_t max_pixels = kDefaultMaxPixels;           // of an image held whole
};

// The order in which a reader hands over its rows.
enum class RowOrder { top_first, bottom_first };

// Takes a streamed image's rows as they are made.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The size of the image to come, and the order of its rows.
  virtual void begin(std::uint32_t width, std::uint32_t height, RowOrder order) = 0;
  // The next row: width words, bit 15 clear.
  virtual void row(const std::uint16_t* words) = 0;
};

// The nearest 5-bit level of `v` on the scale 0..maxval.
constexpr unsigned nearest_level(unsigned v, unsigned maxval) { return (62u * v + maxval) / (2u * maxval); }
// The level that the top five bits of `v` give on the scale 0..maxval.
constexpr unsigned truncated_level(unsigned v, unsigned maxval) { return (32u * v) / (maxval + 1u); }

// Collects one image as TGA words: held whole, rows in any order, or, with a
// sink, streamed to it in the order start() names.
class ImageBuilder {
 public:
  explicit ImageBuilder(const PrepSettings& settings, RowSink* sink = nullptr) : settings_(settings), sink_(sink) {}

  // Sets the size and the sample scale (1..65535), and makes room for the
  // words or begins the sink; no_pixels, too_large (a side above 65,535), or
  // too_large_whole (held whole, more than settings.max_pixels) where the
  // size is not allowed. A streamed image's rows must then come in `order`.
  PrepStatus start(std::uint64_t width, std::uint64_t height, unsigned maxval, RowOrder order = RowOrder::top_first);

  // Row `y` (0 = top) from `samples`, `channels` (1..4) a pixel, left to
  // right, every sample at most the maxval given to start().
  void put_row(std::uint32_t y, const std::uint16_t* samples, unsigned channels);
  void put_row(std::uint32_t y, const std::uint8_t* samples, unsigned channels);

  // From the next start() on, adds each pixel of the columns dorvex converts
  // (the even width) to `sums` (kColorCount entries, or none: nullptr), at
  // its 8-bit color after compositing, round(255 v / maxval).
  void keep_colors(ColorSums* sums) { sums_ = sums; }

  // The most pixels a reader may hold whole for its own needs.
  std::uint64_t max_whole_pixels() const { return settings_.max_pixels; }
  // True once a pixel that is not opaque was met without a background.
  bool transparent() const { return transparent_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The words, rows top first; empty when streamed.
  const std::vector<std::uint16_t>& words() const { return words_; }

 private:
  template <bool kKeepColors, typename Sample>
  void put(std::uint32_t y, const Sample* samples, unsigned channels);

  const PrepSettings& settings_;
  RowSink* sink_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  unsigned maxval_ = 255;
  std::array<unsigned, 3> background_{};  // on the sample scale
  std::vector<std::uint8_t> levels_;      // the level of every sample value
  ColorSums* sums_ = nullptr;
  std::vector<std::uint8_t> eights_;  // the 8-bit value of every sample value, with sums_
  std::vector<std::uint16_t> words_;  // the image held whole
  std::vector<std::uint16_t> row_;    // the row being streamed
  std::uint32_t next_row_ = 0;        // streamed: the rows handed over so far
  RowOrder order_ = RowOrder::top_first;
  bool transparent_ = false;
};

}  // namespace dorvex
