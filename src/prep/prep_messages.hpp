// Every text dorvex-prep prints, in one place. Errors and notes go to
// standard error as "dorvex-prep: NAME: TEXT", one line each.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "prep/prep_status.hpp"

namespace dorvex {

extern const std::string_view kPrepUsageText;
// The answer to "--version": the name and the version of the build.
extern const std::string_view kPrepVersionText;

// The text of a failed file (none for PrepStatus::ok), with the output's name
// `output` and the result's detail where it has a place for them.
std::string prep_text(const PrepResult& result, std::string_view output);

// The notes on a palette of `count` (below 256) colors, read or fitted, and
// on an entry an ACT file marks transparent.
std::string fewer_colors_text(unsigned count);
std::string transparent_entry_text(int index);
// The note on an image one pixel wide, which dorvex refuses as too small.
extern const std::string_view kOneColumnText;
// The note on an image of an odd width (above 1).
extern const std::string_view kOddWidthText;

// Errors in the command line (exit status 2).
std::string unknown_option_text(std::string_view option);
std::string missing_value_text(std::string_view option);
std::string bad_color_text(std::string_view value);
extern const std::string_view kNoFilesText;
extern const std::string_view kModeOptionText;  // an image option given with --palette
extern const std::string_view kFitModeText;     // --fit-palette given with --palette
extern const std::string_view kFitOptionText;   // --nd, --colors or --fixed without --fit-palette
std::string fit_name_text(std::string_view name);
std::string bad_count_text(std::string_view value);
// The palette of --fixed holds `fixed` colors, and the fit at most `colors`.
std::string no_room_text(unsigned fixed, unsigned colors);
// No picture was written, so there is nothing to fit a palette to.
extern const std::string_view kNothingToFitText;
std::string cannot_make_folder_text(std::string_view folder, std::string_view reason);

// Writes "dorvex-prep: NAME: TEXT" (or "dorvex-prep: TEXT" without a name)
// and a newline to `err`.
void prep_say(std::FILE* err, std::string_view name, std::string_view text);

}  // namespace dorvex
