/*
 * Turns the command line into a run: reads the switches, settles the palette, then converts the
 * matching files through the pipeline or one by one in the loop here. The order matters, since
 * set_up_palette reads the flag that import_palette sets, and the map and dither table it builds
 * are needed before the first file is converted. From run_batch on the set-up is const, while
 * RunCarried takes the dither error and the outputs from one file to the next.
 */
#include "run/driver.hpp"

#include <fcntl.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/pcx_palette.hpp"
#include "palette/default_palette.hpp"
#include "palette/inverse_map.hpp"
#include "quantize/quantizer.hpp"
#include "run/file_report.hpp"
#include "run/file_search.hpp"
#include "run/messages.hpp"
#include "run/pipeline.hpp"
#include "run/thread_setting.hpp"

namespace dorvex {

void import_palette(std::string_view file_name, RunSetup& setup, std::FILE* console) {
  const PaletteStatus status = load_pcx_palette(file_name, setup.working_palette, setup.output_palette);
  // The flag is set on success and not cleared on failure, so when one "-f" loads and a later one
  // fails, the run still counts as having an imported palette.
  if (status == PaletteStatus::ok) setup.settings.palette_from_pcx = true;
  say(console, palette_text(status), file_name);
}

void set_up_palette(RunSetup& setup, std::FILE* console) {
  const bool imported = setup.settings.palette_from_pcx;
  if (imported) say(console, kImportedPaletteText);
  say(console, kProgressStartText);
  if (!imported) {
    build_default_palette(setup.working_palette);
    build_default_output_palette(setup.working_palette, setup.output_palette);
  }
  // The map is made from the working palette, so the built-in palette has to be filled in by now.
  build_inverse_map(setup.working_palette, imported, setup.map);
  // The map is complete before the first dot, so they go out together.
  say(console, std::string(kProgressDots, '.'));
  say(console, kProgressEndText);
  // This has to come last: the table combines the finished map and palette, and holds only while
  // both stay unchanged.
  prepare_dither_table(setup.map, setup.working_palette, setup.dither_table);
}

void convert_and_report(const std::string& path, std::string_view name, const std::string& output_dir,
                        const RunSetup& setup, RunCarried& carried, ConvertScratch& scratch, std::FILE* console) {
  // AT_FDCWD makes a relative `path` resolve against the current directory.
  convert_and_report(AT_FDCWD, path, name, output_dir, setup, carried, scratch, console);
}

void convert_and_report(int directory_fd, const std::string& path, std::string_view name, const std::string& output_dir,
                        const RunSetup& setup, RunCarried& carried, ConvertScratch& scratch, std::FILE* console) {
  ConvertResult result =
      convert_rows(directory_fd, path, name, output_dir, setup, carried.outputs, carried.dither_error, scratch);
  report_file(scratch.output, result, name, setup.output_palette, console);
}

void run_batch(std::string_view pattern, const RunSetup& setup, RunCarried& carried, ConvertScratch& scratch,
               unsigned threads, std::FILE* console) {
  const SearchResult search = search_files(pattern);
  // What the set-up printed goes out before the first file is read.
  std::fflush(console);
  if (threads == kDefaultThreads) threads = default_thread_count(search, setup);
  // A false return is taken to mean that no file was handled, as the loop below starts again from
  // the first one.
  if (threads > 1 && run_pipeline(search, "", setup, carried, threads, console)) return;
  for (const FoundFile& file : search.files) {
    report_found(console, file.name);
    // The file is opened by its name as found, since the file system may tell case apart; the
    // upper-cased form only serves as `name`.
    convert_and_report(search.directory.get(), file.name, upper_case_ascii(file.name), "", setup, carried, scratch,
                       console);
  }
}

int run_program(int argc, const char* const* argv, unsigned threads, std::FILE* console) {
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

  std::unique_ptr<RunState> run;
  std::unique_ptr<ConvertScratch> scratch;
  try {
    run = std::make_unique<RunState>();
    scratch = std::make_unique<ConvertScratch>();
  } catch (const std::bad_alloc&) {
    say(console, kNoMemoryText);
    return 1;
  }

  // Every switch goes through all three tests; at most one can match.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-nd") {
      say(console, kNoDitherText);
      run->setup.settings.no_dither = true;
    }
    if (arg == "-view") say(console, kViewText);
    // The file name is joined to the switch: "-fa.pcx" imports "a.pcx", and a bare "-f" passes an
    // empty name.
    if (arg.substr(0, 2) == "-f") import_palette(arg.substr(2), run->setup, console);
  }
  set_up_palette(run->setup, console);

  run_batch(argv[1], run->setup, run->carried, *scratch, threads, console);
  return 1;
}

}  // namespace dorvex
