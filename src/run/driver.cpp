#include "run/driver.hpp"

#include <cstring>
#include <memory>
#include <new>

#include "common/console.hpp"
#include "palette/default_palette.hpp"
#include "palette/inverse_map.hpp"
#include "palette/pcx_palette.hpp"
#include "palette/quantizer.hpp"
#include "run/file_search.hpp"

namespace dorvex {

namespace {

// The answer to "--version": the program's name and the version of the build
// (the project version, given by the build system).
constexpr std::string_view kVersionText = "dorvex " DORVEX_VERSION "\n";

}  // namespace

void run_batch(std::string_view pattern, RunState& run, ConvertScratch& scratch, std::FILE* console) {
  for (const FoundFile& file : find_files(pattern)) {
    say_name(console, "", file.name, "\n");
    std::string name = upper_case_ascii(file.name);
    convert_file(file.path, name, run, scratch, console);
  }
}

int run_program(int argc, const char* const* argv, std::FILE* console) {
  // Only these exact first arguments are questions; any other first argument
  // (even "-nd") is the pattern.
  const std::string_view first = argc < 2 ? std::string_view() : std::string_view(argv[1]);
  if (argc < 2 || first == "--help" || first == "-h") {
    say(console, kUsageText);
    return 0;
  }
  if (first == "--version") {
    say(console, kVersionText);
    return 0;
  }

  std::unique_ptr<RunState> run(new (std::nothrow) RunState());
  std::unique_ptr<ConvertScratch> scratch;
  try {
    if (run) scratch = std::make_unique<ConvertScratch>();
  } catch (const std::bad_alloc&) {
    scratch.reset();
  }
  if (!run || !scratch) {
    say(console, "Palette array not malloc'ed\n");
    return 1;
  }

  // Every switch goes through all three tests; at most one can match.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-nd") {
      say(console, "mode: no dithering\n");
      run->settings.no_dither = true;
    }
    if (arg == "-view") say(console, "mode: view color pair's (ESC stops)\n");
    if (arg.substr(0, 2) == "-f") {
      load_pcx_palette(arg.substr(2), run->working_palette, run->output_palette, run->settings, console);
    }
  }
  if (!run->settings.palette_from_pcx) build_default_palette(run->working_palette);
  build_inverse_map(run->working_palette, run->settings, run->output_palette, run->map, console);
  prepare_dither_table(run->map, run->working_palette, run->dither_table);

  run_batch(argv[1], *run, *scratch, console);
  return 1;
}

}  // namespace dorvex
