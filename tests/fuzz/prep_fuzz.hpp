// What every dorvex-prep reader's fuzz target checks of an image it accepted:
// its size within the limit, one word a pixel without bit 15, each form the
// writer makes (16 or 15 bits, plain or run-length) read back by the TGA
// reader as exactly those words, and the same input streamed row by row
// giving the same rows, each once, in the order the reader named. A failed check aborts, so libFuzzer keeps the
// input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/byte_source.hpp"
#include "image/tga_writer.hpp"
#include "prep/prep_image.hpp"
#include "prep/tga_input.hpp"

namespace dorvex::fuzz {

inline void prep_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
  }
}

// The settings an input draws from its size, and a limit small enough for
// quick runs.
inline PrepSettings prep_settings(std::size_t size) {
  PrepSettings s;
  s.truncate = (size & 1u) != 0;
  if ((size & 2u) != 0) s.background = std::array<std::uint8_t, 3>{0x12, 0x80, 0xFF};
  s.max_pixels = std::uint64_t{1} << 20;
  return s;
}

inline void check_prep_image(const PrepResult& result, const ImageBuilder& image, const PrepSettings& settings) {
  if (result.status != PrepStatus::ok) return;
  prep_check(image.width() >= 1 && image.height() >= 1, "an accepted image has pixels");
  prep_check(std::uint64_t{image.width()} * image.height() <= settings.max_pixels, "within the pixel limit");
  prep_check(image.words().size() == std::size_t{image.width()} * image.height(), "one word a pixel");
  prep_check(!settings.background || !image.transparent(), "a background leaves no pixel transparent");
  for (const std::uint16_t w : image.words()) prep_check(w < 0x8000, "bit 15 clear in the words");
  for (const bool fifteen : {false, true}) {
    for (const bool run_length : {false, true}) {
      const std::uint8_t depth = fifteen ? 15 : 16;
      const auto header = tga_file_header(static_cast<std::uint16_t>(image.width()),
                                          static_cast<std::uint16_t>(image.height()), depth, run_length, true);
      std::vector<std::uint8_t> file(header.begin(), header.end());
      std::vector<std::uint8_t> row(tga_row_bound(image.width()));
      for (std::uint32_t y = 0; y < image.height(); ++y) {
        const std::size_t n = encode_tga_row(image.words().data() + std::size_t{y} * image.width(), image.width(),
                                             tga_opaque_mark(depth), run_length, row.data());
        prep_check(n <= row.size(), "a coded row within its bound");
        file.insert(file.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
      }
      const std::span<const std::uint8_t> bytes(file);
      const ByteSource src = memory_source(bytes);
      PrepSettings plain;
      plain.max_pixels = settings.max_pixels;
      ImageBuilder back(plain);
      const PrepResult r = read_tga(src, back);
      prep_check(r.status == PrepStatus::ok, "the written TGA reads back");
      prep_check(!back.transparent(), "the written TGA is opaque");
      prep_check(back.words() == image.words(), "the written TGA holds the same levels");
    }
  }
}

// Keeps the rows streamed to it, in the order they came.
class RowsKept final : public RowSink {
 public:
  void begin(std::uint32_t width, std::uint32_t height, RowOrder order) override {
    ++begun;
    width_ = width;
    height_ = height;
    order_ = order;
    rows.clear();
  }
  void row(const std::uint16_t* words) override { rows.insert(rows.end(), words, words + width_); }

  // The rows top first, as the whole image holds them.
  std::vector<std::uint16_t> top_first() const {
    if (order_ == RowOrder::top_first) return rows;
    std::vector<std::uint16_t> flipped;
    for (std::uint32_t y = height_; y-- > 0;) {
      flipped.insert(flipped.end(), rows.begin() + std::ptrdiff_t{y} * width_,
                     rows.begin() + std::ptrdiff_t{y + 1} * width_);
    }
    return flipped;
  }

  int begun = 0;
  std::vector<std::uint16_t> rows;

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  RowOrder order_ = RowOrder::top_first;
};

// One fuzz input through READ, with the settings the input draws, and the
// checks above on what it accepted; every reader's target is this call.
inline int fuzz_image_reader(const std::uint8_t* data, std::size_t size,
                             PrepResult (*read)(const ByteSource&, ImageBuilder&)) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ByteSource src = memory_source(bytes);
  const PrepSettings settings = prep_settings(size);
  ImageBuilder image(settings);
  const PrepResult result = read(src, image);
  check_prep_image(result, image, settings);
  if (result.status != PrepStatus::ok) return 0;
  // Streamed only once held whole: a stream has no pixel limit.
  RowsKept kept;
  ImageBuilder streamed(settings, &kept);
  const PrepResult again = read(src, streamed);
  prep_check(again.status == PrepStatus::ok, "the streamed read accepts it too");
  prep_check(kept.begun == 1, "one image begun");
  prep_check(streamed.words().empty(), "a streamed image is not held");
  prep_check(kept.top_first() == image.words(), "the streamed rows are the whole image's");
  prep_check(streamed.transparent() == image.transparent(), "the same transparency streamed");
  return 0;
}

}  // namespace dorvex::fuzz
