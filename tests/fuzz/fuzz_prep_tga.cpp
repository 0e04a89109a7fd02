// Fuzz target: dorvex-prep's TGA input of 15, 16, 24 and 32 bits, on arbitrary bytes. The
// reader must neither crash nor read out of bounds nor allocate past the
// pixel limit; an image it accepts must pass check_prep_image.
#include <cstdint>

#include "prep/tga_input.hpp"
#include "prep_fuzz.hpp"

using namespace dorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::fuzz_image_reader(data, size, read_tga);
}
