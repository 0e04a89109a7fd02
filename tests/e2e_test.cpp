// End-to-end tests: the built program runs as a child process in a scratch
// directory; its standard output, exit status and every file it leaves
// behind are checked. Expected PCX bytes are worked out from the format: the
// header field by field, the rows as run-length code, the palette trailer.
//
// Colors used, with their nearest entries in the built-in palette:
//   0x0000 black -> 0, 0x7FFF white -> 247, 0x7C00 red -> 224,
//   0x03E0 green -> 20, 0x001F blue -> 3, 0x4210 grey -> 154.
// Dithering a run of 0x4210 from a zero error gives 154, 137, 110, 137, ...
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;
using test::TgaFields;

// Five bits a channel, red highest and blue lowest, with bit 15 clear. kGrey is 16, 16, 16, about
// half of the top level 31.
constexpr std::uint16_t kBlack = 0x0000, kWhite = 0x7FFF, kRed = 0x7C00, kGreen = 0x03E0, kBlue = 0x001F,
                        kGrey = 0x4210;

// The dots follow the label on one line. Standard output is compared as a whole, so the leading
// newline and the blank before "done" count too.
const std::string kProgress = "\nGenerating palette " + std::string(1024, '.') + " done\n";
// Built from kProgress, so it has to stay below it: globals in one file are initialized from top
// to bottom, and an earlier place would read a string that does not exist yet.
const std::string kImportedProgress = "Using palette from PCX file.\n" + kProgress;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The 128-byte header of a `w` by `h` image, laid out by hand.
Bytes pcx_header(std::uint16_t w, std::uint16_t h) {
  // Bytes that are not set below stay zero, and since the tests compare whole headers, the program
  // has to write zeros there too.
  Bytes b(128, 0);
  b[0] = 0x0A;  // manufacturer
  b[1] = 0x05;  // version
  b[2] = 0x01;  // run-length encoding
  b[3] = 0x08;  // bits per pixel
  // The format stores the last column and row, not the size, low byte first. A width of 65,534 is
  // stored as 65,533, which is 0xFD then 0xFF. Both sizes must be at least 1.
  b[8] = static_cast<std::uint8_t>((w - 1) & 0xFF);
  b[9] = static_cast<std::uint8_t>((w - 1) >> 8);
  b[10] = static_cast<std::uint8_t>((h - 1) & 0xFF);
  b[11] = static_cast<std::uint8_t>((h - 1) >> 8);
  b[65] = 1;  // planes
  // Bytes per stored row. It equals the width because the tests pass even widths only, so no
  // padding byte is needed.
  b[66] = static_cast<std::uint8_t>(w & 0xFF);
  b[67] = static_cast<std::uint8_t>(w >> 8);
  b[68] = 1;  // color palette
  return b;
}

// The marker byte 0x0C comes before the colors, so a 768-byte palette gives a trailer of 769
// bytes.
Bytes trailer(const Bytes& palette) { return concat({Bytes{0x0C}, palette}); }

// A whole output file with the built-in palette.
Bytes pcx_file(std::uint16_t w, std::uint16_t h, const Bytes& coded_rows) {
  // The rows are passed in already run-length coded. Each test spells out the bytes it expects, so
  // a mistake in the program's encoder cannot hide in a shared helper.
  return concat({pcx_header(w, h), coded_rows, trailer(test::default_palette_bytes())});
}

// The words are taken in file order, not display order; pictures given top row first go through
// file_order with the same descriptor. The defaults describe a file stored top row first, 16 bits
// deep, with no ID field.
Bytes tga(std::uint16_t w, std::uint16_t h, std::vector<std::uint16_t> words, std::uint8_t descriptor = 0x20,
          std::uint8_t depth = 16, std::uint8_t id_length = 0) {
  TgaFields s;
  s.width = w;
  s.height = h;
  s.words = std::move(words);
  s.descriptor = descriptor;
  s.depth = depth;
  s.id_length = id_length;
  return test::make_tga(s);
}

// Rows given top row first, returned in the order a file with `descriptor`
// stores them.
std::vector<std::uint16_t> file_order(const std::vector<std::vector<std::uint16_t>>& rows, std::uint8_t descriptor) {
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only 0x20 keeps the order. Any other descriptor is taken as bottom row first, so rows A, B,
    // C are returned as C, B, A.
    const auto& row = descriptor == 0x20 ? rows[i] : rows[rows.size() - 1 - i];
    words.insert(words.end(), row.begin(), row.end());
  }
  return words;
}

// One run of the program and all that it should leave behind. The expected standard output is
// before_progress, then the progress text, then after_progress, with nothing between them. The
// defaults fit an ordinary batch with the built-in palette.
struct Scenario {
  std::string what;
  std::map<std::string, Bytes> files;  // created in the scratch directory
  std::vector<std::string> args;
  std::string before_progress;  // switch messages
  // Set when a -f switch succeeds; it puts the "Using palette" line in front of the progress text.
  bool imported = false;
  std::string after_progress;            // name lines and messages
  // Names here must not also be in `files`: run_scenario joins both lists, and a name in both
  // would be expected twice in the directory.
  std::map<std::string, Bytes> outputs;  // every new file, with its exact bytes
  bool no_progress = false;              // the usage and version text cases
  // An ordinary batch ends with status 1 even when its files convert, so this is the default. The
  // usage and version cases set 0.
  int exit_status = 1;
};

// Runs the program in a fresh directory, then compares exit status, both output streams, the
// directory listing and the bytes of each output. The listing is what catches files that should
// not have been written.
void run_scenario(const Scenario& s) {
  SCOPED_TRACE(s.what);
  ScratchDir dir;
  for (const auto& [name, bytes] : s.files) test::write_file(dir.file(name), bytes);
  const auto r = test::run_dorvex(s.args, test::in_dir(dir.path()));
  EXPECT_EQ(r.exit_status, s.exit_status);
  // Refusals and failed switches are reported on standard output, so nothing may appear here even
  // in the failing cases.
  EXPECT_EQ(r.err, "");
  // no_progress wins over `imported`, since the question cases stop before a palette is generated.
  const std::string progress = s.no_progress ? "" : (s.imported ? kImportedProgress : kProgress);
  EXPECT_EQ(r.out, s.before_progress + progress + s.after_progress);
  std::vector<std::string> expected_names;
  for (const auto& [name, bytes] : s.files) expected_names.push_back(name);
  for (const auto& [name, bytes] : s.outputs) expected_names.push_back(name);
  // Each map is sorted by itself, but joining them breaks the order: p.tga is added before P.pcx,
  // while the listing has P.pcx first because capitals sort before small letters.
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(test::list_dir(dir.path()), expected_names);
  for (const auto& [name, bytes] : s.outputs) {
    if (!test::file_exists(dir.file(name))) continue;  // already reported above
    const Bytes got = test::read_file(dir.file(name));
    EXPECT_EQ(got, bytes) << name;
    test::decode_pcx(got);  // structural check with its own messages
  }
}

// A 4 by 2 image of known colors, and its coded rows with plain match:
// 247 247 0 224 -> C2 F7, 00, C1 E0;  3 3 3 20 -> C3 03, 14.
const std::vector<std::vector<std::uint16_t>> kTinyRows = {{kWhite, kWhite | 0x8000, kBlack, kRed},
                                                           {kBlue, kBlue, kBlue | 0x8000, kGreen}};
// A run is written as 0xC0 plus its length, then the index. A single index of 0xC0 or more would
// look like such a count, so the lone 224 becomes C1 E0, while the lone 0 and 20 stand as they
// are. The words with bit 15 set join the runs of their neighbours, so that bit must not affect
// the color.
const Bytes kTinyCoded = {0xC2, 0xF7, 0x00, 0xC1, 0xE0, 0xC3, 0x03, 0x14};

// The same rows with one more column (dropped by the converter).
std::vector<std::vector<std::uint16_t>> tiny_rows_odd() {
  auto rows = kTinyRows;
  // Grey maps to 154, an index that is not in kTinyCoded, so a kept fifth column would show up in
  // the output at once.
  for (auto& row : rows) row.push_back(kGrey);
  return rows;
}

const std::string kUsage =
    "TARGA to PCX converter by Vostrel\n"
    "usage: dorvex filename.tga [options]\n"
    "options:\n"
    "-ffile.pcx     get the palette from 256c PCX file\n"
    "-nd            no dithering, only color match\n"
    "wildcard '?' or '*' is Ok.\n";

TEST(EndToEnd, NoArgumentPrintsUsageAndExitsZero) {
  ScratchDir dir;
  const auto r = test::run_dorvex({}, test::in_dir(dir.path()));
  EXPECT_EQ(r.exit_status, 0);
  // An exact match also shows that no progress text is printed when there is no argument.
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

// "--help", "-h" and "--version" are questions only as the whole first
// argument: nothing is searched or converted, even where files of those
// names exist. Every other first argument, however much it looks like a
// switch, is the pattern, and after the pattern they are ignored like any
// unknown word.
TEST(EndToEnd, HelpAndVersionAsTheFirstArgument) {
  // The macro has to expand to a string literal, because it is joined to its neighbours at compile
  // time.
  const std::string version = "dorvex " DORVEX_PROJECT_VERSION "\n";
  const Bytes pic = tga(2, 1, {kGrey, kGrey});
  // Two grey pixels dithered from a zero error give 154 and 137. Both are below 0xC0, so they are
  // coded as the single bytes 0x9A and 0x89.
  const Bytes dithered = pcx_file(2, 1, {0x9A, 0x89});
  // Each file holds a valid picture, whatever its name. If a question were taken for a pattern, a
  // name line would be printed and the scenario would fail.
  const std::map<std::string, Bytes> files = {
      {"p.tga", pic}, {"--help", pic}, {"-h", pic}, {"--version", pic}, {"--version.tga", pic}};
  // A question: the text alone, status 0, nothing written.
  auto answer = [&](std::string what, std::vector<std::string> args, const std::string& text) {
    // With no switch messages and no progress text expected, after_progress is the whole of the
    // output.
    return Scenario{.what = std::move(what),
                    .files = files,
                    .args = std::move(args),
                    .before_progress = "",
                    .imported = false,
                    .after_progress = text,
                    .outputs = {},
                    .no_progress = true,
                    .exit_status = 0};
  };
  // A pattern: the usual batch.
  auto pattern = [&](std::string what, std::vector<std::string> args, const std::string& names,
                     std::map<std::string, Bytes> outputs) {
    // `names` holds the name lines and messages after the progress text. It is empty where the
    // pattern matches no file, and the run still ends with status 1.
    return Scenario{.what = std::move(what),
                    .files = files,
                    .args = std::move(args),
                    .before_progress = "",
                    .imported = false,
                    .after_progress = names,
                    .outputs = std::move(outputs),
                    .no_progress = false,
                    .exit_status = 1};
  };
  // The "--version*" case matches two files. The one without an extension is refused and uses no
  // pixels, so "--version.tga" still dithers from a zero error to 0x9A, 0x89.
  const std::vector<Scenario> cases = {
      answer("--help", {"--help"}, kUsage),
      answer("-h", {"-h"}, kUsage),
      answer("--version", {"--version"}, version),
      answer("--help before a pattern and switches", {"--help", "*.tga", "-nd", "-fx.pcx"}, kUsage),
      answer("-h before --version", {"-h", "--version"}, kUsage),
      answer("--version before a pattern and switches", {"--version", "*.tga", "-nd"}, version),
      answer("--version before --help", {"--version", "--help"}, version),
      // Names match without regard to case.
      pattern("--HELP is a pattern", {"--HELP"}, "--help\nInvalid extension: --HELP.\n", {}),
      pattern("-H is a pattern", {"-H"}, "-h\nInvalid extension: -H.\n", {}),
      pattern("./--help is a pattern", {"./--help"}, "--help\nInvalid extension: --HELP.\n", {}),
      pattern("--version* is a pattern", {"--version*"}, "--version\nInvalid extension: --VERSION.\n--version.tga\n",
              {{"--VERSION.pcx", dithered}}),
      pattern("-help is a pattern", {"-help"}, "", {}),
      pattern("--help= is a pattern", {"--help="}, "", {}),
      pattern("-hh is a pattern", {"-hh"}, "", {}),
      pattern("--versions is a pattern", {"--versions"}, "", {}),
      pattern("-v is a pattern", {"-v"}, "", {}),
      pattern("--version with a trailing blank is a pattern", {"--version "}, "", {}),
      pattern("after the pattern they are ignored", {"p.tga", "--help", "-h", "--version"}, "p.tga\n",
              {{"P.pcx", dithered}}),
  };
  for (const Scenario& s : cases) run_scenario(s);
}

TEST(EndToEnd, GoldenConversions) {
  std::vector<Scenario> cases;
  // 0x20 stores the top row first, 0x00 and 0x08 the bottom row first. file_order arranges the
  // same picture for each, so the expected output does not change.
  for (std::uint8_t descriptor : std::vector<std::uint8_t>{0x20, 0x00, 0x08}) {
    for (std::uint8_t depth : std::vector<std::uint8_t>{15, 16}) {
      // Both depths have to give the same file, although some of the words in kTinyRows have bit
      // 15 set.
      cases.push_back({.what = "tiny, descriptor " + std::to_string(descriptor) + ", depth " + std::to_string(depth),
                       .files = {{"tiny.tga", tga(4, 2, file_order(kTinyRows, descriptor), descriptor, depth)}},
                       .args = {"*.tga", "-nd"},
                       .before_progress = "mode: no dithering\n",
                       .imported = false,
                       .after_progress = "tiny.tga\n",
                       .outputs = {{"TINY.pcx", pcx_file(4, 2, kTinyCoded)}}});
    }
    // The input states width 5, but the expected header and rows are those of a picture 4 wide.
    cases.push_back({.what = "odd width 5, descriptor " + std::to_string(descriptor),
                     .files = {{"odd.tga", tga(5, 2, file_order(tiny_rows_odd(), descriptor), descriptor)}},
                     .args = {"odd.tga", "-nd"},
                     .before_progress = "mode: no dithering\n",
                     .imported = false,
                     .after_progress = "odd.tga\n",
                     .outputs = {{"ODD.pcx", pcx_file(4, 2, kTinyCoded)}}});
    // The ID field lies between the header and the pixels. If its 10 bytes were not skipped, they
    // would be read as the first five pixels.
    cases.push_back({.what = "ID field of 10 bytes, descriptor " + std::to_string(descriptor),
                     .files = {{"id.tga", tga(4, 2, file_order(kTinyRows, descriptor), descriptor, 16, 10)}},
                     .args = {"id.tga", "-nd"},
                     .before_progress = "mode: no dithering\n",
                     .imported = false,
                     .after_progress = "id.tga\n",
                     .outputs = {{"ID.pcx", pcx_file(4, 2, kTinyCoded)}}});
  }
  // Dithered: the error runs along each row and on into the next row.
  cases.push_back({.what = "dithered grey, 2 by 3",
                   .files = {{"g.tga", tga(2, 3, std::vector<std::uint16_t>(6, kGrey))}},
                   .args = {"g.tga"},
                   .before_progress = "",
                   .imported = false,
                   .after_progress = "g.tga\n",
                   .outputs = {{"G.pcx", pcx_file(2, 3, {0x9A, 0x89, 0x6E, 0x89, 0x6E, 0x89})}}});
  // 0x2108 (levels 8, 8, 8) dithers to 69, 68, 37, 69.
  cases.push_back({.what = "dithered 0x2108",
                   .files = {{"e.tga", tga(4, 1, std::vector<std::uint16_t>(4, 0x2108))}},
                   .args = {"e.tga"},
                   .before_progress = "",
                   .imported = false,
                   .after_progress = "e.tga\n",
                   .outputs = {{"E.pcx", pcx_file(4, 1, {0x45, 0x44, 0x25, 0x45})}}});
  // 65,534 black pixels: 1,040 full runs of 63 and one of 14.
  {
    // The input is 65,535 wide, the most a 16-bit field can state, and loses its odd last column.
    Bytes coded;
    for (int i = 0; i < 1040; ++i) coded.insert(coded.end(), {0xFF, 0x00});
    // The count byte for the rest is 0xC0 + 14 = 0xCE. A full run uses 0xC0 + 63 = 0xFF, the
    // largest count one byte can hold.
    coded.insert(coded.end(), {0xCE, 0x00});
    cases.push_back({.what = "widest possible row",
                     .files = {{"wide.tga", tga(65535, 1, std::vector<std::uint16_t>(65535, kBlack))}},
                     .args = {"wide.tga", "-nd"},
                     .before_progress = "mode: no dithering\n",
                     .imported = false,
                     .after_progress = "wide.tga\n",
                     .outputs = {{"WIDE.pcx", pcx_file(65534, 1, coded)}}});
  }
  for (const Scenario& s : cases) run_scenario(s);
}

// Rows wider than 512 pixels are converted whole; width 513 still loses its
// odd last column.
TEST(EndToEnd, WideImagesKeepTheirFullEvenWidth) {
  // One past 512, the next even width, one further on, and one past twice 512. The odd widths 513
  // and 1025 should come out as 512 and 1024.
  for (std::uint16_t width : std::vector<std::uint16_t>{513, 514, 600, 1025}) {
    for (std::uint8_t descriptor : std::vector<std::uint8_t>{0x20, 0x00}) {
      SCOPED_TRACE(std::to_string(width) + " wide, descriptor " + std::to_string(descriptor));
      std::vector<std::vector<std::uint16_t>> rows(3);
      std::vector<Bytes> expected(3);
      // The two arrays run in parallel: the color at k has the palette index at the same k.
      const std::uint16_t colors[] = {kWhite, kBlack, kRed, kGreen, kBlue, kGrey};
      const std::uint8_t indices[] = {247, 0, 224, 20, 3, 154};
      for (std::size_t y = 0; y < 3; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          // Row 0 changes color at each pixel, row 1 every two and row 2 every three, and each
          // starts on a different color. A swapped row or a shifted pixel therefore changes the
          // result.
          const std::size_t k = (x / (y + 1) + y) % 6;
          rows[y].push_back(colors[k]);
          // The input row gets the odd last column, the expected row does not.
          if (x < (width & ~1u)) expected[y].push_back(indices[k]);
        }
      }
      ScratchDir dir;
      test::write_file(dir.file("w.tga"), tga(width, 3, file_order(rows, descriptor), descriptor));
      const auto r = test::run_dorvex({"w.tga", "-nd"}, test::in_dir(dir.path()));
      EXPECT_EQ(r.out, "mode: no dithering\n" + kProgress + "w.tga\n");
      const auto pcx = test::decode_pcx(test::read_file(dir.file("W.pcx")));
      // The result is dereferenced below, so a file that fails to decode has to end the test here.
      ASSERT_TRUE(pcx);
      EXPECT_EQ(pcx->width, width & ~1u);
      EXPECT_EQ(pcx->header, pcx_header(static_cast<std::uint16_t>(width & ~1u), 3));
      EXPECT_EQ(pcx->rows, expected);
    }
  }
}

// The dither follows display order: the same picture stored either way gives
// the same file, and the picture turned upside down gives another.
TEST(EndToEnd, DitherFollowsDisplayOrder) {
  std::vector<std::vector<std::uint16_t>> rows(5);
  // The fixed seed gives the same picture on every run, so a failure can be repeated.
  test::Lcg32 random{3};
  for (auto& row : rows) {
    for (int x = 0; x < 6; ++x) {
      // Shifting a 32-bit value right by 17 leaves its upper 15 bits, a full color word with bit
      // 15 clear.
      row.push_back(static_cast<std::uint16_t>(random.next() >> 17));
    }
  }
  // Each call starts a new process in a new directory, so the dither begins from a zero error and
  // no earlier R.pcx can be read by mistake.
  auto convert = [](const Bytes& file) {
    ScratchDir dir;
    test::write_file(dir.file("r.tga"), file);
    test::run_dorvex({"r.tga"}, test::in_dir(dir.path()));
    return test::read_file(dir.file("R.pcx"));
  };
  const Bytes top_first = convert(tga(6, 5, file_order(rows, 0x20), 0x20));
  EXPECT_EQ(convert(tga(6, 5, file_order(rows, 0x00), 0x00)), top_first);
  EXPECT_EQ(convert(tga(6, 5, file_order(rows, 0x08), 0x08)), top_first);
  // The words are those of the first conversion and only the descriptor differs, so the picture is
  // read as turned upside down.
  EXPECT_NE(convert(tga(6, 5, file_order(rows, 0x20), 0x00)), top_first);
}

// A palette file for -f: a header that passes the import's test, and
// `palette` (768 bytes) at the end.
Bytes pal_file(const Bytes& palette = Bytes(768, 0x40)) {
  // 128 bytes of header and 40 that stand in for coded rows. The filler is not valid image data,
  // which is enough here because only the first four bytes and the palette at the end are meant to
  // count.
  Bytes file(128 + 40, 0x77);
  file[0] = 10;
  file[1] = 5;
  file[2] = 1;
  file[3] = 8;
  // The marker sits directly before the palette, 769 bytes from the end of the file when the
  // palette has 768.
  file.push_back(12);
  file.insert(file.end(), palette.begin(), palette.end());
  return file;
}

TEST(EndToEnd, Switches) {
  const Bytes pic = tga(2, 1, {kGrey, kGrey});
  const Bytes dithered = pcx_file(2, 1, {0x9A, 0x89});
  // Without dithering both grey pixels map to 154, a run of two: 0xC2, 0x9A. The output bytes
  // therefore tell which of the two modes ran.
  const Bytes plain = pcx_file(2, 1, {0xC2, 0x9A});
  const std::map<std::string, Bytes> files = {{"p.tga", pic}};
  const std::string view = "mode: view color pair's (ESC stops)\n";
  const std::string no_dither = "mode: no dithering\n";
  // The first argument is the pattern even when it reads "-nd"; switches count only after it.
  // Among the ignored words is a second "*.tga", which must not make p.tga convert twice. A failed
  // -f still lets the batch run with the built-in palette.
  const std::vector<Scenario> cases = {
      {.what = "pattern only",
       .files = files,
       .args = {"*.tga"},
       .before_progress = "",
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", dithered}}},
      {.what = "-nd twice",
       .files = files,
       .args = {"*.tga", "-nd", "-nd"},
       .before_progress = no_dither + no_dither,
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", plain}}},
      {.what = "-view changes nothing",
       .files = files,
       .args = {"*.tga", "-view"},
       .before_progress = view,
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", dithered}}},
      {.what = "unrecognised forms are ignored silently",
       .files = files,
       .args = {"*.tga", "-ND", "-nd2", "-View", "-view2", "-F", "-Fx.pcx", "x", "*.tga", ""},
       .before_progress = "",
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", dithered}}},
      {.what = "bare -f names the empty file",
       .files = files,
       .args = {"*.tga", "-f"},
       .before_progress = "Cannot read palette from .\n",
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", dithered}}},
      {.what = "-f with a blank: the name is a word of its own, ignored, and the built-in palette serves",
       .files = {{"p.tga", pic}, {"pal.pcx", pal_file()}},
       .args = {"*.tga", "-f", "pal.pcx"},
       .before_progress = "Cannot read palette from .\n",
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", dithered}}},
      {.what = "-f-nd is a palette name, not -nd",
       .files = files,
       .args = {"*.tga", "-f-nd"},
       .before_progress = "Cannot read palette from -nd.\n",
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", dithered}}},
      {.what = "messages in switch order",
       .files = files,
       .args = {"*.tga", "-fno.pcx", "-nd", "-view"},
       .before_progress = "Cannot read palette from no.pcx.\n" + no_dither + view,
       .imported = false,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", plain}}},
      {.what = "-nd alone is the pattern",
       .files = files,
       .args = {"-nd"},
       .before_progress = "",
       .imported = false,
       .after_progress = "",
       .outputs = {}},
      {.what = "-nd before the pattern is the pattern",
       .files = files,
       .args = {"-nd", "*.tga"},
       .before_progress = "",
       .imported = false,
       .after_progress = "",
       .outputs = {}},
      {.what = "pattern matching nothing",
       .files = files,
       .args = {"*.nothing"},
       .before_progress = "",
       .imported = false,
       .after_progress = "",
       .outputs = {}},
      {.what = "missing directory",
       .files = files,
       .args = {"nodir/*.tga"},
       .before_progress = "",
       .imported = false,
       .after_progress = "",
       .outputs = {}},
  };
  for (const Scenario& s : cases) run_scenario(s);
}

// The pattern "*" meets nine directory entries: six regular files with visible names, a hidden
// file, a directory and a pipe. Only the six are listed, and five of them convert.
TEST(EndToEnd, BatchOverMixedDirectory) {
  ScratchDir dir;
  test::write_file(dir.file("B.TGA"), tga(2, 1, {kWhite, kWhite}));
  test::write_file(dir.file("a.tga"), tga(2, 1, {kBlack, kBlack}));
  // The content is a valid TGA picture, so the refusal rests on the name alone.
  test::write_file(dir.file("c.bmp"), tga(2, 1, {kBlack, kBlack}));
  test::write_file(dir.file("Mixed.Tga.old"), tga(2, 1, {kRed, kRed}));
  test::write_file(dir.file(".hidden.tga"), tga(2, 1, {kBlack, kBlack}));
  ASSERT_EQ(::mkdir(dir.file("d.tga").c_str(), 0700), 0);
  // Opening a pipe for reading normally waits for a writer, so a program that opened this one
  // would hang instead of failing.
  ASSERT_EQ(::mkfifo(dir.file("f.tga").c_str(), 0600), 0);
  test::write_file(dir.file("ro.tga"), tga(2, 1, {kBlue, kBlue}));
  // Write permission is removed because a conversion only has to read its source.
  ASSERT_EQ(::chmod(dir.file("ro.tga").c_str(), 0444), 0);
  // The output name keeps all 200 letters, in capitals, which shows that long names are not cut.
  const std::string long_stem(200, 'q');
  test::write_file(dir.file(long_stem + ".tga"), tga(2, 1, {kGreen, kGreen}));

  const auto r = test::run_dorvex({"*", "-nd"}, test::in_dir(dir.path()));
  EXPECT_EQ(r.exit_status, 1);
  // Names come in byte order, capitals before small letters, so "Mixed.Tga.old" is listed before
  // "a.tga".
  EXPECT_EQ(r.out, "mode: no dithering\n" + kProgress +
                       "B.TGA\n"
                       "Mixed.Tga.old\n"
                       "a.tga\n"
                       "c.bmp\n"
                       "Invalid extension: C.BMP.\n" +
                       long_stem + ".tga\n" + "ro.tga\n");
  // Each picture has its own color, so outputs cannot be mixed up unnoticed. With -nd no error
  // passes between files, and each one is a single run of two.
  const std::map<std::string, Bytes> outputs = {
      {"B.pcx", pcx_file(2, 1, {0xC2, 0xF7})},  {"MIXED.pcx", pcx_file(2, 1, {0xC2, 0xE0})},
      {"A.pcx", pcx_file(2, 1, {0xC2, 0x00})},  {std::string(200, 'Q') + ".pcx", pcx_file(2, 1, {0xC2, 0x14})},
      {"RO.pcx", pcx_file(2, 1, {0xC2, 0x03})},
  };
  for (const auto& [name, bytes] : outputs) EXPECT_EQ(test::read_file(dir.file(name)), bytes) << name;
  // Nine entries were created above, counting the hidden file, the directory and the pipe. With
  // five outputs the total is 14, which leaves no room for a stray file.
  EXPECT_EQ(test::list_dir(dir.path()).size(), 9u + outputs.size());
}

// Works on its own copy, so the caller's bytes stay whole. `n` must not be larger than the size.
Bytes drop_last(Bytes b, std::size_t n) {
  b.erase(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
  return b;
}

TEST(EndToEnd, Refusals) {
  const Bytes good = tga(2, 1, {kGrey, kGrey});
  // Returns a changed copy, so calls can be nested to patch several header bytes. The offsets used
  // are 0 for the ID length, 12 and 13 for the width, 14 and 15 for the height, 16 for the depth
  // and 17 for the descriptor.
  auto with = [&](std::size_t offset, std::uint8_t value, Bytes b) {
    b[offset] = value;
    return b;
  };
  // The last case is wrong in two ways and expects the flags message, which fixes the order: the
  // descriptor is checked before the depth.
  const std::vector<std::pair<std::string, Bytes>> flags_cases = {
      {"descriptor 0x01", with(17, 0x01, good)},
      {"descriptor 0x10", with(17, 0x10, good)},
      {"descriptor 0x21", with(17, 0x21, good)},
      {"descriptor 0x28", with(17, 0x28, good)},
      {"wrong descriptor and depth", with(16, 24, with(17, 0x01, good))},
  };
  // The last two cases fix the order further: a bad depth is reported before missing pixels and
  // before a width that is too small.
  const std::vector<std::pair<std::string, Bytes>> depth_cases = {
      {"depth 24", with(16, 24, good)},
      {"depth 8", with(16, 8, good)},
      {"depth 32 and truncated pixels", with(16, 32, drop_last(good, 1))},
      {"depth 24 and width 1", with(16, 24, tga(1, 1, {kGrey}))},
  };
  // An incomplete header is reported before its bad depth. The odd-width case keeps the four bytes
  // the output would need, yet still counts as truncated. The largest size needs 65,535 * 65,535 *
  // 2 = 8,589,672,450 bytes, more than 32 bits can hold, so a wrapped product could let it pass.
  const std::vector<std::pair<std::string, Bytes>> truncated_cases = {
      {"empty file", {}},
      {"17-byte header with a bad depth", with(16, 24, Bytes(good.begin(), good.begin() + 17))},
      {"one pixel byte missing", drop_last(good, 1)},
      {"odd width without its last column", drop_last(tga(3, 1, {kGrey, kGrey, kGrey}), 2)},
      {"ID field longer than the file", with(0, 200, good)},
      {"65,535 by 65,535 stated in a few bytes", with(13, 0xFF, with(12, 0xFF, with(15, 0xFF, with(14, 0xFF, good))))},
  };
  // Width 1 has all its pixels, but dropping the odd last column leaves nothing to convert.
  const std::vector<std::pair<std::string, Bytes>> small_cases = {
      {"width 1", tga(1, 5, std::vector<std::uint16_t>(5, kGrey))},
      {"width 0", tga(0, 5, {})},
      {"height 0", tga(8, 0, {})},
      {"height 0, descriptor 0x00", tga(8, 0, {}, 0x00)},
  };
  std::vector<Scenario> cases;
  // Each bad x.tga is followed by a good z.tga. This shows that the batch goes on, and that a
  // refused file leaves the dither error at zero, since z.tga gives 0x9A, 0x89. No output is
  // expected for x.tga.
  auto add = [&](const std::vector<std::pair<std::string, Bytes>>& list, const std::string& message) {
    for (const auto& [what, bytes] : list) {
      cases.push_back({.what = what,
                       .files = {{"x.tga", bytes}, {"z.tga", good}},
                       .args = {"*.tga"},
                       .before_progress = "",
                       .imported = false,
                       .after_progress = "x.tga\n" + message + "z.tga\n",
                       .outputs = {{"Z.pcx", pcx_file(2, 1, {0x9A, 0x89})}}});
    }
  };
  add(flags_cases, "Unknown header flags in X.TGA\n");
  add(depth_cases, "File X.TGA is not 15 bit per pixel.\n");
  add(truncated_cases, "File X.TGA is truncated.\n");
  add(small_cases, "File X.TGA is too small to convert.\n");
  // A valid picture under another extension. No output is listed, so the directory must still hold
  // x.bmp alone.
  cases.push_back({.what = "wrong extension",
                   .files = {{"x.bmp", good}},
                   .args = {"x.*"},
                   .before_progress = "",
                   .imported = false,
                   .after_progress = "x.bmp\nInvalid extension: X.BMP.\n",
                   .outputs = {}});
  for (const Scenario& s : cases) run_scenario(s);
}

TEST(EndToEnd, OutputNameThatIsADirectory) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("X.pcx").c_str(), 0700), 0);
  // A file inside keeps the directory from being empty, so it could not be removed or replaced
  // unnoticed.
  test::write_file(dir.file("X.pcx/inside"), {1, 2, 3});
  test::write_file(dir.file("x.tga"), tga(2, 1, {kGrey, kGrey}));
  test::write_file(dir.file("y.tga"), tga(2, 1, {kGrey, kGrey}));
  const auto r = test::run_dorvex({"*.tga"}, test::in_dir(dir.path()));
  EXPECT_EQ(r.out, kProgress + "x.tga\nCannot create X.pcx.\ny.tga\n");
  // The exact listing also shows that the failed attempt left no temporary file behind.
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"X.pcx", "Y.pcx", "x.tga", "y.tga"}));
  EXPECT_EQ(test::list_dir(dir.file("X.pcx")), (std::vector<std::string>{"inside"}));
  // The refused file consumed no pixels: the next file starts from a zero error.
  EXPECT_EQ(test::read_file(dir.file("Y.pcx")), pcx_file(2, 1, {0x9A, 0x89}));
}

TEST(EndToEnd, DitherErrorRunsFromFileToFile) {
  ScratchDir dir;
  test::write_file(dir.file("a.tga"), tga(2, 1, {kGrey, kGrey}));
  test::write_file(dir.file("b.tga"), tga(2, 1, {kGrey, kGrey}));
  const auto both = test::run_dorvex({"?.tga"}, test::in_dir(dir.path()));
  EXPECT_EQ(both.out, kProgress + "a.tga\nb.tga\n");
  EXPECT_EQ(test::read_file(dir.file("A.pcx")), pcx_file(2, 1, {0x9A, 0x89}));
  // b.tga goes on from the error a.tga left: its two pixels get 110 and 137, the third and fourth
  // values of one long grey run.
  EXPECT_EQ(test::read_file(dir.file("B.pcx")), pcx_file(2, 1, {0x6E, 0x89}));
  // A new process starts from a zero error, so the same b.tga now gives other bytes and replaces
  // the first B.pcx.
  const auto alone = test::run_dorvex({"b.tga"}, test::in_dir(dir.path()));
  EXPECT_EQ(alone.out, kProgress + "b.tga\n");
  EXPECT_EQ(test::read_file(dir.file("B.pcx")), pcx_file(2, 1, {0x9A, 0x89}));
}

TEST(EndToEnd, PatternDirectoryIsWhereFilesAreRead) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  test::write_file(dir.file("sub/q.tga"), tga(2, 1, {kWhite, kWhite}));
  test::write_file(dir.file("q.tga"), tga(2, 1, {kBlack, kBlack}));  // same name here: must not be read
  // The directory is given as a relative path, through the full scratch path and with a leading
  // "./". The second form also spells the file name in capitals, which must still match q.tga.
  for (const std::string& pattern : {std::string("sub/*.tga"), dir.path() + "/sub/Q.TGA", std::string("./sub/?.tga")}) {
    SCOPED_TRACE(pattern);
    const auto r = test::run_dorvex({pattern, "-nd"}, test::in_dir(dir.path()));
    EXPECT_EQ(r.out, "mode: no dithering\n" + kProgress + "q.tga\n");
    // The output lands in the working directory, not beside its source. White pixels show that
    // sub/q.tga was read, since the local q.tga is black.
    EXPECT_EQ(test::read_file(dir.file("Q.pcx")), pcx_file(2, 1, {0xC2, 0xF7}));
    EXPECT_EQ(test::list_dir(dir.file("sub")), (std::vector<std::string>{"q.tga"}));
  }
}

TEST(EndToEnd, ImportedPaletteReachesEveryTrailerUnchanged) {
  // Entry 0 is (1, 2, 3), which matching sees as (0, 0, 0); every other entry
  // is (255, 254, 253), seen as (63, 63, 63). Black maps to 0, white to 1.
  Bytes palette = {1, 2, 3};
  // These 255 entries are equal, so white mapping to 1 also fixes how a tie is settled: the lowest
  // index wins.
  for (int i = 1; i < 256; ++i) palette.insert(palette.end(), {255, 254, 253});
  // Inside this test the name hides the function pal_file above. The layout is the same, so a
  // change to one is likely to be needed in the other.
  Bytes pal_file(128 + 40, 0x77);
  pal_file[0] = 10;
  pal_file[1] = 5;
  pal_file[2] = 1;
  pal_file[3] = 8;
  pal_file.push_back(12);
  pal_file.insert(pal_file.end(), palette.begin(), palette.end());

  // The trailer has to hold the source bytes as they were. Values scaled back from 6 bits would
  // turn (1, 2, 3) into (0, 0, 0) and fail here.
  const Bytes expected = concat({pcx_header(2, 1), Bytes{0x00, 0x01}, trailer(palette)});
  // bad.pcx has 4 as its fourth byte where the import wants 8, so it is found but refused, while
  // the name "missing" cannot be opened at all.
  const std::map<std::string, Bytes> files = {
      {"p.tga", tga(2, 1, {kBlack, kWhite})}, {"pal.pcx", pal_file}, {"bad.pcx", Bytes{10, 5, 1, 4, 0, 0}}};
  // In the second case the later imports fail but do not undo the first. The "Using palette" line
  // appears once, after all the switch messages.
  const std::vector<Scenario> cases = {
      {.what = "one import",
       .files = files,
       .args = {"*.tga", "-fpal.pcx", "-nd"},
       .before_progress = "mode: no dithering\n",
       .imported = true,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", expected}}},
      {.what = "good then failing imports",
       .files = files,
       .args = {"*.tga", "-fpal.pcx", "-fmissing", "-fbad.pcx", "-nd"},
       .before_progress = "Cannot read palette from missing.\nUnknown PCX file bad.pcx.\nmode: no dithering\n",
       .imported = true,
       .after_progress = "p.tga\n",
       .outputs = {{"P.pcx", expected}}},
  };
  for (const Scenario& s : cases) run_scenario(s);

  // An output file serves as the palette source of a later run.
  ScratchDir dir;
  test::write_file(dir.file("src.pcx"), expected);
  test::write_file(dir.file("p.tga"), tga(2, 1, {kBlack, kWhite}));
  const auto r = test::run_dorvex({"p.tga", "-fsrc.pcx", "-nd"}, test::in_dir(dir.path()));
  EXPECT_EQ(r.out, "mode: no dithering\n" + kImportedProgress + "p.tga\n");
  EXPECT_EQ(test::read_file(dir.file("P.pcx")), expected);
}

// The built-in palette has no pure black or white: black comes out as
// (0, 12, 0) and white as (252, 252, 252). A -f palette that holds them gives
// them.
TEST(EndToEnd, PureBlackAndWhiteNeedAnImportedPalette) {
  // The trailer holds 6-bit levels times 4: entry 0, (0, 3, 0), becomes (0, 12, 0), and the level
  // 63 of entry 247 becomes 252. No entry can therefore reach 255.
  const Bytes builtin = test::default_palette_bytes();
  const auto color = [](const Bytes& palette, std::uint8_t index) {
    return std::vector<int>{palette[3u * index], palette[3u * index + 1], palette[3u * index + 2]};
  };
  for (unsigned i = 0; i < 256; ++i) {
    const std::vector<int> c = color(builtin, static_cast<std::uint8_t>(i));
    EXPECT_NE(c, (std::vector<int>{0, 0, 0})) << "entry " << i;
    EXPECT_NE(c, (std::vector<int>{255, 255, 255})) << "entry " << i;
  }
  // All other entries are mid grey, so entries 7 and 9 are clearly the nearest to black and white.
  Bytes imported(768, 0x80);
  for (std::size_t k = 0; k < 3; ++k) {
    imported[3 * 7 + k] = 0;    // entry 7 pure black
    imported[3 * 9 + k] = 255;  // entry 9 pure white
  }
  for (const bool import : {false, true}) {
    SCOPED_TRACE(import ? "imported" : "built-in");
    ScratchDir dir;
    test::write_file(dir.file("bw.tga"), tga(2, 1, {kBlack, kWhite}));
    // The palette file is there in both passes; only the -f switch may bring it into use.
    test::write_file(dir.file("pal.pcx"), pal_file(imported));
    // Without -nd the error left by the black pixel could change the match for the white one.
    std::vector<std::string> args = {"bw.tga", "-nd"};
    if (import) args.push_back("-fpal.pcx");
    test::run_dorvex(args, test::in_dir(dir.path()));
    const auto pcx = test::decode_pcx(test::read_file(dir.file("BW.pcx")));
    ASSERT_TRUE(pcx.has_value());
    // Skips the marker byte, so that entry 0 starts at offset 0 as color() expects.
    const Bytes palette(pcx->trailer.begin() + 1, pcx->trailer.end());
    // Ends the test if there is no row, because rows[0] is read below.
    ASSERT_EQ(pcx->rows.size(), 1u);
    const std::vector<int> black = import ? std::vector<int>{0, 0, 0} : std::vector<int>{0, 12, 0};
    const std::vector<int> white = import ? std::vector<int>{255, 255, 255} : std::vector<int>{252, 252, 252};
    EXPECT_EQ(color(palette, pcx->rows[0][0]), black);
    EXPECT_EQ(color(palette, pcx->rows[0][1]), white);
  }
}

TEST(EndToEnd, ReplacedOutputAndPermissions) {
  ScratchDir dir;
  test::write_file(dir.file("a.tga"), tga(2, 1, {kWhite, kWhite}));
  test::write_file(dir.file("b.tga"), tga(2, 1, {kWhite, kWhite}));
  // The old file is much longer than its replacement of 128 + 2 + 769 = 899 bytes, so any old
  // content left at the end would break the comparison.
  test::write_file(dir.file("A.pcx"), Bytes(5000, 0x55));
  ASSERT_EQ(::chmod(dir.file("A.pcx").c_str(), 0640), 0);
  const auto r = test::run_dorvex({"*.tga", "-nd"}, test::in_dir(dir.path()));
  EXPECT_EQ(r.out, "mode: no dithering\n" + kProgress + "a.tga\nb.tga\n");
  EXPECT_EQ(test::read_file(dir.file("A.pcx")), pcx_file(2, 1, {0xC2, 0xF7}));
  // The mask can only be read by setting it, so it is set to 0 for a moment and put back by the
  // next call.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(dir.file("A.pcx").c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.file("B.pcx").c_str(), &b), 0);
  // A replaced output keeps the permissions of the earlier file. Masking with 07777 removes the
  // file type bits from the mode.
  EXPECT_EQ(a.st_mode & 07777, 0640u);
  // A new output gets 0666 less the mask: a mask of 022 gives 0644.
  EXPECT_EQ(b.st_mode & 07777, 0666u & ~mask);
}

// A noisy image whose coded output is far larger than `limit` bytes.
Bytes noisy_tga(std::uint16_t w, std::uint16_t h) {
  std::vector<std::uint16_t> words;
  test::Lcg32 random{7};
  // The words are random, so equal neighbours are rare and run-length coding saves little.
  for (int i = 0; i < w * h; ++i) {
    words.push_back(static_cast<std::uint16_t>(random.next() >> 17));
  }
  return tga(w, h, words);
}

TEST(EndToEnd, WriteFailureLeavesNothingAndTheBatchGoesOn) {
  ScratchDir dir;
  test::write_file(dir.file("a.tga"), noisy_tga(200, 100));
  test::write_file(dir.file("b.tga"), noisy_tga(10, 10));
  test::write_file(dir.file("c.tga"), noisy_tga(300, 60));
  // Short and of one repeated byte, so it cannot be confused with a new conversion of a.tga.
  const Bytes old(300, 0x42);
  test::write_file(dir.file("A.pcx"), old);

  // Reference: the same batch with room to write everything.
  ScratchDir ref;
  // Only the sources are copied. The old A.pcx stays out of the reference directory.
  for (const char* n : {"a.tga", "b.tga", "c.tga"}) test::write_file(ref.file(n), test::read_file(dir.file(n)));
  const auto full = test::run_dorvex({"*.tga"}, test::in_dir(ref.path()));
  ASSERT_EQ(full.out, kProgress + "a.tga\nb.tga\nc.tga\n");
  // These two checks guard the setup: a.tga must come out above the limit used below and b.tga
  // under it, or the limited run would prove nothing.
  ASSERT_GT(test::read_file(ref.file("A.pcx")).size(), 8192u);
  ASSERT_LT(test::read_file(ref.file("B.pcx")).size(), 8192u);

  test::RunOptions limited = test::in_dir(dir.path());
  // Applies to each file the program writes, not to the batch as a whole, which is why b.tga still
  // succeeds between two failures.
  limited.file_size_limit = 8192;
  const auto r = test::run_dorvex({"*.tga"}, limited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kProgress + "a.tga\nCannot write A.pcx.\nb.tga\nc.tga\nCannot write C.pcx.\n");
  EXPECT_EQ(test::read_file(dir.file("A.pcx")), old);  // the earlier file survives untouched
  // b.tga is converted with the error that all of a.tga left, as in the full run.
  EXPECT_EQ(test::read_file(dir.file("B.pcx")), test::read_file(ref.file("B.pcx")));
  // There is no C.pcx and no partly written file, so both failed writes cleaned up after
  // themselves.
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"A.pcx", "B.pcx", "a.tga", "b.tga", "c.tga"}));
}

}  // namespace
}  // namespace dorvex
