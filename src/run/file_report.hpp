// Each file's lines and the end of its output, the same on the one-thread
// path and in the threaded pipeline, so that both print the same bytes in
// the same order and put outputs in place under the same signal hold.
#pragma once

#include <cstdio>
#include <string_view>

#include "common/output_file.hpp"
#include "convert/tga_convert.hpp"

namespace dorvex {

// Prints `found_name`, the file's name as found, on a line of its own: the
// first of the file's lines, before any of its pixels is read.
void report_found(std::FILE* console, std::string_view found_name);

// Ends the file known as `name` (upper-cased) once its checks and rows are
// done: with `converted` puts the output `out` holds in place (`cannot_write`
// if that fails), otherwise drops what `out` holds of it; then prints the
// file's message, if any, and flushes the console, so that a log or a pipe
// has the lines of every file that is done and of none that is not. The
// clean-up signals stay blocked from before the output goes in place until
// after the flush: blocked here, unless `signals_held` (the caller blocks
// them already). `replaced` as for OutputFile::finish.
void report_file(OutputFile& out, ConvertResult& result, std::string_view name, const OutputPalette& palette,
                 std::FILE* console, bool signals_held = false, OutputFile::Replaced* replaced = nullptr);

}  // namespace dorvex
