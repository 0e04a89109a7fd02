#include "support/dither_inputs.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "support/plain_support.hpp"

namespace dorvex::test {

namespace {

unsigned level_of(double v) { return static_cast<unsigned>(std::clamp(std::lround(31.0 * v), 0L, 31L)); }

void put_word(std::vector<std::uint8_t>& out, unsigned word) {
  out.push_back(static_cast<std::uint8_t>(word & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
}

}  // namespace

std::vector<std::uint8_t> picture_words(Picture picture, std::size_t count, std::size_t width, std::uint32_t seed) {
  XorShift64 rng{std::uint64_t{seed} * 2654435761u + 1u};
  std::vector<std::uint8_t> out;
  out.reserve(2 * count);
  width = std::max<std::size_t>(width, 1);
  const std::size_t height = std::max<std::size_t>((count + width - 1) / width, 1);
  auto uniform = [&rng] { return (static_cast<double>(rng.next() >> 8) + 0.5) / 16777216.0; };
  auto noisy_level = [&](double v) {
    v += 0.02 * std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    return level_of(v);
  };
  // Gradients and six soft round shapes of light and color.
  struct Shape {
    double x, y, radius, dr, dg, db;
  };
  std::vector<Shape> shapes;
  const double extent = static_cast<double>(std::max(width, height));
  for (int k = 0; k < 6; ++k) {
    const double x = uniform() * static_cast<double>(width), y = uniform() * static_cast<double>(height);
    const double radius = extent * (0.125 + uniform() / 3.0);
    shapes.push_back({x, y, radius, uniform() - 0.4, uniform() - 0.4, uniform() - 0.4});
  }
  std::size_t flat_left = 0;
  unsigned flat_word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t column = i % width, row = i / width;
    const double x = static_cast<double>(column) / static_cast<double>(width);
    const double y = static_cast<double>(row) / static_cast<double>(height);
    const unsigned top = (rng.next() & 1u) << 15;
    unsigned word = 0;
    switch (picture) {
      case Picture::photo:
      case Picture::patches: {
        double r = 0.13 + 0.65 * x, g = 0.2 + 0.58 * y, b = 0.77 - 0.26 * (x + y);
        for (const Shape& sh : shapes) {
          const double dx = static_cast<double>(column) - sh.x, dy = static_cast<double>(row) - sh.y;
          const double fade = 1.0 - (dx * dx + dy * dy) / (sh.radius * sh.radius);
          if (fade > 0) {
            r += sh.dr * fade;
            g += sh.dg * fade;
            b += sh.db * fade;
          }
        }
        word = noisy_level(r) << 10 | noisy_level(g) << 5 | noisy_level(b);
        if (picture == Picture::patches) {
          if (flat_left == 0 && rng.next() % 4096 == 0) {
            flat_left = 500 + rng.next() % 20000;
            flat_word = word;
          }
          if (flat_left > 0) {
            --flat_left;
            word = flat_word;
          }
        }
        break;
      }
      case Picture::flat:
        word = 0x4210u;  // grey, level 16 in every channel
        break;
      case Picture::gradient:
        word = level_of(x) << 10 | level_of(0.5 * (x + y)) << 5 | level_of(y);
        break;
      case Picture::noise:
        word = rng.next() & 0x7FFFu;
        break;
    }
    put_word(out, top | word);
  }
  return out;
}

WorkingPalette make_palette(PaletteKind kind, std::uint32_t seed) {
  WorkingPalette p;
  XorShift64 rng{std::uint64_t{seed} * 2246822519u + 7u};
  switch (kind) {
    case PaletteKind::built_in:
      build_default_palette(p);
      break;
    case PaletteKind::random:
      for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng.next() % 64);
      break;
    case PaletteKind::all_equal: {
      const auto c = static_cast<std::uint8_t>(rng.next() % 64);
      for (auto& b : p.bytes) b = c;
      break;
    }
    case PaletteKind::grey_ramp:
      for (std::size_t i = 0; i < kPaletteEntries; ++i) {
        const auto v = static_cast<std::uint8_t>(i / 4);
        p.bytes[3 * i] = p.bytes[3 * i + 1] = p.bytes[3 * i + 2] = v;
      }
      break;
  }
  return p;
}

const DitherSetup& kept_setup(std::uint8_t choice) {
  static std::array<std::unique_ptr<DitherSetup>, 8> setups;
  const std::size_t k = choice % setups.size();
  if (!setups[k]) {
    const PaletteKind kinds[] = {PaletteKind::built_in, PaletteKind::random, PaletteKind::all_equal,
                                 PaletteKind::grey_ramp};
    setups[k] =
        std::make_unique<DitherSetup>(make_setup(make_palette(kinds[k % 4], static_cast<std::uint32_t>(1 + k / 4))));
  }
  return *setups[k];
}

DitherSetup make_setup(const WorkingPalette& palette) {
  DitherSetup setup;
  setup.palette = palette;
  build_inverse_map_fast(palette, *setup.map);
  prepare_dither_table(*setup.map, palette, *setup.table);
  return setup;
}

DitherError random_start_error(std::uint64_t seed) {
  XorShift64 rng{seed * 0x9E3779B97F4A7C15u + 1u};
  auto draw = [&rng] { return static_cast<std::int16_t>(static_cast<int>(rng.next() % 125) - 63); };
  DitherError e;
  e.r = draw();
  e.g = draw();
  e.b = draw();
  return e;
}

}  // namespace dorvex::test
