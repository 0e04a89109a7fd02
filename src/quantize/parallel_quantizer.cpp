#include "quantize/parallel_quantizer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

#include "common/bytes.hpp"
#include "common/task_team.hpp"
#include "quantize/cycle_sample.hpp"

namespace dorvex {

namespace {

bool same_state(const DitherError& a, const DitherError& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Sums of each channel's level (red, green, blue) over some pixel words.
struct LevelSums {
  std::uint64_t level[3] = {};
};

LevelSums sum_levels(const std::uint8_t* words, std::size_t count) {
  // Four pixel words at a time in one 64-bit word: each channel's levels,
  // masked into the four 16-bit lanes, are added lane by lane, and the lanes
  // (which hold 2,047 additions of 31) are added up before they could carry.
  constexpr std::uint64_t kLanes = 0x001F001F001F001Fu;
  constexpr std::size_t kRound = 4 * 2047;
  auto lane_sum = [](std::uint64_t v) { return (v & 0xFFFFu) + (v >> 16 & 0xFFFFu) + (v >> 32 & 0xFFFFu) + (v >> 48); };
  LevelSums sums;
  std::size_t x = 0;
  while (count - x >= 4) {
    const std::size_t end = x + std::min(kRound, (count - x) / 4 * 4);
    std::uint64_t red = 0, green = 0, blue = 0;
    for (; x < end; x += 4) {
      const std::uint8_t* p = words + 2 * x;
      const std::uint64_t v = std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
                              std::uint64_t{p[3]} << 24 | std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 |
                              std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
      blue += v & kLanes;
      green += v >> 5 & kLanes;
      red += v >> 10 & kLanes;
    }
    sums.level[0] += lane_sum(red);
    sums.level[1] += lane_sum(green);
    sums.level[2] += lane_sum(blue);
  }
  for (; x < count; ++x) {
    const unsigned w = load_u16le(words + 2 * x);
    sums.level[0] += w >> 10 & 31u;
    sums.level[1] += w >> 5 & 31u;
    sums.level[2] += w & 31u;
  }
  return sums;
}

// Where every palette value a channel can take (of the entries the map
// uses) is the same modulo m, the difference between two chains' errors in
// that channel stays the same modulo m for as long as neither chain clears
// or saturates the channel: chains in different classes cannot meet. The
// built-in palette's greens are all 3 modulo 6 and its blues 0 modulo 21.
// A guess in the class the true chain would be in had it never cleared or
// saturated a channel (known from its start state and the sum of the
// components since) meets the true chain far more often than a fixed guess.
struct ChannelClasses {
  int modulus[3] = {1, 1, 1};  // 1: no classes
  int residue[3] = {0, 0, 0};  // every value is `residue` modulo `modulus`

  // The state nearest to no error in that class `pixels` pixels after the
  // start state `start`, `sums` holding the level sums over those pixels.
  DitherError guess(const DitherError& start, const LevelSums& sums, std::size_t pixels) const {
    const int starts[3] = {start.r, start.g, start.b};
    std::int16_t out[3] = {};
    for (int c = 0; c < 3; ++c) {
      const auto m = static_cast<std::uint64_t>(modulus[c]);
      if (m <= 1) continue;
      // At each pixel the error gains 2 x level and loses the entry's value.
      const auto gained = static_cast<std::int64_t>((2 * (sums.level[c] % m)) % m);
      const auto lost = static_cast<std::int64_t>((pixels % m) * static_cast<std::uint64_t>(residue[c]) % m);
      const auto mod = static_cast<std::int64_t>(m);
      std::int64_t k = ((starts[c] + gained - lost) % mod + mod) % mod;
      if (2 * k > mod) k -= mod;
      out[c] = static_cast<std::int16_t>(k);
    }
    return DitherError{out[0], out[1], out[2]};
  }
};

// The classes of the palette values the dither subtracts, read from the
// table (a key whose code in a channel stands for saturation holds no value
// for that channel). Where no modulus holds for every value, the one that
// holds for most keys still makes good guesses (the built-in palette's reds
// are 0 modulo 9 but for the entries of its two in-between greens).
ChannelClasses channel_classes(const DitherTable& table) {
  ChannelClasses classes;
  const std::size_t fields[3] = {DitherTable::kMinusRed, DitherTable::kMinusGreen, DitherTable::kMinusBlue};
  const unsigned shifts[3] = {10, 5, 0};
  for (int c = 0; c < 3; ++c) {
    std::array<std::uint32_t, 64> keys{};  // keys holding each value
    std::uint32_t total = 0;
    for (std::size_t key = 0; key < kColorCount; ++key) {
      if (((key >> shifts[c]) & 31u) == 16) continue;
      const unsigned value = (256u - table.entries[DitherTable::kRecord * key + fields[c]]) & 0xFFu;
      if (value < 64) {
        ++keys[value];
        ++total;
      }
    }
    // The modulus that holds for every value, else the largest whose most
    // common residue holds for two thirds of the keys and for more than one
    // value. A single value fixes the difference between chains outright,
    // which no class can stand for.
    int lowest = -1, exact = 0;
    for (int v = 0; v < 64; ++v) {
      if (keys[static_cast<std::size_t>(v)] == 0) continue;
      if (lowest < 0) {
        lowest = v;
      } else {
        exact = std::gcd(exact, v - lowest);
      }
    }
    if (exact > 1) {
      classes.modulus[c] = exact;
      classes.residue[c] = lowest % exact;
      continue;
    }
    for (int m = 63; m >= 2 && exact == 1; --m) {
      std::array<std::uint64_t, 64> by_residue{};
      std::array<int, 64> values{};
      for (std::size_t v = 0; v < 64; ++v) {
        const std::size_t r = v % static_cast<std::size_t>(m);
        by_residue[r] += keys[v];
        values[r] += keys[v] != 0 ? 1 : 0;
      }
      const auto best =
          static_cast<std::size_t>(std::max_element(by_residue.begin(), by_residue.begin() + m) - by_residue.begin());
      if (values[best] >= 2 && 3 * by_residue[best] >= 2 * std::uint64_t{total}) {
        classes.modulus[c] = m;
        classes.residue[c] = static_cast<int>(best);
        break;
      }
    }
  }
  return classes;
}

}  // namespace

// One segment of a shared-out span (or, without the dither, one part). Its
// kept chain is the indices in [begin, end) together with the states at its
// checkpoints: checks[j] is the state on entry to block j (blocks of
// `checkpoint` pixels from `begin`), checks[blocks] the state at `end`, and
// each block's indices are what the dither gives from its entry state. Every
// pass keeps that so, which lets a chain that reaches a checkpoint in the
// kept state take the kept indices from there on. The second pass, from the
// end the segment before reached, keeps a chain of its own beside it in the
// same way (states in `second`, indices in the span's second-pass buffer),
// up to where it meets the first: the true chain takes whichever it meets.
// (Written over the first, as it once was, a second pass from a wrong end
// threw away a first chain that the true one would have met: on a smooth
// gradient, every other segment.)
//
// The indices in [begin, end), checks[0..blocks] and the second chain pass
// through three hands in turn, each hand-over ordered by an atomic: the
// thread that dithers the segment ahead, then whoever finishes the second of
// the chains of this segment and the one before dithered ahead (`ready`),
// then the calling thread (`checked`).
struct Segment {
  // Written by the calling thread while it plans the span; read by every
  // task of the span (ordered by the team's publish).
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t ahead_from = 0;  // where the chain dithered ahead starts (its warm-up)
  DitherError* checks = nullptr;
  DitherError* second = nullptr;  // the second pass's states, as many places as `checks`
  std::size_t blocks = 0;
  // Level sums from ahead_from to the next segment's. Written by the task
  // that sums them before its release increment of the span's `sums_done`;
  // read by the tasks dithering ahead once they acquired it at its total.
  LevelSums sums;
  // The state at `end` of the chain dithered ahead (for segment 0 and the
  // last segment the calling thread carried the true chain through, the true
  // one). Written by the thread dithering it ahead before its increments of
  // `ready` of this segment and the next; read by the thread redoing the
  // next segment, whose increment (the second) acquires it.
  DitherError ahead_end;
  // Whether that chain is the true one (the calling thread carried it):
  // the next segment's second pass then starts from the true state and
  // writes over the chain dithered ahead instead of keeping its own. Set
  // and reset like `ahead_end`, by the calling thread while it plans.
  bool ahead_true = false;
  // Written by the thread redoing the segment from the segment before's end
  // before its release store of `checked`; read by the calling thread after
  // it acquired that store.
  std::size_t checked_pixels = 0;  // pixels dithered again from the previous segment's end
  bool ahead_kept = false;         // that pass met the chain dithered ahead before `end`
  bool in_place = false;           // that pass wrote over the chain dithered ahead
  bool second_met = false;         // that pass met the chain dithered ahead, at `second_end` (or at `end`)
  std::size_t second_end = 0;      // the blocks before it are the second chain's own; blocks if it ran through
  // How many of the two chains dithered ahead (of this segment and the one
  // before) are done: whoever finishes the second dithers this segment again
  // from the end of the one before. Reset (relaxed) by the calling thread
  // while it plans, which the publish orders before the tasks; incremented
  // acquire-release by the two threads that dither those chains ahead.
  std::atomic<std::uint32_t> ready{0};
  // The span's `round` whose second pass is done. Stored with release by the
  // thread that did it; waited for with acquire by the calling thread.
  std::atomic<std::uint32_t> checked{0};
};

// One shared-out span: what its tasks read, and its segments.
//
// Every field but the segments' atomics and `sums_done` is written only by
// the calling thread while it plans the span, before the team's publish,
// which orders them before every task of the span. The fields are planned
// again for the next span only once every task of this one has run: the
// calling thread has seen every segment's `checked` in between.
struct SpanWork {
  const std::uint8_t* words = nullptr;
  std::size_t count = 0;
  PaletteIndex* indices = nullptr;
  const InverseColorMap* map = nullptr;
  const DitherTable* table = nullptr;
  ChannelClasses classes;
  // The true state at the span's start, which the guesses are made from.
  DitherError base;
  std::size_t warm_up = 0;
  std::size_t segment_count = 0;
  // The segments offered to the team, from `first_ahead` on (those before
  // it are held back), go in `units` of `per_unit` neighbours (the last unit
  // may hold fewer): one task dithers a unit's segments ahead.
  std::size_t first_ahead = 1;
  std::size_t per_unit = 1;
  std::size_t units = 0;
  std::uint32_t round = 0;  // counts the spans planned; what `checked` holds once done
  std::vector<Segment> segments;
  std::vector<DitherError> checks;
  std::vector<DitherError> second_checks;  // the second passes' states, at the places of `checks`
  // Level-sum tasks done: incremented acquire-release by each such task;
  // waited for at its total with acquire by the tasks dithering ahead. Reset
  // (relaxed) by the calling thread while it plans, before the publish.
  std::atomic<std::uint32_t> sums_done{0};
  // The `round` whose segments after a missed one the calling thread gave
  // up, to plan them again: stored (relaxed) by the calling thread, read
  // (relaxed) by the tasks at each checkpoint, which then stop dithering
  // ahead or again. Nothing they leave is read; the calling thread plans
  // that stretch again only once every task of the round has run (each
  // still counts itself in `ready`, `checked` and `sums_done`).
  std::atomic<std::uint32_t> given_up{0};
  // The team's, set when it is made, then read-only.
  std::size_t checkpoint = 0;
  std::chrono::microseconds spin{0};
  PaletteIndex* scratch = nullptr;  // warm-up indices, `scratch_stride` (two warm-ups) per thread, each thread's own
  std::size_t scratch_stride = 0;
  // The second passes' indices, at the span's places (each segment's own
  // stretch passes through the hands of its indices).
  PaletteIndex* second_indices = nullptr;
};

// The team's share of a span. Without the dither the tasks are the parts,
// and the team waits for all of them. With it, the tasks are first the level
// sums of the segments (for the guesses), then the segments to dither ahead,
// from the last one down (segment 0, from the true state, is the caller's,
// and so is each next one still unclaimed once it is done), each task two
// neighbours at once (SpanWork's units); whoever
// finishes the second of two neighbouring segments dithers the later one
// again from the earlier one's end. The caller then checks segment after
// segment from the true state and, while the next check must wait, takes
// tasks itself.
//
// The stats and the pause are the calling thread's alone (no task reads
// them).
struct ParallelQuantizer::Team {
  Team(unsigned count, const ParallelTuning& t, ThreadStarts& starts);

  // Quantizes one part of at most `max_span` pixels of a call.
  void quantize_part(const std::uint8_t* span_words, std::size_t count, PaletteIndex* span_indices, DitherError& error);
  // Without the dither: the span cut into even parts, one task each.
  void plain_span(const std::uint8_t* span_words, std::size_t count, PaletteIndex* span_indices);
  // The task quantizing plain part `part`.
  void plain_part(std::size_t part);

  // With the dither: the steps below in turn, or the span on this thread alone.
  void dither_span(const std::uint8_t* span_words, std::size_t count, PaletteIndex* span_indices, DitherError& error);
  // How many segments a span is cut into; under 2 where it stays on this
  // thread (too short, during a pause after failed spans, or it repeats
  // cheaply from cycles). Taken once for each span.
  std::size_t segments_for(const std::uint8_t* span_words, std::size_t count);
  // Lays out `n` >= 2 segments over a span in `work` and publishes its tasks,
  // their guesses made from the true state `base` at its start.
  void plan_and_publish(const std::uint8_t* span_words, std::size_t count, PaletteIndex* span_indices, std::size_t n,
                        const DitherError& base);
  // Dithers segment 0 of `work` from the true state `error`, and goes on
  // through each next unit no team thread has claimed, taking it back.
  struct First {
    std::size_t last = 0;    // the last segment so dithered
    std::size_t redone = 0;  // pixels of the units taken back dithered twice
  };
  First dither_first(const DitherError& error);
  // Carries the true chain on from `state` (left at their end) through
  // segments k and k + 1, taken back together: through k beside a chain
  // guessed from it through k + 1 (dither_pair), then through k + 1 only
  // until it meets that chain. Returns the pixels dithered twice.
  std::size_t carry_pair(std::size_t k, DitherError& state);
  // What checking the span from the true state took.
  struct Splice {
    std::size_t through = 0;        // pixels of the span checked: all, or up to where its rest is planned again
    std::size_t serial = 0;         // pixels the calling thread dithered again from the true state
    std::size_t checked = 0;        // pixels dithered again from the segment before's end
    std::size_t longest_check = 0;  // the most of those in one segment
    std::size_t met = 0;            // segments whose guessed chain met the true one
    std::size_t carried = 0;        // segments the true chain ran on through, never offered or taken back
  };
  // Dithers each segment after `carried` (the last one dithered from the
  // true state by dither_first) from the true state as far as it takes to
  // meet the kept chain, once its second pass is done, meanwhile taking
  // tasks of the span; leaves in `error` the true state at the end of what
  // it checked. Stops after a segment the true chain ran through without
  // meeting, where the rest is worth planning again (tuning.replan), once
  // every task of the span has run.
  Splice check_and_splice(const First& first, DitherError& error);
  // Adds a planned part of a span to the stats; returns about how long it
  // took, in pixels dithered one after another.
  std::size_t account(const Splice& splice);
  // Sets the pause after a span of `count` pixels whose planned parts took
  // `critical` (account) where that comes near one thread's time.
  void judge(std::size_t critical, std::size_t count);

  // The task summing a segment's levels, or dithering a unit's segments ahead.
  static void dither_task(SpanWork& w, std::size_t task, unsigned worker);
  // The task that dithers `unit` ahead: those of the last units come first.
  static std::size_t unit_task(const SpanWork& w, std::size_t unit) { return w.segment_count - 1 + w.units - 1 - unit; }
  // Dithers segment i >= 1 ahead on team thread `worker`.
  static void dither_segment_ahead(SpanWork& w, std::size_t i, unsigned worker);
  // Dithers segments i >= 1 and i + 1, of one length, ahead together.
  static void dither_pair_ahead(SpanWork& w, std::size_t i, unsigned worker);
  // Segment i's chain is done (dithered ahead, or the true one); redoes the
  // segments from `first` on (i or i + 1) that it completes.
  static void chain_done(SpanWork& w, std::size_t i, std::size_t first);
  struct Redone {
    std::size_t pixels;  // pixels dithered
    bool met;
    std::size_t block;  // where it met
  };
  // The second pass: dithers `segment` from `state` into its second chain
  // until it meets the chain dithered ahead, or until the calling thread
  // gives up the round's segments.
  // With `in_place` (from the true state) it writes over that chain as it
  // goes instead.
  static Redone second_pass(const SpanWork& w, Segment& segment, DitherError state, bool in_place);
  // The check: dithers `segment` from the true `state` until it meets one
  // of its kept chains, and takes that chain's indices from there; leaves in
  // `state` the true state at its end. `ahead` tells whether indices dithered
  // ahead from the guess stand.
  struct Checked : Redone {
    bool ahead;
  };
  static Checked check(const SpanWork& w, Segment& segment, DitherError& state);

  ParallelTuning tuning;
  SpeculationStats stats;
  std::size_t serial_left = 0;  // pixels still to run on one thread after a failed span
  std::size_t pause = 0;        // the next such pause

  // The call's map and table; without the dither, its span.
  const InverseColorMap* map = nullptr;
  const DitherTable* table = nullptr;
  bool no_dither = false;
  const std::uint8_t* words = nullptr;
  PaletteIndex* indices = nullptr;
  std::vector<Segment> parts;  // without the dither: each part's begin and end

  const DitherTable* classes_of = nullptr;  // the table `classes` was read from
  ChannelClasses classes;
  SpanWork work;
  std::vector<PaletteIndex> scratch;  // warm-up indices, two `tuning.warm_up` per thread, each thread's own
  std::unique_ptr<PaletteIndex[]> second_indices;  // the second passes' indices, `tuning.max_span`
  // Last: destroyed first, joining its threads before the fields they use go.
  TaskTeam team;
};

namespace {
// The most segments (or parts) of one span. The dither publishes 2 (n - 1)
// tasks for n segments.
constexpr std::size_t kMostSegments = 16384;
static_assert(2 * (kMostSegments - 1) <= TaskTeam::kMostTasks, "a span's dither tasks fit the team's counter");
static_assert(kMostSegments <= TaskTeam::kMostTasks, "a span's plain parts fit the team's counter");

// `t` with every length the team divides by or steps through at least 1.
ParallelTuning usable(const ParallelTuning& t) {
  ParallelTuning u = t;
  u.checkpoint = std::max<std::size_t>(u.checkpoint, 1);
  u.segments_per_thread = std::max<std::size_t>(u.segments_per_thread, 1);
  u.min_segment = std::max<std::size_t>(u.min_segment, 1);
  u.min_plain_part = std::max<std::size_t>(u.min_plain_part, 1);
  u.max_span = std::max<std::size_t>(u.max_span, 1);
  u.lead_percent = std::clamp<std::size_t>(u.lead_percent, 1, 10000);
  return u;
}

LevelSums operator+(LevelSums a, const LevelSums& b) {
  for (int c = 0; c < 3; ++c) a.level[c] += b.level[c];
  return a;
}
}  // namespace

ParallelQuantizer::Team::Team(unsigned count, const ParallelTuning& t, ThreadStarts& starts)
    : tuning(usable(t)),
      pause(t.pause),
      team(count, std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(t.spin_microseconds)), starts) {
  // Sized for the threads asked for: a team left smaller by a failed start
  // cuts its spans as the full team would.
  const std::size_t asked = std::max(count, 1u);
  const std::size_t most = std::min(kMostSegments, tuning.segments_per_thread * asked);
  parts = std::vector<Segment>(most);
  work.segments = std::vector<Segment>(most);
  // Per segment at most one block cut short and the end state beyond the
  // full blocks.
  work.checks.resize(tuning.max_span / tuning.checkpoint + 2 * most);
  work.second_checks.resize(work.checks.size());
  // Left unwritten: only the stretches second passes dither are touched.
  second_indices = std::make_unique_for_overwrite<PaletteIndex[]>(tuning.max_span);
  work.second_indices = second_indices.get();
  scratch.resize(asked * 2 * tuning.warm_up);
  work.checkpoint = tuning.checkpoint;
  work.spin = team.spin();
  work.scratch = scratch.data();
  work.scratch_stride = 2 * tuning.warm_up;
}

void ParallelQuantizer::Team::quantize_part(const std::uint8_t* span_words, std::size_t count,
                                            PaletteIndex* span_indices, DitherError& error) {
  if (no_dither) {
    plain_span(span_words, count, span_indices);
  } else {
    dither_span(span_words, count, span_indices, error);
  }
}

void ParallelQuantizer::Team::plain_span(const std::uint8_t* span_words, std::size_t count,
                                         PaletteIndex* span_indices) {
  const std::size_t n = std::min(parts.size(), count / tuning.min_plain_part);
  if (n < 2) {
    DitherError unused;
    quantize_span(span_words, count, span_indices, *map, *table, true, unused);
    return;
  }
  words = span_words;
  indices = span_indices;
  for (std::size_t w = 0; w < n; ++w) {
    parts[w].begin = count * w / n;
    parts[w].end = count * (w + 1) / n;
  }
  team.run(n, {[](void* t, std::size_t part, unsigned) { static_cast<Team*>(t)->plain_part(part); }, this});
}

void ParallelQuantizer::Team::plain_part(std::size_t part) {
  const Segment& s = parts[part];
  DitherError unused;
  quantize_span(words + 2 * s.begin, s.end - s.begin, indices + s.begin, *map, *table, true, unused);
}

void ParallelQuantizer::Team::dither_span(const std::uint8_t* span_words, std::size_t count, PaletteIndex* span_indices,
                                          DitherError& error) {
  stats.pixels += count;
  std::size_t n = segments_for(span_words, count);
  if (n < 2) {
    quantize_span(span_words, count, span_indices, *map, *table, false, error);
    return;
  }
  ++stats.spans;
  // Each part from the true state where the part before stopped.
  std::size_t critical = 0;
  bool guessed = false;  // some segment's guess was used, not only carried through
  for (std::size_t done = 0;;) {
    plan_and_publish(span_words + 2 * done, count - done, span_indices + done, n, error);
    const Splice splice = check_and_splice(dither_first(error), error);
    critical += account(splice);
    guessed = guessed || splice.carried + 1 < n;
    done += splice.through;
    if (done == count) break;
    ++stats.replans;
    n = std::min(work.segments.size(), (count - done) / tuning.min_segment);
  }
  if (guessed) judge(critical, count);
}

std::size_t ParallelQuantizer::Team::segments_for(const std::uint8_t* span_words, std::size_t count) {
  const std::size_t n = std::min(work.segments.size(), count / tuning.min_segment);
  // A pause left for less than half of this span ends here.
  if (2 * serial_left < count) serial_left = 0;
  const bool runs =
      n >= 2 && serial_left == 0 && tuning.adapt && tuning.runs_alone && repeats_cheaply(span_words, count, *table);
  if (n < 2 || serial_left > 0 || runs) {
    serial_left -= std::min(serial_left, count);
    if (runs) ++stats.spans_of_runs;
    return 1;
  }
  return n;
}

void ParallelQuantizer::Team::plan_and_publish(const std::uint8_t* span_words, std::size_t count,
                                               PaletteIndex* span_indices, std::size_t n, const DitherError& base) {
  if (classes_of != table) {
    classes = channel_classes(*table);
    classes_of = table;
  }
  SpanWork& w = work;
  w.words = span_words;
  w.count = count;
  w.indices = span_indices;
  w.map = map;
  w.table = table;
  w.classes = classes;
  w.base = base;
  w.segment_count = n;
  ++w.round;
  // Segment 0 is longer by the warm-up the others run first, and weighs
  // lead_percent against their 100; it is at least the warm-up long, since
  // the later segments share out less than count - warm_up.
  w.warm_up = std::min(tuning.warm_up, count / (2 * n));
  const std::size_t length = (count - w.warm_up) * 100 / (100 * (n - 1) + tuning.lead_percent);
  DitherError* next_check = w.checks.data();
  for (std::size_t i = 0; i < n; ++i) {
    Segment& s = w.segments[i];
    s.begin = i == 0 ? 0 : count - (n - i) * length;
    s.end = count - (n - 1 - i) * length;
    s.ahead_from = i == 0 ? 0 : s.begin - w.warm_up;
    s.blocks = (s.end - s.begin + tuning.checkpoint - 1) / tuning.checkpoint;
    s.checks = next_check;
    s.second = w.second_checks.data() + (next_check - w.checks.data());
    next_check += s.blocks + 1;
    s.ahead_true = false;
    s.ready.store(0, std::memory_order_relaxed);
  }
  w.sums_done.store(0, std::memory_order_relaxed);
  w.first_ahead = 1 + std::min(tuning.held_back, n - 1);
  w.per_unit = tuning.pairs ? 2 : 1;
  w.units = (n - w.first_ahead + w.per_unit - 1) / w.per_unit;
  team.publish(n - 1 + w.units, {[](void* c, std::size_t task, unsigned worker) {
                                   SpanWork& sw = *static_cast<SpanWork*>(c);
                                   dither_task(sw, task, worker);
                                 },
                                 &w});
}

ParallelQuantizer::Team::First ParallelQuantizer::Team::dither_first(const DitherError& error) {
  // The first segment from the true state: exact.
  SpanWork& w = work;
  const std::size_t n = w.segment_count;
  DitherError state = error;
  quantize_span(w.words, w.segments[0].end, w.indices, *w.map, *w.table, false, state);
  // A unit no thread has claimed yet would start late, after a wake-up, and
  // still have to be checked: this thread holds the true state at its start
  // and goes straight on. A unit's task is the team's last while the units
  // before it are taken back. Segments held back go on the same way, in
  // pairs while two are left.
  First first;
  std::size_t& last = first.last;
  while (last + 1 < n) {
    std::size_t take = std::min(w.per_unit, n - 1 - last);  // segments carried on through next
    if (last + 1 < w.first_ahead) {
      take = std::min(take, w.first_ahead - (last + 1));
    } else if (!tuning.take_back || !team.withdraw(unit_task(w, (last + 1 - w.first_ahead) / w.per_unit))) {
      break;
    }
    if (take == 2) {
      first.redone += carry_pair(last + 1, state);
      last += 2;
    } else {
      const Segment& s = w.segments[++last];
      quantize_span(w.words + 2 * s.begin, s.end - s.begin, w.indices + s.begin, *w.map, *w.table, false, state);
    }
  }
  w.segments[last].ahead_end = state;
  w.segments[last].ahead_true = true;
  chain_done(w, last, last + 1);
  return first;
}

std::size_t ParallelQuantizer::Team::carry_pair(std::size_t k, DitherError& state) {
  SpanWork& w = work;
  const Segment& a = w.segments[k];
  Segment& b = w.segments[k + 1];
  const std::size_t checkpoint = w.checkpoint, length = a.end - a.begin, warm_up = b.begin - b.ahead_from;
  assert(b.end - b.begin == length && warm_up <= length);
  const auto block = [&](std::size_t j) { return std::min(checkpoint, length - j * checkpoint); };
  // The guess for k + 1's warm-up, from the true state here: its own chain
  // (kept like one dithered ahead) runs beside the true one through k,
  // which it passes by its warm-up; then on alone.
  DitherError guess =
      w.classes.guess(state, sum_levels(w.words + 2 * a.begin, b.ahead_from - a.begin), b.ahead_from - a.begin);
  dither_pair(w.words + 2 * a.begin, w.words + 2 * b.ahead_from, warm_up, w.indices + a.begin, w.scratch, *w.table,
              state, guess);
  std::size_t done = warm_up, j = 0;
  for (; done < length; ++j) {
    b.checks[j] = guess;
    const std::size_t at = b.begin + j * checkpoint, n = std::min(block(j), length - done);
    dither_pair(w.words + 2 * (a.begin + done), w.words + 2 * at, n, w.indices + a.begin + done, w.indices + at,
                *w.table, state, guess);
    done += n;
    if (n < block(j)) {
      quantize_span(w.words + 2 * (at + n), block(j) - n, w.indices + at + n, *w.map, *w.table, false, guess);
      ++j;
      break;
    }
  }
  for (; j < b.blocks; ++j) {
    b.checks[j] = guess;
    const std::size_t at = b.begin + j * checkpoint;
    quantize_span(w.words + 2 * at, block(j), w.indices + at, *w.map, *w.table, false, guess);
  }
  b.checks[b.blocks] = guess;
  // The true chain through k + 1, in place, until it meets the kept one.
  std::size_t redone = 0;
  for (j = 0; !same_state(state, b.checks[j]); ++j) {
    if (j == b.blocks) return redone;
    const std::size_t at = b.begin + j * checkpoint;
    quantize_span(w.words + 2 * at, block(j), w.indices + at, *w.map, *w.table, false, state);
    redone += block(j);
  }
  state = b.checks[b.blocks];
  return redone;
}

ParallelQuantizer::Team::Splice ParallelQuantizer::Team::check_and_splice(const First& first, DitherError& error) {
  SpanWork& w = work;
  Splice splice;
  const std::size_t carried = first.last;
  splice.carried = carried;
  splice.serial = first.redone;
  splice.through = w.count;
  DitherError state = w.segments[carried].ahead_end;
  bool missed_before = false;  // the segment before this one was missed too
  for (std::size_t i = carried + 1; i < w.segment_count; ++i) {
    Segment& s = w.segments[i];
    team.help_until(s.checked, w.round);
    const Checked r = check(w, s, state);
    splice.serial += r.pixels;
    splice.checked += s.checked_pixels;
    splice.longest_check = std::max(splice.longest_check, s.checked_pixels);
    if (r.ahead) ++splice.met;
    // The segments after one the true chain missed were guessed from the
    // same start and mostly miss it too; the team's threads, done with
    // them, dither the rest again from guesses made from here. (On the
    // photo-like 20 x 1920 x 1080 batch, half the shared spans had such a
    // segment, and in most the true chain met none of those after it.)
    // Only after two missed in a row: where a miss is followed by a meet
    // (smooth gradients), planning again throws good guesses away and
    // waits for the team each time; on 13 cores it made a 4096 x 4096
    // gradient 1.2 to 1.5 times slower, while the batch's runs of misses
    // keep nearly all of their gain.
    if (!r.met && missed_before && tuning.replan && i + 1 < w.segment_count &&
        (w.count - s.end) / tuning.min_segment >= 2) {
      w.given_up.store(w.round, std::memory_order_relaxed);
      for (std::size_t k = i + 1; k < w.segment_count; ++k) team.help_until(w.segments[k].checked, w.round);
      splice.through = s.end;
      break;
    }
    missed_before = !r.met;
  }
  // With every segment carried, nothing waited for the level sums: they may
  // still be running, or left to claim.
  team.help_until(w.sums_done, static_cast<std::uint32_t>(w.segment_count - 1));
  error = state;
  return splice;
}

std::size_t ParallelQuantizer::Team::account(const Splice& splice) {
  const SpanWork& w = work;
  const std::size_t n = w.segment_count;
  stats.segments += n - 1;
  stats.carried += splice.carried;
  stats.met += splice.met;
  stats.pixels_redone += splice.serial + splice.checked;
  stats.pixels_serial += splice.serial;
  // About one segment dithered ahead, the longest second pass (which waits
  // for it) and the serial part.
  const Segment& last = w.segments[n - 1];
  return last.end - last.ahead_from + splice.longest_check + splice.serial;
}

void ParallelQuantizer::Team::judge(std::size_t critical, std::size_t count) {
  // Where the time taken comes near one thread's, too few chains met. Each
  // failure makes the next pause four times as long; each success halves it
  // again, so that a picture whose spans fail as often as not runs mostly on
  // one thread. A pause lasts at most twice the failed span: a short span
  // (the run's first often is) says little about the long ones after it. A
  // span this thread carried through whole says nothing of the guesses (the
  // caller does not judge it); segments carried through shorten only the
  // checks (the team's threads were late, which says nothing of the
  // picture).
  if (4 * critical > 3 * count) {
    ++stats.spans_failed;
    if (tuning.adapt) {
      serial_left = std::min(pause, 2 * count);
      pause = std::min(tuning.max_pause, 4 * pause);
    }
  } else {
    pause = std::max(tuning.pause, pause / 2);
  }
}

// Tasks 0 to n - 2 sum the levels of segments 0 to n - 2; the tasks after
// them dither the units ahead from the last one down, so that the segments
// left unclaimed longest are those the calling thread's true chain reaches
// first.
void ParallelQuantizer::Team::dither_task(SpanWork& w, std::size_t task, unsigned worker) {
  const std::size_t n = w.segment_count;
  if (task + 1 < n) {
    Segment& s = w.segments[task];
    s.sums = sum_levels(w.words + 2 * s.ahead_from, w.segments[task + 1].ahead_from - s.ahead_from);
    w.sums_done.fetch_add(1, std::memory_order_acq_rel);
    w.sums_done.notify_all();
    return;
  }
  const std::size_t first = w.first_ahead + w.per_unit * (w.units - 1 - (task - (n - 1)));
  if (w.per_unit == 2 && first + 1 < n) {
    dither_pair_ahead(w, first, worker);
  } else {
    dither_segment_ahead(w, first, worker);
  }
}

// First pass of segment i >= 1: from a guessed state at `warm_up` pixels
// before the segment, whose indices are thrown away, then through the
// segment, keeping the state at every checkpoint.
void ParallelQuantizer::Team::dither_segment_ahead(SpanWork& w, std::size_t i, unsigned worker) {
  const std::size_t checkpoint = w.checkpoint;
  wait_for(w.sums_done, static_cast<std::uint32_t>(w.segment_count - 1), w.spin);
  Segment& s = w.segments[i];
  LevelSums before;
  for (std::size_t k = 0; k < i; ++k) before = before + w.segments[k].sums;
  DitherError state = w.classes.guess(w.base, before, s.ahead_from);
  quantize_span(w.words + 2 * s.ahead_from, s.begin - s.ahead_from, w.scratch + std::size_t{worker} * w.scratch_stride,
                *w.map, *w.table, false, state);
  for (std::size_t j = 0; j < s.blocks && w.given_up.load(std::memory_order_relaxed) != w.round; ++j) {
    s.checks[j] = state;
    const std::size_t at = s.begin + j * checkpoint;
    quantize_span(w.words + 2 * at, std::min(checkpoint, s.end - at), w.indices + at, *w.map, *w.table, false, state);
  }
  s.checks[s.blocks] = state;
  s.ahead_end = state;
  chain_done(w, i, i);
}

// The two chains of dither_segment_ahead in one loop: segments after the
// first are all of one length, so their warm-ups and blocks line up.
void ParallelQuantizer::Team::dither_pair_ahead(SpanWork& w, std::size_t i, unsigned worker) {
  const std::size_t checkpoint = w.checkpoint;
  wait_for(w.sums_done, static_cast<std::uint32_t>(w.segment_count - 1), w.spin);
  Segment& a = w.segments[i];
  Segment& b = w.segments[i + 1];
  const std::size_t length = a.end - a.begin, warm_up = a.begin - a.ahead_from;
  assert(i >= 1 && b.end - b.begin == length && b.begin - b.ahead_from == warm_up && b.blocks == a.blocks);
  LevelSums before;
  for (std::size_t k = 0; k < i; ++k) before = before + w.segments[k].sums;
  DitherError state_a = w.classes.guess(w.base, before, a.ahead_from);
  DitherError state_b = w.classes.guess(w.base, before + a.sums, b.ahead_from);
  PaletteIndex* const scratch = w.scratch + std::size_t{worker} * w.scratch_stride;
  dither_pair(w.words + 2 * a.ahead_from, w.words + 2 * b.ahead_from, warm_up, scratch, scratch + warm_up, *w.table,
              state_a, state_b);
  for (std::size_t j = 0; j < a.blocks && w.given_up.load(std::memory_order_relaxed) != w.round; ++j) {
    a.checks[j] = state_a;
    b.checks[j] = state_b;
    const std::size_t at = j * checkpoint, n = std::min(checkpoint, length - at);
    dither_pair(w.words + 2 * (a.begin + at), w.words + 2 * (b.begin + at), n, w.indices + a.begin + at,
                w.indices + b.begin + at, *w.table, state_a, state_b);
  }
  a.checks[a.blocks] = state_a;
  a.ahead_end = state_a;
  b.checks[b.blocks] = state_b;
  b.ahead_end = state_b;
  chain_done(w, i, i);
  chain_done(w, i + 1, i + 1);
}

// The segments chain i and the one after complete may now be dithered again
// from the end before them. The span's fields are read first: once another
// thread has done segment i's second pass, the span may end while this one
// still looks at segment i + 1.
void ParallelQuantizer::Team::chain_done(SpanWork& w, std::size_t i, std::size_t first) {
  const std::size_t last = std::min(i + 1, w.segment_count - 1);
  const std::uint32_t round = w.round;
  for (std::size_t k = first; k <= last; ++k) {
    Segment& s = w.segments[k];
    if (s.ready.fetch_add(1, std::memory_order_acq_rel) != 1) continue;
    const bool in_place = w.segments[k - 1].ahead_true;
    const Redone r = second_pass(w, s, w.segments[k - 1].ahead_end, in_place);
    s.checked_pixels = r.pixels;
    s.ahead_kept = r.met && r.block < s.blocks;
    s.in_place = in_place;
    s.second_met = r.met;
    s.second_end = r.block;
    store_and_wake(s.checked, round);
  }
}

ParallelQuantizer::Team::Redone ParallelQuantizer::Team::second_pass(const SpanWork& w, Segment& s, DitherError state,
                                                                     bool in_place) {
  const std::size_t checkpoint = w.checkpoint;
  DitherError* const states = in_place ? s.checks : s.second;
  PaletteIndex* const out = in_place ? w.indices : w.second_indices;
  std::size_t dithered = 0;
  for (std::size_t j = 0;; ++j) {
    const bool met = same_state(state, s.checks[j]);
    states[j] = state;
    if (met) return {dithered, true, j};
    if (j == s.blocks || w.given_up.load(std::memory_order_relaxed) == w.round) return {dithered, false, j};
    const std::size_t at = s.begin + j * checkpoint;
    const std::size_t n = std::min(checkpoint, s.end - at);
    quantize_span(w.words + 2 * at, n, out + at, *w.map, *w.table, false, state);
    dithered += n;
  }
}

ParallelQuantizer::Team::Checked ParallelQuantizer::Team::check(const SpanWork& w, Segment& s, DitherError& state) {
  const std::size_t checkpoint = w.checkpoint;
  std::size_t dithered = 0;
  for (std::size_t j = 0;; ++j) {
    if (same_state(state, s.checks[j])) {
      state = s.checks[s.blocks];
      return {{dithered, true, j}, j < s.blocks && (s.ahead_kept || !s.in_place)};
    }
    // Blocks [j, second_end) of the second chain, then (where it met the
    // first) the first chain's.
    if (!s.in_place && j <= s.second_end && same_state(state, s.second[j])) {
      const std::size_t at = s.begin + j * checkpoint, to = std::min(s.end, s.begin + s.second_end * checkpoint);
      if (to > at) std::memcpy(w.indices + at, w.second_indices + at, to - at);
      state = s.second_met ? s.checks[s.blocks] : s.second[s.blocks];
      return {{dithered, true, j}, s.second_met && s.second_end < s.blocks};
    }
    if (j == s.blocks) return {{dithered, false, j}, false};
    const std::size_t at = s.begin + j * checkpoint;
    const std::size_t n = std::min(checkpoint, s.end - at);
    quantize_span(w.words + 2 * at, n, w.indices + at, *w.map, *w.table, false, state);
    dithered += n;
  }
}

ParallelQuantizer::ParallelQuantizer(unsigned threads) : ParallelQuantizer(threads, ParallelTuning{}) {}

ParallelQuantizer::ParallelQuantizer(unsigned threads, const ParallelTuning& tuning) {
  ThreadStarts starts;
  team_ = std::make_unique<Team>(threads, tuning, starts);
}

ParallelQuantizer::ParallelQuantizer(unsigned threads, const ParallelTuning& tuning, ThreadStarts& starts)
    : team_(std::make_unique<Team>(threads, tuning, starts)) {}

ParallelQuantizer::~ParallelQuantizer() = default;

unsigned ParallelQuantizer::threads() const { return team_->team.threads(); }

void ParallelQuantizer::quantize(const std::uint8_t* words, std::size_t count, PaletteIndex* indices,
                                 const InverseColorMap& map, const DitherTable& table, bool no_dither,
                                 DitherError& error) {
  assert(no_dither || in_dither_range(error));
  Team& t = *team_;
  if (t.team.threads() == 1) {
    if (!no_dither) t.stats.pixels += count;
    quantize_span(words, count, indices, map, table, no_dither, error);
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
    t.quantize_part(words + 2 * from, to - from, indices + from, error);
  }
}

void ParallelQuantizer::run_tasks(std::size_t count, TeamTasks tasks) { team_->team.run(count, tasks); }

SpeculationStats ParallelQuantizer::stats() const { return team_->stats; }

}  // namespace dorvex
