// A version-5, 8-bit PCX file keeps its 256-color palette in its last 768
// bytes (after a marker byte 12). Only the first four header bytes are tested:
// manufacturer 10, version 5, encoding 1, 8 bits per pixel. A file that passes
// and holds 768 to 895 bytes still yields its last 768 bytes, which then
// overlap the header; a shorter one holds no palette at all and is refused.
#include "image/pcx_palette.hpp"

#include <array>
#include <string>

#include "common/posix_file.hpp"
#include "image/pcx_format.hpp"

namespace dorvex {

PaletteStatus load_pcx_palette(std::string_view file_name, WorkingPalette& working, OutputPalette& output) {
  const std::string path(file_name);
  const UniqueFd file = open_regular_file(path);
  if (!file.valid()) return PaletteStatus::cannot_read;

  std::array<std::uint8_t, 4> header{};
  if (read_at(file.get(), header.data(), header.size(), 0) != header.size() || header[0] != kPcxManufacturer ||
      header[1] != kPcxVersion || header[2] != kPcxRunLengthEncoding || header[3] != kPcxBitsPerPixel) {
    return PaletteStatus::unknown_pcx;
  }

  const std::int64_t size = file_size(file.get());
  OutputPalette imported;
  if (size < static_cast<std::int64_t>(kPaletteBytes) ||
      read_at(file.get(), imported.bytes.data(), kPaletteBytes, size - static_cast<std::int64_t>(kPaletteBytes)) !=
          kPaletteBytes) {
    return PaletteStatus::cannot_read;
  }

  output = imported;
  for (std::size_t k = 0; k < kPaletteBytes; ++k) {
    working.bytes[k] = static_cast<std::uint8_t>(imported.bytes[k] >> 2);
  }
  return PaletteStatus::ok;
}

}  // namespace dorvex
