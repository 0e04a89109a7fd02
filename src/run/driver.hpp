// Run control: the command line, the palette set-up and the batch over every
// file that matches the pattern. Everything the program prints comes from the
// texts in messages.hpp: the command line's and the set-up's lines are
// printed here, each file's lines through file_report.hpp, on the one-thread
// path and in the pipeline alike.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "convert/run_records.hpp"
#include "convert/tga_convert.hpp"

namespace dorvex {

// Imports the "-f" palette `file_name` into `setup`, printing the message of
// a failure on `console`; on success sets `setup.settings.palette_from_pcx`.
void import_palette(std::string_view file_name, RunSetup& setup, std::FILE* console);

// Settles the palette after the last switch (the built-in one unless a
// palette was imported), builds the map and the dither table, and prints the
// progress line on `console`.
void set_up_palette(RunSetup& setup, std::FILE* console);

// Converts the file at `path` (relative to the directory `directory_fd`),
// found as `name` (upper-cased), into `output_dir`, then ends it through
// report_file: its output in place, its message, if any, printed on
// `console` and flushed, with the clean-up signals blocked from putting the
// output in place to the flush.
void convert_and_report(int directory_fd, const std::string& path, std::string_view name, const std::string& output_dir,
                        const RunSetup& setup, RunCarried& carried, ConvertScratch& scratch, std::FILE* console);

// For tests and fuzz targets: as above, for `path` relative to the current
// directory.
void convert_and_report(const std::string& path, std::string_view name, const std::string& output_dir,
                        const RunSetup& setup, RunCarried& carried, ConvertScratch& scratch, std::FILE* console);

// Converts every file that matches `pattern`, in name order: prints each
// name as found, then hands its upper-cased form to the converter. Outputs go
// to the current directory. With `threads` above 1 the threaded pipeline does
// the same work; 1 (or a pipeline that cannot start) is the one-thread path,
// which starts no thread; kDefaultThreads leaves the choice to
// default_thread_count. Each file's lines are flushed once the file is done,
// and threads are started through `carried.thread_starts`.
void run_batch(std::string_view pattern, const RunSetup& setup, RunCarried& carried, ConvertScratch& scratch,
               unsigned threads, std::FILE* console);

// The whole program for the arguments `argv[0..argc)`, converting with
// `threads` threads; returns the exit status: 0 after the usage or version
// text, 1 in every other case.
int run_program(int argc, const char* const* argv, unsigned threads, std::FILE* console);

}  // namespace dorvex
