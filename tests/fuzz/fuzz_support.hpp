// Shared parts of the fuzz targets: a private scratch directory, whole-file
// I/O, the expected verdict on a TGA file worked out independently of the
// converter, and a strict check of a PCX file as the converter writes it. Every broken invariant aborts, so
// that libFuzzer records the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/run_records.hpp"

namespace dorvex::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Prints `what` on standard error and aborts unless `ok`.
void check(bool ok, const char* what);

// Makes a fresh directory once per process, names it on standard error and
// changes into it: the converter writes its output into the current
// directory, which must never be the repository. It goes under
// $DORVEX_FUZZ_SCRATCH if set, else under /dev/shm if that is a writable
// tmpfs with room, else under $TMPDIR (or /tmp). Returns its path.
const std::string& enter_scratch_dir();

void write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size);
Bytes read_bytes(const std::string& path);
// lstat succeeds.
bool exists(const std::string& path);
// Names in `dir` (hidden ones included, "." and ".." not), sorted.
std::vector<std::string> list_names(const std::string& dir);
// Removes `path` and everything below it.
void remove_tree(const std::string& path);

// What the converter must do with a found file of these bytes, known to the
// user by the upper-cased name `name`.
struct TgaVerdict {
  bool accepted = false;
  std::string message;           // the one line printed, "" for a conversion
  std::string output;            // output name, set when the name holds ".TGA"
  std::uint16_t width = 0;       // stated width
  std::uint16_t even_width = 0;  // width of the output
  std::uint16_t height = 0;
  bool bottom_up = false;
  std::vector<Pixel15> pixels;  // every stated pixel in file order, bit 15 cleared (accepted files)
};
TgaVerdict judge_tga(const std::uint8_t* data, std::size_t size, const std::string& name);

// The pixel of display row `y` (top row 0), column `x`, of an accepted file.
Pixel15 tga_pixel(const TgaVerdict& v, std::size_t y, std::size_t x);

// Checks that `file` is a complete PCX image `width` x `height` whose rows
// decode to exactly `width` indices each (no run crossing a row end, nothing
// left over) and whose trailer is the marker 12 and `palette`; returns the
// decoded rows.
std::vector<Bytes> check_pcx(const Bytes& file, std::uint16_t width, std::uint16_t height,
                             const OutputPalette& palette);

// A run state with the built-in palette set up and its map built, as the
// program has it after set-up without "-f".
const RunState& default_run_state();

// `name` with the small ASCII letters made capitals.
std::string upper_ascii(const std::string& name);

// '?' matches one byte, '*' any run, letters without regard to ASCII case.
bool glob_matches(const char* pattern, const char* name);

}  // namespace dorvex::fuzz
