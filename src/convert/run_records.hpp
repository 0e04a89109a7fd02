// The records of one conversion run, split by who may change them:
//  - RunSetup: what the set-up makes from the switches (settings, the two
//    palettes, the inverse color map, the dither table). The program entry
//    and the palette set-up fill it in before the first file; from then on
//    it is passed only as `const`, so any thread may read it.
//  - RunCarried: what the run carries from one file to the next, each part
//    changed by one stage alone (its field says which).
// A function that changes one of these takes it by non-const reference; no
// other function can.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "common/color.hpp"
#include "common/thread_start.hpp"
#include "quantize/quantizer.hpp"

namespace dorvex {

// Run-wide switches; both start cleared and are only ever set.
struct RunSettings {
  bool no_dither = false;         // "-nd": plain color match
  bool palette_from_pcx = false;  // a "-f" import succeeded
};

// What the set-up makes; read-only once the first file starts.
struct RunSetup {
  RunSettings settings;
  WorkingPalette working_palette;
  OutputPalette output_palette;
  InverseColorMap map;
  DitherTable dither_table;
};

// The output names this run has created (begun, whether or not the file was
// then completed), as given to the output layer. A later file whose output
// name is among them is refused rather than replacing an output of the same
// run (found names that differ only in case, or in what follows ".TGA", share
// one output name).
struct RunOutputs {
  std::set<std::string> created;
};

// Whether the pipeline makes its outputs' unnamed files ahead, on a thread
// of its own, for the reader to take (OutputFile::make_spare): where the
// batch and the open-file limit call for it, or, for tests, always (where
// the outputs go to the current directory) or never.
enum class OutputsAhead { by_batch, always, never };

// What the run carries from file to file, in found order.
struct RunCarried {
  // Changed only by the quantizing stage: convert_rows on the one-thread
  // path, the run's own thread through the team in the pipeline. Never
  // reset, so each file's dither starts where the one before left off.
  DitherError dither_error;
  // Changed only by the stage that creates outputs: convert_rows on the
  // one-thread path, the reader in the pipeline.
  RunOutputs outputs;
  // Changed only by the run's own thread, which starts every thread (the
  // pipeline's stages and the quantizer's team).
  ThreadStarts thread_starts;
  // Set before the run; read only by the run's own thread.
  OutputsAhead outputs_ahead = OutputsAhead::by_batch;
  // Outputs begun on files made ahead: counted only by the reader in the
  // pipeline, for tests.
  std::size_t outputs_begun_ahead = 0;
};

// One run's records: one instance, made by the program entry.
struct RunState {
  RunSetup setup;
  RunCarried carried;
};

}  // namespace dorvex
