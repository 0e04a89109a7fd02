// A team of threads that runs numbered tasks without locks. The calling
// thread publishes a generation of tasks; it and the team's threads, woken by
// it, claim tasks one at a time through one counter that packs the
// generation, the number of tasks and the next task, so that a thread waking
// late for a finished generation claims nothing of the next one. A waiting
// thread spins briefly before it sleeps: waking a sleeping core can take a
// millisecond on a busy virtual machine, far longer than the gaps between
// generations. The team waits for every task itself (run), or the tasks set
// flags of their own that the caller waits for (publish, help_until).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/thread_start.hpp"

namespace dorvex {

// Lets the other hardware thread of the core run while this one spins.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins for at most `budget` while `flag` holds `old`; true when it changed.
template <typename T>
bool spin_while(const std::atomic<T>& flag, T old, std::chrono::microseconds budget) {
  if (budget.count() <= 0) return flag.load(std::memory_order_acquire) != old;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (flag.load(std::memory_order_acquire) != old) return true;
      cpu_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// Waits until `flag` holds `value` (stored by another thread with release),
// spinning for at most `spin` before each sleep.
template <typename T>
void wait_for(const std::atomic<T>& flag, T value, std::chrono::microseconds spin) {
  for (T seen = flag.load(std::memory_order_acquire); seen != value; seen = flag.load(std::memory_order_acquire)) {
    if (!spin_while(flag, seen, spin)) flag.wait(seen, std::memory_order_acquire);
  }
}

// Stores `value` in `flag` with release and wakes every thread sleeping on it.
inline void store_and_wake(std::atomic<std::uint32_t>& flag, std::uint32_t value) {
  flag.store(value, std::memory_order_release);
  flag.notify_all();
}

// The tasks of one generation: run(context, task, worker) runs task number
// `task` on the team's thread number `worker` (0: the calling thread).
struct TeamTasks {
  void (*run)(void* context, std::size_t task, unsigned worker) = nullptr;
  void* context = nullptr;
};

// A team of threads sharing out generations of tasks. Only the thread that
// made it calls its members; tasks call only generation().
class TaskTeam {
 public:
  // The most tasks of one generation (the bits the packed counter gives them).
  static constexpr std::size_t kMostTasks = 0xFFFF;

  // `threads` counts the calling thread (0 or 1: no thread started); one that
  // `starts` cannot start leaves the team smaller, down to the caller alone.
  TaskTeam(unsigned threads, std::chrono::microseconds spin, ThreadStarts& starts);
  TaskTeam(const TaskTeam&) = delete;
  TaskTeam& operator=(const TaskTeam&) = delete;
  // Wakes the team's threads and joins them; no generation may be running.
  ~TaskTeam();

  // The number of threads in the team, the calling one included.
  unsigned threads() const { return threads_; }
  // How long a waiting thread spins before it sleeps.
  std::chrono::microseconds spin() const { return spin_; }
  // The generation last published; read by a task, its own generation.
  std::uint32_t generation() const { return generation_; }

  // Runs tasks 0 to `count` - 1 on the team's threads and the calling one;
  // returns once every one has run, its writes visible.
  void run(std::size_t count, TeamTasks tasks);

  // Publishes tasks 0 to `count` - 1 and returns at once. The caller learns
  // from flags of its own that they are done, and publishes again or ends the
  // team only once every task has run.
  void publish(std::size_t count, TeamTasks tasks);

  // Runs tasks of the newest generation on the calling thread while `flag`
  // does not hold `value` and tasks are left to claim, then waits until it
  // holds `value` (stored with release by a task).
  void help_until(const std::atomic<std::uint32_t>& flag, std::uint32_t value);

  // Takes back task `task` of the newest generation, published uncounted, if
  // it is the last task the generation holds and no thread has claimed it:
  // then it runs nowhere, and the caller does its work instead. False where
  // it was claimed (or is not the last), which leaves the generation as it was.
  bool withdraw(std::size_t task);

 private:
  // The body of team thread number `worker`.
  void work(unsigned worker);
  // Claims and runs one task of generation `gen` as `worker`; false when
  // none of that generation is left to claim.
  bool run_one(std::uint32_t gen, unsigned worker);
  // Publishes a generation; its tasks count themselves in `done_` if `counted`.
  void start_generation(std::size_t count, TeamTasks tasks, bool counted);

  // The packed task counter's fields.
  static constexpr unsigned kCountShift = 16;
  static constexpr unsigned kGenerationShift = 32;
  static constexpr std::uint64_t kTaskMask = 0xFFFF;
  static_assert(kMostTasks <= kTaskMask, "the next task (which reaches the count) and the count fit 16 bits each");
  static_assert(kGenerationShift == 2 * kCountShift, "the count sits between the next task and the generation");
  static_assert(sizeof(std::uint32_t) * 8 + kGenerationShift <= 64, "the generation fits the counter's high bits");

  // Set by the constructor, then read-only => ordered by the threads' starts
  // (`threads_` shrinks while they start, but only the caller reads it).
  unsigned threads_ = 1;
  std::chrono::microseconds spin_;

  // The generation's fields: set by the caller in publish, then read by the
  // thread that claims a task => ordered by `tasks_`. Kept until every task
  // has read them.
  std::uint32_t generation_ = 0;  // counts generations; wraps
  struct Fields {
    TeamTasks tasks;
    bool counted = false;  // the tasks count themselves in `done_`
  };
  Fields fields_;

  // Generation (bits 32-63), number of tasks (16-31), next task (0-15): stored
  // by the caller, claimed by each task's thread, its count lowered by the
  // caller's withdraw => release, then acq_rel CAS.
  std::atomic<std::uint64_t> tasks_{0};
  // Tasks of a counted generation run: reset by the caller before publishing
  // (=> ordered by `tasks_`), counted by each task's thread, read by run =>
  // release/acquire; run returns only once all counted, so no late increment
  // lands in the next generation.
  std::atomic<std::uint32_t> done_{0};
  // The newest generation, slept on by the team: stored by the caller after
  // `tasks_` (and by the destructor), read by the woken team => release/acquire.
  std::atomic<std::uint32_t> wake_{0};
  // Set by the destructor before it bumps `wake_`, read by the woken team =>
  // release/acquire.
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> team_;  // started by the constructor, joined by the destructor
};

}  // namespace dorvex
