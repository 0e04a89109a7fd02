// TGA to PCX conversion of one file: the checks in the order the user sees
// their messages, then the rows, top row first, through the quantizer and the
// PCX row coder. The TGA layout is described in tga_reader.cpp.
#include "image/tga_convert.hpp"

#include <fcntl.h>

#include "common/console.hpp"
#include "common/posix_file.hpp"
#include "image/pcx_writer.hpp"
#include "palette/quantizer.hpp"

namespace dorvex {

namespace {

// Output buffer: room for the widest row coded at its worst (two bytes a pixel).
constexpr std::size_t kOutputBufferBytes = 512 * 1024;

}  // namespace

ConvertScratch::ConvertScratch() : indices(new PaletteIndex[kTgaMaxWidth]), output(kOutputBufferBytes) {}

void convert_file(const std::string& path, std::string& name, RunState& run, ConvertScratch& scratch,
                  std::FILE* console) {
  convert_file(AT_FDCWD, path, name, run, scratch, console);
}

void convert_file(int directory_fd, const std::string& path, std::string& name, RunState& run,
                  ConvertScratch& scratch, std::FILE* console) {
  const UniqueFd input = open_regular_file_at(directory_fd, path);
  if (!input.valid()) {
    say_name(console, "Cannot open ", name, ".\n");
    return;
  }
  const std::size_t extension = name.find(".TGA");
  if (extension == std::string::npos) {
    say_name(console, "Invalid extension: ", name, ".\n");
    return;
  }

  TgaLayout tga;
  switch (read_tga_header(input.get(), tga)) {
    case TgaHeaderCheck::ok:
      break;
    case TgaHeaderCheck::truncated:
      say_name(console, "File ", name, " is truncated.\n");
      return;
    case TgaHeaderCheck::unknown_flags:
      say_name(console, "Unknown header flags in ", name, "\n");
      return;
    case TgaHeaderCheck::not_15_bit:
      say_name(console, "File ", name, " is not 15 bit per pixel.\n");
      return;
    case TgaHeaderCheck::too_small:
      say_name(console, "File ", name, " is too small to convert.\n");
      return;
  }
  if (!check_tga_data(input.get(), tga, scratch.input)) {
    say_name(console, "File ", name, " is truncated.\n");
    return;
  }

  const std::string input_name = name;
  name.replace(extension, std::string::npos, ".pcx");
  OutputFile& out = scratch.output;
  // Decided here, before any pixel is read, from the names alone, so that the
  // outcome depends only on the order of the files.
  if (run.outputs.created.count(name) != 0 || !out.open(name)) {
    say_name(console, "Cannot create ", name, ".\n");
    return;
  }
  run.outputs.created.insert(name);
  const auto pcx_header = write_pcx_header(tga.even_width, tga.height);
  out.write(pcx_header.data(), pcx_header.size());

  for (std::uint32_t y = 0; y < tga.height; ++y) {
    const std::uint8_t* words = read_tga_row(input.get(), tga, scratch.input, y);
    if (words == nullptr) {
      // The file shrank or changed after it was checked.
      out.discard();
      say_name(console, "File ", input_name, " is truncated.\n");
      return;
    }
    quantize_row(words, tga.even_width, scratch.indices.get(), run.map, run.dither_table, run.settings.no_dither,
                 run.dither_error);
    std::uint8_t* coded = out.reserve(2u * tga.even_width);
    out.commit(encode_row(scratch.indices.get(), tga.even_width, coded));
  }

  const auto trailer = write_pcx_trailer(run.output_palette);
  out.write(trailer.data(), trailer.size());
  if (!out.finish()) say_name(console, "Cannot write ", name, ".\n");
}

}  // namespace dorvex
