// The photo-like picture of the tests and the benchmarks, without any test
// framework: soft color ramps under round shapes of light and color, with
// sensor noise, as cameras and renderers give, and as TGA pixel words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorvex::test {

using Words = std::vector<std::uint16_t>;

// What a photo-like picture holds beyond its ramps.
struct PhotoLook {
  // Gaussian sensor noise added to each channel before the rounding to 5-bit
  // levels: its standard deviation as a share of full scale (0: none).
  double noise = 0.02;
  // Six soft round shapes of light and color over the ramps (false: the
  // ramps alone).
  bool shapes = true;
  // Stretches of one word (bit 15 aside), 500 to 20,499 words long: on
  // average one begins every `stretch_every` words outside them (0: none).
  std::uint32_t stretch_every = 0;
};

// The 5-bit level nearest to `v` (0 to 1 of full scale), clamped to 0..31.
unsigned five_bit_level(double v);

// `width` x `height` TGA pixel words of a photo-like picture, top row first:
// red rising across, green down, blue falling along the diagonal, with what
// `look` adds; bit 15 set on about half of them at random. The same words for
// the same arguments.
Words photo_words(std::size_t width, std::size_t height, std::uint32_t seed, const PhotoLook& look = {});

// `words` as 16-bit little-endian bytes.
std::vector<std::uint8_t> word_bytes(const Words& words);

}  // namespace dorvex::test
