// The threaded quantizer against the one-thread span quantizer it must equal
// byte for byte: indices and the error left, for pictures on which dither
// chains meet soon, late or never, for every thread count and tuning.
#include "quantize/parallel_quantizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "quantize/quantizer.hpp"
#include "support/dither_inputs.hpp"

namespace dorvex {
namespace {

using test::PaletteKind;
using test::Picture;
using test::as_array;

constexpr unsigned kThreadCounts[] = {1, 2, 3, 8, 15};

// Thresholds so low that small inputs take every path: many segments, many
// checkpoints, warm-ups that reach into the previous segment, spans cut into
// parts; always shared out.
ParallelTuning small_tuning() {
  ParallelTuning t;
  t.checkpoint = 16;
  t.warm_up = 96;
  t.min_segment = 200;
  t.min_plain_part = 200;
  t.max_span = 7000;
  t.adapt = false;
  t.take_back = false;  // the team's threads would come too late for spans this short
  return t;
}

// The same, but every waiting thread goes to sleep at once instead of
// spinning first, so every hand-over goes through the sleeping wait.
ParallelTuning small_tuning_no_spin() {
  ParallelTuning t = small_tuning();
  t.spin_microseconds = 0;
  return t;
}

// The least that shares out a span at all: one pixel per segment.
ParallelTuning tiny_tuning() {
  ParallelTuning t;
  t.checkpoint = 1;
  t.warm_up = 1;
  t.min_segment = 1;
  t.min_plain_part = 1;
  t.adapt = false;
  t.take_back = false;
  return t;
}

ParallelTuning default_tuning_always_shared() {
  ParallelTuning t;
  t.adapt = false;
  t.take_back = false;
  return t;
}

// The small tuning with segment 0 three times as long as the others; with
// the later segments a few pixels long; with segment 0 at its shortest.
ParallelTuning small_tuning_long_lead() {
  ParallelTuning t = small_tuning();
  t.lead_percent = 300;
  return t;
}
ParallelTuning small_tuning_longest_lead() {
  ParallelTuning t = small_tuning();
  t.lead_percent = 1000000;
  return t;
}
// The small tuning with every segment dithered ahead on its own.
ParallelTuning small_tuning_one_at_a_time() {
  ParallelTuning t = small_tuning();
  t.pairs = false;
  return t;
}
ParallelTuning small_tuning_short_lead() {
  ParallelTuning t = small_tuning();
  t.lead_percent = 0;
  return t;
}

struct Case {
  const char* name;
  Picture picture;
  std::size_t count;
  std::size_t width;
  PaletteKind palette;
  ParallelTuning (*tuning)();
  bool no_dither;
  int start_errors;      // random start errors tried (the first start is always no error)
  bool expect_shared;    // spans are long enough to be shared out at more than one thread
  bool expect_meetings;  // chains are known to meet on this picture
};

const Case kCases[] = {
    {"photo_builtin_small", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning, false, 12, true, true},
    {"photo_builtin_default", Picture::photo, 600000, 1000, PaletteKind::built_in, default_tuning_always_shared, false,
     1, true, true},
    {"photo_builtin_no_spin", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning_no_spin, false, 6, true,
     true},
    {"plain_photo_no_spin", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning_no_spin, true, 2, false,
     false},
    {"photo_long_lead", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning_long_lead, false, 6, true,
     true},
    {"photo_longest_lead", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning_longest_lead, false, 4, true,
     false},
    {"photo_short_lead", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning_short_lead, false, 4, true,
     true},
    {"noise_long_lead", Picture::noise, 20000, 160, PaletteKind::random, small_tuning_long_lead, false, 4, true, false},
    {"photo_one_at_a_time", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning_one_at_a_time, false, 6,
     true, true},
    {"noise_one_at_a_time", Picture::noise, 20000, 160, PaletteKind::random, small_tuning_one_at_a_time, false, 4, true,
     false},
    {"photo_random_palette", Picture::photo, 20000, 160, PaletteKind::random, small_tuning, false, 6, true, true},
    {"photo_grey_ramp", Picture::photo, 20000, 160, PaletteKind::grey_ramp, small_tuning, false, 6, true, false},
    {"photo_all_equal", Picture::photo, 20000, 160, PaletteKind::all_equal, small_tuning, false, 6, true, false},
    {"flat_builtin_small", Picture::flat, 20000, 160, PaletteKind::built_in, small_tuning, false, 12, true, false},
    {"flat_builtin_default", Picture::flat, 600000, 1000, PaletteKind::built_in, default_tuning_always_shared, false, 1,
     true, false},
    {"gradient_builtin", Picture::gradient, 30000, 300, PaletteKind::built_in, small_tuning, false, 6, true, false},
    {"noise_builtin", Picture::noise, 20000, 160, PaletteKind::built_in, small_tuning, false, 12, true, true},
    {"noise_random_palette", Picture::noise, 20000, 160, PaletteKind::random, small_tuning, false, 6, true, false},
    {"patches_builtin", Picture::patches, 60000, 400, PaletteKind::built_in, small_tuning, false, 4, true, false},
    {"smaller_than_a_segment", Picture::photo, 350, 35, PaletteKind::built_in, small_tuning, false, 12, false, false},
    {"empty", Picture::photo, 0, 1, PaletteKind::built_in, tiny_tuning, false, 3, false, false},
    {"one_pixel", Picture::noise, 1, 1, PaletteKind::built_in, tiny_tuning, false, 20, false, false},
    {"two_pixels", Picture::noise, 2, 2, PaletteKind::built_in, tiny_tuning, false, 20, true, false},
    {"seventeen_pixels", Picture::noise, 17, 17, PaletteKind::random, tiny_tuning, false, 20, true, false},
    {"plain_photo_small", Picture::photo, 20000, 160, PaletteKind::built_in, small_tuning, true, 2, false, false},
    {"plain_noise_default", Picture::noise, 300000, 1000, PaletteKind::random, default_tuning_always_shared, true, 1,
     false, false},
    {"plain_tiny", Picture::noise, 2, 2, PaletteKind::built_in, tiny_tuning, true, 2, false, false},
};

class ParallelQuantizerCases : public ::testing::TestWithParam<Case> {};

// Quantizes `words` with `q` in three calls (the error runs on from one to
// the next), cut at a third and one pixel after; a few pixels in one call.
void quantize_in_calls(ParallelQuantizer& q, const std::vector<std::uint8_t>& words, std::vector<PaletteIndex>& out,
                       const test::DitherSetup& setup, bool no_dither, DitherError& error) {
  const std::size_t count = out.size();
  const std::size_t third = count < 30 ? 0 : count / 3;
  const std::size_t cuts[] = {0, third, count < 30 ? 0 : third + 1, count};
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    q.quantize(words.data() + 2 * cuts[c], cuts[c + 1] - cuts[c], out.data() + cuts[c], *setup.map, *setup.table,
               no_dither, error);
  }
}

TEST_P(ParallelQuantizerCases, SameBytesAsOneThread) {
  const Case& c = GetParam();
  const test::DitherSetup setup = test::make_setup(test::make_palette(c.palette, 5));
  const std::vector<std::uint8_t> words = test::picture_words(c.picture, c.count, c.width, 11);
  std::vector<DitherError> starts{DitherError{}};
  for (int k = 1; k < c.start_errors; ++k) starts.push_back(test::random_start_error(static_cast<std::uint64_t>(k)));
  // Every extreme of the accepted range once.
  starts.push_back(DitherError{-63, 61, -63});
  starts.push_back(DitherError{61, -63, 61});

  std::vector<std::vector<PaletteIndex>> expected;
  std::vector<DitherError> expected_error;
  for (const DitherError& start : starts) {
    DitherError e = start;
    std::vector<PaletteIndex> out(c.count);
    quantize_span(words.data(), c.count, out.data(), *setup.map, *setup.table, c.no_dither, e);
    expected.push_back(std::move(out));
    expected_error.push_back(e);
  }

  for (unsigned threads : kThreadCounts) {
    ParallelQuantizer q(threads, c.tuning());
    ASSERT_EQ(q.threads(), threads);
    for (std::size_t k = 0; k < starts.size(); ++k) {
      DitherError e = starts[k];
      std::vector<PaletteIndex> got(c.count, 0xEE);
      quantize_in_calls(q, words, got, setup, c.no_dither, e);
      ASSERT_EQ(got, expected[k]) << c.name << ", " << threads << " threads, start " << k;
      ASSERT_EQ(as_array(e), as_array(expected_error[k])) << c.name << ", " << threads << " threads, start " << k;
    }
    const SpeculationStats s = q.stats();
    EXPECT_EQ(s.pixels, c.no_dither ? 0 : starts.size() * c.count) << threads << " threads";
    if (threads > 1 && c.expect_shared) {
      EXPECT_GT(s.spans, 0u) << c.name << ": never shared out at " << threads << " threads";
      EXPECT_GE(s.segments, s.spans);  // a shared span has at least one segment dithered ahead
    }
    if (threads == 1 || c.no_dither) {
      EXPECT_EQ(s.spans, 0u);
    }
    if (threads > 1 && c.expect_meetings) {
      EXPECT_GT(s.met, 0u) << c.name << ": no chain met at " << threads << " threads";
    }
    EXPECT_LE(s.met, s.segments);
    EXPECT_LE(s.pixels_serial, s.pixels_redone);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ParallelQuantizerCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Other work run on the team between spans (run_tasks) runs each task once,
// on the team's threads, and leaves the spans after it the bytes of one
// thread.
TEST(ParallelQuantizer, TasksBetweenSpansRunOnceAndLeaveTheBytes) {
  const test::DitherSetup setup = test::make_setup(test::make_palette(PaletteKind::built_in, 5));
  const std::size_t count = 20000;
  const std::vector<std::uint8_t> words = test::picture_words(Picture::photo, count, 160, 11);
  DitherError one_error{};
  std::vector<PaletteIndex> expected(2 * count);
  quantize_span(words.data(), count, expected.data(), *setup.map, *setup.table, false, one_error);
  quantize_span(words.data(), count, expected.data() + count, *setup.map, *setup.table, false, one_error);

  struct Runs {
    std::vector<std::atomic<int>> times = std::vector<std::atomic<int>>(40);
    std::atomic<unsigned> workers_seen{0};
  };
  for (unsigned threads : kThreadCounts) {
    ParallelQuantizer q(threads, small_tuning());
    DitherError error{};
    std::vector<PaletteIndex> got(2 * count, 0xEE);
    q.quantize(words.data(), count, got.data(), *setup.map, *setup.table, false, error);
    Runs runs;
    q.run_tasks(runs.times.size(), {[](void* context, std::size_t task, unsigned worker) {
                                      auto& r = *static_cast<Runs*>(context);
                                      r.times[task].fetch_add(1);
                                      r.workers_seen.fetch_or(1u << (worker % 32));
                                    },
                                    &runs});
    for (std::size_t k = 0; k < runs.times.size(); ++k) EXPECT_EQ(runs.times[k].load(), 1) << threads << ": " << k;
    EXPECT_LT(runs.workers_seen.load(), 1u << threads) << threads << ": only the team's threads";
    q.quantize(words.data(), count, got.data() + count, *setup.map, *setup.table, false, error);
    ASSERT_EQ(got, expected) << threads << " threads";
    ASSERT_EQ(as_array(error), as_array(one_error)) << threads << " threads";
  }
}

// The span quantizer itself against the pixel-by-pixel definition on the
// imported-like palettes and the pictures above.
TEST(ParallelQuantizer, SpanQuantizerFollowsThePixelDefinition) {
  for (PaletteKind palette : {PaletteKind::random, PaletteKind::all_equal, PaletteKind::grey_ramp}) {
    const test::DitherSetup setup = test::make_setup(test::make_palette(palette, 9));
    for (Picture picture : {Picture::photo, Picture::flat, Picture::noise}) {
      const std::vector<std::uint8_t> words = test::picture_words(picture, 5000, 100, 3);
      DitherError by_span{-63, 61, 7}, by_pixel = by_span;
      std::vector<PaletteIndex> got(5000), expected;
      quantize_span(words.data(), got.size(), got.data(), *setup.map, *setup.table, false, by_span);
      for (std::size_t i = 0; i < got.size(); ++i) {
        const auto pixel = static_cast<Pixel15>((words[2 * i] | words[2 * i + 1] << 8) & 0x7FFF);
        expected.push_back(quantize_pixel(pixel, *setup.map, setup.palette, false, by_pixel));
      }
      ASSERT_EQ(got, expected) << static_cast<int>(palette) << " " << static_cast<int>(picture);
      ASSERT_EQ(as_array(by_span), as_array(by_pixel));
    }
  }
}

// With every palette value 32 and grey pixels of level 16 the error never
// changes: no guessed chain meets the true one. After such a span the team
// runs the next ones on one thread, and the bytes stay exact.
TEST(ParallelQuantizer, PausesSharingAfterSpansWhoseChainsDidNotMeet) {
  WorkingPalette palette;
  palette.bytes.fill(32);
  const test::DitherSetup setup = test::make_setup(palette);
  const std::size_t count = 400000;
  const std::vector<std::uint8_t> words = test::picture_words(Picture::flat, count, 1000, 2);
  ParallelTuning tuning;
  tuning.pause = 2 * count;
  tuning.runs_alone = false;  // the flat picture is shared out all the same
  tuning.take_back = false;   // and its segments dithered ahead, however late the team comes
  ParallelQuantizer q(8, tuning);
  DitherError expected_error{5, -3, 12}, error = expected_error;
  std::vector<PaletteIndex> expected(count), got(count);
  for (int call = 0; call < 3; ++call) {
    quantize_span(words.data(), count, expected.data(), *setup.map, *setup.table, false, expected_error);
    q.quantize(words.data(), count, got.data(), *setup.map, *setup.table, false, error);
    ASSERT_EQ(got, expected) << "call " << call;
    ASSERT_EQ(as_array(error), as_array(expected_error)) << "call " << call;
  }
  // The first span was shared out and failed; the pause covers the other two.
  EXPECT_EQ(q.stats().spans, 1u);
  EXPECT_EQ(q.stats().spans_failed, 1u);
  // After the pause the team tries again.
  q.quantize(words.data(), count, got.data(), *setup.map, *setup.table, false, error);
  EXPECT_EQ(q.stats().spans, 2u);
}

// On noise the chains meet at once and the team keeps sharing out.
TEST(ParallelQuantizer, KeepsSharingWhileChainsMeet) {
  const test::DitherSetup setup = test::make_setup(test::make_palette(PaletteKind::built_in, 0));
  const std::size_t count = 1 << 20;
  const std::vector<std::uint8_t> words = test::picture_words(Picture::noise, count, 1024, 4);
  ParallelQuantizer q(4);
  DitherError error;
  std::vector<PaletteIndex> got(count);
  for (int call = 0; call < 3; ++call) {
    q.quantize(words.data(), count, got.data(), *setup.map, *setup.table, false, error);
  }
  EXPECT_EQ(q.stats().spans, 3u);
  EXPECT_EQ(q.stats().spans_failed, 0u);
  EXPECT_GT(q.stats().met, 0u);
}

// Where the true chain runs through two whole segments in a row without
// meeting, the rest of the span is planned again from the true state there:
// on grey level 16 under a palette of 32s from a start error the guesses
// miss (the error never changes, so no guessed chain meets), every part is
// planned again until too little is left; on noise the chains meet and
// nothing is. The bytes are exact either way, and off the rest is never
// planned again. The team dithers every segment ahead (none taken back), so
// the counts depend on the pixels alone.
TEST(ParallelQuantizer, PlansTheRestAgainAfterASegmentTheTrueChainMissed) {
  struct ReplanCase {
    const char* name;
    Picture picture;
    bool never_meet;
    bool replan;
    bool planned_again;  // expected
  };
  const ReplanCase cases[] = {
      {"never_meet", Picture::flat, true, true, true},
      {"never_meet_off", Picture::flat, true, false, false},
      {"noise", Picture::noise, false, true, false},
  };
  for (const ReplanCase& c : cases) {
    WorkingPalette palette = test::make_palette(PaletteKind::built_in, 0);
    if (c.never_meet) palette.bytes.fill(32);
    const test::DitherSetup setup = test::make_setup(palette);
    const std::size_t count = 6000;
    const std::vector<std::uint8_t> words = test::picture_words(c.picture, count, 200, c.never_meet ? 2 : 17);
    for (unsigned threads : {3u, 8u}) {
      ParallelTuning tuning = small_tuning();
      tuning.replan = c.replan;
      ParallelQuantizer q(threads, tuning);
      DitherError expected_error{7, -5, 3}, error = expected_error;
      std::vector<PaletteIndex> expected(count), got(count, 0xEE);
      quantize_span(words.data(), count, expected.data(), *setup.map, *setup.table, false, expected_error);
      q.quantize(words.data(), count, got.data(), *setup.map, *setup.table, false, error);
      const std::string where = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      ASSERT_EQ(got, expected) << where;
      ASSERT_EQ(as_array(error), as_array(expected_error)) << where;
      const SpeculationStats s = q.stats();
      const std::size_t later = std::min<std::size_t>(2 * threads, count / tuning.min_segment) - 1;
      EXPECT_EQ(s.spans, 1u) << where;
      if (c.planned_again) {
        // Each part stops after the second of two segments in a row the
        // true chain missed: at least three parts.
        EXPECT_GE(s.replans, 2u) << where;
        EXPECT_GT(s.segments, later) << where;
        EXPECT_EQ(s.met, 0u) << where;
      } else {
        EXPECT_EQ(s.replans, 0u) << where;
        EXPECT_EQ(s.segments, later) << where;
      }
    }
  }
}

// A span mostly of runs of one color whose cycles come back soon stays on
// one thread, which repeats them; a smooth ramp (runs shorter than their
// cycles) and noise are shared out. The bytes are exact either way.
TEST(ParallelQuantizer, KeepsSpansOfRunsOnOneThread) {
  const test::DitherSetup setup = test::make_setup(test::make_palette(PaletteKind::built_in, 0));
  const std::size_t count = 1 << 20;
  struct Kind {
    Picture picture;
    bool shared;
  };
  for (const Kind kind : {Kind{Picture::flat, false}, Kind{Picture::gradient, true}, Kind{Picture::noise, true}}) {
    const std::vector<std::uint8_t> words = test::picture_words(kind.picture, count, 1024, 4);
    ParallelQuantizer q(4);
    DitherError expected_error{3, -2, 1}, error = expected_error;
    std::vector<PaletteIndex> expected(count), got(count);
    quantize_span(words.data(), count, expected.data(), *setup.map, *setup.table, false, expected_error);
    q.quantize(words.data(), count, got.data(), *setup.map, *setup.table, false, error);
    ASSERT_EQ(got, expected) << static_cast<int>(kind.picture);
    ASSERT_EQ(as_array(error), as_array(expected_error));
    EXPECT_EQ(q.stats().spans, kind.shared ? 1u : 0u) << static_cast<int>(kind.picture);
    EXPECT_EQ(q.stats().spans_of_runs, kind.shared ? 0u : 1u) << static_cast<int>(kind.picture);
  }
}

// Segments the team never sees, as if its threads had not come: the
// calling thread carries the true chain on through them (the rest, if any,
// is dithered ahead and checked as usual, or also taken back as it goes).
// A span carried through whole is not judged, so a picture whose chains
// never meet is not paused for it.
struct CarriedCase {
  const char* name;
  Picture picture;
  PaletteKind palette;
  std::size_t held_back;
  bool take_back;
  std::size_t segments_per_thread;
  bool never_meet = false;  // grey level 16 under a palette of 32s: the error never changes, no guess meets
  bool pairs = true;        // two segments at a time (two held back: carried on together)
};

const CarriedCase kCarriedCases[] = {
    {"photo_one_held", Picture::photo, PaletteKind::built_in, 1, false, 1},
    {"photo_two_held", Picture::photo, PaletteKind::built_in, 2, false, 2},
    {"photo_all_held", Picture::photo, PaletteKind::built_in, 1000, false, 3},
    {"photo_taken_back", Picture::photo, PaletteKind::built_in, 0, true, 3},
    {"photo_one_held_taken_back", Picture::photo, PaletteKind::built_in, 1, true, 2},
    {"noise_three_held", Picture::noise, PaletteKind::random, 3, false, 3},
    {"gradient_one_held", Picture::gradient, PaletteKind::built_in, 1, false, 2},
    {"never_meet_all_held", Picture::flat, PaletteKind::all_equal, 1000, false, 1, true},
    {"never_meet_one_held", Picture::flat, PaletteKind::all_equal, 1, false, 1, true},
    {"never_meet_two_held", Picture::flat, PaletteKind::all_equal, 2, false, 2, true},
    {"photo_two_held_one_at_a_time", Picture::photo, PaletteKind::built_in, 2, false, 2, false, false},
    {"photo_all_held_one_at_a_time", Picture::photo, PaletteKind::built_in, 1000, false, 3, false, false},
    {"photo_taken_back_one_at_a_time", Picture::photo, PaletteKind::built_in, 0, true, 3, false, false},
};

class CarriedCases : public ::testing::TestWithParam<CarriedCase> {};

TEST_P(CarriedCases, SameBytesAsOneThread) {
  const CarriedCase& c = GetParam();
  const std::size_t span = 6000, spans = 5;
  WorkingPalette palette = test::make_palette(c.palette, 5);
  if (c.never_meet) palette.bytes.fill(32);
  const test::DitherSetup setup = test::make_setup(palette);
  const std::vector<std::uint8_t> words = test::picture_words(c.picture, span * spans, 200, c.never_meet ? 2 : 17);
  for (const DitherError& start : {DitherError{}, test::random_start_error(5), DitherError{61, -63, 61}}) {
    DitherError expected_error = start;
    std::vector<PaletteIndex> expected(span * spans);
    quantize_span(words.data(), span * spans, expected.data(), *setup.map, *setup.table, false, expected_error);
    for (const auto& [threads, replan] :
         {std::pair{2u, false}, std::pair{3u, false}, std::pair{8u, false}, std::pair{3u, true}, std::pair{8u, true}}) {
      ParallelTuning tuning = small_tuning();
      tuning.replan = replan;
      tuning.adapt = true;
      tuning.runs_alone = false;
      tuning.pause = 2 * span;
      tuning.held_back = c.held_back;
      tuning.take_back = c.take_back;
      tuning.segments_per_thread = c.segments_per_thread;
      tuning.pairs = c.pairs;
      ParallelQuantizer q(threads, tuning);
      DitherError error = start;
      std::vector<PaletteIndex> got(span * spans, 0xEE);
      for (std::size_t k = 0; k < spans; ++k) {
        q.quantize(words.data() + 2 * k * span, span, got.data() + k * span, *setup.map, *setup.table, false, error);
      }
      const std::string where =
          std::string(c.name) + ", " + std::to_string(threads) + " threads" + (replan ? ", planned again" : "");
      ASSERT_EQ(got, expected) << where;
      ASSERT_EQ(as_array(error), as_array(expected_error)) << where;
      const SpeculationStats s = q.stats();
      const std::size_t later = std::min<std::size_t>(c.segments_per_thread * threads, span / 200) - 1;
      const std::size_t held = std::min(c.held_back, later);
      // Each shared span carried at least the held segments, and those
      // segments were never judged. A span planned again offers its rest's
      // segments as well.
      EXPECT_GT(s.spans, 0u) << where;
      if (s.replans == 0) {
        EXPECT_EQ(s.segments, s.spans * later) << where;
      } else {
        EXPECT_GT(s.segments, s.spans * later) << where;
      }
      if (!replan) {
        EXPECT_EQ(s.replans, 0u) << where;
      }
      EXPECT_GE(s.carried, s.spans * held) << where;
      EXPECT_LE(s.carried, s.segments) << where;
      EXPECT_LE(s.met, s.segments - s.carried) << where;
      // Carried on in pairs, the second of two segments is dithered again
      // from the true state until it meets the chain guessed beside the
      // first: all of it where chains never meet, none of the first.
      if (held == later) {
        EXPECT_EQ(s.carried, s.segments) << where;
        EXPECT_EQ(s.spans, spans) << where;
        EXPECT_EQ(s.spans_failed, 0u) << where;
        EXPECT_EQ(s.pixels_redone, s.pixels_serial) << where;
        if (!c.pairs || later == 1) {
          EXPECT_EQ(s.pixels_redone, 0u) << where;
        }
        EXPECT_LE(2 * s.pixels_redone, s.pixels) << where;
      }
      // The segments dithered ahead were judged: failed where the unmet ones
      // after the held ones take a quarter of the span on their own (from no
      // error, the guess is the true state, which never changes). Planned
      // again, each part's segment after the held one is redone from the
      // true state by a team thread, beside the calling thread: a gain.
      if (c.never_meet && later >= 4 * held && !c.take_back && !replan && as_array(start) != as_array(DitherError{})) {
        EXPECT_GT(s.spans_failed, 0u) << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Held, CarriedCases, ::testing::ValuesIn(kCarriedCases),
                         [](const ::testing::TestParamInfo<CarriedCase>& param) {
                           return std::string(param.param.name);
                         });

// Spans quantized one after another as the pipeline does it, in three
// buffers that take turns: once a call returns its words are overwritten (a
// team still reading them would go wrong) and the buffer after next is
// filled. Spans of several lengths, one longer than max_span (cut into
// parts).
struct SpansInTurnCase {
  const char* name;
  Picture picture;
  PaletteKind palette;
  ParallelTuning (*tuning)();
  std::vector<std::size_t> spans;
  bool expect_meetings;
};

ParallelTuning small_tuning_adapting() {
  ParallelTuning t = small_tuning();
  t.adapt = true;
  t.pause = 3000;
  return t;
}

const SpansInTurnCase kSpansInTurnCases[] = {
    {"photo", Picture::photo, PaletteKind::built_in, small_tuning, {5000, 6400, 7000, 3000, 6999, 5000, 6000}, true},
    {"photo_long_lead",
     Picture::photo,
     PaletteKind::built_in,
     small_tuning_long_lead,
     {6000, 6000, 6000, 6000, 6000},
     true},
    {"photo_past_max_span", Picture::photo, PaletteKind::built_in, small_tuning, {6000, 15000, 6000, 400, 6000}, true},
    {"noise_random_palette", Picture::noise, PaletteKind::random, small_tuning, {4000, 7000, 5000, 6000}, false},
    {"flat_adapting",
     Picture::flat,
     PaletteKind::built_in,
     small_tuning_adapting,
     {5000, 5000, 5000, 5000, 5000},
     false},
    {"patches_adapting",
     Picture::patches,
     PaletteKind::built_in,
     small_tuning_adapting,
     {6000, 6000, 6000, 6000, 6000, 6000},
     false},
    {"photo_default",
     Picture::photo,
     PaletteKind::built_in,
     default_tuning_always_shared,
     {300000, 250000, 300000},
     true},
};

class SpansInTurnCases : public ::testing::TestWithParam<SpansInTurnCase> {};

TEST_P(SpansInTurnCases, SameBytesAsOneThread) {
  const SpansInTurnCase& c = GetParam();
  std::size_t total = 0;
  for (std::size_t n : c.spans) total += n;
  const test::DitherSetup setup = test::make_setup(test::make_palette(c.palette, 5));
  const std::vector<std::uint8_t> words = test::picture_words(c.picture, total, 200, 13);
  for (const DitherError& start : {DitherError{}, test::random_start_error(3), DitherError{-63, 61, -63}}) {
    DitherError expected_error = start;
    std::vector<PaletteIndex> expected(total);
    quantize_span(words.data(), total, expected.data(), *setup.map, *setup.table, false, expected_error);
    for (unsigned threads : {2u, 3u, 8u}) {
      std::size_t most = 0;
      for (std::size_t n : c.spans) most = std::max(most, n);
      std::vector<std::vector<std::uint8_t>> buffer_words(3, std::vector<std::uint8_t>(2 * most));
      std::vector<std::vector<PaletteIndex>> buffer_indices(3, std::vector<PaletteIndex>(most));
      std::vector<std::size_t> offsets{0};
      for (std::size_t n : c.spans) offsets.push_back(offsets.back() + n);
      auto fill = [&](std::size_t k) {
        if (k >= c.spans.size()) return;
        std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(2 * offsets[k]), 2 * c.spans[k],
                    buffer_words[k % 3].begin());
        std::fill(buffer_indices[k % 3].begin(), buffer_indices[k % 3].end(), PaletteIndex{0xEE});
      };
      ParallelQuantizer q(threads, c.tuning());
      fill(0);
      fill(1);
      DitherError error = start;
      std::vector<PaletteIndex> got(total);
      for (std::size_t k = 0; k < c.spans.size(); ++k) {
        q.quantize(buffer_words[k % 3].data(), c.spans[k], buffer_indices[k % 3].data(), *setup.map, *setup.table,
                   false, error);
        std::copy_n(buffer_indices[k % 3].begin(), c.spans[k], got.begin() + static_cast<std::ptrdiff_t>(offsets[k]));
        std::fill(buffer_words[k % 3].begin(), buffer_words[k % 3].end(), std::uint8_t{0x5A});
        fill(k + 2);
      }
      ASSERT_EQ(got, expected) << c.name << ", " << threads << " threads";
      ASSERT_EQ(as_array(error), as_array(expected_error)) << c.name << ", " << threads << " threads";
      const SpeculationStats stats = q.stats();
      EXPECT_EQ(stats.pixels, total);
      if (c.expect_meetings) {
        EXPECT_GT(stats.spans, 0u) << c.name << ", " << threads << " threads";
        EXPECT_GT(stats.met, 0u) << c.name << ", " << threads << " threads";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Spans, SpansInTurnCases, ::testing::ValuesIn(kSpansInTurnCases),
                         [](const ::testing::TestParamInfo<SpansInTurnCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace dorvex
