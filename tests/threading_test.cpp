// The thread-count setting, the bounded queue between pipeline stages and
// the guard that blocks the clean-up signals in a thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.hpp"
#include "common/cleanup_signals.hpp"
#include "run/thread_setting.hpp"

namespace dorvex {
namespace {

// One row of the table: the text to parse and the count it must give.
struct SettingCase {
  const char* value;  // null: unset
  unsigned expected;  // with a fallback of 7
};

TEST(ThreadSetting, ValidCountsAreTakenAndEverythingElseFallsBack) {
  // Both limits are covered from each side: "0" falls back but "1" counts, and "64" stands while
  // "65" is cut to 64.
  const SettingCase cases[] = {
      {nullptr, 7}, {"", 7},     {"1", 1},   {"2", 2},     {"15", 15},
      {"0064", 64}, {"64", 64},  {"65", 64}, {"1000", 64}, {"99999999999999999999999", 64},
      {"0", 7},     {"00", 7},   {"-1", 7},  {"+3", 7},    {" 3", 7},
      {"3 ", 7},    {"3x", 7},   {"x3", 7},  {"0x10", 7},  {"4.0", 7},
      {"1e3", 7},   {"four", 7},
  };
  for (const SettingCase& c : cases) {
    EXPECT_EQ(thread_count_from_setting(c.value, 7), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(ThreadSetting, EnvironmentAsksForACountOrLeavesTheDefault) {
  const char* saved = std::getenv("DORVEX_THREADS");
  // Owns its text, so the value outlives the setenv and unsetenv calls below.
  const std::string kept = saved ? saved : "";
  ASSERT_EQ(::setenv("DORVEX_THREADS", "3", 1), 0);
  EXPECT_EQ(thread_count_from_environment(), 3u);
  // Text that is not a number must act just like an unset variable.
  ASSERT_EQ(::setenv("DORVEX_THREADS", "three", 1), 0);
  EXPECT_EQ(thread_count_from_environment(), kDefaultThreads);
  ASSERT_EQ(::unsetenv("DORVEX_THREADS"), 0);
  EXPECT_EQ(thread_count_from_environment(), kDefaultThreads);
  if (saved) ::setenv("DORVEX_THREADS", kept.c_str(), 1);
}

// The count follows the affinity mask the process runs under, as taskset
// sets it.
TEST(ThreadSetting, DefaultFollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  // The cap matters on machines with more allowed CPUs than kMaxThreads.
  EXPECT_EQ(affinity_thread_count(), std::min<unsigned>(static_cast<unsigned>(allowed.size()), kMaxThreads));
  for (std::size_t take = 1; take <= std::min<std::size_t>(allowed.size(), 2); ++take) {
    cpu_set_t some;
    CPU_ZERO(&some);
    // Picking from the allowed list keeps each mask a subset of the original one.
    for (std::size_t i = 0; i < take; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(affinity_thread_count(), take);
  }
  // Later tests in this process would otherwise run on, and count, the narrowed mask.
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

TEST(BoundedQueue, KeepsOrderBetweenThreadsThroughASmallCapacity) {
  // Room for 2 of 10,000 items makes the producer wait whenever it gets ahead, so order is checked
  // across many hand-overs.
  BoundedQueue<int> queue(2);
  constexpr int kItems = 10000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) queue.push(i);
    // The reading loop ends only when pop returns nullopt, which takes a closed and drained queue;
    // without this call it would wait forever.
    queue.close();
  });
  std::vector<int> got;
  while (const auto item = queue.pop()) got.push_back(*item);
  // Joined before the assertions, because a failed ASSERT returns early and destroying a joinable
  // thread terminates the program.
  producer.join();
  ASSERT_EQ(got.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// Item 1 leaves before the close, 2 is still handed out after it, and 3 comes too late. Then both
// kinds of pop report the end without waiting.
TEST(BoundedQueue, CloseDrainsWhatIsLeftThenEnds) {
  BoundedQueue<int> queue(4);
  queue.push(1);
  queue.push(2);
  EXPECT_EQ(queue.try_pop(), 1);
  queue.close();
  queue.push(3);  // dropped
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), std::nullopt);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, CloseReleasesAWaitingPop) {
  BoundedQueue<int> queue(1);
  // Starts as a value, not nullopt, so the final check proves that the consumer stored the result
  // of its pop.
  std::optional<int> got = 0;
  std::thread consumer([&] { got = queue.pop(); });
  // The close may come before or after the consumer starts to wait; either order must end in
  // nullopt.
  queue.close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

// With a null new set, pthread_sigmask changes nothing and only reports the calling thread's mask.
sigset_t current_mask() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

// The signals in 1..NSIG-1 where the two sets differ.
std::vector<int> differing(const sigset_t& a, const sigset_t& b) {
  std::vector<int> found;
  for (int s = 1; s < NSIG; ++s) {
    if (::sigismember(&a, s) != ::sigismember(&b, s)) found.push_back(s);
  }
  return found;
}

// Sets the calling thread's mask to exactly `blocked` while it lives.
class MaskSet {
 public:
  // SIG_SETMASK replaces the whole mask, so a test starts from a known state whatever it
  // inherited; the old mask goes to saved_.
  explicit MaskSet(std::initializer_list<int> blocked) {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int s : blocked) ::sigaddset(&set, s);
    ::pthread_sigmask(SIG_SETMASK, &set, &saved_);
  }
  // A copy would put the saved mask back a second time, possibly over a newer one.
  MaskSet(const MaskSet&) = delete;
  MaskSet& operator=(const MaskSet&) = delete;
  // The mask belongs to a thread, so the object must end on the thread that made it, after any
  // guard created later.
  ~MaskSet() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

TEST(CleanupSignalsBlocked, BlocksTheListedSignalsAndGivesBackTheMaskItFound) {
  const sigset_t listed = cleanup_signals();
  for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGRTMIN, SIGRTMAX}) {
    EXPECT_EQ(::sigismember(&listed, s), 1) << s;
  }
  for (const int s : {SIGSEGV, SIGABRT, SIGCHLD, SIGWINCH, SIGCONT}) EXPECT_EQ(::sigismember(&listed, s), 0) << s;

  // SIGWINCH is outside the list, so blocking it first shows whether the guard adds to the
  // existing mask or replaces it.
  const MaskSet found({SIGWINCH});
  const sigset_t before = current_mask();
  {
    const CleanupSignalsBlocked blocked;
    const sigset_t during = current_mask();
    for (int s = 1; s < NSIG; ++s) {
      // The conditional applies to the whole "or": 1 is expected for a listed signal or SIGWINCH,
      // 0 for the rest.
      EXPECT_EQ(::sigismember(&during, s), ::sigismember(&listed, s) == 1 || s == SIGWINCH ? 1 : 0) << s;
    }
  }
  // Comparing with an empty vector makes a failure print the numbers of the signals that differ.
  EXPECT_EQ(differing(current_mask(), before), std::vector<int>{});
}

TEST(CleanupSignalsBlocked, NestedGuardsGiveBackEachOthersMasks) {
  // From an empty mask, the outer guard's mask must equal the list exactly.
  const MaskSet found({});
  const sigset_t before = current_mask();
  {
    const CleanupSignalsBlocked outer;
    const sigset_t outer_mask = current_mask();
    EXPECT_EQ(differing(outer_mask, cleanup_signals()), std::vector<int>{});
    {
      // The extra signal must be the only difference, which shows that the outer guard's signals
      // stay blocked as well.
      const CleanupSignalsBlocked inner(SIGWINCH);
      EXPECT_EQ(differing(current_mask(), outer_mask), std::vector<int>{SIGWINCH});
    }
    // The inner guard gives back the outer one's mask, not the empty one.
    EXPECT_EQ(differing(current_mask(), outer_mask), std::vector<int>{});
  }
  EXPECT_EQ(differing(current_mask(), before), std::vector<int>{});
}

// Shared between the signal handler and the test body, hence atomic.
std::atomic<int> usr2_taken{0};
extern "C" void count_usr2(int) { usr2_taken.fetch_add(1); }

TEST(CleanupSignalsBlocked, ASignalThatComesMeanwhileIsDeliveredWhenItEnds) {
  const MaskSet found({});
  struct sigaction counting {};
  counting.sa_handler = count_usr2;
  ::sigemptyset(&counting.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &counting, &previous), 0);
  // Reset so that a repeated run in the same process also counts from zero.
  usr2_taken = 0;
  {
    const CleanupSignalsBlocked blocked;
    // Sent to this very thread, whose mask holds it back, so it stays pending instead of running
    // the handler.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR2), 0);
    sigset_t pending;
    ::sigpending(&pending);
    // Pending with a count of 0 means the signal is held, neither lost nor already handled.
    EXPECT_EQ(::sigismember(&pending, SIGUSR2), 1);
    EXPECT_EQ(usr2_taken.load(), 0);
  }
  // Unblocking delivers a pending signal before the mask call returns, so no wait is needed. The
  // previous handler goes back only after this check.
  EXPECT_EQ(usr2_taken.load(), 1);
  ::sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
}  // namespace dorvex
