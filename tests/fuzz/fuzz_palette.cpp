// Fuzz target: "-f" palette import from a file of arbitrary bytes. A file
// that begins 10, 5, 1, 8 and holds at least 768 bytes gives its last 768
// bytes as the output palette, each shifted right by two as the working
// palette, and sets the flag, printing nothing. Any other file prints its one
// message and changes neither palette nor any flag.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "run/driver.hpp"
#include "support/capture.hpp"

using namespace dorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_bytes("P.PCX", data, size);

  // Start from a palette already in force (the built-in one), as after an
  // earlier successful import, so that any change shows.
  const RunState& before = fuzz::default_run_state();
  static RunState* run = new RunState(before);
  *run = before;
  run->setup.settings.no_dither = (size & 1u) != 0;
  const RunSettings settings_before = run->setup.settings;

  test::Capture console;
  import_palette("P.PCX", run->setup, console.file());
  const WorkingPalette& working = run->setup.working_palette;
  const OutputPalette& output = run->setup.output_palette;
  const RunSettings& settings = run->setup.settings;

  const bool header_ok = size >= 4 && data[0] == 10 && data[1] == 5 && data[2] == 1 && data[3] == 8;
  if (header_ok && size >= kPaletteBytes) {
    fuzz::check(console.text().empty(), "a good import prints nothing");
    fuzz::check(std::memcmp(output.bytes.data(), data + size - kPaletteBytes, kPaletteBytes) == 0,
                "output palette is the file's last 768 bytes");
    for (std::size_t k = 0; k < kPaletteBytes; ++k) {
      fuzz::check(working.bytes[k] == output.bytes[k] >> 2, "working palette is the output palette >> 2");
    }
    fuzz::check(settings.palette_from_pcx, "a good import sets the flag");
  } else {
    const std::string expected = header_ok ? "Cannot read palette from P.PCX.\n" : "Unknown PCX file P.PCX.\n";
    fuzz::check(console.text() == expected, "a failed import prints its one message");
    fuzz::check(working.bytes == before.setup.working_palette.bytes, "a failed import keeps the working palette");
    fuzz::check(output.bytes == before.setup.output_palette.bytes, "a failed import keeps the output palette");
    fuzz::check(!settings.palette_from_pcx, "a failed import leaves the flag clear");
  }
  fuzz::check(settings.no_dither == settings_before.no_dither, "the import never touches -nd");
  fuzz::check(fuzz::list_names(".") == std::vector<std::string>{"P.PCX"}, "the import writes nothing");
  return 0;
}
