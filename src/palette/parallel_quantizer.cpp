#include "palette/parallel_quantizer.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace dorvex {

namespace {

bool same_state(const DitherError& a, const DitherError& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Waits until `flag` holds `value` (set by another thread with release).
void wait_for(const std::atomic<std::uint32_t>& flag, std::uint32_t value) {
  for (std::uint32_t seen = flag.load(std::memory_order_acquire); seen != value;
       seen = flag.load(std::memory_order_acquire)) {
    flag.wait(seen, std::memory_order_acquire);
  }
}

void signal(std::atomic<std::uint32_t>& flag, std::uint32_t value) {
  flag.store(value, std::memory_order_release);
  flag.notify_all();
}

}  // namespace

// One segment of a shared-out span (or, without the dither, one thread's
// part). Its kept chain is the indices in [begin, end) together with the
// states at its checkpoints: checks[j] is the state on entry to block j
// (blocks of `checkpoint` pixels from `begin`), checks[blocks] the state at
// `end`, and each block's indices are what the dither gives from its entry
// state. Every pass keeps that true, so a chain that reaches a checkpoint in
// the kept state may take the kept indices from there on.
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  DitherError* checks = nullptr;
  std::size_t blocks = 0;
  DitherError ahead_end;           // the state at `end` of the chain dithered ahead
  std::size_t checked_pixels = 0;  // pixels dithered again from the previous segment's end
  // Generation numbers: the span whose ahead_end is ready, and whose second
  // pass is done (the last the segment's thread touches of the span).
  std::atomic<std::uint32_t> ahead_ready{0};
  std::atomic<std::uint32_t> done{0};
};

// Thread w (the caller is 0) takes segment w. The caller writes the span's
// fields, then wakes the threads it needs by their `wake` word; after it has
// seen every woken thread's segment done, nothing but the caller touches the
// span again.
struct ParallelQuantizer::Team {
  explicit Team(unsigned count, const ParallelTuning& t);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  void work(unsigned w);
  void run_part(unsigned w);
  // Dithers `segment` from `state` until it meets the kept chain; returns the
  // pixels dithered and whether it met.
  std::pair<std::size_t, bool> redo(Segment& segment, DitherError state) const;
  void dither_ahead(unsigned w);
  void quantize_span(const std::uint8_t* span_words, std::size_t count, PaletteIndex* span_indices, DitherError& error);
  void plain_span(std::size_t count);
  void dither_span(std::size_t count, DitherError& error);
  void wake(unsigned parts);

  unsigned threads;
  ParallelTuning tuning;
  SpeculationStats stats;
  std::size_t serial_left = 0;  // pixels still to run on one thread after a failed span
  std::size_t pause = 0;        // the next pause

  // The span being worked on.
  const std::uint8_t* words = nullptr;
  PaletteIndex* indices = nullptr;
  const InverseColorMap* map = nullptr;
  const DitherTable* table = nullptr;
  bool no_dither = false;
  std::size_t warm_up = 0;
  std::uint32_t generation = 0;

  std::vector<Segment> segments;
  std::vector<DitherError> checks;
  std::vector<PaletteIndex> scratch;  // warm-up indices, `tuning.warm_up` per thread
  std::vector<std::atomic<std::uint32_t>> wakes;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> team;
};

ParallelQuantizer::Team::Team(unsigned count, const ParallelTuning& t)
    : threads(std::max(count, 1u)),
      tuning(t),
      pause(t.pause),
      segments(threads),
      scratch(threads * t.warm_up),
      wakes(threads) {
  tuning.checkpoint = std::max<std::size_t>(tuning.checkpoint, 1);
  tuning.min_segment = std::max<std::size_t>(tuning.min_segment, 1);
  tuning.min_plain_part = std::max<std::size_t>(tuning.min_plain_part, 1);
  tuning.max_span = std::max<std::size_t>(tuning.max_span, 1);
  // Per segment at most one block cut short and the end state beyond the
  // full blocks.
  checks.resize(tuning.max_span / tuning.checkpoint + 2 * std::size_t{threads});
  team.reserve(threads - 1);
  for (unsigned w = 1; w < threads; ++w) team.emplace_back([this, w] { work(w); });
}

ParallelQuantizer::Team::~Team() {
  stopping.store(true, std::memory_order_release);
  for (unsigned w = 1; w < threads; ++w) {
    wakes[w].fetch_add(1, std::memory_order_release);
    wakes[w].notify_one();
  }
  for (std::thread& t : team) t.join();
}

void ParallelQuantizer::Team::work(unsigned w) {
  std::uint32_t seen = 0;
  for (;;) {
    wakes[w].wait(seen, std::memory_order_acquire);
    seen = wakes[w].load(std::memory_order_acquire);
    if (stopping.load(std::memory_order_acquire)) return;
    run_part(w);
  }
}

void ParallelQuantizer::Team::wake(unsigned parts) {
  for (unsigned w = 1; w < parts; ++w) {
    wakes[w].store(generation, std::memory_order_release);
    wakes[w].notify_one();
  }
}

// A woken thread's share of the span.
void ParallelQuantizer::Team::run_part(unsigned w) {
  Segment& s = segments[w];
  if (no_dither) {
    quantize_row(words + 2 * s.begin, s.end - s.begin, indices + s.begin, *map, *table, true, s.ahead_end);
  } else {
    dither_ahead(w);
    signal(s.ahead_ready, generation);
    const Segment& before = segments[w - 1];
    wait_for(before.ahead_ready, generation);
    s.checked_pixels = redo(s, before.ahead_end).first;
  }
  signal(s.done, generation);
}

// First pass of segment w >= 1: from a guessed state (no error) at
// `warm_up` pixels before the segment, whose indices are thrown away, then
// through the segment, keeping the state at every checkpoint.
void ParallelQuantizer::Team::dither_ahead(unsigned w) {
  Segment& s = segments[w];
  DitherError state;
  const std::size_t from = s.begin - warm_up;
  quantize_row(words + 2 * from, warm_up, scratch.data() + w * tuning.warm_up, *map, *table, false, state);
  for (std::size_t j = 0; j < s.blocks; ++j) {
    s.checks[j] = state;
    const std::size_t at = s.begin + j * tuning.checkpoint;
    const std::size_t n = std::min(tuning.checkpoint, s.end - at);
    quantize_row(words + 2 * at, n, indices + at, *map, *table, false, state);
  }
  s.checks[s.blocks] = state;
  s.ahead_end = state;
}

std::pair<std::size_t, bool> ParallelQuantizer::Team::redo(Segment& s, DitherError state) const {
  std::size_t dithered = 0;
  for (std::size_t j = 0;; ++j) {
    if (same_state(state, s.checks[j])) return {dithered, true};
    s.checks[j] = state;
    if (j == s.blocks) return {dithered, false};
    const std::size_t at = s.begin + j * tuning.checkpoint;
    const std::size_t n = std::min(tuning.checkpoint, s.end - at);
    quantize_row(words + 2 * at, n, indices + at, *map, *table, false, state);
    dithered += n;
  }
}

void ParallelQuantizer::Team::plain_span(std::size_t count) {
  const unsigned parts = static_cast<unsigned>(std::min<std::size_t>(threads, count / tuning.min_plain_part));
  if (parts < 2) {
    DitherError unused;
    quantize_row(words, count, indices, *map, *table, true, unused);
    return;
  }
  ++generation;
  for (unsigned w = 0; w < parts; ++w) {
    segments[w].begin = count * w / parts;
    segments[w].end = count * (w + 1) / parts;
  }
  wake(parts);
  DitherError unused;
  quantize_row(words, segments[0].end, indices, *map, *table, true, unused);
  for (unsigned w = 1; w < parts; ++w) wait_for(segments[w].done, generation);
}

void ParallelQuantizer::Team::dither_span(std::size_t count, DitherError& error) {
  stats.pixels += count;
  const std::size_t parts = std::min<std::size_t>(threads, count / tuning.min_segment);
  if (parts < 2 || serial_left > 0) {
    serial_left -= std::min(serial_left, count);
    quantize_row(words, count, indices, *map, *table, false, error);
    return;
  }
  const unsigned n = static_cast<unsigned>(parts);
  ++generation;
  // Every thread dithers about as many pixels in the first pass: the first
  // segment is longer by the warm-up the others run.
  warm_up = std::min(tuning.warm_up, count / (2 * n));
  const std::size_t length = (count - warm_up) / n;
  DitherError* next_check = checks.data();
  for (unsigned w = 0; w < n; ++w) {
    Segment& s = segments[w];
    s.begin = w == 0 ? 0 : count - (n - w) * length;
    s.end = count - (n - 1 - w) * length;
    s.blocks = (s.end - s.begin + tuning.checkpoint - 1) / tuning.checkpoint;
    s.checks = next_check;
    next_check += s.blocks + 1;
  }
  wake(n);
  // The first segment from the true state: exact.
  DitherError state = error;
  quantize_row(words, segments[0].end, indices, *map, *table, false, state);
  segments[0].ahead_end = state;
  signal(segments[0].ahead_ready, generation);
  // Then each later segment from the true state in turn, only as far as it
  // takes to meet the kept chain.
  std::size_t serial = 0, longest = segments[0].end, met = 0, checked = 0;
  for (unsigned w = 1; w < n; ++w) {
    Segment& s = segments[w];
    wait_for(s.done, generation);
    const auto [dithered, meets] = redo(s, state);
    state = s.checks[s.blocks];
    serial += dithered;
    checked += s.checked_pixels;
    met += meets ? 1 : 0;
    longest = std::max(longest, warm_up + (s.end - s.begin) + s.checked_pixels);
  }
  error = state;
  ++stats.spans;
  stats.segments += n - 1;
  stats.met += met;
  stats.pixels_redone += serial + checked;
  stats.pixels_serial += serial;
  // The time taken was about that of the longest share plus the serial
  // part; where that comes near one thread's time, the chains did not meet.
  if (4 * (longest + serial) > 3 * count) {
    ++stats.spans_failed;
    if (tuning.adapt) {
      serial_left = pause;
      pause = std::min(tuning.max_pause, 4 * pause);
    }
  } else {
    pause = tuning.pause;
  }
}

void ParallelQuantizer::Team::quantize_span(const std::uint8_t* span_words, std::size_t count,
                                            PaletteIndex* span_indices, DitherError& error) {
  words = span_words;
  indices = span_indices;
  if (no_dither) {
    plain_span(count);
  } else {
    dither_span(count, error);
  }
}

ParallelQuantizer::ParallelQuantizer(unsigned threads) : ParallelQuantizer(threads, ParallelTuning{}) {}

ParallelQuantizer::ParallelQuantizer(unsigned threads, const ParallelTuning& tuning)
    : team_(std::make_unique<Team>(threads, tuning)) {}

ParallelQuantizer::~ParallelQuantizer() = default;

unsigned ParallelQuantizer::threads() const { return team_->threads; }

void ParallelQuantizer::quantize(const std::uint8_t* words, std::size_t count, PaletteIndex* indices,
                                 const InverseColorMap& map, const DitherTable& table, bool no_dither,
                                 DitherError& error) {
  Team& t = *team_;
  if (t.threads == 1) {
    if (!no_dither) t.stats.pixels += count;
    quantize_row(words, count, indices, map, table, no_dither, error);
    return;
  }
  t.map = &map;
  t.table = &table;
  t.no_dither = no_dither;
  // Long spans go in even parts of at most max_span pixels, which bounds the
  // checkpoints kept.
  const std::size_t parts = (count + t.tuning.max_span - 1) / t.tuning.max_span;
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t from = count * p / parts, to = count * (p + 1) / parts;
    t.quantize_span(words + 2 * from, to - from, indices + from, error);
  }
}

SpeculationStats ParallelQuantizer::stats() const { return team_->stats; }

}  // namespace dorvex
