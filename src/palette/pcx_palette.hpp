// Import of the 256-color palette of an existing PCX file ("-f").
#pragma once

#include <cstdio>
#include <string_view>

#include "common/types.hpp"

namespace dorvex {

// Takes the last 768 bytes of the PCX file `file_name` as the palette: the
// bytes unchanged into `output`, each shifted right by two into `working`, and
// sets `settings.palette_from_pcx`. The file must begin with 10, 5, 1, 8
// (PCX, version 5, run-length, 8 bits). On failure one message goes to
// `console` and nothing is changed.
void load_pcx_palette(std::string_view file_name, WorkingPalette& working, OutputPalette& output, RunSettings& settings,
                      std::FILE* console);

}  // namespace dorvex
