// The -f palette import from a PCX file: output bytes kept and two bits
// dropped for matching, bad headers and unreadable files refused with nothing
// changed, a later import winning.
#include "image/pcx_palette.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run/driver.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::Capture;
using test::ScratchDir;

// Writes small PCX files into a scratch directory, runs import_palette on them and checks both
// palettes, the palette_from_pcx flag and the console text. State travels by value: import() loads
// a given Imported into a new RunState, makes the call and copies the result back out, so one
// import's result can be the start of the next. The generated files hold a 128-byte header, a
// zero-filled body, a byte of 12 and then 768 palette bytes, so the palette is found by counting
// back from the end.
Bytes pcx_with_palette(const Bytes& header4, std::size_t body, std::uint8_t seed) {
  Bytes b(128 + body, 0);
  std::copy(header4.begin(), header4.end(), b.begin());
  b.push_back(12);
  // The cast wraps modulo 256: with seed 3 the bytes run 3, 10, 17 up to 255 at k = 36, then 6.
  for (int k = 0; k < 768; ++k) b.push_back(static_cast<std::uint8_t>(seed + k * 7));
  return b;
}

struct Imported {
  WorkingPalette working;
  OutputPalette output;
  RunSettings settings;
  std::string console;
};

// Starts from a recognisable state so that "nothing changed" can be seen.
Imported import(const std::string& name, Imported start = {}) {
  // A new RunState for each call means that only the three members copied in below carry over from
  // an earlier import.
  const auto run = std::make_unique<RunState>();
  run->setup.working_palette = start.working;
  run->setup.output_palette = start.output;
  run->setup.settings = start.settings;
  Capture console;
  import_palette(name, run->setup, console.file());
  start.working = run->setup.working_palette;
  start.output = run->setup.output_palette;
  start.settings = run->setup.settings;
  start.console = console.text();
  return start;
}

Imported marked_state() {
  Imported s;
  for (std::size_t k = 0; k < kPaletteBytes; ++k) {
    // Working entries stay in 0 to 63, the range left after dropping two bits, while output
    // entries use the whole byte: at k = 64 they are 0 and 64.
    s.working.bytes[k] = static_cast<std::uint8_t>(k % 64);
    s.output.bytes[k] = static_cast<std::uint8_t>(k % 256);
  }
  return s;
}

// The console text is left out because a refused import does print a message.
void expect_unchanged(const Imported& after, const Imported& before) {
  EXPECT_EQ(after.working.bytes, before.working.bytes);
  EXPECT_EQ(after.output.bytes, before.output.bytes);
  EXPECT_EQ(after.settings.palette_from_pcx, before.settings.palette_from_pcx);
}

TEST(PaletteImport, KeepsOutputBytesAndDropsTwoBitsForMatching) {
  ScratchDir dir;
  const Bytes file = pcx_with_palette({10, 5, 1, 8}, 300, 3);
  test::write_file(dir.file("pal.pcx"), file);
  const Imported got = import(dir.file("pal.pcx"));
  EXPECT_EQ(got.console, "");
  EXPECT_TRUE(got.settings.palette_from_pcx);
  for (std::size_t k = 0; k < kPaletteBytes; ++k) {
    // With a body of 300 the file has 128 + 300 + 1 + 768 = 1197 bytes, so the palette starts at
    // offset 429.
    const std::uint8_t original = file[file.size() - 768 + k];
    ASSERT_EQ(got.output.bytes[k], original) << k;
    ASSERT_EQ(got.working.bytes[k], original >> 2) << k;
  }
  // Values that are not multiples of 4 (3 + 7k covers every residue) survive.
  EXPECT_EQ(got.output.bytes[0], 3);
  EXPECT_EQ(got.working.bytes[0], 0);
}

TEST(PaletteImport, RefusesBadHeadersAndChangesNothing) {
  ScratchDir dir;
  // The first five cases each change one byte of the accepted header 10, 5, 1, 8; the last two are
  // too short to hold those four bytes.
  const struct {
    const char* what;
    Bytes content;
  } cases[] = {
      {"version 3", pcx_with_palette({10, 3, 1, 8}, 0, 1)},
      {"uncompressed", pcx_with_palette({10, 5, 0, 8}, 0, 1)},
      {"4 bits per pixel", pcx_with_palette({10, 5, 1, 4}, 0, 1)},
      {"1 bit per pixel", pcx_with_palette({10, 5, 1, 1}, 0, 1)},
      {"not a PCX", pcx_with_palette({11, 5, 1, 8}, 0, 1)},
      {"three bytes", Bytes{10, 5, 1}},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(dir.file("bad.pcx"), c.content);
    const Imported before = marked_state();
    const Imported after = import(dir.file("bad.pcx"), before);
    EXPECT_EQ(after.console, "Unknown PCX file " + dir.file("bad.pcx") + ".\n");
    expect_unchanged(after, before);
  }
}

TEST(PaletteImport, UnreadableOrShortFilesGiveCannotRead) {
  ScratchDir dir;
  // Asserted because a directory or fifo that was not created would act as a missing file, and its
  // case would still pass.
  ASSERT_EQ(::mkdir(dir.file("adir").c_str(), 0700), 0);
  // Nothing ever writes to this fifo, so an import that did a plain blocking open for reading
  // would hang the test.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  Bytes short_file(767, 9);  // passes the header test but holds no palette
  short_file[0] = 10;
  short_file[1] = 5;
  short_file[2] = 1;
  short_file[3] = 8;
  test::write_file(dir.file("short.pcx"), short_file);
  const std::string names[] = {"", dir.file("missing.pcx"), dir.file("adir"), dir.file("fifo"), dir.file("short.pcx")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Imported before = marked_state();
    const Imported after = import(name, before);
    EXPECT_EQ(after.console, "Cannot read palette from " + name + ".\n");
    expect_unchanged(after, before);
  }
}

TEST(PaletteImport, FileOf768BytesOverlapsItsHeader) {
  ScratchDir dir;
  // At exactly 768 bytes the palette starts at offset 0, so the four header bytes are also its
  // first four entries, and no byte precedes it to act as a marker.
  Bytes file(768, 0x41);
  file[0] = 10;
  file[1] = 5;
  file[2] = 1;
  file[3] = 8;
  test::write_file(dir.file("tiny.pcx"), file);
  const Imported got = import(dir.file("tiny.pcx"));
  ASSERT_TRUE(got.settings.palette_from_pcx);
  EXPECT_EQ(got.output.bytes[0], 10);
  EXPECT_EQ(got.output.bytes[1], 5);
  EXPECT_EQ(got.output.bytes[2], 1);
  // The header's 10 shifted right by two gives 2.
  EXPECT_EQ(got.working.bytes[0], 2);
  EXPECT_EQ(got.output.bytes[767], 0x41);
}

TEST(PaletteImport, LaterGoodImportWinsAndFailedOneChangesNothing) {
  ScratchDir dir;
  // Seeds 1 and 2 make the two palettes differ at every position, so a leftover byte from the
  // first would show.
  const Bytes first = pcx_with_palette({10, 5, 1, 8}, 10, 1);
  const Bytes second = pcx_with_palette({10, 5, 1, 8}, 20, 2);
  test::write_file(dir.file("a.pcx"), first);
  test::write_file(dir.file("b.pcx"), second);
  test::write_file(dir.file("bad.pcx"), Bytes{1, 2, 3, 4, 5});

  Imported state = import(dir.file("a.pcx"));
  state = import(dir.file("b.pcx"), state);
  EXPECT_TRUE(std::equal(state.output.bytes.begin(), state.output.bytes.end(), second.end() - 768));

  const Imported good = state;
  state = import(dir.file("bad.pcx"), state);
  expect_unchanged(state, good);
  // The second way to fail: the file above is refused for its header, this one does not exist.
  state = import(dir.file("nothing-here.pcx"), state);
  expect_unchanged(state, good);
  EXPECT_TRUE(state.settings.palette_from_pcx);
}

}  // namespace
}  // namespace dorvex
