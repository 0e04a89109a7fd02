// Files other tools write: the guide's commands for making input files and
// palette files with ImageMagick and netpbm, run as they are given there on
// a generated picture, and the results checked through dorvex. Also the
// reasons the guide gives for their options, and its warnings about 24-bit
// PCX palette files.
//
// Without a tool its tests are skipped, saying why; in CI (CI=true) a missing
// tool fails them.
#include <gtest/gtest.h>

#include <set>

#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "support/image_tools.hpp"
#include "support/test_support.hpp"
#include "support/tga_fixtures.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;
using test::Words;

constexpr unsigned kWidth = 48, kHeight = 36;

// The picture, top row first: sample_words without bit 15.
Words picture() {
  Words words = test::sample_words(kWidth, kHeight, 15, 2024);
  for (std::uint16_t& w : words) w &= 0x7FFF;
  return words;
}

// `words` (top row first) as a binary PPM with 8-bit samples; each 5-bit
// level becomes the nearest 8-bit value, so that a 5-bit writer gets the same
// level back.
Bytes ppm_of(const Words& words, unsigned width, unsigned height) {
  const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes ppm(head.begin(), head.end());
  for (std::uint16_t w : words) {
    for (unsigned shift : {10u, 5u, 0u})
      ppm.push_back(static_cast<std::uint8_t>((((w >> shift) & 31u) * 255u + 15u) / 31u));
  }
  return ppm;
}

// The plain-match indices of `words` (top row first) with the built-in
// palette, `width` (even) per row.
std::vector<Bytes> plain_indices(const Words& words, unsigned width) {
  WorkingPalette palette;
  build_default_palette(palette);
  InverseColorMap map;
  build_inverse_map_exhaustive(palette, map);
  std::vector<Bytes> rows;
  for (std::size_t i = 0; i < words.size(); i += width) {
    Bytes row;
    for (std::size_t x = 0; x < width; ++x) row.push_back(map.entries[words[i + x] & 0x7FFF]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The 5-bit level ImageMagick 6.9.11's 16-bit TGA writer (`-depth 5`) puts
// for each level of the picture, given as the nearest 8-bit value: levels 1
// to 15 and 18, 19, 23, 24, 27 and 28 come out one or two lower, the rest as
// they are (measured on every level of each channel).
constexpr std::uint8_t kImageMagickLevel[32] = {0,  0,  0,  2,  3,  3,  4,  6,  7,  7,  8,  9,  11, 12, 12, 13,
                                                16, 17, 17, 18, 20, 21, 22, 22, 23, 25, 26, 26, 27, 29, 30, 31};

// Where the levels dorvex's reader gets from `path` are not ImageMagick's for
// those of `words` (top row first, `width` a row): an empty string if
// nowhere. A picture upside down or in the wrong colors is far off.
std::string levels_off(const std::string& path, const Words& words, unsigned width) {
  const auto rows = test::read_with_library(path);
  if (!rows) return "dorvex's reader refuses the file";
  std::size_t off = 0;
  std::string first;
  for (unsigned y = 0; y < rows->size(); ++y) {
    for (unsigned x = 0; x < (*rows)[y].size(); ++x) {
      const unsigned got = (*rows)[y][x], want = words[y * width + x];
      for (unsigned shift : {10u, 5u, 0u}) {
        if (((got >> shift) & 31u) != kImageMagickLevel[(want >> shift) & 31u]) {
          if (off++ == 0) {
            first = " (first at " + std::to_string(x) + "," + std::to_string(y) + ": level " +
                    std::to_string((want >> shift) & 31u) + " became " + std::to_string((got >> shift) & 31u) + ")";
          }
          break;
        }
      }
    }
  }
  return off ? std::to_string(off) + " pixels off" + first : "";
}

// `words` (top row first) turned upside down.
Words upside_down(const Words& words) {
  Words flipped;
  for (unsigned y = kHeight; y-- > 0;) {
    flipped.insert(flipped.end(), words.begin() + y * kWidth, words.begin() + (y + 1) * kWidth);
  }
  return flipped;
}

// Runs `tool` with `args`, standard output into the file `out`; false, with
// the tool's complaint recorded, if it fails.
bool ran(const test::ExternalTool& tool, const std::vector<std::string>& args, const std::string& out = "") {
  const test::ToolResult r = test::run_tool(tool, args, out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.exit_status == 0;
}

// Converts `name` in `dir` with `switches`; the console text, and the output
// file (empty if none was made).
struct Conversion {
  std::string console;
  Bytes output;
};
Conversion convert(const std::string& dir, const std::string& name, const std::vector<std::string>& switches) {
  std::vector<std::string> args = {name};
  args.insert(args.end(), switches.begin(), switches.end());
  Conversion c;
  c.console = test::run_dorvex(args, test::in_dir(dir)).out;
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string out = dir + "/" + upper.substr(0, upper.find(".TGA")) + ".pcx";
  if (test::file_exists(out)) c.output = test::read_file(out);
  return c;
}

Bytes last_768(const Bytes& file) { return file.size() < 768 ? Bytes() : Bytes(file.end() - 768, file.end()); }

// The picture as a TGA file dorvex reads, for the palette tests.
void write_picture_tga(const std::string& path) {
  test::write_file(path, test::make_tga_file(test::tga_parts(kWidth, kHeight, 16, 0x20, picture())));
}

// ---------------------------------------------------------------------------
// Input files from ImageMagick.

// The guide's command, on a PNG with an alpha channel: a 16-bit, top-first,
// uncompressed TGA file whose plain match is that of the picture, the right
// way up.
TEST(OtherTools, ImageMagickWritesATgaFileDorvexReads) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  ScratchDir dir;
  test::write_file(dir.file("picture.ppm"), ppm_of(picture(), kWidth, kHeight));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("picture.ppm"), "-alpha", "set", "-channel", "A", "-evaluate", "set",
                                        "60%", "+channel", dir.file("in.png")}));
  const Bytes png = test::read_file(dir.file("in.png"));
  ASSERT_GT(png.size(), 25u);
  ASSERT_EQ(png[25], 6) << "the PNG has no alpha channel (color type " << int{png[25]} << ")";

  // convert in.png -alpha off -type TrueColor -depth 5 -orient TopLeft out.tga
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("in.png"), "-alpha", "off", "-type", "TrueColor", "-depth", "5",
                                        "-orient", "TopLeft", dir.file("out.tga")}));
  const Bytes tga = test::read_file(dir.file("out.tga"));
  ASSERT_GE(tga.size(), 18u);
  EXPECT_EQ(tga[2], 2) << "image type";
  EXPECT_EQ(tga[16], 16) << "bits per pixel";
  EXPECT_EQ(tga[17], 0x20) << "descriptor";
  EXPECT_EQ(levels_off(dir.file("out.tga"), picture(), kWidth), "");
  const auto rows = test::read_with_library(dir.file("out.tga"));
  ASSERT_TRUE(rows.has_value());
  Words read;
  for (const Words& row : *rows) read.insert(read.end(), row.begin(), row.end());
  const Conversion c = convert(dir.path(), "out.tga", {"-nd"});
  EXPECT_EQ(c.console.substr(c.console.size() - 8), "out.tga\n") << c.console;
  const auto pcx = test::decode_pcx(c.output);
  ASSERT_TRUE(pcx.has_value());
  EXPECT_TRUE(pcx->rows == plain_indices(read, kWidth)) << "the conversion is not the file's picture";
}

// The guide's levels: every level of each channel alone and of grey, through
// the guide's command, comes out exactly as the table says, so the levels it
// lists as lower are all there are.
TEST(OtherTools, ImageMagickLevelsAreExactlyThoseListed) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  ScratchDir dir;
  Words ramps;
  for (unsigned shift : {10u, 5u, 0u}) {
    for (std::uint16_t level = 0; level < 32; ++level) ramps.push_back(static_cast<std::uint16_t>(level << shift));
  }
  for (std::uint16_t level = 0; level < 32; ++level) {
    ramps.push_back(static_cast<std::uint16_t>(level << 10 | level << 5 | level));
  }
  test::write_file(dir.file("ramps.ppm"), ppm_of(ramps, 32, 4));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("ramps.ppm"), dir.file("in.png")}));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("in.png"), "-alpha", "off", "-type", "TrueColor", "-depth", "5",
                                        "-orient", "TopLeft", dir.file("out.tga")}));
  EXPECT_EQ(levels_off(dir.file("out.tga"), ramps, 32), "");
  std::set<unsigned> lower;
  for (unsigned level = 0; level < 32; ++level) {
    if (kImageMagickLevel[level] != level) lower.insert(level);
  }
  EXPECT_EQ(lower, (std::set<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19, 23, 24, 27, 28}));
}

// Why each option is there: without -alpha off (and -type TrueColor) an
// alpha bit is written and refused; without -type TrueColor a palette PNG
// becomes a color-mapped 8-bit file, refused too; without
// -orient TopLeft the rows are stored top first under a bottom-first
// descriptor, so the conversion is upside down.
TEST(OtherTools, ImageMagickWithoutTheOptions) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  ScratchDir dir;
  test::write_file(dir.file("picture.ppm"), ppm_of(picture(), kWidth, kHeight));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("picture.ppm"), "-alpha", "set", "-channel", "A", "-evaluate", "set",
                                        "60%", "+channel", dir.file("in.png")}));
  Words two_colors(kWidth * kHeight, 0x7C00);
  for (std::size_t i = 0; i < two_colors.size(); i += 3) two_colors[i] = 0x001F;
  test::write_file(dir.file("few.ppm"), ppm_of(two_colors, kWidth, kHeight));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("few.ppm"), dir.file("few.png")}));
  ASSERT_EQ(test::read_file(dir.file("few.png"))[25], 3) << "not a palette PNG";

  ASSERT_TRUE(
      ran(test::imagemagick(), {dir.file("in.png"), "-depth", "5", "-orient", "TopLeft", dir.file("alpha.tga")}));
  EXPECT_EQ(test::read_file(dir.file("alpha.tga"))[17], 0x21);
  const Conversion alpha = convert(dir.path(), "alpha.tga", {"-nd"});
  EXPECT_NE(alpha.console.find("alpha.tga\nUnknown header flags in ALPHA.TGA\n"), std::string::npos) << alpha.console;
  EXPECT_TRUE(alpha.output.empty());

  ASSERT_TRUE(ran(test::imagemagick(),
                  {dir.file("few.png"), "-alpha", "off", "-depth", "5", "-orient", "TopLeft", dir.file("mapped.tga")}));
  EXPECT_EQ(test::read_file(dir.file("mapped.tga"))[2], 1) << "not written as a color-mapped file";
  const Conversion mapped = convert(dir.path(), "mapped.tga", {"-nd"});
  EXPECT_NE(mapped.console.find("mapped.tga\nFile MAPPED.TGA is not 15 bit per pixel.\n"), std::string::npos)
      << mapped.console;

  ASSERT_TRUE(ran(test::imagemagick(),
                  {dir.file("in.png"), "-alpha", "off", "-type", "TrueColor", "-depth", "5", dir.file("flipped.tga")}));
  EXPECT_EQ(test::read_file(dir.file("flipped.tga"))[17], 0x00) << "descriptor";
  EXPECT_EQ(levels_off(dir.file("flipped.tga"), upside_down(picture()), kWidth), "")
      << "ImageMagick now stores the rows as its descriptor says";
}

// ---------------------------------------------------------------------------
// Palette files for -f.

// A color as one number, for sets of colors.
unsigned rgb(unsigned red, unsigned green, unsigned blue) { return red << 16 | green << 8 | blue; }

// Checks that `palette_file` is a one-plane 8-bit PCX file and that dorvex
// takes its last 768 bytes as the palette of a conversion, every pixel of
// which gets one of `colors` (if given).
void check_palette_file(const std::string& dir, const std::string& palette_file, const std::set<unsigned>& colors) {
  const Bytes file = test::read_file(dir + "/" + palette_file);
  ASSERT_GE(file.size(), 128u + 769u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{10, 5, 1, 8})) << "manufacturer, version, encoding, bits";
  EXPECT_EQ(file[65], 1) << "planes";
  EXPECT_EQ(file[file.size() - 769], 12) << "palette marker";
  write_picture_tga(dir + "/pic.tga");
  const Conversion c = convert(dir, "pic.tga", {"-f" + palette_file});
  EXPECT_EQ(c.console.find("Using palette from PCX file.\n"), 0u) << c.console;
  const auto pcx = test::decode_pcx(c.output);
  ASSERT_TRUE(pcx.has_value());
  EXPECT_TRUE(last_768(c.output) == last_768(file)) << "the output does not carry the file's palette";
  if (colors.empty()) return;
  const Bytes palette = last_768(file);
  std::size_t foreign = 0;
  for (const Bytes& row : pcx->rows) {
    for (std::uint8_t i : row) {
      if (!colors.count(rgb(palette[3u * i], palette[3u * i + 1], palette[3u * i + 2]))) ++foreign;
    }
  }
  EXPECT_EQ(foreign, 0u) << "pixels whose color is not one the palette image holds";
}

// pnmcolormap 256 photo.ppm > colors.ppm
// ppmtopcx -8bit colors.ppm > palette.pcx
TEST(OtherTools, NetpbmPaletteFileServesAsPaletteSource) {
  DORVEX_REQUIRE_TOOL(test::netpbm("pnmcolormap"), "netpbm");
  DORVEX_REQUIRE_TOOL(test::netpbm("ppmtopcx"), "netpbm");
  ScratchDir dir;
  test::write_file(dir.file("photo.ppm"), ppm_of(picture(), kWidth, kHeight));
  ASSERT_TRUE(ran(test::netpbm("pnmcolormap"), {"256", dir.file("photo.ppm")}, dir.file("colors.ppm")));
  ASSERT_TRUE(ran(test::netpbm("ppmtopcx"), {"-8bit", dir.file("colors.ppm")}, dir.file("palette.pcx")));
  const auto colors_image = test::parse_ppm(test::read_file(dir.file("colors.ppm")));
  ASSERT_TRUE(colors_image.has_value());
  ASSERT_EQ(colors_image->maxval, 255u);
  std::set<unsigned> colors;
  for (std::size_t i = 0; i + 2 < colors_image->samples.size(); i += 3) {
    colors.insert(rgb(colors_image->samples[i], colors_image->samples[i + 1], colors_image->samples[i + 2]));
  }
  ASSERT_GT(colors.size(), 100u);
  check_palette_file(dir.path(), "palette.pcx", colors);
}

// convert photo.png -colors 256 -type Palette palette.pcx, on a color
// picture (the guide goes through dorvex-prep instead, for the reason below).
TEST(OtherTools, ImageMagickPaletteFileServesAsPaletteSource) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  ScratchDir dir;
  test::write_file(dir.file("photo.ppm"), ppm_of(picture(), kWidth, kHeight));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("photo.ppm"), dir.file("photo.png")}));
  ASSERT_TRUE(
      ran(test::imagemagick(), {dir.file("photo.png"), "-colors", "256", "-type", "Palette", dir.file("palette.pcx")}));
  check_palette_file(dir.path(), "palette.pcx", {});
}

// Why the guide does not let ImageMagick write the palette file: for a
// grayscale picture, the same command writes a PCX file of three planes.
TEST(OtherTools, ImageMagickPaletteFileOfAGrayPictureHasThreePlanes) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  ScratchDir dir;
  const std::string head = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  Bytes pgm(head.begin(), head.end());
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) pgm.push_back(static_cast<std::uint8_t>((x * 5 + y * 3 + x * y % 7) % 256));
  }
  test::write_file(dir.file("photo.pgm"), pgm);
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("photo.pgm"), dir.file("photo.png")}));
  ASSERT_TRUE(
      ran(test::imagemagick(), {dir.file("photo.png"), "-colors", "256", "-type", "Palette", dir.file("palette.pcx")}));
  const Bytes file = test::read_file(dir.file("palette.pcx"));
  ASSERT_GE(file.size(), 128u);
  EXPECT_EQ(file[65], 3) << "planes: ImageMagick now writes a palette file of a gray picture, as the guide says not";
}

// The warning: a 24-bit PCX file (three planes), as both tools write for a
// picture of many colors, passes the palette import's header test, and its
// last 768 bytes, which are image data, become the palette.
TEST(OtherTools, ThreePlanePcxFileGivesImageDataAsPalette) {
  DORVEX_REQUIRE_TOOL(test::netpbm("ppmtopcx"), "netpbm");
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  ScratchDir dir;
  test::write_file(dir.file("photo.ppm"), ppm_of(picture(), kWidth, kHeight));
  ASSERT_TRUE(ran(test::netpbm("ppmtopcx"), {dir.file("photo.ppm")}, dir.file("netpbm.pcx")));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("photo.ppm"), dir.file("photo.png")}));
  ASSERT_TRUE(ran(test::imagemagick(), {dir.file("photo.png"), dir.file("magick.pcx")}));
  write_picture_tga(dir.file("pic.tga"));
  for (const char* name : {"netpbm.pcx", "magick.pcx"}) {
    SCOPED_TRACE(name);
    const Bytes file = test::read_file(dir.file(name));
    ASSERT_GE(file.size(), 128u + 768u);
    EXPECT_EQ(file[65], 3) << "planes";
    const Conversion c = convert(dir.path(), "pic.tga", {std::string("-f") + name});
    EXPECT_EQ(c.console.find("Using palette from PCX file.\n"), 0u) << c.console;
    EXPECT_TRUE(last_768(c.output) == last_768(file));
  }
}

}  // namespace
}  // namespace dorvex
