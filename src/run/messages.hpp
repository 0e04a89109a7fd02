// Every text the program prints, in one place. A message that names a file
// is the text before the name and the text after it: names are written as raw
// bytes, never read as a format.
#pragma once

#include <cstdio>
#include <string_view>

#include "convert/tga_convert.hpp"
#include "image/pcx_palette.hpp"

namespace dorvex {

// The usage text printed when the program is called without arguments, or
// with "--help" or "-h" as the first argument.
extern const std::string_view kUsageText;
// The answer to "--version": the program's name and the version of the build.
extern const std::string_view kVersionText;
// The run's working memory could not be had.
extern const std::string_view kNoMemoryText;
// The "-nd" and "-view" switches.
extern const std::string_view kNoDitherText;
extern const std::string_view kViewText;
// The progress line of the palette set-up: the first text only when a
// palette was imported, then the start, the dots and the end.
extern const std::string_view kImportedPaletteText;
extern const std::string_view kProgressStartText;
extern const std::string_view kProgressEndText;
inline constexpr std::size_t kProgressDots = 1024;  // one for every 32 colors

// A message around a file name.
struct NamedText {
  std::string_view before;
  std::string_view after;
};

// The message of a failed palette import (none for PaletteStatus::ok), around
// the palette file's name.
NamedText palette_text(PaletteStatus status);

// The message of a file's conversion (none for ConvertStatus::converted).
NamedText convert_text(ConvertStatus status);

// True if convert_text(status) names the output file rather than the input.
bool names_output(ConvertStatus status);

// Writes `text` to `console` as it stands.
void say(std::FILE* console, std::string_view text);

// Writes `text` around `name`; nothing when the text is empty.
void say(std::FILE* console, const NamedText& text, std::string_view name);

}  // namespace dorvex
