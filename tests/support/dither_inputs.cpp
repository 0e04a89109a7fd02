/*
 * Builds repeatable inputs for dither tests: pixel words and start errors computed from a seed,
 * and palettes that are fixed or drawn from one. Random draws come from a generator local to the
 * call, so equal arguments give equal results whatever ran before. A palette goes through
 * make_setup, which derives the map and then the table; kept_setup caches eight such results.
 */
#include "support/dither_inputs.hpp"

#include <algorithm>
#include <array>

#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "support/photo.hpp"
#include "support/plain_support.hpp"

namespace dorvex::test {

std::vector<std::uint8_t> picture_words(Picture picture, std::size_t count, std::size_t width, std::uint32_t seed) {
  width = std::max<std::size_t>(width, 1);
  // Rounds up to whole rows: 10 words at width 4 give (10 + 3) / 4 = 3 rows. A count of 0 still
  // gives one row.
  const std::size_t height = std::max<std::size_t>((count + width - 1) / width, 1);
  if (picture == Picture::photo || picture == Picture::patches) {
    PhotoLook look;
    if (picture == Picture::patches) look.stretch_every = 4096;
    Words words = photo_words(width, height, seed, look);
    words.resize(count);
    return word_bytes(words);
  }
  // The + 1 keeps the state nonzero for seed 0; a xorshift generator started at zero stays there.
  XorShift64 rng{std::uint64_t{seed} * 2654435761u + 1u};
  Words words;
  words.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i % width) / static_cast<double>(width);
    const double y = static_cast<double>(i / width) / static_cast<double>(height);
    const unsigned top = (rng.next() & 1u) << 15;
    unsigned word = 0x4210u;  // flat: grey, level 16 in every channel
    if (picture == Picture::gradient) {
      word = five_bit_level(x) << 10 | five_bit_level(0.5 * (x + y)) << 5 | five_bit_level(y);
    } else if (picture == Picture::noise) {
      word = rng.next() & 0x7FFFu;
    }
    words.push_back(static_cast<std::uint16_t>(top | word));
  }
  return word_bytes(words);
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
        // Four neighbouring entries share a grey: entries 0..3 are 0 and entries 252..255 are 63.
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
    // Choice 6 gives kind 6 % 4 = 2 (one color) with seed 1 + 6 / 4 = 2.
    setups[k] =
        std::make_unique<DitherSetup>(make_setup(make_palette(kinds[k % 4], static_cast<std::uint32_t>(1 + k / 4))));
  }
  return *setups[k];
}

DitherSetup make_setup(const WorkingPalette& palette) {
  DitherSetup setup;
  setup.palette = palette;
  // The table is prepared from the finished map, so the map comes first.
  build_inverse_map_fast(palette, *setup.map);
  prepare_dither_table(*setup.map, palette, *setup.table);
  return setup;
}

DitherError random_start_error(std::uint64_t seed) {
  XorShift64 rng{seed * 0x9E3779B97F4A7C15u + 1u};
  // The remainder 0..124 becomes -63..61; the cast to int precedes the subtraction, which could
  // wrap in unsigned arithmetic.
  auto draw = [&rng] { return static_cast<std::int16_t>(static_cast<int>(rng.next() % 125) - 63); };
  DitherError e;
  e.r = draw();
  e.g = draw();
  e.b = draw();
  return e;
}

}  // namespace dorvex::test
