// Independent image tools (netpbm, ImageMagick, Pillow) as decoders of the
// files the tests make: finding them, running them, and reading the PPM
// images they produce.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace dorvex::test {

// A tool found on this machine: the command line that starts it (empty if it
// is missing) and, if missing, why.
struct ExternalTool {
  std::vector<std::string> command;
  std::string missing;
  bool found() const { return !command.empty(); }
};

// netpbm program `name` (e.g. "pcxtoppm") on PATH.
const ExternalTool& netpbm(const std::string& name);
// ImageMagick's converter: "magick" (version 7) or "convert" (version 6),
// only if it reports itself as ImageMagick.
const ExternalTool& imagemagick();
// Debian's Python 3 with Pillow (python3-pil): /usr/bin/python3.
const ExternalTool& pillow();

// True when the tests run in CI (CI=true), where every tool must be present.
bool running_in_ci();

// Skips the current test, naming the missing tool and how to get it; in CI a
// missing tool is a failure instead, so that CI never passes without the
// comparisons.
#define DORVEX_REQUIRE_TOOL(tool, package)                                                               \
  do {                                                                                                   \
    if (!(tool).found()) {                                                                               \
      if (::dorvex::test::running_in_ci()) FAIL() << (tool).missing << " (install " << (package) << ")"; \
      GTEST_SKIP() << "skipped: " << (tool).missing << " (install Debian's " << (package) << ")";        \
    }                                                                                                    \
  } while (0)

struct ToolResult {
  int exit_status = -1;  // -1 if the tool did not exit normally
  std::string err;       // standard error
};
// Runs `command` followed by `args`, standard input from /dev/null and
// standard output into the file `stdout_path` (discarded if empty).
ToolResult run_tool(const ExternalTool& tool, const std::vector<std::string>& args,
                    const std::string& stdout_path = "");

// An RGB image: `samples` holds red, green and blue of each pixel, rows top
// first, each 0..maxval.
struct RgbImage {
  unsigned width = 0;
  unsigned height = 0;
  unsigned maxval = 0;
  std::vector<std::uint16_t> samples;
  std::array<unsigned, 3> pixel(unsigned x, unsigned y) const {
    const std::size_t i = 3 * (std::size_t{y} * width + x);
    return {samples[i], samples[i + 1], samples[i + 2]};
  }
};
// Parses a binary PPM (P6) file; nullopt with a failure recorded if malformed.
std::optional<RgbImage> parse_ppm(const Bytes& file);

// The 5-bit level (0..31) nearest to `sample` on the 0..maxval scale.
unsigned to_level(unsigned sample, unsigned maxval);

// What Pillow makes of an image file: its mode, the image as RGB, and for a
// palette image its palette (768 bytes) and its indices (rows top first).
struct PillowImage {
  std::string mode;
  RgbImage rgb;
  Bytes palette;
  Bytes indices;
};
// Opens `path` with Pillow, working in `work_dir`; nullopt (failure recorded)
// if Pillow cannot read it.
std::optional<PillowImage> decode_with_pillow(const std::string& path, const std::string& work_dir);

// `path` decoded by ImageMagick as 8-bit RGB, turned upright (TGA rows are
// kept in file order otherwise); nullopt (failure recorded) on an error.
std::optional<RgbImage> decode_with_imagemagick(const std::string& path, const std::string& work_dir);

// The color map ImageMagick reads from `path`, entry 0 first, 3 bytes each.
std::optional<Bytes> imagemagick_colormap(const std::string& path);

// `path` decoded by the netpbm converter `program` (pcxtoppm or tgatoppm).
std::optional<RgbImage> decode_with_netpbm(const std::string& program, const std::string& path,
                                           const std::string& work_dir);

}  // namespace dorvex::test
