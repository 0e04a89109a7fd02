// Fuzz target: one found file of arbitrary bytes, converted as "F.TGA", once
// plain-matched and once dithered. The outcome must be the one worked out from
// the header alone: a refused file prints its one line and leaves no output;
// an accepted one yields exactly one complete PCX file whose header, rows and
// trailer agree, and, plain-matched, whose every index is the map's entry for
// the pixel at that place in display order. Run once more over an existing
// F.pcx, a refused file must leave that file as it was, and an accepted one
// replace it with the same bytes as before.
#include <cstdint>
#include <cstdio>
#include <string>

#include "convert/tga_convert.hpp"
#include "fuzz_support.hpp"
#include "run/driver.hpp"
#include "support/capture.hpp"

using namespace dorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::enter_scratch_dir();
  static ConvertScratch* scratch = new ConvertScratch();
  static RunState* run = new RunState(fuzz::default_run_state());

  fuzz::write_bytes("F.TGA", data, size);
  const fuzz::TgaVerdict verdict = fuzz::judge_tga(data, size, "F.TGA");
  fuzz::Bytes plain_output;
  for (const bool no_dither : {true, false}) {
    ::unlink("F.pcx");
    run->setup.settings.no_dither = no_dither;
    test::Capture console;
    run->carried.outputs.created.clear();  // each conversion stands for a run of its own
    convert_and_report("F.TGA", "F.TGA", "", run->setup, run->carried, *scratch, console.file());

    fuzz::check(console.text() == verdict.message, "the one line printed is the expected one");
    const auto names = fuzz::list_names(".");
    if (!verdict.accepted) {
      fuzz::check(names == std::vector<std::string>{"F.TGA"}, "a refused file leaves nothing behind");
      continue;
    }
    fuzz::check(names == std::vector<std::string>{"F.TGA", "F.pcx"}, "an accepted file leaves only its output");
    const fuzz::Bytes output = fuzz::read_bytes("F.pcx");
    const auto rows = fuzz::check_pcx(output, verdict.even_width, verdict.height, run->setup.output_palette);
    if (no_dither) {
      plain_output = output;
      for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < verdict.even_width; ++x) {
          fuzz::check(rows[y][x] == run->setup.map.entries[fuzz::tga_pixel(verdict, y, x)],
                      "plain match gives the map's entry for each pixel, top row first");
        }
      }
    }
  }

  const std::uint8_t old[] = {'o', 'l', 'd'};
  fuzz::write_bytes("F.pcx", old, sizeof old);
  run->setup.settings.no_dither = true;
  test::Capture console;
  run->carried.outputs.created.clear();
  convert_and_report("F.TGA", "F.TGA", "", run->setup, run->carried, *scratch, console.file());
  fuzz::check(fuzz::list_names(".") == std::vector<std::string>{"F.TGA", "F.pcx"}, "no temporary file is left");
  fuzz::check(fuzz::read_bytes("F.pcx") == (verdict.accepted ? plain_output : fuzz::Bytes(old, old + sizeof old)),
              "an existing output is replaced only by a complete conversion");
  ::unlink("F.pcx");
  return 0;
}
