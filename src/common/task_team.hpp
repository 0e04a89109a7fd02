// A team of threads that runs numbered tasks without locks. The calling
// thread publishes a generation of tasks; the team's threads, woken by it,
// and the calling thread itself claim tasks one at a time through one
// counter that packs the generation, the number of tasks and the next task,
// so that a thread waking late for a generation already finished claims
// nothing of the next one. A waiting thread spins briefly before it sleeps:
// waking a sleeping core can take a millisecond on a busy virtual machine,
// far longer than the gaps between a team's generations.
//
// The team knows nothing of what its tasks do. Either it waits for every
// task of a generation itself (run), or the tasks set flags of their own
// that the calling thread waits for, helping with the tasks meanwhile
// (publish and help_until).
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

  // `threads` counts the calling thread; 1 (or 0) starts no thread at all. A
  // thread that `starts` cannot start leaves the team smaller, down to the
  // calling thread alone.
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

  // Runs tasks 0 to `count` - 1 (at most kMostTasks) on the team's threads
  // and the calling one; returns once every one has run, its writes visible.
  void run(std::size_t count, TeamTasks tasks);

  // Publishes tasks 0 to `count` - 1 (at most kMostTasks) as a new
  // generation and returns at once. The caller learns from flags of its own
  // that the tasks are done, and neither publishes again nor ends the team
  // before every task has run as far as it reads the generation's fields.
  void publish(std::size_t count, TeamTasks tasks);

  // Runs tasks of the newest generation on the calling thread while `flag`
  // does not hold `value` and tasks are left to claim, then waits until it
  // holds `value` (stored with release by a task).
  void help_until(const std::atomic<std::uint32_t>& flag, std::uint32_t value);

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

  // Set by the constructor before it starts the threads (which the start
  // orders before their reads) and read-only afterwards; `threads_` may
  // shrink while threads start but only the calling thread reads it.
  unsigned threads_ = 1;
  std::chrono::microseconds spin_;

  // The generation's fields. Written by the calling thread in publish before
  // its release store of `tasks_`; read by the thread that claims a task
  // (its claim acquires that store) before the task runs. They stay until
  // the calling thread publishes again, which it does only once every task
  // has read them.
  std::uint32_t generation_ = 0;  // counts generations; wraps
  TeamTasks current_;
  bool counted_ = false;  // the tasks count themselves in `done_`

  // Generation (bits 32-63), number of tasks (16-31), next task to claim
  // (0-15). Stored with release by the calling thread in publish; claimed
  // with an acquire-release compare-exchange by every thread that runs a
  // task, which orders the generation's fields before the task.
  std::atomic<std::uint64_t> tasks_{0};
  // Tasks of a counted generation that have run. Reset by the calling
  // thread before it publishes (the release of `tasks_` orders the reset
  // before any task); incremented with release by each task's thread after
  // the task; read with acquire by the calling thread in run, which returns
  // only once every task has counted itself, so no late increment lands in
  // the next generation.
  std::atomic<std::uint32_t> done_{0};
  // The newest generation, which the team's threads sleep on. Stored with
  // release by the calling thread after `tasks_` (and bumped once more by
  // the destructor); read with acquire by the team's threads when they wake.
  std::atomic<std::uint32_t> wake_{0};
  // Set with release by the destructor before it bumps `wake_`; read with
  // acquire by the team's threads once woken.
  std::atomic<bool> stopping_{false};
  // Started by the constructor, joined by the destructor (the calling thread).
  std::vector<std::thread> team_;
};

}  // namespace dorvex
