// dorvex-prep's command line and batch: which files, which mode, and what
// became of each.
#pragma once

#include <cstdio>

namespace dorvex {

// Runs dorvex-prep with `argv` (argc entries, argv[0] the program): usage and
// version on `out`, errors and notes on `err`. Returns the exit status: 0
// when every file was written, 1 when any was not, 2 for a command-line
// error.
int run_prep(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace dorvex
