// TGA input. The 18-byte header (two-byte fields little-endian):
//    0  ID length: bytes of image ID that follow the header, skipped
//    1  color map type, 2 image type, 3..7 color map fields: not used
//    8  x origin, 10 y origin: not used
//   12  width, 14 height
//   16  pixel depth: must be 15 or 16
//   17  image descriptor: 0x20 = top row first; 0x00 or 0x08 = bottom row first
// Pixel rows start right after the ID field, width words each (16-bit
// little-endian, bit 15 ignored), without gaps. An odd width loses its last
// column, so the output is always an even number of pixels wide.
#include "image/tga_convert.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "common/posix_file.hpp"
#include "image/pcx_writer.hpp"
#include "palette/quantizer.hpp"

namespace dorvex {

namespace {

constexpr std::size_t kTgaHeaderBytes = 18;
constexpr std::size_t kMaxWidth = 65535;
// Input is read a block of whole rows at a time; a block always holds at
// least one row of the widest image (2 x 65,535 bytes).
constexpr std::size_t kInputBlockBytes = 256 * 1024;
constexpr std::size_t kPageBytes = 4096;
// Output buffer: room for the widest row coded at its worst (two bytes a pixel).
constexpr std::size_t kOutputBufferBytes = 512 * 1024;

struct TgaLayout {
  std::uint16_t width;
  std::uint16_t height;
  std::uint8_t depth;
  std::uint8_t descriptor;
  std::uint64_t pixel_offset;  // first byte of the pixel rows
};

TgaLayout parse_tga_header(const std::uint8_t* h) {
  TgaLayout t{};
  t.width = load_u16le(h + 12);
  t.height = load_u16le(h + 14);
  t.depth = h[16];
  t.descriptor = h[17];
  t.pixel_offset = kTgaHeaderBytes + h[0];
  return t;
}

}  // namespace

void ConvertScratch::FreeAligned::operator()(std::uint8_t* p) const { std::free(p); }

ConvertScratch::ConvertScratch()
    : input(static_cast<std::uint8_t*>(std::aligned_alloc(kPageBytes, kInputBlockBytes))),
      indices(new PaletteIndex[kMaxWidth]),
      output(kOutputBufferBytes) {
  if (!input) throw std::bad_alloc();
}

void convert_file(const std::string& path, std::string& name, RunState& run, ConvertScratch& scratch,
                  std::FILE* console) {
  const UniqueFd input = open_regular_file(path);
  if (!input.valid()) {
    say_name(console, "Cannot open ", name, ".\n");
    return;
  }
  const std::size_t extension = name.find(".TGA");
  if (extension == std::string::npos) {
    say_name(console, "Invalid extension: ", name, ".\n");
    return;
  }

  std::uint8_t header[kTgaHeaderBytes];
  if (read_at(input.get(), header, kTgaHeaderBytes, 0) != kTgaHeaderBytes) {
    say_name(console, "File ", name, " is truncated.\n");
    return;
  }
  const TgaLayout tga = parse_tga_header(header);
  if (tga.descriptor != 0x20 && tga.descriptor != 0x08 && tga.descriptor != 0x00) {
    say_name(console, "Unknown header flags in ", name, "\n");
    return;
  }
  if (tga.depth != 15 && tga.depth != 16) {
    say_name(console, "File ", name, " is not 15 bit per pixel.\n");
    return;
  }
  const std::uint16_t even_width = static_cast<std::uint16_t>(tga.width & ~1u);
  if (even_width == 0 || tga.height == 0) {
    say_name(console, "File ", name, " is too small to convert.\n");
    return;
  }
  const std::uint64_t stride = 2u * std::uint64_t{tga.width};
  const std::int64_t size = file_size(input.get());
  if (size < 0 || static_cast<std::uint64_t>(size) < tga.pixel_offset + stride * tga.height) {
    say_name(console, "File ", name, " is truncated.\n");
    return;
  }

  const std::string input_name = name;
  name.replace(extension, std::string::npos, ".pcx");
  OutputFile& out = scratch.output;
  if (!out.open(name)) {
    say_name(console, "Cannot create ", name, ".\n");
    return;
  }
  const auto pcx_header = write_pcx_header(even_width, tga.height);
  out.write(pcx_header.data(), pcx_header.size());

  // Rows reach the encoder top row first. A block of whole file rows is read
  // at once; for a file stored bottom row first the blocks are taken from the
  // end of the file and their rows walked backwards.
  const bool bottom_up = tga.descriptor != 0x20;
  const std::size_t rows_per_block = kInputBlockBytes / stride;
  for (std::size_t done = 0; done < tga.height;) {
    const std::size_t rows = std::min<std::size_t>(rows_per_block, tga.height - done);
    const std::uint64_t first_file_row = bottom_up ? tga.height - done - rows : done;
    const std::size_t bytes = static_cast<std::size_t>(rows * stride);
    if (read_at(input.get(), scratch.input.get(), bytes,
                static_cast<std::int64_t>(tga.pixel_offset + first_file_row * stride)) != bytes) {
      // The file shrank after it was measured.
      out.discard();
      say_name(console, "File ", input_name, " is truncated.\n");
      return;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t file_row = bottom_up ? rows - 1 - i : i;
      quantize_row(scratch.input.get() + file_row * stride, even_width, scratch.indices.get(), run.map,
                   run.dither_table, run.settings.no_dither, run.dither_error);
      std::uint8_t* coded = out.reserve(2u * even_width);
      out.commit(encode_row(scratch.indices.get(), even_width, coded));
    }
    done += rows;
  }

  const auto trailer = write_pcx_trailer(run.output_palette);
  out.write(trailer.data(), trailer.size());
  if (!out.finish()) say_name(console, "Cannot write ", name, ".\n");
}

}  // namespace dorvex
