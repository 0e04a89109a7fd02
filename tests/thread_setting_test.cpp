// The thread-count setting: DORVEX_THREADS and the affinity mask.
#include "run/thread_setting.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace dorvex {
namespace {

// The tests use 7 as the fallback because no valid row expects it, so a result of 7 can only mean
// that the text was refused.
struct SettingCase {
  const char* value;  // null: unset
  unsigned expected;  // with a fallback of 7
};

TEST(ThreadSetting, ValidCountsAreTakenAndEverythingElseFallsBack) {
  // Leading zeros are decimal, so "0064" is 64. Counts above 64 are cut to 64, even a run of nines
  // too long for a 64-bit integer, while zero, signs, spaces and trailing text give the fallback.
  const SettingCase cases[] = {
      {nullptr, 7}, {"", 7},     {"1", 1},   {"2", 2},     {"15", 15},
      {"0064", 64}, {"64", 64},  {"65", 64}, {"1000", 64}, {"99999999999999999999999", 64},
      {"0", 7},     {"00", 7},   {"-1", 7},  {"+3", 7},    {" 3", 7},
      {"3 ", 7},    {"3x", 7},   {"x3", 7},  {"0x10", 7},  {"4.0", 7},
      {"1e3", 7},   {"four", 7},
  };
  for (const SettingCase& c : cases) {
    // Streaming a null char pointer is undefined, so the unset row prints a placeholder.
    EXPECT_EQ(thread_count_from_setting(c.value, 7), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(ThreadSetting, EnvironmentAsksForACountOrLeavesTheDefault) {
  const char* saved = std::getenv("DORVEX_THREADS");
  // The text is copied because a later setenv may invalidate the pointer getenv returned.
  const std::string kept = saved ? saved : "";
  ASSERT_EQ(::setenv("DORVEX_THREADS", "3", 1), 0);
  EXPECT_EQ(thread_count_from_environment(), 3u);
  ASSERT_EQ(::setenv("DORVEX_THREADS", "three", 1), 0);
  EXPECT_EQ(thread_count_from_environment(), kDefaultThreads);
  ASSERT_EQ(::unsetenv("DORVEX_THREADS"), 0);
  EXPECT_EQ(thread_count_from_environment(), kDefaultThreads);
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("DORVEX_THREADS", kept.c_str(), 1);
}

// The count follows the affinity mask the process runs under, as taskset
// sets it.
TEST(ThreadSetting, DefaultFollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  // Allowed CPU numbers need not start at 0 or be contiguous, so the masks below are built from
  // this list.
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(affinity_thread_count(), std::min<unsigned>(static_cast<unsigned>(allowed.size()), kMaxThreads));
  // With CPUs 4 and 5 allowed, the masks are {4} and then {4, 5}, expecting 1 and 2. A single
  // allowed CPU gives one round.
  for (std::size_t take = 1; take <= std::min<std::size_t>(allowed.size(), 2); ++take) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < take; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(affinity_thread_count(), take);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

}  // namespace
}  // namespace dorvex
