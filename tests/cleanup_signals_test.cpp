// The guard that blocks the clean-up signals in a thread.
#include "common/cleanup_signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

namespace dorvex {
namespace {

sigset_t current_mask() {
  // With a null new set the call changes nothing and only reports the mask, whatever its first
  // argument.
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
  // The one call both installs the new mask and stores the old one in saved_, which the destructor
  // puts back.
  explicit MaskSet(std::initializer_list<int> blocked) {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int s : blocked) ::sigaddset(&set, s);
    ::pthread_sigmask(SIG_SETMASK, &set, &saved_);
  }
  // A copy would put the saved mask back a second time, possibly over a later change.
  MaskSet(const MaskSet&) = delete;
  MaskSet& operator=(const MaskSet&) = delete;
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

  // SIGWINCH is not on the list, so having it blocked beforehand shows that the guard adds to the
  // mask it finds rather than replacing it.
  const MaskSet found({SIGWINCH});
  const sigset_t before = current_mask();
  {
    const CleanupSignalsBlocked blocked;
    const sigset_t during = current_mask();
    for (int s = 1; s < NSIG; ++s) {
      // The condition groups as (listed or SIGWINCH) ? 1 : 0. SIGWINCH gives 0 for listed but
      // still expects 1; SIGCHLD gives 0 for both and expects 0.
      EXPECT_EQ(::sigismember(&during, s), ::sigismember(&listed, s) == 1 || s == SIGWINCH ? 1 : 0) << s;
    }
  }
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
      // The argument blocks one more signal on top of the list, so SIGWINCH is the sole difference
      // from the outer mask.
      const CleanupSignalsBlocked inner(SIGWINCH);
      EXPECT_EQ(differing(current_mask(), outer_mask), std::vector<int>{SIGWINCH});
    }
    // The inner guard gives back the outer one's mask, not the empty one.
    EXPECT_EQ(differing(current_mask(), outer_mask), std::vector<int>{});
  }
  EXPECT_EQ(differing(current_mask(), before), std::vector<int>{});
}

// Atomic because the handler changes it while interrupting the test's own thread.
std::atomic<int> usr2_taken{0};
extern "C" void count_usr2(int) { usr2_taken.fetch_add(1); }

TEST(CleanupSignalsBlocked, ASignalThatComesMeanwhileIsDeliveredWhenItEnds) {
  // SIGUSR2 must start unblocked, or it would stay pending after the guard ends and the count
  // would remain 0.
  const MaskSet found({});
  struct sigaction counting {};
  counting.sa_handler = count_usr2;
  ::sigemptyset(&counting.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &counting, &previous), 0);
  usr2_taken = 0;
  {
    const CleanupSignalsBlocked blocked;
    // Sent to this very thread, so the blocked signal waits here and no other thread can take it.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR2), 0);
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_EQ(::sigismember(&pending, SIGUSR2), 1);
    EXPECT_EQ(usr2_taken.load(), 0);
  }
  // No wait is needed: unblocking a pending signal delivers it before pthread_sigmask returns, so
  // the count goes from 0 to 1 as the guard ends.
  EXPECT_EQ(usr2_taken.load(), 1);
  ::sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
}  // namespace dorvex
