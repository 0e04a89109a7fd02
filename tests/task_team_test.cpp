// The task team: every task of a generation runs exactly once, on a thread
// of the team, with its writes visible to the caller once the team says the
// generation is done; many generations back to back, of no task, one, and
// more than threads; teams left smaller by a failed start; shutdown while
// the threads sleep. Run under ThreadSanitizer, which sees the races a
// wrong order would leave.
#include "common/task_team.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace dorvex {
namespace {

using std::chrono::microseconds;

// What each task of a generation did, one slot per task, written only by
// the thread running it (a task run twice at once is a race, one run twice
// in turn counts 2).
struct Record {
  TaskTeam* team = nullptr;
  std::vector<int> runs;
  std::vector<unsigned> worker;
  std::vector<std::uint32_t> generation;
  std::vector<std::uint64_t> value;

  void reset(std::size_t count) {
    runs.assign(count, 0);
    worker.assign(count, ~0u);
    generation.assign(count, 0);
    value.assign(count, 0);
  }
  void run(std::size_t task, unsigned w) {
    ++runs[task];
    worker[task] = w;
    generation[task] = team->generation();
    value[task] = task * task + 7;
  }
};

TeamTasks record_tasks(Record& record) {
  return {[](void* r, std::size_t task, unsigned w) { static_cast<Record*>(r)->run(task, w); }, &record};
}

// Checks that each of `count` tasks ran once in generation `gen` on a thread of the team.
void expect_each_ran_once(const Record& r, std::size_t count, std::uint32_t gen, const std::string& where) {
  for (std::size_t t = 0; t < count; ++t) {
    ASSERT_EQ(r.runs[t], 1) << where << ", task " << t;
    ASSERT_LT(r.worker[t], r.team->threads()) << where << ", task " << t;
    ASSERT_EQ(r.generation[t], gen) << where << ", task " << t;
    ASSERT_EQ(r.value[t], t * t + 7) << where << ", task " << t;
  }
}

struct Case {
  unsigned threads;
  long spin_microseconds;
};

class TaskTeamCases : public ::testing::TestWithParam<Case> {};

// Counts of no task, one, fewer, as many and more than threads, one after
// another without a pause, each waited for by run.
TEST_P(TaskTeamCases, RunsEveryTaskOncePerGeneration) {
  const Case c = GetParam();
  ThreadStarts starts;
  TaskTeam team(c.threads, microseconds(c.spin_microseconds), starts);
  ASSERT_EQ(team.threads(), c.threads);
  const std::size_t counts[] = {0, 1, 2, c.threads - 1u, c.threads, c.threads + 1u, 5u * c.threads + 3, 200};
  Record r;
  r.team = &team;
  std::uint32_t gen = team.generation();
  for (int round = 0; round < 300; ++round) {
    for (std::size_t count : counts) {
      r.reset(count);
      team.run(count, record_tasks(r));
      ASSERT_EQ(team.generation(), ++gen);
      expect_each_ran_once(r, count, gen, "round " + std::to_string(round) + ", " + std::to_string(count) + " tasks");
    }
  }
}

// The dither's pattern: the first half of the tasks produce values, the
// second half wait for all of those (through a counter of their own) and
// each signals a flag of its own, which the caller waits for in order while
// it helps; the next generation follows as soon as the last flag is seen.
TEST_P(TaskTeamCases, PublishedTasksSignalFlagsTheCallerWaitsFor) {
  const Case c = GetParam();
  ThreadStarts starts;
  TaskTeam team(c.threads, microseconds(c.spin_microseconds), starts);
  constexpr std::size_t kMost = 40;
  struct Work {
    TaskTeam* team = nullptr;
    std::size_t half = 0;
    std::vector<std::uint64_t> produced = std::vector<std::uint64_t>(kMost);
    std::vector<std::uint64_t> result = std::vector<std::uint64_t>(kMost);
    std::atomic<std::uint32_t> produced_count{0};
    std::vector<std::atomic<std::uint32_t>> flags = std::vector<std::atomic<std::uint32_t>>(kMost);
  } work;
  work.team = &team;
  const TeamTasks tasks{[](void* p, std::size_t task, unsigned) {
                          Work& w = *static_cast<Work*>(p);
                          const std::uint32_t gen = w.team->generation();
                          if (task < w.half) {
                            w.produced[task] = std::uint64_t{gen} * 1000 + task;
                            w.produced_count.fetch_add(1, std::memory_order_acq_rel);
                            w.produced_count.notify_all();
                            return;
                          }
                          wait_for(w.produced_count, static_cast<std::uint32_t>(w.half), w.team->spin());
                          const std::size_t k = task - w.half;
                          std::uint64_t sum = 0;
                          for (std::size_t i = 0; i <= k; ++i) sum += w.produced[i];
                          w.result[k] = sum;
                          store_and_wake(w.flags[k], gen);
                        },
                        &work};
  for (int round = 0; round < 500; ++round) {
    const std::size_t half = 1 + static_cast<std::size_t>(round) % (kMost / 2);
    work.half = half;
    work.produced_count.store(0, std::memory_order_relaxed);
    team.publish(2 * half, tasks);
    const std::uint32_t gen = team.generation();
    for (std::size_t k = 0; k < half; ++k) {
      team.help_until(work.flags[k], gen);
      std::uint64_t expected = 0;
      for (std::size_t i = 0; i <= k; ++i) expected += std::uint64_t{gen} * 1000 + i;
      ASSERT_EQ(work.result[k], expected) << "round " << round << ", task " << half + k;
    }
  }
}

// The calling thread takes tasks back from the top while the team claims
// from the bottom: every task runs exactly once or is taken back, never
// both, and the caller waits only for those it did not take back.
TEST_P(TaskTeamCases, TasksTakenBackRunNowhere) {
  const Case c = GetParam();
  ThreadStarts starts;
  TaskTeam team(c.threads, microseconds(c.spin_microseconds), starts);
  constexpr std::size_t kMost = 24;
  struct Work {
    TaskTeam* team = nullptr;
    std::vector<int> runs = std::vector<int>(kMost);
    std::vector<std::atomic<std::uint32_t>> flags = std::vector<std::atomic<std::uint32_t>>(kMost);
  } work;
  work.team = &team;
  const TeamTasks tasks{[](void* p, std::size_t task, unsigned) {
                          Work& w = *static_cast<Work*>(p);
                          ++w.runs[task];
                          store_and_wake(w.flags[task], w.team->generation());
                        },
                        &work};
  std::size_t taken_back = 0, offered = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::size_t count = 1 + static_cast<std::size_t>(round) % kMost;
    offered += count;
    std::fill(work.runs.begin(), work.runs.end(), 0);
    team.publish(count, tasks);
    const std::uint32_t gen = team.generation();
    std::size_t left = count;
    while (left > 0 && team.withdraw(left - 1)) --left;
    // Only the last task can be taken back, and none twice.
    if (left > 1) {
      ASSERT_FALSE(team.withdraw(left - 2)) << "round " << round;
    }
    if (left < count) {
      ASSERT_FALSE(team.withdraw(left)) << "round " << round;
    }
    taken_back += count - left;
    for (std::size_t t = 0; t < left; ++t) team.help_until(work.flags[t], gen);
    for (std::size_t t = 0; t < count; ++t) {
      ASSERT_EQ(work.runs[t], t < left ? 1 : 0) << "round " << round << ", task " << t << " of " << count;
    }
  }
  // A team of one claims nothing itself, so everything is taken back.
  if (c.threads == 1) {
    EXPECT_EQ(taken_back, offered);
  }
}

INSTANTIATE_TEST_SUITE_P(Teams, TaskTeamCases,
                         ::testing::Values(Case{1, 50}, Case{2, 50}, Case{3, 0}, Case{4, 50}, Case{8, 0}, Case{8, 50}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::to_string(param.param.threads) + "_threads_spin_" +
                                  std::to_string(param.param.spin_microseconds);
                         });

// A team of one starts no thread and runs every task on the calling thread.
TEST(TaskTeam, OfOneRunsEverythingOnTheCallingThread) {
  ThreadStarts starts;
  TaskTeam team(1, microseconds(50), starts);
  EXPECT_EQ(team.threads(), 1u);
  EXPECT_EQ(starts.tried, 0u);
  Record r;
  r.team = &team;
  r.reset(17);
  team.run(17, record_tasks(r));
  expect_each_ran_once(r, 17, team.generation(), "one thread");
  for (unsigned w : r.worker) EXPECT_EQ(w, 0u);
}

// Where the N-th thread start fails the team keeps the threads started
// before it (the calling thread counts as the first) and runs the same tasks.
TEST(TaskTeam, AFailedStartLeavesASmallerTeamThatRunsEveryTask) {
  for (unsigned failing = 1; failing <= 5; ++failing) {
    ThreadStarts starts;
    starts.failing_start = failing;
    TaskTeam team(6, microseconds(50), starts);
    ASSERT_EQ(team.threads(), failing) << "start " << failing << " refused";
    EXPECT_EQ(starts.tried, failing);
    Record r;
    r.team = &team;
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{50}}) {
      r.reset(count);
      team.run(count, record_tasks(r));
      expect_each_ran_once(r, count, team.generation(), "start " + std::to_string(failing) + " refused");
    }
  }
}

// A claimed task, or one of an earlier generation, cannot be taken back.
TEST(TaskTeam, TakesBackOnlyTheNewestGenerationsUnclaimedLastTask) {
  ThreadStarts starts;
  TaskTeam team(1, microseconds(50), starts);
  Record r;
  r.team = &team;
  r.reset(4);
  std::atomic<std::uint32_t> flag{0};
  struct Both {
    Record* record;
    std::atomic<std::uint32_t>* flag;
  } both{&r, &flag};
  const TeamTasks tasks{[](void* p, std::size_t task, unsigned w) {
                          Both& b = *static_cast<Both*>(p);
                          b.record->run(task, w);
                          if (task == 1) store_and_wake(*b.flag, 1u);
                        },
                        &both};
  team.publish(4, tasks);
  EXPECT_FALSE(team.withdraw(2));  // not the last
  EXPECT_FALSE(team.withdraw(4));  // past the end
  EXPECT_TRUE(team.withdraw(3));
  team.help_until(flag, 1u);       // runs tasks 0 and 1
  EXPECT_FALSE(team.withdraw(1));  // claimed and run
  EXPECT_TRUE(team.withdraw(2));
  EXPECT_EQ(r.runs, (std::vector<int>{1, 1, 0, 0}));
  team.publish(0, tasks);
  EXPECT_FALSE(team.withdraw(0));  // a generation of no task holds none
}

// As many tasks as the packed counter holds, each once.
TEST(TaskTeam, RunsTheMostTasksAGenerationHolds) {
  ThreadStarts starts;
  TaskTeam team(4, microseconds(50), starts);
  Record r;
  r.team = &team;
  r.reset(TaskTeam::kMostTasks);
  team.run(TaskTeam::kMostTasks, record_tasks(r));
  expect_each_ran_once(r, TaskTeam::kMostTasks, team.generation(), "the most tasks");
}

// A team ends cleanly (no hang, no race) whether its threads never had
// work, sleep after work (without spinning they sleep at once), or have only
// just been woken by a generation of no task.
TEST(TaskTeam, EndsWhileItsThreadsSleepOrWake) {
  struct End {
    int generations;  // generations run before the end (0: none)
    std::size_t tasks;
    bool pause;  // time for the threads to go back to sleep (not checked: the end must be clean either way)
  };
  for (long spin : {0L, 50L}) {
    for (const End end : {End{0, 0, false}, End{1, 8, true}, End{1, 0, false}}) {
      ThreadStarts starts;
      TaskTeam team(4, microseconds(spin), starts);
      Record r;
      r.team = &team;
      for (int g = 0; g < end.generations; ++g) {
        r.reset(end.tasks);
        team.run(end.tasks, record_tasks(r));
        expect_each_ran_once(r, end.tasks, team.generation(), "spin " + std::to_string(spin));
      }
      if (end.pause) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace
}  // namespace dorvex
