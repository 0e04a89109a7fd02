// The records of one conversion run: the run-wide switches, the two palettes,
// the inverse color map and the quantizer's table and state. One instance
// serves the whole run.
#pragma once

#include "common/color.hpp"
#include "palette/quantizer.hpp"

namespace dorvex {

// Run-wide switches; both start cleared and are only ever set.
struct RunSettings {
  bool no_dither = false;         // "-nd": plain color match
  bool palette_from_pcx = false;  // a "-f" import succeeded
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
};

}  // namespace dorvex
