// The records of one conversion run: the run-wide switches, the two palettes,
// the inverse color map, the quantizer's table and state, the outputs made
// so far and the threads started. One instance serves the whole run.
#pragma once

#include <set>
#include <string>

#include "common/color.hpp"
#include "common/thread_start.hpp"
#include "palette/quantizer.hpp"

namespace dorvex {

// Run-wide switches; both start cleared and are only ever set.
struct RunSettings {
  bool no_dither = false;         // "-nd": plain color match
  bool palette_from_pcx = false;  // a "-f" import succeeded
};

// The output names this run has created (begun, whether or not the file was
// then completed), as given to the output layer. A later file whose output
// name is among them is refused rather than replacing an output of the same
// run (found names that differ only in case, or in what follows ".TGA", share
// one output name).
struct RunOutputs {
  std::set<std::string> created;
};

// Everything a run works with: one instance per run, made by the program
// entry before the palette is set up and passed on by reference.
struct RunState {
  RunSettings settings;
  WorkingPalette working_palette;
  OutputPalette output_palette;
  InverseColorMap map;
  DitherTable dither_table;
  DitherError dither_error;
  RunOutputs outputs;
  ThreadStarts thread_starts;
};

}  // namespace dorvex
