/*
 * Computes a synthetic picture word by word from one stream of random numbers. The seed sets the
 * generator, the shapes take their numbers first, and each pixel then draws for its top bit and,
 * as `look` asks, for noise and the start of a stretch. Adding, dropping or reordering a draw
 * therefore changes the picture from there on.
 */
#include "support/photo.hpp"

#include <algorithm>
#include <cmath>

#include "support/plain_support.hpp"

namespace dorvex::test {

// 0.5 gives 15.5, which lround takes to 16; noise can push `v` outside 0 to 1, and the clamp
// catches that.
unsigned five_bit_level(double v) { return static_cast<unsigned>(std::clamp(std::lround(31.0 * v), 0L, 31L)); }

Words photo_words(std::size_t width, std::size_t height, std::uint32_t seed, const PhotoLook& look) {
  // A 32-bit seed times this factor stays below 2^64, so adding 1 never wraps to 0, the state
  // xorshift cannot leave.
  XorShift64 rng{std::uint64_t{seed} * 2654435761u + 1u};
  // The half step keeps the value strictly between 0 and 1, so the logarithm below stays finite.
  auto uniform = [&rng] { return (static_cast<double>(rng.next() >> 8) + 0.5) / 16777216.0; };
  // A normal deviate by the Box-Muller transform, its two draws in a fixed
  // order (C++ leaves the order of a call's operands open).
  auto noisy_level = [&](double v) {
    if (look.noise > 0) {
      const double radius = std::sqrt(-2.0 * std::log(uniform()));
      v += look.noise * radius * std::cos(6.283185307179586 * uniform());
    }
    return five_bit_level(v);
  };
  struct Shape {
    double x, y, radius, dr, dg, db;
  };
  std::vector<Shape> shapes;
  const double extent = static_cast<double>(std::max(width, height));
  for (int k = 0; look.shapes && k < 6; ++k) {
    const double x = uniform() * static_cast<double>(width), y = uniform() * static_cast<double>(height);
    const double radius = extent * (0.125 + uniform() / 3.0);
    shapes.push_back({x, y, radius, uniform() - 0.4, uniform() - 0.4, uniform() - 0.4});
  }
  Words words;
  words.reserve(width * height);
  // Kept outside both loops, so a stretch runs on across row ends.
  std::size_t stretch_left = 0;
  unsigned stretch_word = 0;
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t column = 0; column < width; ++column) {
      const unsigned top = (rng.next() & 1u) << 15;
      const double x = static_cast<double>(column) / static_cast<double>(width);
      const double y = static_cast<double>(row) / static_cast<double>(height);
      double r = 0.13 + 0.65 * x, g = 0.2 + 0.58 * y, b = 0.77 - 0.26 * (x + y);
      for (const Shape& sh : shapes) {
        const double dx = static_cast<double>(column) - sh.x, dy = static_cast<double>(row) - sh.y;
        // 1 at the center and 0 at the rim: half a radius out it is 0.75.
        const double fade = 1.0 - (dx * dx + dy * dy) / (sh.radius * sh.radius);
        if (fade > 0) {
          r += sh.dr * fade;
          g += sh.dg * fade;
          b += sh.db * fade;
        }
      }
      const unsigned red = noisy_level(r), green = noisy_level(g), blue = noisy_level(b);
      unsigned word = red << 10 | green << 5 | blue;
      if (look.stretch_every != 0) {
        if (stretch_left == 0 && rng.next() % look.stretch_every == 0) {
          // The count includes the current word, which is taken off just below.
          stretch_left = 500 + rng.next() % 20000;
          stretch_word = word;
        }
        if (stretch_left > 0) {
          --stretch_left;
          word = stretch_word;
        }
      }
      words.push_back(static_cast<std::uint16_t>(top | word));
    }
  }
  return words;
}

std::vector<std::uint8_t> word_bytes(const Words& words) {
  std::vector<std::uint8_t> b;
  b.reserve(2 * words.size());
  for (std::uint16_t w : words) {
    b.push_back(static_cast<std::uint8_t>(w & 0xFF));
    b.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return b;
}

}  // namespace dorvex::test
