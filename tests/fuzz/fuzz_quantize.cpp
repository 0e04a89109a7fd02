// Fuzz target: the threaded quantizer against the one-thread span quantizer.
// The input draws the thread count (1..16), how the team is tuned (so that
// short inputs reach every path: many segments, checkpoints, warm-ups,
// segments held back from the team or taken back from it, one or two at a
// time, a span's rest planned again or not), the palette, the start error,
// -nd, where the pixels are cut into calls, and the pixel words themselves.
// Indices and the error left must be quantize_span's, byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "quantize/parallel_quantizer.hpp"
#include "support/dither_inputs.hpp"

using namespace dorvex;

namespace {

ParallelTuning tuning_from(std::uint8_t a, std::uint8_t b, std::uint8_t flags) {
  ParallelTuning t;
  t.lead_percent = (flags & 128u) != 0 ? 300 : 100;
  t.take_back = (flags & 32u) != 0;
  t.held_back = (flags & 64u) != 0 ? 1u + (a >> 1 & 3u) : 0u;
  t.checkpoint = 1u + (a & 31u);
  t.warm_up = (a >> 5) * 37u;
  t.min_segment = 1u + (b & 63u);
  t.min_plain_part = 1u + (b & 63u);
  t.max_span = 64u + (b >> 6) * 700u;
  t.segments_per_thread = 1u + (a >> 7);
  t.adapt = false;
  // Half the teams sleep at once, half spin first, so both waits are fuzzed.
  t.spin_microseconds = (a & 1u) != 0 ? 0 : 20;
  // Half plan a span's rest again after a segment the true chain missed
  // (drawn with the shortest segment's lowest bit, which nothing else
  // draws on its own).
  t.replan = (b & 1u) == 0;
  // Half dither two segments at a time (drawn with a bit each of the
  // checkpoint and the shortest segment, neither drawn alone).
  t.pairs = ((a ^ b) & 2u) == 0;
  return t;
}

// Teams are kept for later inputs that draw the same thread count and
// tuning (making threads for every input would cost most of the time); the
// least recently used of a few goes first.
ParallelQuantizer& team_for(unsigned threads, std::uint8_t a, std::uint8_t b, std::uint8_t flags) {
  struct Kept {
    unsigned key;
    std::unique_ptr<ParallelQuantizer> team;
  };
  static std::vector<Kept> kept;
  const unsigned key = (flags & 0xE0u) << 24 | threads << 16 | unsigned{a} << 8 | b;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].key != key) continue;
    std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return *kept.front().team;
  }
  if (kept.size() == 6) kept.pop_back();
  kept.insert(kept.begin(), Kept{key, std::make_unique<ParallelQuantizer>(threads, tuning_from(a, b, flags))});
  return *kept.front().team;
}

std::int16_t error_from(std::uint8_t byte) { return static_cast<std::int16_t>(byte % 125 - 63); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 9;
  if (size < kHeader) return 0;
  const unsigned threads = 1u + (data[0] & 15u);
  const bool no_dither = (data[0] & 16u) != 0;
  const test::DitherSetup& setup = test::kept_setup(data[1]);
  const DitherError start{error_from(data[4]), error_from(data[5]), error_from(data[6])};
  const std::uint8_t* words = data + kHeader;
  const std::size_t count = (size - kHeader) / 2;
  // Up to three calls: the error must carry on from one to the next.
  const std::size_t cut1 = count == 0 ? 0 : data[7] * count / 255, cut2 = cut1 + (count - cut1) * data[8] / 255;

  std::vector<PaletteIndex> expected(count), got(count, 0xEE);
  DitherError expected_error = start, error = start;
  quantize_span(words, count, expected.data(), *setup.map, *setup.table, no_dither, expected_error);

  ParallelQuantizer& team = team_for(threads, data[2], data[3], data[0]);
  fuzz::check(team.threads() == threads, "the team has the threads asked for");
  const std::size_t cuts[] = {0, cut1, cut2, count};
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    team.quantize(words + 2 * cuts[c], cuts[c + 1] - cuts[c], got.data() + cuts[c], *setup.map, *setup.table, no_dither,
                  error);
  }
  fuzz::check(got == expected, "indices equal quantize_span's");
  fuzz::check(error.r == expected_error.r && error.g == expected_error.g && error.b == expected_error.b,
              "the error left equals quantize_span's");
  return 0;
}
