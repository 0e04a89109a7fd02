// Runs of the dorvex program on a batch of numbered inputs stopped by a
// signal part-way through, and what such a run must leave: a log that names
// exactly the outputs in place.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "support/test_support.hpp"

namespace dorvex::test {

// A batch of `files` numbered inputs, which are found in the order of their
// numbers: input i is named `input_stem`, then i in `digits` digits (more
// where i needs them), then `input_suffix`; its output likewise
// `output_stem`, i, ".pcx".
struct NumberedBatch {
  unsigned files = 0;
  int digits = 0;
  std::string input_stem;
  std::string input_suffix;
  std::string output_stem;
  unsigned height = 0;  // every output's rows

  std::string input(unsigned i) const;
  std::string output(unsigned i) const;
};

// What stops a run of `dorvex *<input_suffix>` on a batch, and where its
// console goes.
struct SignalCase {
  int signal;
  const char* threads;  // DORVEX_THREADS for the run
  // The console a pipe read as the run goes, or else the file log.txt in the
  // batch's directory.
  bool console_is_pipe;
};
void PrintTo(const SignalCase& c, std::ostream* os);

// When the signal goes: once input `input`'s line (with a pipe) or output
// (with a file) comes.
struct Awaited {
  unsigned input = 0;
  std::string what;  // what that is called in the failure message if it never comes
  // With a file: the pause between looks for the output (none: look again
  // at once).
  std::chrono::microseconds look_pause{0};
};

// Runs dorvex on `batch` in `dir` as `c` says, its standard error
// /dev/null and no core file; sends the signal once the awaited line or
// output comes (or 60 s pass, or the pipe ends first), reads the whole log
// and reaps the run. Fails the test if the awaited line or output never
// came, and fatally if the run did not die of that signal. Returns the log in
// `log`.
void run_until_then_signal(const ScratchDir& dir, const NumberedBatch& batch, const SignalCase& c,
                           const Awaited& awaited, std::string& log);

// Expects `log`, after its header (the text up to the palette's line, which
// ends " done"), to name exactly the inputs of `batch` whose outputs are in
// `dir`, one a line, in found order; those outputs to be the batch's first
// ones, with no gap, at least `at_least` of them but not all; and each of
// them to decode whole, `batch.height` rows high. Fatal failure where the log
// has no header or an output does not decode. Returns in `complete` how many
// outputs are in place.
void expect_log_names_outputs_in_place(const std::string& log, const ScratchDir& dir, const NumberedBatch& batch,
                                       unsigned at_least, unsigned& complete);

}  // namespace dorvex::test
