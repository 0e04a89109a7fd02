// TGA to PCX conversion of one file: the checks in the order the user sees
// their messages, then the rows, top row first, through the quantizer and the
// PCX row coder. The TGA layout is described in tga_reader.cpp.
#include "image/tga_convert.hpp"

#include "common/posix_file.hpp"
#include "image/pcx_writer.hpp"
#include "palette/quantizer.hpp"

namespace dorvex {

namespace {

// Output buffer: room for the widest row coded at its worst (two bytes a pixel).
constexpr std::size_t kOutputBufferBytes = 512 * 1024;

ConvertStatus status_of(TgaHeaderCheck check) {
  switch (check) {
    case TgaHeaderCheck::ok:
      break;
    case TgaHeaderCheck::truncated:
      return ConvertStatus::truncated;
    case TgaHeaderCheck::unknown_flags:
      return ConvertStatus::unknown_flags;
    case TgaHeaderCheck::not_15_bit:
      return ConvertStatus::not_15_bit;
    case TgaHeaderCheck::too_small:
      return ConvertStatus::too_small;
  }
  return ConvertStatus::converted;
}

}  // namespace

ConvertScratch::ConvertScratch() : indices(new PaletteIndex[kTgaMaxWidth]), output(kOutputBufferBytes) {}

ConvertResult convert_file(const std::string& path, std::string_view name, const std::string& output_dir, RunState& run,
                           ConvertScratch& scratch) {
  const UniqueFd input = open_regular_file(path);
  if (!input.valid()) return {ConvertStatus::cannot_open, {}};
  const std::size_t extension = name.find(".TGA");
  if (extension == std::string_view::npos) return {ConvertStatus::invalid_extension, {}};

  const ByteSource source = file_source(input);
  TgaLayout tga;
  const ConvertStatus header = status_of(read_tga_header(source, tga));
  if (header != ConvertStatus::converted) return {header, {}};
  if (!check_tga_data(source, tga, scratch.input)) return {ConvertStatus::truncated, {}};

  ConvertResult result{ConvertStatus::converted, std::string(name.substr(0, extension)) + ".pcx"};
  std::string output_path = output_dir;
  if (!output_path.empty() && output_path.back() != '/') output_path += '/';
  output_path += result.output_name;
  OutputFile& out = scratch.output;
  if (!out.open(output_path)) {
    result.status = ConvertStatus::cannot_create;
    return result;
  }
  const auto header_bytes = pcx_header(tga.even_width, tga.height);
  out.write(header_bytes.data(), header_bytes.size());

  for (std::uint32_t y = 0; y < tga.height; ++y) {
    const std::uint8_t* words = read_tga_row(source, tga, scratch.input, y);
    if (words == nullptr) {
      // The file shrank or changed after it was checked.
      out.discard();
      result.status = ConvertStatus::truncated;
      return result;
    }
    quantize_row(words, tga.even_width, scratch.indices.get(), run.map, run.dither_table, run.settings.no_dither,
                 run.dither_error);
    std::uint8_t* coded = out.reserve(2u * tga.even_width);
    out.commit(encode_row(scratch.indices.get(), tga.even_width, coded));
  }

  const auto trailer = pcx_trailer(run.output_palette);
  out.write(trailer.data(), trailer.size());
  if (!out.finish()) result.status = ConvertStatus::cannot_write;
  return result;
}

}  // namespace dorvex
