// Every signal that would end the process while an output is half made or
// not yet settled, and what happens then: the one list of the clean-up
// signals, the guard that keeps them out of a thread, the handler with its
// table of slots, and the core of a thread that waits for them itself.
//
// The clean-up signals are every signal whose default action ends the
// process, that a handler can catch and that comes from outside at any
// moment: kill, the interval timers, the CPU limit, a console gone, and the
// real-time ones. (SIGKILL cannot be caught; SIGSTOP only stops; the faults a
// thread brings on itself would not wait for a mask.)
//
// The handler. While a named temporary file or a provisional output exists,
// the handler removes the one or takes the other back before the process
// dies of a clean-up signal or a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS), then lets that signal end it, so the exit status
// shows it. Only SIGKILL can leave a hidden name behind. It can reach nothing
// but process-wide state, hence a table of kCleanupSlots slots, one for each
// output between its open() and its end. It is installed for each of those
// signals that still has its default action: one ignored, or given another
// handler, before the first output is opened keeps that (nohup, and the
// SIGXFSZ and SIGPIPE that the program itself ignores).
//
// The slot contract, between an output (the slot's owner) and the handler:
//  - the owner writes the fields only while `state` is kClaimed, and makes
//    them count by storing kTemporary or kPlaced last;
//  - the handler reads `state` and `directory`, then only the fields that
//    state names, and only removes or renames the names they give;
//  - every name the slots do not (yet, or any longer) tell is made, linked,
//    exchanged or removed inside a TemporaryNameSection, which the handler
//    waits for; outside one, the slots tell every name there is.
//
// A thread that waits for the clean-up signals itself (sigwait, with them
// blocked in every thread) ends the process by them through
// end_process_by(), with every other use of the outputs kept out; the
// handler then serves only the faults.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <optional>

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

// Length of a temporary name (".dorvex-" and six letters or digits) with its
// terminating zero.
inline constexpr std::size_t kTempNameBytes = 15;
// Outputs that may be open, or placed and not yet settled, at once in the
// process.
inline constexpr int kCleanupSlots = 128;

// What the handler undoes for one output (the contract above).
struct CleanupSlot {
  static constexpr int kFree = 0;
  static constexpr int kClaimed = 1;    // the owner's: the handler skips it
  static constexpr int kTemporary = 2;  // remove `name`
  static constexpr int kPlaced = 3;     // take the output at `final_name` back
  std::atomic<int> state{kFree};
  std::atomic<int> directory{-1};  // where the names are (a descriptor, or AT_FDCWD)
  // kTemporary: the temporary file; kPlaced: the hidden name of the file the
  // output replaced, "" if it replaced nothing.
  char name[kTempNameBytes] = {};
  // kPlaced: the final name, and the output that has it, so that a file
  // someone else has put there since is left alone.
  const char* final_name = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
};

// Installs the handler, the first time it is called in the process.
void install_cleanup_handler();

// A free slot, now kClaimed by the caller; nullptr where every one is taken.
CleanupSlot* claim_cleanup_slot();

// Frees `slot`: it tells the handler nothing any more.
void release_cleanup_slot(CleanupSlot& slot);

// Undoes what `slot` tells. Async-signal-safe.
void undo_slot(const CleanupSlot& slot);

// Undoes every slot: removes every named temporary file of the process and
// takes back every output placed but not settled. Async-signal-safe.
void undo_unsettled();

// True if the signal `signal_number` would end the process through the
// clean-up: its action is the default one or the handler. False where it is
// ignored or another handler (one the program's host installed, such as a
// fuzzing engine's timer) takes it.
bool signal_ends_with_cleanup(int signal_number);

// The clean-up signals that would end the process through the clean-up, and
// `also`: what a thread that waits for them passes to sigwait.
sigset_t watched_cleanup_signals(int also);

// For a thread that took `signal_number` by sigwait, with it blocked in every
// thread and every other use of the outputs kept out for good: undoes every
// slot, then lets the signal end the process as its default action does.
void end_process_by(int signal_number);

// A section in which the calling thread makes, links, exchanges or removes a
// name that the slots do not tell: the clean-up signals are blocked while it
// lasts (one that arrives meanwhile is delivered when it ends), and a handler
// running in another thread waits for it. Once a handler has begun, a new
// section never begins: its thread waits there for the process to end.
class TemporaryNameSection {
 public:
  // `signals_held`: the caller blocks the clean-up signals already.
  explicit TemporaryNameSection(bool signals_held = false);
  TemporaryNameSection(const TemporaryNameSection&) = delete;
  TemporaryNameSection& operator=(const TemporaryNameSection&) = delete;
  // The section ends before the signals are let in again (blocked_ goes
  // after this body).
  ~TemporaryNameSection();

 private:
  std::optional<CleanupSignalsBlocked> blocked_;
};

}  // namespace dorvex
