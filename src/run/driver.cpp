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

void run_batch(std::string_view pattern, RunState& run, ConvertScratch& scratch, std::FILE* console) {
  const SearchResult search = search_files(pattern);
  for (const FoundFile& file : search.files) {
    say_name(console, "", file.name, "\n");
    std::string name = upper_case_ascii(file.name);
    convert_file(search.directory.get(), file.name, name, run, scratch, console);
  }
}

int run_program(int argc, const char* const* argv, std::FILE* console) {
  if (argc < 2) {
    say(console, kUsageText);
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
