// Run control: the command line, the palette set-up and the batch over every
// file that matches the pattern.
#pragma once

#include <cstdio>
#include <string_view>

#include "common/types.hpp"
#include "image/tga_convert.hpp"

namespace dorvex {

// The usage text printed when the program is called without arguments, or
// with "--help" or "-h" as the first argument.
inline constexpr std::string_view kUsageText =
    "TARGA to PCX converter by Vostrel\n"
    "usage: dorvex filename.tga [options]\n"
    "options:\n"
    "-ffile.pcx     get the palette from 256c PCX file\n"
    "-nd            no dithering, only color match\n"
    "wildcard '?' or '*' is Ok.\n";

// Converts every file that matches `pattern`, in name order: prints each
// name as found, then hands its upper-cased form to the converter.
void run_batch(std::string_view pattern, RunState& run, ConvertScratch& scratch, std::FILE* console);

// The whole program for the arguments `argv[0..argc)`; returns the exit
// status: 0 after the usage or version text, 1 in every other case.
int run_program(int argc, const char* const* argv, std::FILE* console);

}  // namespace dorvex
