// Inputs for the quantizer's tests and fuzz target: pixel words of several
// kinds of picture (as the dither sees them, one long sequence), palettes of
// the kinds a run may use, and the map and dither table built from one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/color.hpp"
#include "quantize/quantizer.hpp"

namespace dorvex::test {

// Kinds of picture, by how soon two dither chains on them meet.
enum class Picture {
  photo,     // photo_words as it is: ramps and soft shapes, Gaussian sensor noise of 2 % of full scale
  flat,      // one grey word throughout (chains lock into cycles out of phase)
  gradient,  // a smooth ramp without noise
  noise,     // every word random
  patches,   // the photo broken by stretches of one word, one every 4,096 words on average
};

// `count` TGA pixel words (16-bit little-endian; bit 15 set at random) of
// `picture`, laid out as rows `width` words long; the same for the same seed.
std::vector<std::uint8_t> picture_words(Picture picture, std::size_t count, std::size_t width, std::uint32_t seed);

// Kinds of palette a run may dither with.
enum class PaletteKind {
  built_in,   // build_default_palette
  random,     // 256 random colors
  all_equal,  // one color 256 times
  grey_ramp,  // 256 greys from black to white
};
WorkingPalette make_palette(PaletteKind kind, std::uint32_t seed);

// A palette's map and dither table, as a run builds them.
struct DitherSetup {
  WorkingPalette palette;
  std::unique_ptr<InverseColorMap> map = std::make_unique<InverseColorMap>();
  std::unique_ptr<DitherTable> table = std::make_unique<DitherTable>();
};
DitherSetup make_setup(const WorkingPalette& palette);

// One of eight setups, by `choice` % 8: the built-in palette and imported-like
// ones (random, one color, grey ramp; two seeds each), made on first use and
// kept (for the fuzz targets, which would otherwise make one per input).
const DitherSetup& kept_setup(std::uint8_t choice);

// A start error drawn from the range quantize_span accepts (-63..61 in each
// channel), the same for the same seed.
DitherError random_start_error(std::uint64_t seed);

// The three accumulators of `e`, for comparing errors in assertions.
inline std::array<int, 3> as_array(const DitherError& e) { return {e.r, e.g, e.b}; }

}  // namespace dorvex::test
