// Each file's lines and the end of its output, the same on the one-thread
// path and in the threaded pipeline, so that both print the same bytes in
// the same order and put outputs in place under the same rules.
#pragma once

#include <cstdio>
#include <shared_mutex>
#include <string_view>

#include "common/output_file.hpp"
#include "common/posix_file.hpp"
#include "convert/tga_convert.hpp"

namespace dorvex {

// Prints `found_name`, the file's name as found, on a line of its own: the
// first of the file's lines, before any of its pixels is read.
void report_found(std::FILE* console, std::string_view found_name);

// The last write of a file's output once its rows are written: with
// `converted`, the palette trailer, and every byte sent to the file;
// otherwise nothing.
void end_output(OutputFile& out, const ConvertResult& result, const OutputPalette& palette);

// Ends the file known as `name` (upper-cased) once end_output is done with
// it: with `converted` puts the output `out` holds in place (`cannot_write`
// if that or any of its writes fails), otherwise drops what `out` holds of
// it; then prints the file's message, if any, and flushes the console, so
// that a log or a pipe has the lines of every file that is done and of none
// that is not.
//
// An output stays only with its lines sent. Where the console takes them at
// once, the output goes in place for good and the lines go out in one step;
// otherwise it is put in place provisionally (OutputFile::place), the
// console is waited for until it takes the lines without blocking (a signal
// meanwhile takes the output back), then the lines are sent and the output
// settled in one step. So a console that nobody reads holds the run outside
// every step, where a signal can end it. Each step is kept whole: with
// `output_guard` (a caller whose threads all block the clean-up signals, and
// whose signal watcher holds the guard exclusively before it undoes
// anything) by holding it shared, otherwise by blocking the clean-up signals
// in this thread. `replaced` as `last_descriptor` for OutputFile::finish.
void report_written_file(OutputFile& out, ConvertResult& result, std::string_view name, std::FILE* console,
                         std::shared_mutex* output_guard = nullptr, UniqueFd* replaced = nullptr);

// end_output, then report_written_file without a guard.
void report_file(OutputFile& out, ConvertResult& result, std::string_view name, const OutputPalette& palette,
                 std::FILE* console);

}  // namespace dorvex
