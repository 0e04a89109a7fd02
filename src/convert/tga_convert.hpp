// Conversion of one true-color TGA file (15 or 16 bits per pixel) into a
// 256-color PCX file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"
#include "common/output_file.hpp"
#include "common/posix_file.hpp"
#include "convert/run_records.hpp"
#include "image/pcx_writer.hpp"
#include "image/tga_reader.hpp"

namespace dorvex {

// The smallest output buffer write_pcx_row works with for any row: the
// widest row coded at its worst. The threaded pipeline gives each file in
// flight a buffer of this size.
inline constexpr std::size_t kOutputRowBufferBytes = pcx_row_bound(kTgaMaxWidth);

// Working memory of the converter: made once per run, reused for every file,
// and of a fixed size whatever the images hold.
struct ConvertScratch {
  ConvertScratch();

  TgaBuffers input;                         // input blocks, one decoded row, row index
  std::unique_ptr<PaletteIndex[]> indices;  // one row of quantized pixels
  OutputFile output;
};

// What became of one file, in the order the checks are made.
enum class ConvertStatus {
  converted,
  cannot_open,        // not a readable regular file
  invalid_extension,  // the name holds no ".TGA"
  unknown_flags,      // image descriptor other than 0x00, 0x08, 0x20
  not_15_bit,         // pixel depth other than 15 and 16
  too_small,          // no column or no row to convert
  truncated,          // the data ends before the last pixel
  cannot_create,      // the output file cannot be made
  cannot_write,       // writing, closing or putting the output in place failed
};

struct ConvertResult {
  ConvertStatus status;
  std::string output_name;  // the output's name, once the checks have passed
};

// A found file opened for its conversion: the descriptor and size, what its header
// says and where its output goes.
struct OpenInput {
  SizedFile file;
  TgaLayout tga;
  std::string output_path;
};

// The output's name for the file known as `name` (the found name,
// upper-cased): `name` up to its first ".TGA", then ".pcx"; "" where it
// holds no ".TGA".
std::string output_name_for(std::string_view name);

// The checks of a conversion, in order, before the output is made: opens the
// file at `path` (relative to `directory_fd`) into `input` and checks its
// name, header and data; with `converted` the result names the output and
// `input.output_path` is set.
ConvertResult check_input(int directory_fd, const std::string& path, std::string_view name,
                          const std::string& output_dir, TgaBuffers& buffers, OpenInput& input);

// Creates the output of a checked `input` in `out` and puts the PCX header in
// it: `converted`, or `cannot_create` (also for an output name that an
// earlier file of the run created, see RunOutputs, which records it). With
// `spare`, `out` may take that unnamed file for it (OutputFile::open).
ConvertStatus create_output(const OpenInput& input, RunOutputs& outputs, OutputFile& out, UniqueFd* spare = nullptr);

// Converts the TGA file at `path` (relative to the directory `directory_fd`),
// known to the user as `name` (the found name, upper-cased), into a PCX file
// in `output_dir` ("" for the current directory) named from `name` by
// putting ".pcx" in place of its first ".TGA" and everything after it, but
// for the last step: with `converted`, `scratch.output` holds every row and
// waits for the trailer (write_pcx_trailer) and its placing; a file found
// truncated while its rows were read leaves its output begun there, for the
// caller to discard. An output name that an earlier file of the run created
// is refused (see RunOutputs);
// `outputs` gains the output's name once it is created; `error` carries the
// dither on from the file before to the next. This is the one-thread
// conversion; the threaded pipeline goes through the same steps.
ConvertResult convert_rows(int directory_fd, const std::string& path, std::string_view name,
                           const std::string& output_dir, const RunSetup& setup, RunOutputs& outputs,
                           DitherError& error, ConvertScratch& scratch);

}  // namespace dorvex
