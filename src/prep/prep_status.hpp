// What became of one input of dorvex-prep: the outcome of reading, checking
// and writing a file, each with its one line in prep_messages.cpp.
#pragma once

#include <string>

namespace dorvex {

enum class PrepStatus {
  ok,
  cannot_open,       // not a readable regular file
  unknown_format,    // no PNG, JPEG, PPM or PAM signature and no .tga name
  too_large,         // a side above 65,535
  too_large_whole,   // more pixels than may be held whole (an interlaced PNG)
  no_pixels,         // width or height 0
  truncated,         // the file ends before its pixels do
  bad_ppm,           // a PPM header that does not parse
  bad_pam,           // a PAM header that does not parse or does not agree with itself
  pam_tuple_type,    // a PAM tuple type other than those read
  above_maxval,      // a PPM or PAM sample above the stated maxval
  tga_type,          // a TGA image type other than 2 and 10
  tga_depth,         // a TGA pixel depth other than 15, 16, 24 and 32
  tga_color_map,     // a TGA color map type other than 0 and 1
  bad_png,           // libpng refused the file (detail: its message)
  bad_jpeg,          // libjpeg refused the file (detail: its message)
  jpeg_color_space,  // CMYK or YCCK
  transparent,       // a pixel that is not opaque, and no background given
  same_as_input,     // the output would be the input file itself
  duplicate_output,  // an earlier input of this run made the same output
  cannot_create,     // the output cannot be made
  cannot_write,      // writing, closing or renaming the output failed (detail: why)
  not_a_palette,     // no ACT, JASC-PAL, GIMP or PNG palette
  too_many_colors,   // a palette of more than 256 colors
  palette_too_long,  // a JASC or GIMP palette file longer than 1 MiB
  bad_palette_line,  // a JASC or GIMP line that does not parse (detail: its number)
  bad_act,           // a 772-byte ACT file whose count or transparent index is out of range
  png_not_indexed,   // a PNG without a palette (not color type 3)
};

// A status and, for some, a detail: the library's own message, or a line number.
struct PrepResult {
  PrepStatus status = PrepStatus::ok;
  std::string detail;
};

}  // namespace dorvex
