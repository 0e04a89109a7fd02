// A palette fitted to a batch of pictures for what dorvex does with it: its
// nearest-entry match (on the upper six bits of each palette byte, ties to
// the lower index) and, unless the fit is for plain match, its dither, run
// across the batch's files in the order dorvex converts them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/color.hpp"
#include "common/thread_count.hpp"

namespace dorvex {

// What the pixels of one 15-bit color were before they were cut to levels:
// how many, and the sums of their 8-bit red, green and blue.
struct ColorSum {
  std::uint64_t count = 0;
  std::array<std::uint64_t, 3> rgb{};
};

// One ColorSum for every 15-bit color (index: the TGA pixel word, bit 15 clear).
using ColorSums = std::vector<ColorSum>;

// A converted picture as dorvex will read it back: the pixel words of the
// columns it converts (the even width), rows top first, as 16-bit
// little-endian bytes.
struct FitPicture {
  std::string name;  // the output file's name without its folder
  std::unique_ptr<std::uint8_t[]> words;
  std::size_t pixels = 0;  // the words' count
};

// What to fit.
struct FitRequest {
  bool no_dither = false;    // for plain match instead of the dither
  unsigned colors = 256;     // at most this many entries in all (1..256)
  OutputPalette fixed;       // entries 0 .. fixed_count - 1 are kept as they are
  unsigned fixed_count = 0;  // below `colors`
  // Threads for the dither's simulation, of which it uses two at most (the
  // fit is the same at any count); kDefaultThreads: as many as the
  // processors allowed, for a large batch.
  unsigned threads = kDefaultThreads;
  // The polishes under the dither judge each step by building the map anew
  // and dithering every picture in full (the polish of few colors also by
  // summing the cost of every value an entry may show), not by mending the
  // map, dithering only the stretches of the chain the step can change and
  // summing only the values that may win: the reference the quick judgement
  // must agree with, for tests.
  bool full_redither = false;
  // A fit of more colors than that polish takes is polished under the
  // dither by squared error (false: left as k-means leaves it, for tests).
  bool polish_many = true;
};

// The fitted palette and how many of its entries are colors of their own;
// the rest repeat entry 0.
struct FittedPalette {
  OutputPalette palette;
  unsigned count = 0;
};

// Fits a palette to the pictures whose colors `sums` holds (kColorCount
// entries) and, for the dither, whose words `pictures` holds, in any order
// (dorvex's order is taken here; plain match reads none). The same result
// for the same inputs.
FittedPalette fit_palette(const ColorSums& sums, const std::vector<FitPicture>& pictures, const FitRequest& request);

// Fills the entries from `count` (1..256) on with copies of entry 0: dorvex
// matches ties to the lower index, so they are never chosen.
void pad_palette(OutputPalette& palette, unsigned count);

}  // namespace dorvex
