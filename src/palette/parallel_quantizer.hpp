// Quantization of long spans of pixels by a team of threads, with exactly the
// bytes one thread gives. The dither's chain runs through a span as a plain
// sequence of pixels (rows and files follow one another), so a span may hold
// the rows of several images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "palette/quantizer.hpp"

namespace dorvex {

// Counts since the team was made, for benchmarks: how often work done ahead
// on a guessed dither state could be used.
struct SpeculationStats {
  std::uint64_t pixels = 0;         // pixels quantized with the dither
  std::uint64_t segments = 0;       // segments dithered ahead from a guessed state
  std::uint64_t met = 0;            // of those, segments whose true chain met a guessed one
  std::uint64_t pixels_redone = 0;  // pixels the true chain dithered again
};

// A team of threads that quantizes spans of pixels together.
class ParallelQuantizer {
 public:
  // `threads` counts the calling thread; 1 starts no thread at all.
  explicit ParallelQuantizer(unsigned threads);
  ParallelQuantizer(const ParallelQuantizer&) = delete;
  ParallelQuantizer& operator=(const ParallelQuantizer&) = delete;
  ~ParallelQuantizer();

  // The number of threads that share the work, the calling one included.
  unsigned threads() const;

  // Quantizes `count` TGA pixel words at `words` into `indices` byte for byte
  // as quantize_row(words, count, indices, map, table, no_dither, error) does,
  // and leaves `error` as it would. One call at a time.
  void quantize(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const InverseColorMap& map,
                const DitherTable& table, bool no_dither, DitherError& error);

  // What the speculation achieved so far.
  SpeculationStats stats() const;

 private:
  struct Team;
  std::unique_ptr<Team> team_;
};

}  // namespace dorvex
