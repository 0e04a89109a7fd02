#include "run/thread_setting.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>

#include "quantize/cycle_sample.hpp"
#include "run/file_sample.hpp"

namespace dorvex {

namespace {

// Input bytes below which a batch runs faster on one thread than the threads
// take to start and stop (measured whole-process on two and on 15 cores),
// dithered and plain: the plain match does so little a pixel that only large
// inputs repay the threads.
constexpr std::uint64_t kThreadedBatchBytes = 1u << 20;
constexpr std::uint64_t kThreadedPlainBatchBytes = 8u << 20;

}  // namespace

bool one_thread_pays(const SearchResult& search, bool no_dither, const DitherTable& table) {
  // Pixels the dither repeats from cycles cost about what reading them
  // costs, and the team leaves such spans on the calling thread: a lone file
  // of them gains nothing from the threads at any size (a flat 4096x4096
  // runs as fast on one), while their start and hand-overs cost. In a batch
  // the stages overlap each file's opening, creating and closing whatever
  // its pixels, which repays them on size alone.
  const std::uint64_t enough = no_dither ? kThreadedPlainBatchBytes : kThreadedBatchBytes;
  std::uint64_t bytes = 0;
  for (const FoundFile& file : search.files) {
    struct stat st {};
    if (::fstatat(search.directory.get(), file.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (bytes >= enough) break;
  }
  if (bytes < enough) return true;
  if (no_dither || search.files.size() != 1) return false;
  std::array<std::uint8_t, 2 * kSamplePixels> sample;
  return read_file_sample(search.directory.get(), search.files[0].name, sample.data()) &&
         repeats_cheaply(sample.data(), kSamplePixels, table);
}

unsigned default_thread_count(const SearchResult& search, const RunSetup& setup) {
  const unsigned processors = affinity_thread_count();
  if (processors == 1 || one_thread_pays(search, setup.settings.no_dither, setup.dither_table)) return 1;
  return processors;
}

}  // namespace dorvex
