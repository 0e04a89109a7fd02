// TGA to PCX conversion of one file: the checks in the order the user sees
// their messages, then the rows, top row first, through the quantizer and the
// PCX row coder. The TGA layout is described in tga_reader.cpp.
#include "convert/tga_convert.hpp"

#include <utility>

#include "common/posix_file.hpp"
#include "image/pcx_writer.hpp"
#include "quantize/quantizer.hpp"

namespace dorvex {

namespace {

// The one-thread path's output buffer, its only one: larger than a row
// (kOutputRowBufferBytes), since fewer and larger writes put a large output
// on disk sooner (measured whole-process: a 4096 x 4096 picture converts
// about 2 % faster than with a buffer of one row).
constexpr std::size_t kOneThreadOutputBufferBytes = 512 * 1024;
static_assert(kOneThreadOutputBufferBytes >= kOutputRowBufferBytes, "room for the widest row");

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

ConvertScratch::ConvertScratch() : indices(new PaletteIndex[kTgaMaxWidth]), output(kOneThreadOutputBufferBytes) {}

std::string output_name_for(std::string_view name) {
  const std::size_t extension = name.find(".TGA");
  if (extension == std::string_view::npos) return {};
  return std::string(name.substr(0, extension)) + ".pcx";
}

ConvertResult check_input(int directory_fd, const std::string& path, std::string_view name,
                          const std::string& output_dir, TgaBuffers& buffers, OpenInput& input) {
  input.file.fd = open_regular_file_at(directory_fd, path, input.file.size);
  if (!input.file.fd.valid()) return {ConvertStatus::cannot_open, {}};
  std::string output_name = output_name_for(name);
  if (output_name.empty()) return {ConvertStatus::invalid_extension, {}};

  const ByteSource source = file_source(input.file);
  const ConvertStatus header = status_of(read_tga_header(source, input.tga));
  if (header != ConvertStatus::converted) return {header, {}};
  if (!check_tga_data(source, input.tga, buffers)) return {ConvertStatus::truncated, {}};

  ConvertResult result{ConvertStatus::converted, std::move(output_name)};
  input.output_path = output_dir;
  if (!input.output_path.empty() && input.output_path.back() != '/') input.output_path += '/';
  input.output_path += result.output_name;
  return result;
}

ConvertStatus create_output(const OpenInput& input, RunOutputs& outputs, OutputFile& out, UniqueFd* spare) {
  // Decided here, before any pixel is read, from the names alone, so that the
  // outcome depends only on the order of the files.
  if (outputs.created.count(input.output_path) != 0 ||
      !(spare != nullptr ? out.open(input.output_path, *spare) : out.open(input.output_path))) {
    return ConvertStatus::cannot_create;
  }
  outputs.created.insert(input.output_path);
  const auto header_bytes = pcx_header(input.tga.even_width, input.tga.height);
  out.write(header_bytes.data(), header_bytes.size());
  return ConvertStatus::converted;
}

ConvertResult convert_rows(int directory_fd, const std::string& path, std::string_view name,
                           const std::string& output_dir, const RunSetup& setup, RunOutputs& outputs,
                           DitherError& error, ConvertScratch& scratch) {
  OpenInput input;
  OutputFile& out = scratch.output;
  ConvertResult result = check_input(directory_fd, path, name, output_dir, scratch.input, input);
  if (result.status == ConvertStatus::converted) result.status = create_output(input, outputs, out);
  if (result.status != ConvertStatus::converted) return result;

  const ByteSource source = file_source(input.file);
  const TgaLayout& tga = input.tga;
  for (std::uint32_t y = 0; y < tga.height; ++y) {
    const std::uint8_t* words = nullptr;
    if (read_tga_row(source, tga, scratch.input, y, words) == 0) {
      // The file shrank or changed after it was checked.
      result.status = ConvertStatus::truncated;
      return result;
    }
    quantize_span(words, tga.even_width, scratch.indices.get(), setup.map, setup.dither_table, setup.settings.no_dither,
                  error);
    write_pcx_row(out, scratch.indices.get(), tga.even_width);
  }
  return result;
}

}  // namespace dorvex
