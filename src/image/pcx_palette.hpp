// Import of the 256-color palette of an existing PCX file ("-f").
#pragma once

#include <string_view>

#include "common/color.hpp"

namespace dorvex {

// Outcome of a palette import.
enum class PaletteStatus {
  ok,
  cannot_read,  // not a readable regular file, or too short to hold a palette
  unknown_pcx,  // does not begin with 10, 5, 1, 8
};

// Takes the last 768 bytes of the PCX file `file_name` as the palette: the
// bytes unchanged into `output`, each shifted right by two into `working`.
// The file must begin with 10, 5, 1, 8 (PCX, version 5, run-length, 8 bits).
// On failure nothing is changed.
PaletteStatus load_pcx_palette(std::string_view file_name, WorkingPalette& working, OutputPalette& output);

}  // namespace dorvex
