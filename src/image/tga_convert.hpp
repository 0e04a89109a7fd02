// Conversion of one true-color TGA file (15 or 16 bits per pixel) into a
// 256-color PCX file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "common/types.hpp"
#include "image/output_file.hpp"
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

// Converts the TGA file at `path`, known to the user as `name` (the found name,
// upper-cased). `name` is rewritten into the output name ("X.TGA" gives
// "X.pcx"), which is created in the current directory unless an earlier file
// of the run created it (see RunOutputs). Refusals and failures print one line
// on `console`; a refused or failed file leaves no output.
void convert_file(const std::string& path, std::string& name, RunState& run, ConvertScratch& scratch,
                  std::FILE* console);

// As above, for `path` relative to the directory `directory_fd` (AT_FDCWD: the
// current directory).
void convert_file(int directory_fd, const std::string& path, std::string& name, RunState& run,
                  ConvertScratch& scratch, std::FILE* console);

}  // namespace dorvex
