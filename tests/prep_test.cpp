// dorvex-prep: the 5-bit levels of every 8-bit value, each input format
// against an independent decoder (Pillow, netpbm, or the samples that made
// the file), the written forms as tgatoppm and dorvex read them, alpha and
// its compositing, refused files, output names, and palette files imported
// through dorvex -f.
//
// Without Pillow or netpbm the tests that need them are skipped, saying why;
// in CI (CI=true) a missing tool fails them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/color.hpp"
#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "prep/prep_run.hpp"
#include "support/image_tools.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::RgbImage;
using test::ScratchDir;

// What one in-process run gives back: the exit status and the full text of both streams. The
// status starts at -1, a value no test here expects, so a result that was never filled in can't
// pass for a success. The tests rely on 0 for done (perhaps with notes), 1 when an input is
// refused and 2 for a bad command line.
struct Prep {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs dorvex-prep's whole command line in this process.
Prep prep(std::vector<std::string> args) {
  // The vector is taken by value so that the program name can go in front as argv[0]. This has to
  // come before the c_str() pointers are gathered, since inserting moves the strings and would
  // leave such pointers stale.
  args.insert(args.begin(), "dorvex-prep");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  char* out_text = nullptr;
  char* err_text = nullptr;
  std::size_t out_size = 0, err_size = 0;
  // The stream keeps its text in a buffer that the C library allocates and enlarges as needed. The
  // pointer and the size are only brought up to date by a flush or a close, so they must not be
  // read while the run is still writing.
  std::FILE* out = open_memstream(&out_text, &out_size);
  std::FILE* err = open_memstream(&err_text, &err_size);
  Prep r;
  r.status = run_prep(static_cast<int>(argv.size()), argv.data(), out, err);
  // Closing comes before the copies below because it flushes what is pending and sets the final
  // pointer and size. The buffers outlive their streams and belong to the caller from here on.
  std::fclose(out);
  std::fclose(err);
  // Copied by size and not as a C string, so a zero byte in the output would be kept and compared
  // like any other byte.
  r.out.assign(out_text, out_size);
  r.err.assign(err_text, err_size);
  // open_memstream's buffers come from malloc, so they are released with free, and only after
  // their text has been copied.
  std::free(out_text);
  std::free(err_text);
  return r;
}

// The nearest of the 32 levels to `v` on 0..maxval, in floating point.
unsigned nearest(double v, double maxval) { return static_cast<unsigned>(std::floor(31.0 * v / maxval + 0.5)); }

// The folder of prep_fixtures.py's files, made once.
const std::string& fixtures() {
  // A function-local static, so the tests of this process share one folder and it lasts until the
  // process ends. Tests only read from it and send their outputs to folders of their own.
  static ScratchDir dir;
  // The initializer of a static runs once, so the script runs on the first call and not again. A
  // failure is recorded in whichever test made that first call; later callers get the same folder
  // without a second report.
  static const bool made = [] {
    const test::ToolResult r =
        test::run_tool(test::pillow(), {DORVEX_SOURCE_DIR "/tests/prep_fixtures.py", dir.path()});
    if (r.exit_status != 0) ADD_FAILURE() << "prep_fixtures.py: " << r.err;
    return r.exit_status == 0;
  }();
  // The flag exists only to trigger the initializer above; the cast keeps the compiler from
  // warning that it is unused.
  static_cast<void>(made);
  return dir.path();
}

// Pillow and netpbm (pnmtopng) make the fixtures; tgatoppm decodes outputs.
#define REQUIRE_FIXTURE_TOOLS()                              \
  do {                                                       \
    DORVEX_REQUIRE_TOOL(test::pillow(), "python3-pil");      \
    DORVEX_REQUIRE_TOOL(test::netpbm("tgatoppm"), "netpbm"); \
  } while (0)

// The levels of a TGA file as netpbm's tgatoppm decodes them (maxval 31).
std::optional<RgbImage> tga_levels(const std::string& path, const std::string& work) {
  auto image = test::decode_with_netpbm("tgatoppm", path, work);
  // Callers compare the decoded samples directly with levels 0..31, so any other scale would make
  // those comparisons meaningless. It is reported here by its value, and the empty result stops
  // the caller at its ASSERT_TRUE, as a failed decode does.
  if (image && image->maxval != 31) {
    ADD_FAILURE() << "tgatoppm gave maxval " << image->maxval;
    return std::nullopt;
  }
  return image;
}

// Where `got` (levels) is not what `level(sample)` gives for `source`: "" if
// nowhere.
template <typename Level>
std::string compare_levels(const RgbImage& got, const RgbImage& source, Level level) {
  // Checked first because the loops below use the size of `got` to index both images; with
  // different sizes they could read outside `source`.
  if (got.width != source.width || got.height != source.height) {
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height);
  }
  for (unsigned y = 0; y < got.height; ++y) {
    for (unsigned x = 0; x < got.width; ++x) {
      const auto g = got.pixel(x, y), s = source.pixel(x, y);
      for (int c = 0; c < 3; ++c) {
        // `got` already holds levels, while the source sample still has to be mapped on its own
        // scale. With nearest and maxval 255, sample 13 gives 31 * 13 / 255 + 0.5 = 2.08, so level
        // 2 is expected. The first mismatch in row order ends the search, and its place and values
        // become the failure text.
        if (g[c] != level(s[c], source.maxval)) {
          return "at " + std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c) + ": " +
                 std::to_string(g[c]) + " for sample " + std::to_string(s[c]);
        }
      }
    }
  }
  return "";
}

// Only the characters of the string are copied, with no terminating zero, so a header built this
// way can be followed directly by sample bytes.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A binary PPM or PAM file: `head`, then `samples` of one byte (maxval up to
// 255) or two, most significant first.
Bytes pnm(const std::string& head, const std::vector<unsigned>& samples, bool wide) {
  Bytes b = text_bytes(head);
  for (const unsigned s : samples) {
    // `wide` must agree with the maxval written in `head`: above 255 the format uses two bytes a
    // sample. Sample 1000 is then written as 0x03, 0xE8; without `wide` only the low byte would
    // remain.
    if (wide) b.push_back(static_cast<std::uint8_t>(s >> 8));
    b.push_back(static_cast<std::uint8_t>(s & 0xFFu));
  }
  return b;
}

// ---------------------------------------------------------------------------
// Levels.

// First 8-bit value of each nearest level: level L takes the values closest
// to 255 L / 31.
constexpr unsigned kNearestStarts[32] = {0,   5,   13,  21,  29,  38,  46,  54,  62,  70,  79,
                                         87,  95,  103, 112, 120, 128, 136, 144, 153, 161, 169,
                                         177, 186, 194, 202, 210, 218, 227, 235, 243, 251};

// Climbs the table until the next level's first value is above v. For v = 12 it passes 5 and stops
// before 13, giving level 1; v = 13 gives level 2. The test on 31 comes first, so entry 32 of the
// table is never read when v is 251 or more.
unsigned table_nearest(unsigned v) {
  unsigned level = 0;
  while (level < 31 && kNearestStarts[level + 1] <= v) ++level;
  return level;
}

// Checks both rounding modes over the full 8-bit range, using a table and a shift as references so
// that the expected values don't come from the floating-point formula alone.
TEST(PrepLevels, EveryByteValueThroughTheProgram) {
  DORVEX_REQUIRE_TOOL(test::netpbm("tgatoppm"), "netpbm");
  ScratchDir dir;
  // Pixel v is (v, 255 - v, v), so each channel sees all 256 values.
  std::vector<unsigned> samples;
  for (unsigned v = 0; v < 256; ++v) samples.insert(samples.end(), {v, 255 - v, v});
  test::write_file(dir.file("ramp.ppm"), pnm("P6\n256 1\n255\n", samples, false));
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "--truncate" : "nearest");
    std::vector<std::string> args = {"-o", dir.file("out"), dir.file("ramp.ppm")};
    // Options go at the front of the list; prep() then puts the program name before them.
    if (truncate) args.insert(args.begin(), "--truncate");
    ASSERT_EQ(prep(args).status, 0);
    const auto got = tga_levels(dir.file("out/ramp.tga"), dir.path());
    ASSERT_TRUE(got);
    for (unsigned v = 0; v < 256; ++v) {
      // The two modes differ on many values: 7 truncates to 7 >> 3 = 0, but 7 is past the table's
      // start of 5, so the nearest level is 1.
      const unsigned want = truncate ? v >> 3 : table_nearest(v);
      ASSERT_EQ(got->pixel(v, 0)[0], want) << "value " << v;
      // The green channel runs backwards, so pixel v checks the value 255 - v here. A program that
      // mixed up red and green would fail on nearly the whole ramp.
      ASSERT_EQ(got->pixel(v, 0)[1], truncate ? (255 - v) >> 3 : table_nearest(255 - v)) << "value " << 255 - v;
      if (!truncate) {
        // Ties the table to the formula of nearest() for each byte value. The tests below depend
        // on that formula for other scales, where there is no table.
        ASSERT_EQ(want, nearest(v, 255)) << "value " << v;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Formats: each file's levels against its pixels as decoded independently.

// A file of prep_fixtures.py, beside its FILE.expect.ppm.
class PrepFormats : public ::testing::TestWithParam<const char*> {};

// Runs each fixture in both modes and compares the written TGA with the expected pixels stored
// beside the input. The TGA is decoded by netpbm, so neither side of the comparison comes from the
// program's own readers.
TEST_P(PrepFormats, LevelsAreTheNearestOfTheDecodedPixels) {
  REQUIRE_FIXTURE_TOOLS();
  const std::string& dir = fixtures();
  ScratchDir work;
  const std::string input = dir + "/" + GetParam();
  // This image brings its own maxval, which the level functions below use, so 8-bit and 16-bit
  // fixtures go through the same comparison.
  const auto source = test::parse_ppm(test::read_file(input + ".expect.ppm"));
  ASSERT_TRUE(source);
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "--truncate" : "nearest");
    std::vector<std::string> args = {"-o", work.path(), input};
    if (truncate) args.insert(args.begin(), "--truncate");
    const Prep r = prep(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The fixtures are an odd number of pixels wide.
    EXPECT_EQ(r.err, "dorvex-prep: " + input +
                         ": note: odd width; dorvex keeps an even number of columns and drops the last column of every "
                         "row\n");
    // Output names are the input's with the last extension replaced, so rgb8.png is looked for as
    // rgb8.tga. The second mode replaces the file the first one wrote in the same folder.
    std::string base = GetParam();
    base = base.substr(0, base.rfind('.'));
    const auto got = tga_levels(work.file(base + ".tga"), work.path());
    ASSERT_TRUE(got);
    // Truncation is written as 32 * s / (maxval + 1) in whole numbers so that it fits any scale.
    // For maxval 255 that is s / 8, the same as s >> 3; for 65535 it is s / 2048.
    EXPECT_EQ(compare_levels(
                  *got, *source,
                  [&](unsigned s, unsigned maxval) { return truncate ? 32 * s / (maxval + 1) : nearest(s, maxval); }),
              "");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PrepFormats,
                         ::testing::Values("rgb8.png", "rgba_opaque.png", "palette.png", "gray8.png", "gray1.png",
                                           "interlaced.png", "rgb16.png", "gray16.png", "rgb.jpg", "gray.jpg",
                                           "progressive.jpg", "subsampled.jpg"),
                         [](const auto& test_info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so rgb8.png becomes rgb8_png. Two files that differ
                           // only in punctuation would end up with the same name, which GoogleTest
                           // refuses.
                           std::string n = test_info.param;
                           // The cast is needed because isalnum is undefined for negative values,
                           // which a plain char can hold.
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// The small formats, made here byte by byte: each file and the samples it
// holds (red, green, blue a pixel, 0..maxval).
struct SmallCase {
  // Used as the input's base name, the output's base name and the trace label. A name starting
  // with "tga" also makes the test give the file a .tga extension.
  const char* name;
  Bytes file;
  RgbImage pixels;
};

// Samples run row by row from the top, three to a pixel, so there must be 3 * width * height of
// them.
RgbImage rgb(unsigned width, unsigned height, unsigned maxval, std::vector<std::uint16_t> samples) {
  return RgbImage{width, height, maxval, std::move(samples)};
}

// A TGA file of 3 x 2 pixels, whose pixel (x, y) is `pixel(x, y)` as bytes.
Bytes tga_file(std::uint8_t type, std::uint8_t depth, std::uint8_t descriptor,
               const std::vector<Bytes>& rows_in_order) {
  // The 18-byte header: type at byte 2, width 3 and height 2 as little-endian pairs at 12 and 14,
  // then depth and descriptor. In the descriptor, 0x20 means the top row comes first, 0x10 that
  // rows run right to left, and the low four bits count the alpha bits. Rows are appended exactly
  // as given, so the caller has to supply them in the order the descriptor promises.
  Bytes b = {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, depth, descriptor};
  for (const Bytes& row : rows_in_order) b.insert(b.end(), row.begin(), row.end());
  return b;
}

std::vector<SmallCase> small_cases() {
  // Several samples sit on either side of a level's edge: 4 and 5 give levels 0 and 1, 12 and 13
  // give 1 and 2, and 250 and 251 give 30 and 31. An error of one in the rounding therefore shows
  // up.
  const RgbImage eight = rgb(3, 2, 255, {0, 4, 5, 12, 13, 128, 250, 251, 255, 1, 2, 3, 100, 150, 200, 243, 242, 7});
  const RgbImage sixteen =
      rgb(3, 2, 65535, {0, 1056, 1057, 32767, 32768, 65535, 2113, 2114, 63421, 63422, 40000, 1, 5, 6, 7, 8, 9, 10});
  // A maxval that is neither 255 nor 65535 shows whether the file's own scale is used. The pairs
  // again straddle edges: 16 and 17 give 31 * 16 / 1000 = 0.496 and 0.527, which round to levels 0
  // and 1.
  const RgbImage odd = rgb(3, 2, 1000, {0, 16, 17, 500, 499, 1000, 48, 49, 50, 51, 983, 984, 1, 2, 3, 4, 5, 6});
  // pnm() takes unsigned samples while RgbImage stores 16-bit ones, hence the copies.
  std::vector<unsigned> e(eight.samples.begin(), eight.samples.end());
  std::vector<unsigned> s(sixteen.samples.begin(), sixteen.samples.end());
  std::vector<unsigned> o(odd.samples.begin(), odd.samples.end());
  std::vector<unsigned> with_alpha, gray, gray_alpha;
  for (std::size_t i = 0; i < e.size(); i += 3) {
    // The alpha added is the maximum, 255, so these files are opaque and have to be accepted
    // without --background. The gray versions take the red sample of each pixel as their gray.
    with_alpha.insert(with_alpha.end(), {e[i], e[i + 1], e[i + 2], 255});
    gray.push_back(e[i]);
    gray_alpha.insert(gray_alpha.end(), {e[i], 255});
  }
  std::vector<std::uint16_t> gray_rgb;
  // compare_levels looks at three channels, so each gray sample is expected back in red, green and
  // blue alike.
  for (std::size_t i = 0; i < e.size(); i += 3) gray_rgb.insert(gray_rgb.end(), 3, eight.samples[i]);
  const RgbImage gray_image = rgb(3, 2, 255, gray_rgb);

  // TGA pixels of `eight` as 24-bit (B, G, R) and 32-bit (B, G, R, A) bytes;
  // 15/16-bit words of chosen levels.
  const auto bgr_row = [&](unsigned y, bool alpha, bool reversed) {
    Bytes row;
    for (unsigned k = 0; k < 3; ++k) {
      // For a right-to-left file the stored order is x = 2, 1, 0. Together with the descriptor bit
      // that says so, the decoded picture has to come out the same as the normal one.
      const unsigned x = reversed ? 2 - k : k;
      const auto p = eight.pixel(x, y);
      // Counting down from 2 writes blue, then green, then red, the order TGA uses in 24-bit and
      // 32-bit pixels.
      for (int c = 2; c >= 0; --c) row.push_back(static_cast<std::uint8_t>(p[static_cast<std::size_t>(c)]));
      if (alpha) row.push_back(255);
    }
    return row;
  };
  // With maxval 31 both modes leave a sample as it is: nearest gives floor(s + 0.5) and truncation
  // gives 32 * s / 32. These cases therefore check that 5-bit input passes through unchanged.
  const RgbImage levels = rgb(3, 2, 31, {0, 1, 2, 31, 30, 29, 16, 15, 17, 5, 10, 20, 31, 31, 31, 0, 0, 0});
  const auto word_row = [&](unsigned y, std::uint16_t top_bit) {
    Bytes row;
    for (unsigned x = 0; x < 3; ++x) {
      const auto p = levels.pixel(x, y);
      // Red is in bits 10 to 14, green in 5 to 9 and blue in 0 to 4. The pixel (31, 30, 29)
      // becomes 0x7FDD, or 0xFFDD with the top bit set, and the low byte is written first.
      const auto w = static_cast<std::uint16_t>(top_bit | p[0] << 10 | p[1] << 5 | p[2]);
      row.push_back(static_cast<std::uint8_t>(w & 0xFF));
      row.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return row;
  };
  // Run-length rows: one raw packet of a row's three pixels; or a run
  // packet of three copies of a pixel.
  const auto packets = [](const Bytes& row) {
    // The vector is filled with 2 and everything after the first byte is then overwritten, which
    // leaves 2 as the packet header: high bit clear for raw pixels, and a count of 2 + 1 = 3. The
    // fixed count means this works only for rows of three pixels.
    Bytes b(1 + row.size(), 2);
    std::copy(row.begin(), row.end(), b.begin() + 1);
    return b;
  };
  const RgbImage first_of_row1 = [&] {
    RgbImage r = eight;
    for (unsigned x = 1; x < 3; ++x) {
      // Pixel x of row 1 starts at sample 3 * (3 + x), and row 1's first pixel is at sample 9.
      // Samples 12 to 17 thus become two copies of 1, 2, 3, which is what the run packet should
      // expand to.
      for (unsigned c = 0; c < 3; ++c) r.samples[3 * (3 + x) + c] = eight.samples[9 + c];
    }
    return r;
  }();
  // The high bit marks a run and the low seven bits hold the count less one, so 0x82 means three
  // copies of the single pixel that follows.
  Bytes run_row = {0x82};
  {
    const Bytes row1 = bgr_row(1, false, false);
    run_row.insert(run_row.end(), row1.begin(), row1.begin() + 3);
  }

  // Each entry pairs a file with the samples it should decode to. The bottom-up files list row 1
  // before row 0 and still expect the same image as the top-down ones, so a reader that ignored
  // the origin bits would fail them.
  return {
      {"ppm8", pnm("P6\n# a comment\n3 2\n255\n", e, false), eight},
      {"ppm16", pnm("P6 3 2 65535\n", s, true), sixteen},
      {"ppm_maxval1000", pnm("P6\n3 2\n1000\n", o, true), odd},
      {"pam_rgb", pnm("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", e, false), eight},
      {"pam_rgb16", pnm("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n", s, true), sixteen},
      {"pam_rgb_alpha_opaque",
       pnm("P7\n# made by hand\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", with_alpha,
           false),
       eight},
      {"pam_gray", pnm("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", gray, false),
       gray_image},
      {"pam_gray_alpha",
       pnm("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", gray_alpha, false),
       gray_image},
      {"tga24_top", tga_file(2, 24, 0x20, {bgr_row(0, false, false), bgr_row(1, false, false)}), eight},
      {"tga24_bottom", tga_file(2, 24, 0x00, {bgr_row(1, false, false), bgr_row(0, false, false)}), eight},
      {"tga24_right_to_left", tga_file(2, 24, 0x30, {bgr_row(0, false, true), bgr_row(1, false, true)}), eight},
      {"tga32_alpha", tga_file(2, 32, 0x28, {bgr_row(0, true, false), bgr_row(1, true, false)}), eight},
      {"tga24_rle", tga_file(10, 24, 0x20, {packets(bgr_row(0, false, false)), run_row}), first_of_row1},
      {"tga16_bottom", tga_file(2, 16, 0x00, {word_row(1, 0x8000), word_row(0, 0x8000)}), levels},
      {"tga16_alpha_bit", tga_file(2, 16, 0x21, {word_row(0, 0x8000), word_row(1, 0x8000)}), levels},
      // Without alpha bits in the descriptor, bit 15 means nothing.
      {"tga16_bit15_clear", tga_file(2, 16, 0x20, {word_row(0, 0), word_row(1, 0)}), levels},
      {"tga15_rle", tga_file(10, 15, 0x20, {packets(word_row(0, 0)), packets(word_row(1, 0))}), levels},
  };
}

// Each case gets a fresh folder and both modes. A plain conversion and a truncated one write to
// the same output name, so the result is decoded before the next mode replaces it.
TEST(PrepSmallFormats, LevelsAreTheNearestOfTheSamples) {
  DORVEX_REQUIRE_TOOL(test::netpbm("tgatoppm"), "netpbm");
  for (const SmallCase& c : small_cases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // TGA has no signature at the start of the file, so those cases keep the .tga extension. The
    // others are named .img, which tells nothing about the format, and still have to be
    // recognized. rfind with position 0 can match only at the start of the name.
    const std::string name = std::string(c.name) + (std::string(c.name).rfind("tga", 0) == 0 ? ".tga" : ".img");
    test::write_file(dir.file(name), c.file);
    for (const bool truncate : {false, true}) {
      std::vector<std::string> args = {"-o", dir.file("out"), dir.file(name)};
      if (truncate) args.insert(args.begin(), "--truncate");
      const Prep r = prep(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const auto got = tga_levels(dir.file("out/" + std::string(c.name) + ".tga"), dir.path());
      ASSERT_TRUE(got);
      EXPECT_EQ(compare_levels(
                    *got, c.pixels,
                    [&](unsigned s, unsigned maxval) { return truncate ? 32 * s / (maxval + 1) : nearest(s, maxval); }),
                "")
          << (truncate ? "--truncate" : "nearest");
    }
  }
}

// ---------------------------------------------------------------------------
// Written forms, and dorvex reading each.

TEST(PrepOutput, EveryFormIsReadByTgatoppmAndByDorvex) {
  DORVEX_REQUIRE_TOOL(test::netpbm("tgatoppm"), "netpbm");
  ScratchDir dir;
  // 300 x 5: runs longer than a packet, single pixels, runs ending at a
  // row's end.
  constexpr unsigned kW = 300, kH = 5;
  // Row 0 begins with 140 equal pixels, more than the 128 a packet can hold, so a run has to be
  // split, for example as 128 and 12. The run grows by 10 pixels a row, varied pixels follow it,
  // and the last ten pixels of a row form another run.
  std::vector<unsigned> samples;
  for (unsigned y = 0; y < kH; ++y) {
    for (unsigned x = 0; x < kW; ++x) {
      // Each row ends in the color the next one starts with, which a run
      // must not carry over.
      const unsigned v = x >= 290 ? 40 * (y + 1) : x < 140 + 10 * y ? 40 * y : (x * 37 + y * 11) % 256;
      samples.insert(samples.end(), {v, (v * 3) % 256, 255 - v});
    }
  }
  test::write_file(dir.file("pic.ppm"), pnm("P6\n300 5\n255\n", samples, false));
  WorkingPalette palette;
  // The palette has to be built before the map, which is computed from it. The map then gives the
  // index dorvex is expected to choose for each 15-bit color.
  build_default_palette(palette);
  InverseColorMap map;
  build_inverse_map_exhaustive(palette, map);

  struct Form {
    std::vector<std::string> options;
    std::uint8_t type, depth;
  };
  for (const Form& f :
       {Form{{}, 2, 16}, Form{{"--15"}, 2, 15}, Form{{"--rle"}, 10, 16}, Form{{"--rle", "--15"}, 10, 15}}) {
    SCOPED_TRACE(testing::PrintToString(f.options));
    // One folder for each form keeps its pic.tga and the PIC.pcx made from it apart from the
    // others, so a result left by an earlier form can't be taken for this one's.
    const std::string out = dir.file("out" + std::to_string(f.type) + "_" + std::to_string(f.depth));
    std::vector<std::string> args = f.options;
    args.insert(args.end(), {"-o", out, dir.file("pic.ppm")});
    ASSERT_EQ(prep(args).status, 0);
    const Bytes tga = test::read_file(out + "/pic.tga");
    // The header expected byte for byte. Width 300 is 0x012C, so it is stored as 0x2C, 0x01. The
    // descriptor 0x20 says top row first and states no alpha bits, even in the 16-bit forms, whose
    // bit 15 is set.
    const Bytes header = {0, 0, f.type, 0, 0, 0, 0, 0, 0, 0, 0, 0, kW & 0xFF, kW >> 8, kH, 0, f.depth, 0x20};
    // An ASSERT, because the iterator arithmetic on the next line needs at least the 18 header
    // bytes.
    ASSERT_GE(tga.size(), 18u);
    EXPECT_EQ(Bytes(tga.begin(), tga.begin() + 18), header);
    const auto levels = tga_levels(out + "/pic.tga", dir.path());
    ASSERT_TRUE(levels);
    const RgbImage source = rgb(kW, kH, 255, std::vector<std::uint16_t>(samples.begin(), samples.end()));
    EXPECT_EQ(compare_levels(*levels, source, [](unsigned s, unsigned m) { return nearest(s, m); }), "");
    if (f.type == 2) {
      // Bit 15 of every word: set in 16-bit files, clear in 15-bit ones.
      for (std::size_t i = 18; i + 1 < tga.size(); i += 2) {
        ASSERT_EQ(tga[i + 1] >> 7, f.depth == 16 ? 1 : 0) << "word at " << i;
      }
    } else {
      // Run-length packets end with their row: walking the packets row by
      // row lands on each row's end.
      std::size_t pos = 18;
      // Follows the packet headers without decoding colors. Only the positions matter here, since
      // compare_levels has already checked the pixels.
      for (unsigned y = 0; y < kH; ++y) {
        unsigned x = 0;
        while (x < kW) {
          ASSERT_LT(pos, tga.size());
          const unsigned n = (tga[pos] & 0x7Fu) + 1;
          // A run packet takes one header byte and one 2-byte word whatever its length, while a
          // raw packet carries n words. Header 0x8B is 12 pixels in 3 bytes; header 0x03 is 4
          // pixels in 1 + 2 * 4 = 9 bytes.
          pos += (tga[pos] & 0x80u) ? 3 : 1 + 2 * n;
          x += n;
        }
        // x has to land exactly on 300. A packet that went on into the next row would push it past
        // that, and the loop would end with the wrong total.
        ASSERT_EQ(x, kW) << "a packet runs across the end of row " << y;
      }
      // The last packet has to end the file, so this also fails if anything is written after the
      // image data.
      EXPECT_EQ(pos, tga.size());
    }
    // dorvex takes the file, and its plain match maps each pixel's levels.
    const test::RunResult run = test::run_dorvex({"pic.tga", "-nd"}, test::in_dir(out));
    EXPECT_EQ(run.out.find("File"), std::string::npos) << run.out;
    const auto pcx = test::decode_pcx(test::read_file(out + "/PIC.pcx"));
    ASSERT_TRUE(pcx);
    ASSERT_EQ(pcx->rows.size(), kH);
    for (unsigned y = 0; y < kH; ++y) {
      for (unsigned x = 0; x < kW; ++x) {
        const auto p = levels->pixel(x, y);
        // The levels come from netpbm's reading of the same file, not from the source samples, so
        // this compares dorvex's reading and matching on their own. The map index packs red, green
        // and blue in the same order as a TGA word without its top bit.
        ASSERT_EQ(pcx->rows[y][x], map.entries[p[0] << 10 | p[1] << 5 | p[2]]) << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Alpha.

TEST(PrepAlpha, RefusedWithoutBackgroundCompositedOverOne) {
  DORVEX_REQUIRE_TOOL(test::netpbm("tgatoppm"), "netpbm");
  ScratchDir dir;
  // Colors and alphas at the edges: transparent, nearly, half, opaque.
  const std::vector<unsigned> alphas = {0, 1, 127, 128, 200, 254, 255, 64};
  std::vector<unsigned> s8, s16;
  for (unsigned i = 0; i < alphas.size(); ++i) {
    const unsigned r = (i * 97) % 256, g = 255 - (i * 31) % 256, b = (i * 53 + 9) % 256;
    s8.insert(s8.end(), {r, g, b, alphas[i]});
    // Multiplying by 257 stretches 0..255 to 0..65535 exactly. The small terms in i make the low
    // bytes differ from the high ones, so a reader that dropped the low byte would work with
    // different samples. An alpha of 0 stays 0, while 255 at i = 6 becomes 65529, nearly opaque.
    s16.insert(s16.end(), {r * 257 + i, g * 257, b * 257 + 3 * i, alphas[i] * 257 - (alphas[i] > 0 ? i : 0)});
  }
  const std::string head8 = "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  const std::string head16 = "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  test::write_file(dir.file("a8.pam"), pnm(head8, s8, false));
  test::write_file(dir.file("a16.pam"), pnm(head16, s16, true));

  for (const char* name : {"a8", "a16"}) {
    SCOPED_TRACE(name);
    // The refusals have to run before the composited conversions below, which write the same
    // output names; otherwise the check that no file exists would find those.
    const Prep refused = prep({"-o", dir.file("out"), dir.file(std::string(name) + ".pam")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "dorvex-prep: " + dir.file(std::string(name) + ".pam") +
                               ": has transparent pixels (--background RRGGBB composites them over a color)\n");
    EXPECT_FALSE(test::file_exists(dir.file("out/" + std::string(name) + ".tga")));
  }
  // The same color as the 10ff80 given on the command line below, split into its channels.
  const unsigned bg[3] = {0x10, 0xFF, 0x80};
  for (const auto& [name, samples, maxval] : {std::tuple{"a8", s8, 255u}, std::tuple{"a16", s16, 65535u}}) {
    SCOPED_TRACE(name);
    const Prep r = prep({"--background", "10ff80", "-o", dir.file("out"), dir.file(std::string(name) + ".pam")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = tga_levels(dir.file("out/" + std::string(name) + ".tga"), dir.path());
    ASSERT_TRUE(got);
    for (unsigned i = 0; i < alphas.size(); ++i) {
      const double a = samples[4 * i + 3], m = maxval;
      for (unsigned c = 0; c < 3; ++c) {
        // The background on the sample scale, the mix rounded, then the level.
        const double back = std::floor(bg[c] * m / 255.0 + 0.5);
        // For pixel 3 of the 8-bit file, red is 35, alpha 128 and the background 16: (35 * 128 +
        // 16 * 127) / 255 = 25.54, which rounds to 26 and then to level 3. The mix is rounded to a
        // whole sample before the level is taken, and skipping that step could give another level
        // near an edge.
        const double mixed = std::floor((samples[4 * i + c] * a + back * (m - a)) / m + 0.5);
        EXPECT_EQ(got->pixel(i % 4, i / 4)[c], nearest(mixed, m)) << "pixel " << i << " channel " << c;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Refused files: one line on standard error, status 1, no output.

// The CRC-32 of PNG chunks (polynomial 0xEDB88320).
std::uint32_t crc32(const Bytes& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) {
    // Each byte enters at the low end and the bits shift out to the right, the reflected form of
    // the CRC. The initial all-ones value and the final inversion are part of what PNG specifies,
    // so both are needed for libpng to accept the chunk.
    c ^= b;
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied exactly for the set bits without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG signature and IHDR chunk for an 8-bit RGB image of the given size,
// then the start of an empty IDAT chunk (which is where libpng has read the
// header), and nothing more.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  // After the 8-byte signature comes the chunk length 13, big-endian: four bytes of width, four of
  // height and five of settings.
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  // The type and data are collected apart from the length because a PNG chunk's CRC covers the
  // first two and not the length.
  Bytes chunk = {'I', 'H', 'D', 'R'};
  for (const std::uint32_t v : {width, height}) {
    // PNG numbers are big-endian, so the highest byte goes first; width 65536 is written as 0, 1,
    // 0, 0.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  for (const int v : {8, 2, 0, 0, 0}) chunk.push_back(static_cast<std::uint8_t>(v));  // depth 8, RGB
  const std::uint32_t crc = crc32(chunk);
  b.insert(b.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(crc >> shift));
  // A length of zero and the type IDAT, with no CRC after it. The header can be read in full, so a
  // size error is found there, while an acceptable size goes on to run out of data.
  for (const char c : {'\0', '\0', '\0', '\0', 'I', 'D', 'A', 'T'}) b.push_back(static_cast<std::uint8_t>(c));
  return b;
}

// Each case names an input and the one message it should produce. The output folder is shared and
// checked after each run, so a single file left behind by any case fails the test.
TEST(PrepErrors, EachBadFileHasItsLineAndNoOutput) {
  REQUIRE_FIXTURE_TOOLS();
  const std::string& fx = fixtures();
  ScratchDir dir;
  // Writes the file and returns its full path, so the files come into being while the table of
  // cases below is being built.
  const auto put = [&](const std::string& name, const Bytes& b) {
    test::write_file(dir.file(name), b);
    return dir.file(name);
  };
  // A valid header for a 2 x 2, 24-bit, top-down image, which needs 12 bytes of pixels after it.
  // On its own it serves as the file that ends right after the header.
  const Bytes tga_head = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0x20};
  // Changes one header byte and adds the 12 zero bytes of pixel data, so the changed field is the
  // only thing wrong. With type 10 those zeros read as three raw packets of one pixel, 4 bytes
  // each, which leaves the fourth pixel missing and gives the message about the file's end.
  const auto tga_with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = tga_head;
    b[at] = v;
    b.resize(18 + 12);
    return b;
  };
  // The sizes are chosen to tell the checks apart: a side of 65536 is refused for its size, while
  // 30000 x 30000 passes that check and is refused because the data is missing. Likewise the
  // maxval 70000 is a bad header, but sample 101 over maxval 100 is a bad sample.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {put("notes.png", text_bytes("hello\n")), "not a PNG, JPEG, PPM, PAM or TGA file"},
      {put("empty.tga", {}), "file ends before its image data does"},
      {fx + "/cut.png", "file ends before its image data does"},
      {fx + "/crc.png", "damaged PNG file (IHDR: CRC error)"},
      {fx + "/cut.jpg", "file ends before its image data does"},
      {fx + "/cmyk.jpg", "CMYK JPEG file; only RGB and gray ones are read"},
      {fx + "/transparent.png", "has transparent pixels (--background RRGGBB composites them over a color)"},
      {put("bad.ppm", text_bytes("P6\n4 x\n255\n")), "damaged PPM header"},
      {put("maxval.ppm", text_bytes("P6\n1 1\n70000\n")), "damaged PPM header"},
      {put("short.ppm", text_bytes("P6\n2 2\n255\nabcdef")), "file ends before its image data does"},
      {put("above.ppm", pnm("P6\n1 1\n100\n", {10, 101, 0}, false)), "sample above the maxval its header states"},
      {put("wide.ppm", text_bytes("P6\n65536 1\n255\n")), "image too large (at most 65,535 pixels a side)"},
      {put("huge.ppm", text_bytes("P6\n8192 4097\n255\n")), "file ends before its image data does"},
      {put("zero.ppm", text_bytes("P6\n0 5\n255\n")), "image has no pixels"},
      {put("wide.png", png_header_only(65536, 1)), "image too large (at most 65,535 pixels a side)"},
      {put("huge.png", png_header_only(30000, 30000)), "file ends before its image data does"},
      {put("header.png", png_header_only(2, 2)), "file ends before its image data does"},
      {put("cmyk.pam", text_bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\nabcd")),
       "PAM tuple type is not RGB, RGB_ALPHA, GRAYSCALE or GRAYSCALE_ALPHA"},
      {put("depth.pam", text_bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\nabcd")),
       "damaged PAM header"},
      {put("noend.pam", text_bytes("P7\nWIDTH 1\nHEIGHT 1\n")), "damaged PAM header"},
      {put("mapped.tga", tga_with(2, 1)), "TGA image type is not true-color (2) or run-length true-color (10)"},
      {put("eight.tga", tga_with(16, 8)), "TGA pixel depth is not 15, 16, 24 or 32"},
      {put("map2.tga", tga_with(1, 2)), "TGA color map type is not 0 or 1"},
      {put("cut.tga", Bytes(tga_head.begin(), tga_head.end())), "file ends before its image data does"},
      {put("cut_rle.tga", tga_with(2, 10)), "file ends before its image data does"},
      {put("alpha_bit.tga",
           [] {
             // One alpha bit, and a pixel whose bit 15 is clear.
             Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 16, 0x21, 0xFF, 0xFF, 0xFF, 0x7F};
             // Two pixels, 0xFFFF and 0x7FFF. The descriptor 0x21 states one alpha bit, so the
             // clear bit 15 of the second makes it transparent; the small formats above show the
             // same bit ignored when the descriptor states none.
             return b;
           }()),
       "has transparent pixels (--background RRGGBB composites them over a color)"},
      {put("alpha8.tga",
           [] {
             // The second pixel's alpha is 254, one below opaque, so even the slightest
             // transparency in a single pixel has to be refused.
             Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28, 1, 2, 3, 255, 1, 2, 3, 254};
             return b;
           }()),
       "has transparent pixels (--background RRGGBB composites them over a color)"},
      {dir.file("missing.png"), "cannot open: No such file or directory"},
      {dir.path(), "cannot open: not a regular file"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const Prep r = prep({"-o", dir.file("out"), path});
    EXPECT_EQ(r.status, 1);
    // Comparing the complete text also proves that there is exactly one line, with no extra notes
    // or library messages.
    EXPECT_EQ(r.err, "dorvex-prep: " + path + ": " + text + "\n");
    EXPECT_EQ(test::list_dir(dir.file("out")), std::vector<std::string>{});
  }
}

TEST(PrepErrors, DamagedJpegDataIsRefusedWithLibjpegsReason) {
  REQUIRE_FIXTURE_TOOLS();
  ScratchDir dir;
  const std::string input = fixtures() + "/corrupt.jpg";
  // The outputs go straight into the empty scratch folder while the input stays in the fixtures
  // folder, so the listing below has to be empty if nothing was written or left over.
  const Prep r = prep({"-o", dir.path(), input});
  EXPECT_EQ(r.status, 1);
  const std::string start = "dorvex-prep: " + input + ": damaged JPEG file (";
  // The text in parentheses is the library's own and may differ between libjpeg builds, so only
  // the start is compared. Counting newlines then makes sure it is still a single line.
  EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Command line, names and outputs.

TEST(PrepCommandLine, StatusAndTexts) {
  struct Case {
    // The arguments after the program name. None of the files named in these cases is created,
    // because the command line has to be settled before any input is opened.
    std::vector<std::string> args;
    int status;
    // Only the beginning of standard output, since the help text goes on after it. Empty means
    // that nothing at all may be printed there.
    std::string out_start;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: dorvex-prep [-o DIR]", ""},
      {{"-h"}, 0, "usage: dorvex-prep [-o DIR]", ""},
      {{"--version"}, 0, "dorvex-prep " DORVEX_PROJECT_VERSION "\n", ""},
      {{}, 2, "", "dorvex-prep: no input files (see dorvex-prep --help)\n"},
      {{"--rle"}, 2, "", "dorvex-prep: no input files (see dorvex-prep --help)\n"},
      {{"--bogus", "a.png"}, 2, "", "dorvex-prep: unknown option '--bogus' (see dorvex-prep --help)\n"},
      {{"a.png", "-o"}, 2, "", "dorvex-prep: option -o needs a value\n"},
      {{"--background", "12345", "a.png"}, 2, "", "dorvex-prep: bad color '12345' (six hexadecimal digits, RRGGBB)\n"},
      {{"--background", "12345g", "a.png"},
       2,
       "",
       "dorvex-prep: bad color '12345g' (six hexadecimal digits, RRGGBB)\n"},
      {{"--palette", "--rle", "a.act"},
       2,
       "",
       "dorvex-prep: --15, --rle, --truncate and --background are for images, not --palette\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Prep r = prep(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start);
    // Comparing an empty start succeeds for any output, so the cases that should print nothing
    // need this separate check.
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(PrepFiles, NamesFoldersCollisionsAndTheInputItself) {
  ScratchDir dir;
  // Two columns on purpose: an odd width or a single column would add a note to standard error and
  // break the exact comparisons below.
  const Bytes image = pnm("P6\n2 1\n255\n", {1, 2, 3, 200, 100, 50}, false);
  // The same PPM bytes go under a .png name and under names with no usable extension, so the
  // conversions succeed only if the content decides the format. The first letter of each name is
  // its folder; making a folder that is already there simply fails, and the result is not used.
  for (const char* name : {"a/photo.png", "b/photo.ppm", "a/noext", "a/.hidden", "a/two.dots.ppm"}) {
    ::mkdir(dir.file(std::string(name).substr(0, 1)).c_str(), 0777);
    test::write_file(dir.file(name), image);
  }
  // The first of two inputs with one output name makes it, the second is
  // refused; names lose their last extension only.
  const Prep r = prep({"-o", dir.file("out"), dir.file("a/photo.png"), dir.file("b/photo.ppm"), dir.file("a/noext"),
                       dir.file("a/.hidden"), dir.file("a/two.dots.ppm")});
  // One refused input makes the status 1, but the inputs after it are still converted, as the
  // listing below shows. It also shows that a leading dot doesn't start an extension: .hidden
  // becomes .hidden.tga.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dorvex-prep: " + dir.file("b/photo.ppm") + ": " + dir.file("out/photo.tga") +
                       " was already written from another input in this run\n");
  EXPECT_EQ(test::list_dir(dir.file("out")),
            (std::vector<std::string>{".hidden.tga", "noext.tga", "photo.tga", "two.dots.tga"}));

  // One column: written, with a note, since dorvex needs two.
  test::write_file(dir.file("column.ppm"), pnm("P6\n1 2\n255\n", {1, 2, 3, 4, 5, 6}, false));
  const Prep column = prep({"-o", dir.file("out"), dir.file("column.ppm")});
  // A note is not an error, so the status stays 0 and the file is written.
  EXPECT_EQ(column.status, 0);
  EXPECT_EQ(column.err, "dorvex-prep: " + dir.file("column.ppm") +
                            ": note: one pixel wide; dorvex takes images of two columns or more\n");
  EXPECT_TRUE(test::file_exists(dir.file("out/column.tga")));

  // An output that would be the input: the same name, or a hard link to it.
  test::write_file(dir.file("a/pic.tga"), test::read_file(dir.file("out/photo.tga")));
  // Both links lead to the data of a/pic.tga. Reading b/linked.tga and writing to the folder out
  // would then replace the input through a different path, which comparing the path names alone
  // would miss.
  ASSERT_EQ(::link(dir.file("a/pic.tga").c_str(), dir.file("out/linked.tga").c_str()), 0);
  ASSERT_EQ(::link(dir.file("a/pic.tga").c_str(), dir.file("b/linked.tga").c_str()), 0);
  const Bytes before = test::read_file(dir.file("a/pic.tga"));
  for (const auto& [folder, input] : {std::pair{"a", "a/pic.tga"}, std::pair{"out", "b/linked.tga"}}) {
    const Prep same = prep({"-o", dir.file(folder), dir.file(input)});
    EXPECT_EQ(same.status, 1);
    // Dropping the first two characters removes the folder, "a/" or "b/", and leaves the file name
    // that the output would get.
    const std::string out = dir.file(std::string(folder) + "/" + std::string(input).substr(2));
    EXPECT_EQ(same.err, "dorvex-prep: " + dir.file(input) + ": " + out +
                            " would replace the input itself (write elsewhere with -o DIR)\n");
  }
  // Checks the contents as well as the message: a run that emptied or rewrote the file before
  // refusing would fail here.
  EXPECT_EQ(test::read_file(dir.file("a/pic.tga")), before);

  // A replaced output keeps its permission bits (the output code dorvex
  // uses); the new bytes are in place.
  ASSERT_EQ(::chmod(dir.file("out/photo.tga").c_str(), 0640), 0);
  test::write_file(dir.file("c.ppm"), pnm("P6\n2 1\n255\n", {255, 255, 255, 0, 0, 0}, false));
  ASSERT_EQ(::rename(dir.file("c.ppm").c_str(), dir.file("a/photo.ppm").c_str()), 0);
  // This is a new run, so photo.tga may be replaced; the refusal of a name already written applies
  // only within one run.
  EXPECT_EQ(prep({"-o", dir.file("out"), dir.file("a/photo.ppm")}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out/photo.tga").c_str(), &st), 0);
  // st_mode also holds the file type, which the mask 07777 removes before the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const Bytes replaced = test::read_file(dir.file("out/photo.tga"));
  ASSERT_EQ(replaced.size(), 18u + 4u);
  // White is 0xFFFF and black is 0x8000 because bit 15 is set in 16-bit output. Written low byte
  // first, black gives 0x00, 0x80.
  EXPECT_EQ(Bytes(replaced.begin() + 18, replaced.end()), (Bytes{0xFF, 0xFF, 0x00, 0x80}));
}

// ---------------------------------------------------------------------------
// Palettes.

struct PaletteCase {
  // The input's file name, whose last extension is replaced by .pcx to find the output.
  std::string name;
  Bytes file;
  Bytes palette;      // the 768 bytes expected
  // The word NAME stands for the input's path, which is known only once the test has its folder;
  // the test puts it in before comparing.
  std::string notes;  // standard error after the file's name
};

// `palette` with the entries from `count` on made copies of entry 0, as a
// palette of fewer colors is filled.
Bytes padded(Bytes palette, std::size_t count) {
  // i % 3 picks the matching channel of entry 0. With count 20 filling starts at byte 60, and byte
  // 61 takes the green at byte 1. The vector must already hold 768 bytes, because this overwrites
  // in place and doesn't extend it.
  for (std::size_t i = 3 * count; i < 768; ++i) palette[i] = palette[i % 3];
  return palette;
}

std::vector<PaletteCase> palette_cases(const std::string& fx) {
  Bytes full(768), part(768);
  // 131 is odd, so the values run through all 256 bytes before repeating and neighboring entries
  // differ; swapped channels or shifted entries would show. Entry 0 is 17, 148, 23.
  for (std::size_t i = 0; i < 768; ++i) full[i] = static_cast<std::uint8_t>((i * 131 + 17) % 256);
  std::copy(full.begin(), full.begin() + 60, part.begin());  // 20 colors, the rest copies of the first
  part = padded(part, 20);
  Bytes act772 = full;
  // Two big-endian numbers follow the 768 color bytes: a count of 20 and transparent entry 3. The
  // file still holds 256 colors, so the expected palette shows that the count is obeyed and the
  // rest replaced by copies of entry 0.
  act772.insert(act772.end(), {0, 20, 0, 3});
  Bytes act772_all = full;
  // The count bytes 1, 0 make 256, and 0xFFFF means that no entry is transparent, so this file
  // should give no notes.
  act772_all.insert(act772_all.end(), {1, 0, 0xFF, 0xFF});
  // Writes the first `count` colors as decimal text, one a line. The separator and the line ending
  // vary so that the readers meet spaces, tabs, color names and both kinds of newline.
  const auto lines = [](const Bytes& pal, unsigned count, const std::string& sep, const std::string& after) {
    std::string s;
    for (unsigned i = 0; i < count; ++i) {
      s += std::to_string(pal[3 * i]) + sep + std::to_string(pal[3 * i + 1]) + sep + std::to_string(pal[3 * i + 2]) +
           after;
    }
    return s;
  };
  const std::string jasc = "JASC-PAL\r\n0100\r\n256\r\n" + lines(full, 256, " ", "\r\n");
  const std::string gpl =
      "GIMP Palette\nName: Game\nColumns: 16\n#\n# the game's colors\n" + lines(full, 20, "\t", "\tcolor\n") + "\n";
  const std::string gpl_full = "GIMP Palette\n" + lines(full, 256, "  ", "\n");
  const std::string few = "dorvex-prep: NAME: note: 20 colors; entries 20 to 255 repeat entry 0\n";
  return {
      {"game.act", full, full, ""},
      {"count.act", act772, part,
       few + "dorvex-prep: NAME: note: entry 3 is marked transparent; a PCX palette has no transparency, so it keeps "
             "its color\n"},
      {"all.act", act772_all, full, ""},
      {"game.pal", text_bytes(jasc), full, ""},
      {"game.gpl", text_bytes(gpl), part, few},
      {"full.gpl", text_bytes(gpl_full), full, ""},
      {"indexed256.png", test::read_file(fx + "/indexed256.png"), test::read_file(fx + "/indexed256.png.expect.pal"),
       ""},
      {"indexed16.png", test::read_file(fx + "/indexed16.png"),
       padded(test::read_file(fx + "/indexed16.png.expect.pal"), 16),
       "dorvex-prep: NAME: note: 16 colors; entries 16 to 255 repeat entry 0\n"},
  };
}

TEST(PrepPalettes, EachFormThroughDorvexF) {
  REQUIRE_FIXTURE_TOOLS();
  const std::string& fx = fixtures();
  ScratchDir dir;
  test::TgaFields tga;
  tga.width = 4;
  tga.height = 2;
  // Any valid small picture will do here, since only the palette in dorvex's output is compared.
  tga.words = {0x8000, 0xFFFF, 0x7C00, 0x03E0, 0x001F, 0x4210, 0x1234, 0x7FFF};
  test::write_file(dir.file("pic.tga"), test::make_tga(tga));
  for (const PaletteCase& c : palette_cases(fx)) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.palette.size(), 768u);
    test::write_file(dir.file(c.name), c.file);
    const Prep r = prep({"--palette", "-o", dir.file("pal"), dir.file(c.name)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string notes = c.notes;
    // Each search starts again from the beginning, so both notes of count.act receive the path.
    for (std::size_t at; (at = notes.find("NAME")) != std::string::npos;) notes.replace(at, 4, dir.file(c.name));
    EXPECT_EQ(r.err, notes);
    const std::string pcx_name = dir.file("pal/" + c.name.substr(0, c.name.rfind('.')) + ".pcx");
    // The palette file: 16 x 16, pixel i of index i, the palette unchanged.
    const auto pcx = test::decode_pcx(test::read_file(pcx_name));
    ASSERT_TRUE(pcx);
    ASSERT_EQ(pcx->rows.size(), 16u);
    // With the pixels counting 0 to 255 in order, each palette entry is used exactly once and
    // nothing in the picture has been renumbered.
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(pcx->rows[i / 16][i % 16], i);
    // In a 256-color PCX file the palette is the last 769 bytes: the marker 0x0C and then 768
    // color bytes.
    Bytes trailer = {0x0C};
    trailer.insert(trailer.end(), c.palette.begin(), c.palette.end());
    EXPECT_EQ(pcx->trailer, trailer);
    // dorvex imports it, and its output carries it byte for byte.
    const test::RunResult run = test::run_dorvex({"pic.tga", "-f" + pcx_name, "-nd"}, test::in_dir(dir.path()));
    EXPECT_NE(run.out.find("Using palette from PCX file.\n"), std::string::npos) << run.out;
    const Bytes out = test::read_file(dir.file("PIC.pcx"));
    // Stops the test on a short file, where going back 769 bytes from the end would leave the
    // vector.
    ASSERT_GE(out.size(), 769u);
    EXPECT_EQ(Bytes(out.end() - 769, out.end()), trailer);
  }
}

TEST(PrepPalettes, RefusedPalettes) {
  REQUIRE_FIXTURE_TOOLS();
  const std::string& fx = fixtures();
  ScratchDir dir;
  std::string many = "GIMP Palette\n";
  // 257 colors, one more than an 8-bit index can address.
  for (int i = 0; i < 257; ++i) many += "1 2 3\n";
  Bytes act_zero(772), act_index(772);
  // Byte 769 is the low half of the color count and 771 that of the transparent index. With 16
  // colors the valid entries are 0 to 15, so index 16 is the first one out of range. The other
  // file leaves both at zero and is refused for having no colors.
  act_index[769] = 16;
  act_index[771] = 16;
  const std::vector<std::tuple<std::string, Bytes, std::string>> cases = {
      {"many.gpl", text_bytes(many), "palette of more than 256 colors"},
      {"many.pal", text_bytes("JASC-PAL\n0100\n257\n"), "palette of more than 256 colors"},
      {"bad.pal", text_bytes("JASC-PAL\n0100\n2\n1 2 3\n1 2 256\n"), "damaged palette: line 5"},
      {"short.pal", text_bytes("JASC-PAL\n0100\n3\n1 2 3\n"), "damaged palette: line 5"},
      {"version.pal", text_bytes("JASC-PAL\n0200\n1\n1 2 3\n"), "damaged palette: line 2"},
      {"bad.gpl", text_bytes("GIMP Palette\n1 2 3\n4 five 6\n"), "damaged palette: line 3"},
      {"empty.gpl", text_bytes("GIMP Palette\nName: none\n"), "not an ACT, JASC-PAL, GIMP or indexed PNG palette"},
      {"zero.act", act_zero, "ACT color count or transparent index out of range"},
      {"index.act", act_index, "ACT color count or transparent index out of range"},
      {"odd.act", Bytes(769), "not an ACT, JASC-PAL, GIMP or indexed PNG palette"},
      {"rgb8.png", test::read_file(fx + "/rgb8.png"), "PNG image has no palette (not an indexed image)"},
  };
  for (const auto& [name, bytes, text] : cases) {
    SCOPED_TRACE(name);
    test::write_file(dir.file(name), bytes);
    const Prep r = prep({"--palette", "-o", dir.file("pal"), dir.file(name)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dorvex-prep: " + dir.file(name) + ": " + text + "\n");
    // The folder is shared by the cases, so it has to stay empty throughout; a partly written
    // palette from any of them would be seen here.
    EXPECT_EQ(test::list_dir(dir.file("pal")), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace dorvex
