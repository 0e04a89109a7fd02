/*
 * Holds the fixed texts and builds those that need a name, a count or a reason filled in. A
 * conversion ends in a PrepResult, which prep_text() turns into a sentence; prep_say() then puts
 * the program and file name before it and writes the line. The builders only return strings, so
 * the caller decides whether and where a text is printed. Usage and version texts carry their own
 * newline, while prep_say() adds one to the others.
 */
#include "prep/prep_messages.hpp"

#include "prep/palette_input.hpp"
#include "prep/prep_image.hpp"

namespace dorvex {

// The limits are typed out as digits in the texts below, so changing a constant stops the build
// here until its message is changed too.
static_assert(kDefaultMaxPixels == 33554432, "the limit the too-large message names");
static_assert(kMaxSide == 65535, "the side the too-large message names");
static_assert(kTextPaletteBytes == 1048576, "the length the long-palette message names");

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be local to this file.
const std::string_view kPrepUsageText =
    "usage: dorvex-prep [-o DIR] [--15] [--rle] [--truncate] [--background [#]RRGGBB] FILE...\n"
    "       dorvex-prep --fit-palette NAME.pcx [--nd] [--colors N] [--fixed PALETTE]\n"
    "                   [-o DIR] [--15] [--rle] [--truncate] [--background [#]RRGGBB] FILE...\n"
    "       dorvex-prep --palette [-o DIR] PALETTE...\n"
    "       dorvex-prep --help | --version\n"
    "Makes dorvex's input. Each PNG, JPEG, PPM, PAM or TGA image becomes a 16-bit TGA\n"
    "file of the same name (photo.png -> photo.tga), and each palette file (.act,\n"
    ".pal, .gpl) a PCX palette file for dorvex -f (game.gpl -> game.pcx), in the\n"
    "current folder or in DIR. With --palette every file is a palette, an indexed\n"
    "PNG image too.\n"
    "  -o DIR               write into DIR (made if missing)\n"
    "  --15                 15-bit pixels (bit 15 clear) instead of 16-bit\n"
    "  --rle                run-length compressed (image type 10)\n"
    "  --truncate           keep each channel's top five bits (v >> 3) instead of\n"
    "                       the nearest of the 32 levels\n"
    "  --background RRGGBB  composite transparent pixels over this color, RRGGBB\n"
    "                       or #RRGGBB (without it, images with transparency are\n"
    "                       refused)\n"
    "  --fit-palette NAME.pcx  also write one palette fitted to all the images,\n"
    "                       for dorvex -fNAME.pcx on their TGA files in one run\n"
    "  --nd                 fit it for dorvex -nd (plain match) instead of the dither\n"
    "  --colors N           fit at most N colors (1 to 256; the rest repeat entry 0)\n"
    "  --fixed PALETTE      keep this palette's colors as entries 0 to K-1\n"
    "Exit status: 0 if every file was written, 1 if any was not, 2 for a usage error.\n";
// DORVEX_VERSION is the project version, given by the build system.
const std::string_view kPrepVersionText = "dorvex-prep " DORVEX_VERSION "\n";
const std::string_view kOneColumnText = "note: one pixel wide; dorvex takes images of two columns or more";
// The TGA file keeps its full width. Of 5 columns, for example, all 5 are written and dorvex uses
// 4.
const std::string_view kOddWidthText =
    "note: odd width; dorvex keeps an even number of columns and drops the last column of every row";
const std::string_view kNoFilesText = "no input files (see dorvex-prep --help)";
// parse() tests for this before kFitModeText, so a command line with both mistakes gets only this
// message.
const std::string_view kModeOptionText = "--15, --rle, --truncate and --background are for images, not --palette";
const std::string_view kFitModeText = "--fit-palette is for images, not --palette";
const std::string_view kFitOptionText = "--nd, --colors and --fixed go with --fit-palette NAME.pcx";
// Printed under the palette's name, so "not written" is about that file and not about an image.
const std::string_view kNothingToFitText = "not written: no image was converted to fit it to";

// `output` matters only to the four statuses that name the output file; callers without one, such
// as read_fixed(), pass an empty view. The switch has no default, which lets a compiler warn when
// a new status has no text.
std::string prep_text(const PrepResult& result, std::string_view output) {
  const std::string out(output);
  switch (result.status) {
    case PrepStatus::ok:
      break;
    case PrepStatus::cannot_open:
      return "cannot open: " + result.detail;
    case PrepStatus::unknown_format:
      // TGA is recognized by its .tga extension and not by its content, so a TGA file under
      // another name ends up here too.
      return "not a PNG, JPEG, PPM, PAM or TGA file";
    case PrepStatus::too_large:
      return "image too large (at most 65,535 pixels a side)";
    case PrepStatus::too_large_whole:
      // start() gives this status only without a sink. A run of dorvex-prep always has one, so
      // there it must come from a reader holding the picture itself.
      return "interlaced PNG image too large (one is held whole: at most 33,554,432 pixels)";
    case PrepStatus::no_pixels:
      return "image has no pixels";
    case PrepStatus::truncated:
      return "file ends before its image data does";
    case PrepStatus::bad_ppm:
      return "damaged PPM header";
    case PrepStatus::bad_pam:
      return "damaged PAM header";
    case PrepStatus::pam_tuple_type:
      return "PAM tuple type is not RGB, RGB_ALPHA, GRAYSCALE or GRAYSCALE_ALPHA";
    case PrepStatus::above_maxval:
      return "sample above the maxval its header states";
    case PrepStatus::tga_type:
      return "TGA image type is not true-color (2) or run-length true-color (10)";
    case PrepStatus::tga_depth:
      return "TGA pixel depth is not 15, 16, 24 or 32";
    case PrepStatus::tga_color_map:
      return "TGA color map type is not 0 or 1";
    case PrepStatus::bad_png:
      return "damaged PNG file (" + result.detail + ")";
    case PrepStatus::bad_jpeg:
      return "damaged JPEG file (" + result.detail + ")";
    case PrepStatus::jpeg_color_space:
      return "CMYK JPEG file; only RGB and gray ones are read";
    case PrepStatus::transparent:
      // Decided only after the whole image has been decoded; the output begun for it is then
      // discarded.
      return "has transparent pixels (--background RRGGBB composites them over a color)";
    case PrepStatus::same_as_input:
      // Files are compared by device and inode, so a link or another spelling of the path is
      // caught as well. Converting photo.tga without -o in its own folder is the plain case.
      return out + " would replace the input itself (write elsewhere with -o DIR)";
    case PrepStatus::duplicate_output:
      // photo.png and photo.jpg both become photo.tga, so the second one is refused instead of
      // replacing the first.
      return out + " was already written from another input in this run";
    case PrepStatus::cannot_create:
      return "cannot create " + out + ": " + result.detail;
    case PrepStatus::cannot_write:
      return "cannot write " + out + ": " + result.detail;
    case PrepStatus::not_a_palette:
      return "not an ACT, JASC-PAL, GIMP or indexed PNG palette";
    case PrepStatus::too_many_colors:
      return "palette of more than 256 colors";
    case PrepStatus::palette_too_long:
      return "text palette file longer than 1,048,576 bytes";
    case PrepStatus::bad_palette_line:
      // The detail continues the sentence, so it has to start with the line number.
      return "damaged palette: line " + result.detail;
    case PrepStatus::bad_act:
      return "ACT color count or transparent index out of range";
    case PrepStatus::png_not_indexed:
      return "PNG image has no palette (not an indexed image)";
  }
  return {};
}

// Entries count from 0, so the count is also the first repeated entry: 16 colors fill 0 to 15, and
// 16 to 255 repeat. A full palette would give "256 to 255", so callers test for fewer than 256
// first.
std::string fewer_colors_text(unsigned count) {
  return "note: " + std::to_string(count) + (count == 1 ? " color" : " colors") + "; entries " + std::to_string(count) +
         " to 255 repeat entry 0";
}

// A negative index means that no entry is marked, and the caller then skips this note.
std::string transparent_entry_text(int index) {
  return "note: entry " + std::to_string(index) +
         " is marked transparent; a PCX palette has no transparency, so it keeps its color";
}

std::string unknown_option_text(std::string_view option) {
  return "unknown option '" + std::string(option) + "' (see dorvex-prep --help)";
}

std::string missing_value_text(std::string_view option) { return "option " + std::string(option) + " needs a value"; }

// Quotes the value as typed, with any leading #, since parse_color() strips that from its own
// copy.
std::string bad_color_text(std::string_view value) {
  return "bad color '" + std::string(value) + "' (six hexadecimal digits, RRGGBB)";
}

// The extension is matched in any case, so NAME.PCX does not lead here.
std::string fit_name_text(std::string_view name) {
  return "--fit-palette needs a name ending in .pcx, not '" + std::string(name) + "'";
}

// Besides 0 and 257, parse_count() refuses signs and anything longer than three characters, so
// 0016 fails too.
std::string bad_count_text(std::string_view value) {
  return "bad color count '" + std::string(value) + "' (a whole number from 1 to 256)";
}

// Fixed colors count toward the limit, so 16 fixed colors with --colors 16 already leave nothing
// to fit.
std::string no_room_text(unsigned fixed, unsigned colors) {
  return std::to_string(fixed) + " fixed colors leave no entry to fit among " + std::to_string(colors) +
         " (see --colors)";
}

std::string cannot_make_folder_text(std::string_view folder, std::string_view reason) {
  return "cannot make folder " + std::string(folder) + ": " + std::string(reason);
}

// The line is put together first and written in one call. No format string is involved, so a % in
// a file name prints as it is.
void prep_say(std::FILE* err, std::string_view name, std::string_view text) {
  std::string line = "dorvex-prep: ";
  if (!name.empty()) {
    line += name;
    line += ": ";
  }
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), err);
}

}  // namespace dorvex
