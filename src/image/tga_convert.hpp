// Conversion of one true-color TGA file (15 or 16 bits per pixel) into a
// 256-color PCX file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/output_file.hpp"
#include "common/run_records.hpp"
#include "image/tga_reader.hpp"

namespace dorvex {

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

// Converts the TGA file at `path`, known to the user as `name` (the found name,
// upper-cased), into a PCX file in `output_dir` ("" for the current
// directory) named from `name` by putting ".pcx" in place of its first ".TGA"
// and everything after it. A refused or failed file leaves no output.
ConvertResult convert_file(const std::string& path, std::string_view name, const std::string& output_dir, RunState& run,
                           ConvertScratch& scratch);

}  // namespace dorvex
