// Pixel quantizer: turns 15-bit pixels into palette indices, either by plain
// lookup in the inverse color map or by a dither that carries each channel's
// residual error on to the next pixel quantized (never to the row below, and
// never reset between rows or files).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/color.hpp"

namespace dorvex {

// Error carried by the dither from each pixel to the next one quantized, per
// channel, in working-palette units. Never reset during a run.
struct DitherError {
  // The range the dither always leaves each accumulator in, which its
  // tables are sized for.
  static constexpr int kLowest = -63;
  static constexpr int kHighest = 61;

  std::int16_t r = 0;
  std::int16_t g = 0;
  std::int16_t b = 0;
};

// True when each accumulator of `error` lies in DitherError's range.
constexpr bool in_dither_range(const DitherError& error) {
  const auto in = [](int e) { return e >= DitherError::kLowest && e <= DitherError::kHighest; };
  return in(error.r) && in(error.g) && in(error.b);
}

// The map and the working palette combined for the dither, built once per run
// after the map (prepare_dither_table): by the dither's key, a record of four
// bytes holding the palette index, then minus the entry's red, green and
// blue (0 for a saturated channel); and, by the blue channel's carried error
// plus component, the address of blue's place in the records. One record per
// key (not four planes) keeps the bytes each pixel reads in one cache line,
// so more of the keys a picture uses stay in the first-level cache.
struct DitherTable {
  static constexpr std::size_t kRecord = 4;  // bytes per key
  static constexpr std::size_t kIndex = 0;   // offsets in a record
  static constexpr std::size_t kMinusRed = 1;
  static constexpr std::size_t kMinusGreen = 2;
  static constexpr std::size_t kMinusBlue = 3;
  // Carried error plus component (0..62).
  static constexpr int kLowestSum = DitherError::kLowest;
  static constexpr int kHighestSum = DitherError::kHighest + 62;
  static constexpr std::size_t kSums = kHighestSum - kLowestSum + 1;

  DitherTable();
  // The blue places point into the table's own planes, so a copy points
  // into its own.
  DitherTable(const DitherTable& other);
  DitherTable& operator=(const DitherTable& other);
  ~DitherTable() = default;

  alignas(64) std::array<std::uint8_t, kRecord * kColorCount> entries{};
  std::array<const std::uint8_t*, kSums> blue_places{};
};

// Index for one pixel (bit 15 already clear). With `no_dither` it is the map
// entry and `error` is untouched; otherwise `error` is read and updated.
PaletteIndex quantize_pixel(Pixel15 pixel, const InverseColorMap& map, const WorkingPalette& palette, bool no_dither,
                            DitherError& error);

// Fills `table` from `map` and `palette`; the table then serves quantize_span
// for as long as the two stay unchanged.
void prepare_dither_table(const InverseColorMap& map, const WorkingPalette& palette, DitherTable& table);

// A set of palette entries, by bit.
using EntrySet = std::array<std::uint64_t, kPaletteEntries / 64>;

// Brings `table`, which prepare_dither_table made from another map and
// palette, to what it makes from `map` and `palette`, where these differ from
// those only in the map's `colors` (`count` of them, in any order, repeats
// allowed) and in the palette entries those colors held before or hold now:
// only the records of the keys that look up one of `colors` are set anew.
// The entry each record that changed held before is added to `was`.
void mend_dither_table(const InverseColorMap& map, const WorkingPalette& palette, const std::uint16_t* colors,
                       std::size_t count, DitherTable& table, EntrySet& was);

// Quantizes a span of `count` TGA pixel words (16-bit little-endian, bit 15
// ignored; a span may cross rows and files, the dither's chain runs on) from
// `words` into `indices`, left to right, exactly as `count` calls of
// quantize_pixel with `map` and the palette would; the palette is read from
// `table`, which prepare_dither_table made from `map` and it. `error` must be
// in_dither_range (asserted, once a call). Along a run of one color the
// dither's state falls into a cycle, whose indices are then repeated rather
// than dithered.
void quantize_span(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const InverseColorMap& map,
                   const DitherTable& table, bool no_dither, DitherError& error);

// Dithers two spans of `count` TGA pixel words side by side, each exactly as
// quantize_span(words_x, count, indices_x, map, table, false, error_x) does,
// step by step (runs of one color too). Why: one chain waits on each step's
// table read, so two chains that do not depend on each other, stepped in
// one loop, take far less than twice one chain's time on one core. The
// spans' indices must not overlap; both errors must be in_dither_range
// (asserted).
void dither_pair(const std::uint8_t* words_a, const std::uint8_t* words_b, std::size_t count, PaletteIndex* indices_a,
                 PaletteIndex* indices_b, const DitherTable& table, DitherError& error_a, DitherError& error_b);

// The dither of quantize_span(words, count, indices, map, table, false, error),
// which it does, returning how many pixels it dithered step by step (the
// rest were repeated from cycles): for benchmarks, and for the team to judge
// a span before sharing it out.
std::size_t dither_steps(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const DitherTable& table,
                         DitherError& error);

}  // namespace dorvex
