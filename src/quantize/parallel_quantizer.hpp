// Quantization of long spans of pixels by a team of threads, with exactly the
// bytes one thread gives. The dither's chain runs through a span as a plain
// sequence of pixels (rows and files follow one another), so a span may hold
// the rows of several images.
//
// The dither is split into segments, one or more per thread. Every segment
// but the first is offered to the team, two neighbours at a time, to be
// dithered ahead from a guessed state (after a warm-up run over the pixels
// before it), with its state kept at checkpoints. Then each segment is
// dithered again from the end state the segment before reached, and
// finally, one after another, from the true
// state, each time only until the chain's state equals the kept one at a
// checkpoint: from there on the chains are the same (the dither is
// deterministic), so the kept indices stand. The team claims the segments
// from the last ones down, and the calling thread, once its segment 0 is
// done, takes back each next pair no thread has claimed and carries the
// true chain on through it: a thread that does not come in time costs no
// wait, no guess and no second pass. Where the true chain runs through a
// whole segment without meeting, the rest of the span is planned again from
// the true state there. The threads are a TaskTeam
// (common/task_team.hpp), which runs the steps' tasks; what is shared out,
// and in what order, is this file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/task_team.hpp"
#include "common/thread_start.hpp"
#include "quantize/quantizer.hpp"

namespace dorvex {

// Counts since the team was made, for benchmarks: how often work done ahead
// on a guessed dither state could be used.
struct SpeculationStats {
  std::uint64_t pixels = 0;         // pixels quantized with the dither
  std::uint64_t segments = 0;       // segments offered to the team to dither ahead from a guessed state
  std::uint64_t carried = 0;        // of those, segments the true chain reached before any team thread claimed them
  std::uint64_t met = 0;            // of the others, segments where the true chain met the guessed one (indices kept)
  std::uint64_t pixels_redone = 0;  // pixels dithered a second time, from the segment before's end or the true state
  std::uint64_t pixels_serial = 0;  // of those, pixels redone by the one thread that holds the true state
  std::uint64_t spans = 0;          // dithered spans (or parts of spans) shared out, each once however often planned
  std::uint64_t spans_failed = 0;   // of those, spans where so few chains met that one thread was as fast
  std::uint64_t spans_of_runs = 0;  // spans long enough to share out but kept on one thread for their cycles
  std::uint64_t replans = 0;        // times the rest of a span was planned again from the true state
};

// How the team shares out the work; the defaults suit spans of a million
// pixels or more. Benchmarks and tests change them to measure or to reach
// every path on small inputs.
struct ParallelTuning {
  std::size_t checkpoint = 256;         // pixels between kept dither states
  std::size_t warm_up = 2048;           // pixels a guessed chain runs before its segment
  std::size_t segments_per_thread = 2;  // segments a span is cut into, per thread (a late one leaves half its share)
  std::size_t min_segment = 16384;      // shortest segment worth dithering ahead
  std::size_t min_plain_part = 65536;   // shortest part worth a thread of its own without the dither
  std::size_t max_span = 1u << 22;      // longest span shared out at once (bounds the checkpoint memory)
  std::size_t pause = 1u << 22;         // pixels run on one thread after a failed span (grows fourfold per failure)
  std::size_t max_pause = 1u << 28;     // the longest such pause
  bool adapt = true;                    // pause after failed spans; off: always share out
  bool runs_alone = true;               // with adapt: a span one thread repeats mostly from cycles stays on it
  std::size_t spin_microseconds = 50;   // how long a waiting thread spins before it sleeps
  // Segment 0, which the calling thread dithers from the true state, in per
  // cent of each other segment's length (beside the warm-up it is longer by):
  // over 100 where the team's threads share their cores with other work.
  std::size_t lead_percent = 100;
  // Once segment 0 is done, the calling thread takes back each next segment
  // no team thread has claimed and carries the true chain on through it;
  // off: it waits for the team (tests reach the guessed chains on small
  // spans with it, where the team's threads come too late).
  bool take_back = true;
  // Where the true chain runs through a whole segment without meeting the
  // kept one, and enough of the span is left to share out, the rest is
  // planned again from the true state there: a span's guesses are all made
  // from its start, so once the true chain has left their residue classes
  // (a channel cleared or saturated on it alone), no later segment meets
  // either. Off: every segment is checked as first planned.
  bool replan = true;
  // The first so many segments after segment 0 are never offered to the
  // team, as if no thread had come for them: tests reach the carrying on of
  // the true chain with it.
  std::size_t held_back = 0;
  // The team's threads dither two neighbouring segments ahead at once, in
  // one loop (dither_pair), and the calling thread takes both back together;
  // off: one segment at a time.
  bool pairs = true;
};

// A team of threads that quantizes spans of pixels together.
class ParallelQuantizer {
 public:
  // `threads` counts the calling thread; 1 starts no thread at all.
  explicit ParallelQuantizer(unsigned threads);
  // The same with other tuning.
  ParallelQuantizer(unsigned threads, const ParallelTuning& tuning);
  // The same, its threads started through `starts`: a thread that cannot be
  // started leaves the team smaller (down to the calling thread alone), never
  // the bytes different.
  ParallelQuantizer(unsigned threads, const ParallelTuning& tuning, ThreadStarts& starts);
  ParallelQuantizer(const ParallelQuantizer&) = delete;
  ParallelQuantizer& operator=(const ParallelQuantizer&) = delete;
  ~ParallelQuantizer();

  // The number of threads that share the work, the calling one included: the
  // number asked for, or fewer where threads could not be started.
  unsigned threads() const;

  // Quantizes `count` TGA pixel words at `words` into `indices` byte for byte
  // as quantize_span(words, count, indices, map, table, no_dither, error) does,
  // and leaves `error` as it would. One call at a time.
  void quantize(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const InverseColorMap& map,
                const DitherTable& table, bool no_dither, DitherError& error);

  // Runs tasks 0 to `count` - 1 of other work on the team's threads and the
  // calling one between quantize calls; returns once every one has run (as
  // TaskTeam::run).
  void run_tasks(std::size_t count, TeamTasks tasks);

  // What the speculation achieved so far.
  SpeculationStats stats() const;

 private:
  struct Team;
  std::unique_ptr<Team> team_;
};

}  // namespace dorvex
