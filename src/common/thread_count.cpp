#include "common/thread_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace dorvex {

unsigned affinity_thread_count() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  const int count = CPU_COUNT(&mask);
  return std::clamp(static_cast<unsigned>(std::max(count, 1)), 1u, kMaxThreads);
}

unsigned thread_count_from_setting(const char* value, unsigned fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  // Digits only: strtoul would take leading blanks and a sign.
  unsigned long count = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    // Saturates instead of wrapping, so that a long run of digits is "huge".
    count = std::min<unsigned long>(count * 10 + static_cast<unsigned long>(*p - '0'), kMaxThreads + 1ul);
  }
  if (count == 0) return fallback;
  return static_cast<unsigned>(std::min<unsigned long>(count, kMaxThreads));
}

unsigned thread_count_from_environment() {
  return thread_count_from_setting(std::getenv("DORVEX_THREADS"), kDefaultThreads);
}

}  // namespace dorvex
