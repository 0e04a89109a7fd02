// Fuzz target: dorvex-prep's JPEG input through libjpeg, on arbitrary bytes. The
// reader must neither crash nor read out of bounds nor allocate past the
// pixel limit; an image it accepts must pass check_prep_image.
#include <cstdint>
#include <span>

#include "prep/jpeg_input.hpp"
#include "prep_fuzz.hpp"

using namespace dorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ByteSource src = memory_source(bytes);
  const PrepSettings settings = fuzz::prep_settings(size);
  ImageBuilder image(settings);
  const PrepResult result = read_jpeg(src, image);
  fuzz::check_prep_image(result, image, settings);
  return 0;
}
