// The sample a lone file's default thread count is judged on
// (read_file_sample) and the judgement (one_thread_pays): where the
// stretches come from, and which batches take one thread before any thread
// starts.
#include "run/file_sample.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quantize/cycle_sample.hpp"
#include "run/thread_setting.hpp"
#include "support/dither_inputs.hpp"
#include "support/photo.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::Words;

// A plain TGA file of `words` (file order) with `id_length` ID bytes.
Bytes tga(unsigned width, unsigned height, Words words, std::uint8_t descriptor = 0x20, std::uint8_t id_length = 0) {
  test::TgaFields f;
  f.width = static_cast<std::uint16_t>(width);
  f.height = static_cast<std::uint16_t>(height);
  f.descriptor = descriptor;
  f.id_length = id_length;
  f.words = std::move(words);
  return test::make_tga(f);
}

// A run-length TGA file (image type 10) of `width` x `height` words of one
// grey, in raw packets of 128: stored that way the data is no run of words.
Bytes run_length_flat(unsigned width, unsigned height) {
  test::TgaFields f;
  f.width = static_cast<std::uint16_t>(width);
  f.height = static_cast<std::uint16_t>(height);
  f.image_type = 10;
  Bytes b = test::make_tga(f);
  for (std::size_t left = std::size_t{width} * height; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 128);
    b.push_back(static_cast<std::uint8_t>(n - 1));
    for (std::size_t i = 0; i < n; ++i) {
      b.push_back(0x10);
      b.push_back(0x42);
    }
    left -= n;
  }
  return b;
}

Words flat(unsigned width, unsigned height) { return Words(std::size_t{width} * height, 0x4210); }

// Words that tell where they lie: `tag` in the top five bits, the position in
// the file's pixels (modulo 2,048) in the rest.
Words numbered(unsigned width, unsigned height, std::uint16_t tag) {
  Words w(std::size_t{width} * height);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint16_t>(tag << 11 | (i & 0x7FF));
  return w;
}

Words picture(test::Picture kind, unsigned width, unsigned height) {
  const std::vector<std::uint8_t> bytes = test::picture_words(kind, std::size_t{width} * height, width, 3);
  Words w(bytes.size() / 2);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return w;
}

SearchResult search_in(const test::ScratchDir& dir) { return search_files(dir.path() + "/*"); }

// The sample of the lone file `a.tga` in `dir`.
bool sample_of(const test::ScratchDir& dir, std::array<std::uint8_t, 2 * kSamplePixels>& sample) {
  return read_file_sample(search_in(dir).directory.get(), "a.tga", sample.data());
}

// The first word of each stretch of the sample.
std::vector<std::uint16_t> stretch_starts(const std::array<std::uint8_t, 2 * kSamplePixels>& sample) {
  std::vector<std::uint16_t> starts;
  for (std::size_t k = 0; k < kSampleStretches; ++k) {
    const std::size_t at = 2 * k * kSampleStretchPixels;
    starts.push_back(static_cast<std::uint16_t>(sample[at] | sample[at + 1] << 8));
  }
  return starts;
}

std::uint16_t word_at(std::uint16_t tag, std::size_t position) {
  return static_cast<std::uint16_t>(tag << 11 | (position & 0x7FF));
}

// A lone file's stretches are spread over all of its pixels, past the header
// and the ID bytes: the first at the first pixel, the last ending at the last.
TEST(FileSample, SpreadsItsStretchesOverThePixels) {
  test::ScratchDir dir;
  const unsigned width = 1000, height = 30;
  test::write_file(dir.file("a.tga"), tga(width, height, numbered(width, height, 5), 0x20, 7));
  std::array<std::uint8_t, 2 * kSamplePixels> sample{};
  ASSERT_TRUE(sample_of(dir, sample));
  const std::size_t span = std::size_t{width} * height - kSampleStretchPixels;
  std::vector<std::uint16_t> expected;
  for (std::size_t k = 0; k < kSampleStretches; ++k) expected.push_back(word_at(5, span * k / (kSampleStretches - 1)));
  EXPECT_EQ(stretch_starts(sample), expected);
  // Each stretch is the words that follow its first.
  const std::size_t last = 2 * (kSamplePixels - 1);
  EXPECT_EQ(sample[last] | sample[last + 1] << 8, word_at(5, std::size_t{width} * height - 1));
}

// No sample from a file that cannot give one.
TEST(FileSample, TakesNoneFromFilesThatCannotGiveOne) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"too few pixels", tga(31, 16, flat(31, 16))},
      {"run-length", run_length_flat(640, 400)},
      {"not 15 or 16 bits",
       [] {
         test::TgaFields f;
         f.width = 640;
         f.height = 400;
         f.depth = 24;
         f.words = flat(640, 400);
         return test::make_tga(f);
       }()},
      {"pixels cut short",
       [] {
         Bytes b = tga(640, 400, flat(640, 400));
         b.resize(b.size() / 2);
         return b;
       }()},
      {"no header", Bytes(10, 0)},
  };
  for (const auto& [label, bytes] : cases) {
    test::ScratchDir dir;
    test::write_file(dir.file("a.tga"), bytes);
    std::array<std::uint8_t, 2 * kSamplePixels> sample{};
    EXPECT_FALSE(sample_of(dir, sample)) << label;
  }
  test::ScratchDir empty;
  std::array<std::uint8_t, 2 * kSamplePixels> sample{};
  EXPECT_FALSE(sample_of(empty, sample)) << "no file";
}

struct Batch {
  const char* label;
  std::function<void(const test::ScratchDir&)> write;
  bool no_dither;
  bool one_thread;
};

void one_file(const test::ScratchDir& dir, const Bytes& bytes) { test::write_file(dir.file("a.tga"), bytes); }

// Which batches one thread converts at least as fast as more, with the
// built-in palette: those too small to repay the threads, and a lone file of
// any size whose sampled pixels the dither repeats from cycles (a flat one);
// never a photo, a smooth picture, a ramp without noise or noise, large or
// not, nor a batch of several files on its pixels.
TEST(OneThreadPays, OnSmallBatchesAndOnLoneFilesThatRepeatCheaply) {
  const test::DitherSetup setup = test::make_setup(test::make_palette(test::PaletteKind::built_in, 0));
  constexpr unsigned kW = 1024, kH = 600;  // 1.2 MB: above the threshold of the dither, below the plain match's
  constexpr unsigned kLarge = 2100;        // 8.8 MB: above both
  test::PhotoLook smooth;
  smooth.noise = 0;
  const auto flat_files = [](const test::ScratchDir& d) {
    for (char c = 'a'; c < 'a' + 12; ++c) {
      test::write_file(d.file(std::string(1, c) + ".tga"), tga(320, 200, flat(320, 200)));
    }
  };
  const Batch batches[] = {
      {"flat", [](auto& d) { one_file(d, tga(kW, kH, flat(kW, kH))); }, false, true},
      {"flat bottom up, odd width", [](auto& d) { one_file(d, tga(kW + 1, kH, flat(kW + 1, kH), 0x00)); }, false, true},
      {"flat, large", [](auto& d) { one_file(d, tga(kLarge, kLarge, flat(kLarge, kLarge))); }, false, true},
      {"noise, large", [](auto& d) { one_file(d, tga(kLarge, kLarge, picture(test::Picture::noise, kLarge, kLarge))); },
       false, false},
      {"photo", [](auto& d) { one_file(d, tga(kW, kH, test::photo_words(kW, kH, 1))); }, false, false},
      {"smooth", [&smooth](auto& d) { one_file(d, tga(kW, kH, test::photo_words(kW, kH, 1, smooth))); }, false, false},
      {"gradient", [](auto& d) { one_file(d, tga(kW, kH, picture(test::Picture::gradient, kW, kH))); }, false, false},
      {"noise", [](auto& d) { one_file(d, tga(kW, kH, picture(test::Picture::noise, kW, kH))); }, false, false},
      {"flat, run-length", [](auto& d) { one_file(d, run_length_flat(kW, kH)); }, false, false},
      {"not a TGA file", [](auto& d) { one_file(d, Bytes(std::size_t{2} * kW * kH, 0)); }, false, false},
      {"small photo", [](auto& d) { one_file(d, tga(320, 200, test::photo_words(320, 200, 1))); }, false, true},
      {"no files", [](auto&) {}, false, true},
      {"flat, plain", [](auto& d) { one_file(d, tga(kW, kH, flat(kW, kH))); }, true, true},
      {"flat, plain, large", [](auto& d) { one_file(d, tga(kLarge, kLarge, flat(kLarge, kLarge))); }, true, false},
      {"batch of flat files", flat_files, false, false},
      {"small batch of flat files",
       [](auto& d) {
         for (char c = 'a'; c < 'a' + 3; ++c) {
           test::write_file(d.file(std::string(1, c) + ".tga"), tga(320, 200, flat(320, 200)));
         }
       },
       false, true},
  };
  for (const Batch& batch : batches) {
    test::ScratchDir dir;
    batch.write(dir);
    EXPECT_EQ(one_thread_pays(search_in(dir), batch.no_dither, *setup.table), batch.one_thread) << batch.label;
  }
}

}  // namespace
}  // namespace dorvex
