#include "run/thread_setting.hpp"

#include <sys/stat.h>

#include <cstdint>

namespace dorvex {

namespace {

// Input bytes below which a batch runs faster on one thread than the threads
// take to start and stop (measured whole-process on two and on 15 cores),
// dithered and plain: the plain match does so little a pixel that only large
// inputs repay the threads.
constexpr std::uint64_t kThreadedBatchBytes = 1u << 20;
constexpr std::uint64_t kThreadedPlainBatchBytes = 8u << 20;

}  // namespace

unsigned default_thread_count(const SearchResult& search, bool no_dither) {
  const std::uint64_t enough = no_dither ? kThreadedPlainBatchBytes : kThreadedBatchBytes;
  std::uint64_t bytes = 0;
  for (const FoundFile& file : search.files) {
    struct stat st {};
    if (::fstatat(search.directory.get(), file.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (bytes >= enough) return affinity_thread_count();
  }
  return 1;
}

}  // namespace dorvex
