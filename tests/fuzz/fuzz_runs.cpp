// Fuzz target: the row dither, whose runs of one color repeat their cycle,
// against quantize_pixel one pixel at a time. The input draws the palette,
// the start error, where the pixels are cut into calls, and the pixels as
// runs: each pair of bytes gives a color (from a small set, so colors come
// back) and a run length of up to 1,023 pixels. Indices and the error left
// must be quantize_pixel's.
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "support/dither_inputs.hpp"

using namespace dorvex;

namespace {

std::int16_t error_from(std::uint8_t byte) { return static_cast<std::int16_t>(byte % 125 - 63); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 6 + 2 * 8;  // palette, error, two cuts, eight colors
  if (size < kHeader) return 0;
  const test::DitherSetup& setup = test::kept_setup(data[0]);
  const DitherError start{error_from(data[1]), error_from(data[2]), error_from(data[3])};
  std::array<unsigned, 8> colors{};
  for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = data[6 + 2 * i] | unsigned{data[7 + 2 * i]} << 8;
  std::vector<std::uint8_t> words;
  for (std::size_t at = kHeader; at + 1 < size && words.size() < std::size_t{2} * 200000; at += 2) {
    const unsigned color = colors[data[at] & 7u] ^ (data[at] & 8u ? 0x8000u : 0u);  // bit 15 must not matter
    const std::size_t length = 1 + ((data[at] >> 4) | std::size_t{data[at + 1]} << 4) % 1023;
    for (std::size_t k = 0; k < length; ++k) {
      words.push_back(static_cast<std::uint8_t>(color & 0xFFu));
      words.push_back(static_cast<std::uint8_t>(color >> 8));
    }
  }
  const std::size_t count = words.size() / 2;
  const std::size_t cut1 = count * data[4] / 255, cut2 = cut1 + (count - cut1) * data[5] / 255;

  std::vector<PaletteIndex> expected(count), got(count, 0xEE);
  DitherError expected_error = start, error = start;
  for (std::size_t i = 0; i < count; ++i) {
    const auto pixel = static_cast<Pixel15>((words[2 * i] | words[2 * i + 1] << 8) & 0x7FFF);
    expected[i] = quantize_pixel(pixel, *setup.map, setup.palette, false, expected_error);
  }
  const std::size_t cuts[] = {0, cut1, cut2, count};
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    quantize_span(words.data() + 2 * cuts[c], cuts[c + 1] - cuts[c], got.data() + cuts[c], *setup.map, *setup.table,
                  false, error);
  }
  fuzz::check(got == expected, "indices equal quantize_pixel's");
  fuzz::check(error.r == expected_error.r && error.g == expected_error.g && error.b == expected_error.b,
              "the error left equals quantize_pixel's");
  return 0;
}
