#include "common/cleanup_signals.hpp"

#include <pthread.h>

namespace dorvex {

namespace {

// The clean-up signals with fixed numbers; the real-time ones, whose numbers
// are known only at run time, join them in cleanup_signals().
constexpr int kOutsideSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGALRM, SIGVTALRM, SIGPROF,
    SIGUSR1,   SIGUSR2, SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

}  // namespace

sigset_t cleanup_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int s : kOutsideSignals) ::sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ::sigaddset(&set, s);
  return set;
}

CleanupSignalsBlocked::CleanupSignalsBlocked() {
  const sigset_t set = cleanup_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &found_);
}

CleanupSignalsBlocked::CleanupSignalsBlocked(int also) {
  sigset_t set = cleanup_signals();
  ::sigaddset(&set, also);
  ::pthread_sigmask(SIG_BLOCK, &set, &found_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &found_, nullptr); }

}  // namespace dorvex
