// Whether one thread dithers some pixels far faster than usual, told from a
// few stretches of them: where most of a picture is runs of one color whose
// cycles come back soon (flat areas), the dither repeats the cycles instead
// of dithering step by step, faster than a team could share the work out,
// and the team's guessed chains seldom meet on such pictures. The team
// judges each span by it before sharing it out; the run judges its files by
// it before it starts any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quantize/quantizer.hpp"

namespace dorvex {

// The sample: this many stretches of this many pixels.
inline constexpr std::size_t kSampleStretches = 8;
inline constexpr std::size_t kSampleStretchPixels = 512;
inline constexpr std::size_t kSamplePixels = kSampleStretches * kSampleStretchPixels;

// Whether the `count` pixel words at `words` repeat cheaply: kSampleStretches
// stretches of kSampleStretchPixels, spread evenly from the first pixel to
// the last, are each dithered from no error through `table` (a few
// microseconds), and fewer than a third of their pixels dithered step by
// step decides it. Smooth ramps, whose cycles are longer than their runs, do
// not count. False for fewer than kSamplePixels words; exactly kSamplePixels
// are judged as stretches back to back, so stretches gathered from elsewhere
// are judged as the pixels they came from.
bool repeats_cheaply(const std::uint8_t* words, std::size_t count, const DitherTable& table);

}  // namespace dorvex
