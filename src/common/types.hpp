// Shared records of one conversion run: the two palettes, the inverse color
// map, the run-wide switches, the dither state and the outputs made so far.
// Each but the last is a plain record of fixed size; one instance of each
// serves the whole run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace dorvex {

// One TGA pixel word with bit 15 cleared: red level in bits 10-14, green in
// bits 5-9, blue in bits 0-4, each 0..31.
using Pixel15 = std::uint16_t;

// Index into a 256-entry palette.
using PaletteIndex = std::uint8_t;

inline constexpr std::size_t kPaletteEntries = 256;
inline constexpr std::size_t kPaletteBytes = 3 * kPaletteEntries;
inline constexpr std::size_t kColorCount = 32768;

// Palette on the 0..63 scale used for all color matching; entry n is
// bytes 3n (red), 3n+1 (green), 3n+2 (blue).
struct WorkingPalette {
  std::array<std::uint8_t, kPaletteBytes> bytes{};
};
static_assert(sizeof(WorkingPalette) == 768);

// Palette on the 0..255 scale, written unchanged as every output file's
// palette trailer.
struct OutputPalette {
  std::array<std::uint8_t, kPaletteBytes> bytes{};
};
static_assert(sizeof(OutputPalette) == 768);

// Nearest working-palette index for every Pixel15 value.
struct InverseColorMap {
  std::array<PaletteIndex, kColorCount> entries{};
};
static_assert(sizeof(InverseColorMap) == 32768);

// The map and the working palette combined for the dither, built once per run
// after the map (prepare_dither_table): four planes of 32,768 bytes by the
// dither's key, holding the palette index, then minus the entry's red, green
// and blue (0 for a saturated channel).
struct DitherTable {
  static constexpr std::size_t kIndex = 0;
  static constexpr std::size_t kMinusRed = kColorCount;
  static constexpr std::size_t kMinusGreen = 2 * kColorCount;
  static constexpr std::size_t kMinusBlue = 3 * kColorCount;
  alignas(64) std::array<std::uint8_t, 4 * kColorCount> entries{};
};

// Run-wide switches; both start cleared and are only ever set.
struct RunSettings {
  bool no_dither = false;         // "-nd": plain color match
  bool palette_from_pcx = false;  // a "-f" import succeeded
};

// Error carried by the dither from each pixel to the next one quantized, per
// channel, in working-palette units. Never reset during a run.
struct DitherError {
  std::int16_t r = 0;
  std::int16_t g = 0;
  std::int16_t b = 0;
};

// The output names this run has created (begun, whether or not the file was
// then completed), as given to the output layer. A later file whose output
// name is among them is refused rather than replacing an output of the same
// run (found names that differ only in case, or in what follows ".TGA", share
// one output name).
struct RunOutputs {
  std::set<std::string> created;
};

// Everything a run works with: one instance per run, made by the program
// entry before the palette is set up and passed on by reference.
struct RunState {
  RunSettings settings;
  WorkingPalette working_palette;
  OutputPalette output_palette;
  InverseColorMap map;
  DitherTable dither_table;
  DitherError dither_error;
  RunOutputs outputs;
};

// Red, green and blue of working-palette entry `index`.
inline std::uint8_t palette_red(const WorkingPalette& p, std::size_t index) { return p.bytes[3 * index]; }
inline std::uint8_t palette_green(const WorkingPalette& p, std::size_t index) { return p.bytes[3 * index + 1]; }
inline std::uint8_t palette_blue(const WorkingPalette& p, std::size_t index) { return p.bytes[3 * index + 2]; }

}  // namespace dorvex
