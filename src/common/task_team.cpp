#include "common/task_team.hpp"

#include <algorithm>
#include <cassert>

namespace dorvex {

TaskTeam::TaskTeam(unsigned threads, std::chrono::microseconds spin, ThreadStarts& starts)
    : threads_(std::max(threads, 1u)), spin_(spin) {
  team_.reserve(threads_ - 1);
  // A thread that cannot be started ends the team where it stands: the tasks
  // are shared out among fewer threads.
  for (unsigned w = 1; w < threads_; ++w) {
    std::thread worker;
    if (!start_thread(starts, worker, [this, w] { work(w); })) {
      threads_ = w;
      break;
    }
    team_.push_back(std::move(worker));
  }
}

TaskTeam::~TaskTeam() {
  stopping_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  for (std::thread& t : team_) t.join();
}

void TaskTeam::work(unsigned worker) {
  std::uint32_t seen = 0;
  for (;;) {
    if (!spin_while(wake_, seen, spin_)) wake_.wait(seen, std::memory_order_acquire);
    seen = wake_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    while (run_one(seen, worker)) {
    }
  }
}

void TaskTeam::start_generation(std::size_t count, TeamTasks tasks, bool counted) {
  assert(count <= kMostTasks);
  ++generation_;
  fields_ = Fields{tasks, counted};
  done_.store(0, std::memory_order_relaxed);
  tasks_.store(std::uint64_t{generation_} << kGenerationShift | std::uint64_t{count} << kCountShift,
               std::memory_order_release);
  wake_.store(generation_, std::memory_order_release);
  wake_.notify_all();
}

bool TaskTeam::run_one(std::uint32_t gen, unsigned worker) {
  std::uint64_t seen = tasks_.load(std::memory_order_acquire);
  std::size_t task = 0;
  for (;;) {
    const std::uint64_t next = seen & kTaskMask, count = (seen >> kCountShift) & kTaskMask;
    if (seen >> kGenerationShift != gen || next >= count) return false;
    if (tasks_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      task = static_cast<std::size_t>(next);
      break;
    }
  }
  // The generation cannot end before this task has run: its fields stay. An
  // uncounted generation may end as soon as the task has set the flags of what it
  // did, so nothing of it is read afterwards.
  const TeamTasks tasks = fields_.tasks;
  const bool counted = fields_.counted;
  tasks.run(tasks.context, task, worker);
  if (counted) {
    done_.fetch_add(1, std::memory_order_acq_rel);
    done_.notify_all();
  }
  return true;
}

void TaskTeam::run(std::size_t count, TeamTasks tasks) {
  start_generation(count, tasks, true);
  while (run_one(generation_, 0)) {
  }
  wait_for(done_, static_cast<std::uint32_t>(count), spin_);
}

void TaskTeam::publish(std::size_t count, TeamTasks tasks) { start_generation(count, tasks, false); }

void TaskTeam::help_until(const std::atomic<std::uint32_t>& flag, std::uint32_t value) {
  while (flag.load(std::memory_order_acquire) != value && run_one(generation_, 0)) {
  }
  wait_for(flag, value, spin_);
}

bool TaskTeam::withdraw(std::size_t task) {
  assert(!fields_.counted);
  std::uint64_t seen = tasks_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t next = seen & kTaskMask, count = (seen >> kCountShift) & kTaskMask;
    if (seen >> kGenerationShift != generation_ || count != std::uint64_t{task} + 1 || next > task) return false;
    // One step down in the count: a thread that claims now finds the task gone.
    if (tasks_.compare_exchange_weak(seen, seen - (std::uint64_t{1} << kCountShift), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return true;
    }
  }
}

}  // namespace dorvex
