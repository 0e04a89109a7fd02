// The signals from outside that would end the process while an output is
// half made, and the scoped guard that keeps them out of a thread.
//
// These are every signal whose default action ends the process, that a
// handler can catch and that comes from outside at any moment: kill, the
// interval timers, the CPU limit, a console gone, and the real-time ones.
// (SIGKILL cannot be caught; SIGSTOP only stops; the faults a thread brings
// on itself would not wait for a mask.) The output layer removes its
// temporary files, and takes back an output not yet settled, before the
// process dies of one; the threaded batch blocks them in all its threads and
// lets one of its own wait for them.
#pragma once

#include <signal.h>

namespace dorvex {

// The clean-up signals: the one list of them.
sigset_t cleanup_signals();

// Blocks the clean-up signals (and `also`, where given) in the calling thread
// while it lives, then gives the thread back the mask it found: one that
// arrived meanwhile is delivered then, unless that mask blocked it too.
// Guards nest: an inner one finds and gives back the outer one's mask.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked();
  explicit CleanupSignalsBlocked(int also);
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;
  ~CleanupSignalsBlocked();

 private:
  sigset_t found_;
};

}  // namespace dorvex
