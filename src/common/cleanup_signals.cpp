#include "common/cleanup_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

// The signals the thread brings on itself (a fault, abort()): blocking them
// would not stop them, but the handler still undoes the slots before the
// process dies of them.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

CleanupSlot cleanup_slots[kCleanupSlots];
std::atomic<bool> cleanup_handler_installed{false};

// The open TemporaryNameSections: counted in `sections_open` by every thread
// (`sections_here`, the calling thread's own, which a fault inside one would
// otherwise wait for). A signal can reach any thread that does not block it,
// so the handler, wherever it runs, first sets `dying`, which keeps new
// sections from beginning, then waits for those of other threads to end.
std::atomic<int> sections_open{0};
std::atomic<bool> dying{false};
thread_local int sections_here = 0;

// Async-signal-safe: lets `signal_number` end the process as it would have
// without the handler, once the calling thread lets it in.
void restore_default_and_raise(int signal_number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
}

// Async-signal-safe: undoes every slot, then lets the signal end the process
// as it would have without this handler, so that the exit status shows it.
// The signal stays blocked until the handler returns.
extern "C" void undo_and_die(int signal_number) {
  const int saved_errno = errno;
  dying.store(true);
  while (sections_open.load() > sections_here) {
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  undo_unsettled();
  restore_default_and_raise(signal_number);
  errno = saved_errno;
}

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

void install_cleanup_handler() {
  if (cleanup_handler_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = undo_and_die;
  action.sa_mask = cleanup_signals();
  const auto install = [&action](int s) {
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) == 0 && (previous.sa_flags & SA_SIGINFO) == 0 &&
        previous.sa_handler == SIG_DFL) {
      ::sigaction(s, &action, nullptr);
    }
  };
  for (int s = 1; s < NSIG; ++s) {
    if (::sigismember(&action.sa_mask, s) == 1) install(s);
  }
  for (const int s : kFaultSignals) install(s);
}

CleanupSlot* claim_cleanup_slot() {
  for (CleanupSlot& slot : cleanup_slots) {
    int expected = CleanupSlot::kFree;
    if (slot.state.compare_exchange_strong(expected, CleanupSlot::kClaimed)) return &slot;
  }
  return nullptr;
}

void release_cleanup_slot(CleanupSlot& slot) { slot.state.store(CleanupSlot::kFree); }

void undo_slot(const CleanupSlot& slot) {
  const int state = slot.state.load();
  const int dir = slot.directory.load();
  if (state == CleanupSlot::kTemporary) {
    ::unlinkat(dir, slot.name, 0);
  } else if (state == CleanupSlot::kPlaced) {
    struct stat now {};
    const bool ours = ::fstatat(dir, slot.final_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == slot.device &&
                      now.st_ino == slot.inode;
    if (slot.name[0] != '\0' && ours) {
      ::renameat(dir, slot.name, dir, slot.final_name);
    } else if (slot.name[0] != '\0') {
      ::unlinkat(dir, slot.name, 0);
    } else if (ours) {
      ::unlinkat(dir, slot.final_name, 0);
    }
  }
}

void undo_unsettled() {
  for (const CleanupSlot& slot : cleanup_slots) undo_slot(slot);
}

bool signal_ends_with_cleanup(int signal_number) {
  struct sigaction action {};
  if (::sigaction(signal_number, nullptr, &action) != 0 || (action.sa_flags & SA_SIGINFO) != 0) return false;
  return action.sa_handler == SIG_DFL || action.sa_handler == undo_and_die;
}

sigset_t watched_cleanup_signals(int also) {
  sigset_t wanted = cleanup_signals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigismember(&wanted, sig) == 1 && !signal_ends_with_cleanup(sig)) ::sigdelset(&wanted, sig);
  }
  ::sigaddset(&wanted, also);
  return wanted;
}

void end_process_by(int signal_number) {
  undo_unsettled();
  restore_default_and_raise(signal_number);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

TemporaryNameSection::TemporaryNameSection(bool signals_held) {
  if (!signals_held) blocked_.emplace();
  sections_open.fetch_add(1);
  ++sections_here;
  // The process is about to die of a signal whose handler is looking at the
  // slots; this thread must not make a name it would not see.
  if (dying.load()) {
    sections_open.fetch_sub(1);
    for (;;) ::pause();
  }
}

TemporaryNameSection::~TemporaryNameSection() {
  --sections_here;
  sections_open.fetch_sub(1);
}

}  // namespace dorvex
