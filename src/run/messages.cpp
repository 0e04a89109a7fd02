/*
 * Turns status codes into message text and writes it to a console stream. A lookup returns the
 * words before and after a file name, and the three-part say() writes them around that name.
 * Success gives an empty pair, which say() drops whole.
 */
#include "run/messages.hpp"

namespace dorvex {

// These constants have external linkage only because the header declares them extern first; a
// namespace-scope const is otherwise private to its file.
const std::string_view kUsageText =
    "TARGA to PCX converter by Vostrel\n"
    "usage: dorvex filename.tga [options]\n"
    "options:\n"
    "-ffile.pcx     get the palette from 256c PCX file\n"
    "-nd            no dithering, only color match\n"
    "wildcard '?' or '*' is Ok.\n";
// DORVEX_VERSION is the project version, given by the build system.
const std::string_view kVersionText = "dorvex " DORVEX_VERSION "\n";
const std::string_view kNoMemoryText = "Palette array not malloc'ed\n";
const std::string_view kNoDitherText = "mode: no dithering\n";
const std::string_view kViewText = "mode: view color pair's (ESC stops)\n";
const std::string_view kImportedPaletteText = "Using palette from PCX file.\n";
const std::string_view kProgressStartText = "\nGenerating palette ";
const std::string_view kProgressEndText = " done\n";

NamedText palette_text(PaletteStatus status) {
  switch (status) {
    case PaletteStatus::ok:
      break;
    case PaletteStatus::cannot_read:
      return {"Cannot read palette from ", ".\n"};
    case PaletteStatus::unknown_pcx:
      return {"Unknown PCX file ", ".\n"};
  }
  // Reached for ok; with no default label, compilers can warn about an enumerator left out.
  return {};
}

// For truncated and the name "A.TGA", say() prints "File A.TGA is truncated." and a newline.
NamedText convert_text(ConvertStatus status) {
  switch (status) {
    case ConvertStatus::converted:
      break;
    case ConvertStatus::cannot_open:
      return {"Cannot open ", ".\n"};
    case ConvertStatus::invalid_extension:
      return {"Invalid extension: ", ".\n"};
    case ConvertStatus::unknown_flags:
      return {"Unknown header flags in ", "\n"};
    case ConvertStatus::not_15_bit:
      return {"File ", " is not 15 bit per pixel.\n"};
    case ConvertStatus::too_small:
      return {"File ", " is too small to convert.\n"};
    case ConvertStatus::truncated:
      return {"File ", " is truncated.\n"};
    case ConvertStatus::cannot_create:
      return {"Cannot create ", ".\n"};
    case ConvertStatus::cannot_write:
      return {"Cannot write ", ".\n"};
  }
  return {};
}

// Must stay in step with convert_text: a new status whose message concerns the output belongs here
// too.
bool names_output(ConvertStatus status) {
  return status == ConvertStatus::cannot_create || status == ConvertStatus::cannot_write;
}

void say(std::FILE* console, std::string_view text) {
  // The length is passed explicitly, so a view needs no terminating zero and a '%' in a name
  // prints as itself.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), console);
}

void say(std::FILE* console, const NamedText& text, std::string_view name) {
  // Without this return, a success would still print the bare name.
  if (text.before.empty() && text.after.empty()) return;
  say(console, text.before);
  say(console, name);
  say(console, text.after);
}

}  // namespace dorvex
