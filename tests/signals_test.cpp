// Signals and the console: a console without a reader stops no batch; a
// signal in the middle of a run ends it by that signal with nothing left but
// completed outputs, whichever temporary files the file system allows, with
// many files in flight and with a console that stalls; a signal ignored from
// the start stays ignored; SIGKILL leaves hidden names only at the edge of
// the run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/posix_file.hpp"
#include "run/file_search.hpp"
#include "support/fault_support.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::Child;
using test::ChildSetup;
using test::describe_status;
using test::image;
using test::kFatalSignals;
using test::kNoSeccomp;
using test::kSetUp;
using test::label_of;
using test::pcx_files;
using test::real_path;
using test::reference_outputs;
using test::ScratchDir;
using test::temporaries;
using test::wait_for;

// Runs dorvex with `pattern` in `cwd`, its standard output a pipe that no one
// reads any more (as after `dorvex ... | head -1`); returns the wait status.
int run_with_reader_gone(const std::string& pattern, const std::string& cwd) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::close(fds[0]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);  // as a shell starts its commands
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    test::exec_dorvex({pattern});
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Console output that cannot be delivered is no reason to stop converting:
// the batch must not die half-way (leaving a temporary file behind and the
// rest unconverted) once its messages outgrow the stream's buffer.
TEST(Console, StandardOutputWithoutReaderDoesNotStopTheBatch) {
  ScratchDir dir;
  const std::string stem(60, 'n');
  constexpr int kFiles = 200;  // some 12 KB of name lines
  for (int i = 0; i < kFiles; ++i) test::write_file(dir.file(stem + std::to_string(1000 + i) + ".tga"), image(2, 1, 4));

  const int status = run_with_reader_gone("*.tga", dir.path());

  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_EQ(pcx_files(dir.path()).size(), std::size_t{kFiles});
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// True if process `pid` holds an unnamed file (O_TMPFILE) made in `dir`; the
// kernel shows it as "DIR/#INODE (deleted)".
bool holds_unnamed_file(pid_t pid, const std::string& dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = dir + "/#";
  const std::string suffix = " (deleted)";
  for (const std::string& fd : test::list_dir(fds)) {
    char target[8192];
    const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    if (t.size() > prefix.size() + suffix.size() && t.compare(0, prefix.size(), prefix) == 0 &&
        t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// A run-length TGA file (image type 10) of 65,534 x `height` pixels in runs
// of 128 pixels of changing colors: a few megabytes that take the converter
// a second or more, so that a signal sent once its output is begun lands in
// the middle of it.
Bytes large_image(std::uint16_t height) {
  test::TgaFields fields;
  fields.width = 65534;
  fields.height = height;
  fields.image_type = 10;
  Bytes file = test::make_tga(fields);
  std::uint32_t color = 12345;
  for (std::uint64_t left = std::uint64_t{fields.width} * height; left > 0;) {
    const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(128, left));
    color = color * 1103515245u + 12345u;
    file.push_back(static_cast<std::uint8_t>(0x80u | (n - 1)));
    file.push_back(static_cast<std::uint8_t>(color >> 16));
    file.push_back(static_cast<std::uint8_t>((color >> 24) & 0x7F));
    left -= n;
  }
  return file;
}

struct InterruptCase {
  const char* label;
  int signal_number;
  bool refuse_unnamed;   // the temporary file is a named one
  bool first_file_done;  // an output is complete before the signal
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.label; }

// The four interrupts with both kinds of temporary file; the other signals
// that end a process (timers, user signals, the CPU limit, abort) with the
// named one, which only the handler can remove.
std::vector<InterruptCase> interrupt_cases() {
  std::vector<InterruptCase> cases;
  static std::vector<std::string> labels;  // the cases point into it
  labels.reserve(std::size(kFatalSignals) * 4);
  for (const auto& [number, name] : kFatalSignals) {
    const bool interrupt = number == SIGINT || number == SIGTERM || number == SIGHUP || number == SIGQUIT;
    for (const bool named : {false, true}) {
      if (!named && !interrupt) continue;
      for (const bool done : {false, true}) {
        labels.push_back(std::string(name) + (named ? "_named" : "_unnamed") + (done ? "_after_an_output" : "_first"));
        cases.push_back({labels.back().c_str(), number, named, done});
      }
    }
  }
  return cases;
}

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

// A signal in the middle of a large file ends the run by that signal, with no
// temporary file left and every output completed before it in place.
TEST_P(Interrupted, RunLeavesNothingButCompletedOutputs) {
  const InterruptCase& c = GetParam();
  std::map<std::string, Bytes> files = {{"big.tga", large_image(3000)}, {"z.tga", image(8, 2, 3)}};
  if (c.first_file_done) files["a.tga"] = image(6, 3, 1);
  ScratchDir scratch;
  const std::string dir = real_path(scratch.path());
  if (!c.refuse_unnamed && !UniqueFd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)).valid()) {
    GTEST_SKIP() << "the file system of " << dir << " has no unnamed files (O_TMPFILE): " << std::strerror(errno);
  }
  for (const auto& [name, bytes] : files) test::write_file(dir + "/" + name, bytes);

  ChildSetup setup;
  setup.cwd = dir;
  setup.refuse_unnamed = c.refuse_unnamed;
  Child child({"*.tga"}, setup);
  const bool begun = wait_for(child, [&] {
    if (c.first_file_done && !test::file_exists(dir + "/A.pcx")) return false;
    return c.refuse_unnamed ? !temporaries(dir).empty() : holds_unnamed_file(child.pid(), dir);
  });
  if (begun) ::kill(child.pid(), c.signal_number);
  std::string out;
  const int status = child.finish(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are refused here";
  ASSERT_TRUE(begun) << "the output of big.tga never appeared; dorvex ended with " << describe_status(status)
                     << " and printed:\n"
                     << out;

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << describe_status(status);
  const std::string whole = kSetUp + (c.first_file_done ? "a.tga\n" : "") + "big.tga\nz.tga\n";
  EXPECT_EQ(whole.compare(0, out.size(), out), 0) << "printed:\n" << out;
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  if (c.first_file_done) names.push_back("A.pcx");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(test::list_dir(dir), names);
  if (c.first_file_done) {
    EXPECT_EQ(pcx_files(dir), reference_outputs({{"a.tga", files["a.tga"]}}, {}));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::ValuesIn(interrupt_cases()), label_of<InterruptCase>);

// A signal that was ignored when the program started (nohup) stays ignored:
// the run goes on and completes.
TEST(Interrupted, IgnoredSignalDoesNotStopTheRun) {
  const std::map<std::string, Bytes> files = {{"big.tga", large_image(600)}, {"z.tga", image(8, 2, 3)}};
  ScratchDir scratch;
  const std::string dir = real_path(scratch.path());
  for (const auto& [name, bytes] : files) test::write_file(dir + "/" + name, bytes);
  ChildSetup setup;
  setup.cwd = dir;
  setup.refuse_unnamed = true;
  setup.ignored = {SIGHUP};
  Child child({"*.tga", "-nd"}, setup);
  const bool begun = wait_for(child, [&] { return !temporaries(dir).empty(); });
  if (begun) ::kill(child.pid(), SIGHUP);
  std::string out;
  const int status = child.finish(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are refused here";
  ASSERT_TRUE(begun) << describe_status(status) << "\n" << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe_status(status);
  EXPECT_EQ(out, "mode: no dithering\n" + kSetUp + "big.tga\nz.tga\n");
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  EXPECT_EQ(pcx_files(dir), reference_outputs(files, {"-nd"}));
}

// A signal while many files are in flight, each with its output begun
// (up to the most the pipeline keeps in flight, each with a slot of the
// handler's table): no temporary file is left, every output in place is whole and the
// one-thread run's, and the log names exactly those, in found order.
TEST(Interrupted, ManyFilesInFlightLeaveOnlyWholeOutputs) {
  std::map<std::string, Bytes> files;
  for (unsigned i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03u.tga", i);
    files[name] = image(200, 120, 100 + i);
  }
  ScratchDir reference_dir;
  for (const auto& [name, bytes] : files) test::write_file(reference_dir.file(name), bytes);
  test::RunOptions one_thread = test::in_dir(reference_dir.path());
  one_thread.environment.emplace_back("DORVEX_THREADS", "1");
  ASSERT_EQ(test::run_dorvex({"*.tga"}, one_thread).exit_status, 1);
  const std::map<std::string, Bytes> reference = pcx_files(reference_dir.path());
  ASSERT_EQ(reference.size(), files.size());

  const char* saved = std::getenv("DORVEX_THREADS");
  const std::string kept = saved ? saved : "";
  ::setenv("DORVEX_THREADS", "8", 1);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary files" : "unnamed temporary files");
    ScratchDir scratch;
    const std::string dir = real_path(scratch.path());
    for (const auto& [name, bytes] : files) test::write_file(dir + "/" + name, bytes);
    ChildSetup setup;
    setup.cwd = dir;
    setup.refuse_unnamed = named;
    Child child({"*.tga"}, setup);
    const bool begun = wait_for(child, [&] { return test::file_exists(dir + "/F019.pcx"); });
    if (begun) ::kill(child.pid(), SIGTERM);
    std::string out;
    const int status = child.finish(out);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) continue;
    ASSERT_TRUE(begun) << describe_status(status) << "\n" << out;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe_status(status);
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    const std::map<std::string, Bytes> outputs = pcx_files(dir);
    EXPECT_GE(outputs.size(), 20u);
    EXPECT_LT(outputs.size(), files.size());
    std::string log = kSetUp;
    std::size_t k = 0;
    for (const auto& [name, bytes] : files) {
      if (k++ == outputs.size()) break;
      log += name + "\n";
      std::string output = upper_case_ascii(name);
      output.replace(output.size() - 4, 4, ".pcx");
      const auto it = outputs.find(output);
      ASSERT_NE(it, outputs.end()) << output << " missing while a later output is in place";
      EXPECT_TRUE(it->second == reference.at(output)) << output << " is not the one-thread output";
    }
    EXPECT_EQ(out, log);
  }
  if (saved) {
    ::setenv("DORVEX_THREADS", kept.c_str(), 1);
  } else {
    ::unsetenv("DORVEX_THREADS");
  }
}

// The bytes an older output holds in the tests below: not a PCX file, and
// longer than any output they make.
Bytes old_output(const std::string& name) {
  const std::string text = "older " + name + "\n";
  Bytes bytes;
  while (bytes.size() < 4000) bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// The output name of a found name "....tga".
std::string output_of(const std::string& found) {
  std::string output = upper_case_ascii(found);
  output.replace(output.size() - 4, 4, ".pcx");
  return output;
}

// How far a run that was stopped got, as the directory shows it: outputs
// [0, placed) are the run's own, the rest are as they were, the older ones
// where there were older ones.
struct StoppedRun {
  std::size_t placed = 0;
  std::vector<std::string> out_of_order;  // outputs that break that picture
};

StoppedRun stopped_run(const std::string& dir, const std::vector<std::string>& found,
                       const std::map<std::string, Bytes>& reference, const std::set<std::string>& had_older) {
  StoppedRun r;
  const std::map<std::string, Bytes> outputs = pcx_files(dir);
  while (r.placed < found.size()) {
    const auto it = outputs.find(output_of(found[r.placed]));
    if (it == outputs.end() || it->second != reference.at(it->first)) break;
    ++r.placed;
  }
  for (std::size_t i = r.placed; i < found.size(); ++i) {
    const std::string output = output_of(found[i]);
    const auto it = outputs.find(output);
    const bool as_before =
        had_older.count(found[i]) != 0 ? it != outputs.end() && it->second == old_output(output) : it == outputs.end();
    if (!as_before) r.out_of_order.push_back(output);
  }
  return r;
}

struct StalledCase {
  const char* label;
  const char* threads;  // DORVEX_THREADS, "" for the default
  bool refuse_unnamed;
  bool older_outputs;  // every output replaces an older file, or none does
  bool refuse_exchange = false;
};
void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.label; }

class StalledConsole : public ::testing::TestWithParam<StalledCase> {};

// Standard output a pipe that nobody reads (`dorvex ... | sleep 30`) holds the
// run up once it is full, but a signal still ends it at once: the run dies of
// it, the log names exactly the outputs in place, in found order, and the
// file whose line did not get through has its older output back, or none if
// it had none.
TEST_P(StalledConsole, SignalStillEndsTheRun) {
  const StalledCase& c = GetParam();
  std::map<std::string, Bytes> files;
  std::vector<std::string> found;
  std::set<std::string> had_older;
  for (unsigned i = 0; i < 400; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%03u", i);
    found.push_back(std::string(196, 'n') + number + ".tga");
    files[found.back()] = image(2, 1, i);
    if (c.older_outputs) had_older.insert(found.back());
  }
  const std::map<std::string, Bytes> reference = reference_outputs(files, {});
  ScratchDir scratch;
  const std::string dir = real_path(scratch.path());
  for (const auto& [name, bytes] : files) test::write_file(dir + "/" + name, bytes);
  for (const std::string& name : had_older) test::write_file(dir + "/" + output_of(name), old_output(output_of(name)));

  ChildSetup setup;
  setup.cwd = dir;
  setup.refuse_unnamed = c.refuse_unnamed;
  setup.refuse_exchange = c.refuse_exchange;
  setup.threads = c.threads;
  Child child({"*.tga"}, setup);
  // Full: more than half the pipe's capacity unread (a page holds only whole
  // lines), and no more coming for a while.
  const std::size_t full = child.output_capacity() / 2;
  ASSERT_GT(found.size() * (found[0].size() + 1), child.output_capacity()) << "the lines would fit the pipe";
  std::size_t unread = 0;
  int unchanged = 0;
  const bool stalled = wait_for(child, [&] {
    const std::size_t now = child.unread_output();
    unchanged = now == unread ? unchanged + 1 : 0;
    unread = now;
    return unread >= full && unchanged >= 100;
  });
  if (stalled) ::kill(child.pid(), SIGTERM);
  bool died = false;
  for (int i = 0; stalled && i < 10'000 && !died; ++i) {
    died = !child.running();
    if (!died) ::poll(nullptr, 0, 1);
  }
  std::string out;
  const int status = child.finish(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are refused here";
  ASSERT_TRUE(stalled) << "the console never filled up; dorvex ended with " << describe_status(status);
  EXPECT_TRUE(died) << "still alive 10 s after SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe_status(status);

  const StoppedRun run = stopped_run(dir, found, reference, had_older);
  EXPECT_EQ(run.out_of_order, std::vector<std::string>{});
  EXPECT_GT(run.placed, 0u);
  EXPECT_LT(run.placed, found.size());
  std::string log = kSetUp;
  for (std::size_t i = 0; i < run.placed; ++i) log += found[i] + "\n";
  EXPECT_EQ(out, log);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

const StalledCase kStalledCases[] = {
    {"one_thread", "1", false, true},
    {"four_threads", "4", false, true},
    {"default_threads", "", false, true},
    {"one_thread_named", "1", true, true},
    {"four_threads_named", "4", true, true},
    {"default_threads_named", "", true, true},
    {"one_thread_new_outputs", "1", false, false},
    {"four_threads_new_outputs", "4", false, false},
    {"four_threads_named_new_outputs", "4", true, false},
    // Where names cannot be exchanged, the older file keeps a second name.
    {"one_thread_no_exchange", "1", false, true, true},
    {"four_threads_no_exchange", "4", false, true, true},
    {"four_threads_named_no_exchange", "4", true, true, true},
};
INSTANTIATE_TEST_SUITE_P(Signals, StalledConsole, ::testing::ValuesIn(kStalledCases), label_of<StalledCase>);

struct KillCase {
  const char* label;
  const char* threads;
  bool refuse_unnamed;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.label; }

class Killed : public ::testing::TestWithParam<KillCase> {};

// SIGKILL, which no program can catch, at a few moments drawn from a fixed
// seed, in a batch whose outputs all replace older ones. What a kill may
// leave under a hidden name: the file the last output placed replaced (its
// lines were on their way to the console), or the next output, complete, at
// the instant before it takes its name; with named temporary files also the
// outputs begun and not yet placed, each a beginning of its own bytes.
// Nothing else: no older file waiting to be freed, no output out of order.
TEST_P(Killed, LeavesHiddenNamesOnlyAtTheEdgeOfTheRun) {
  const KillCase& c = GetParam();
  std::map<std::string, Bytes> files;
  std::vector<std::string> found;
  for (unsigned i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%03u.tga", i);
    found.push_back(name);
    files[name] = image(2, 1, 700 + i);
  }
  const std::set<std::string> had_older(found.begin(), found.end());
  const std::map<std::string, Bytes> reference = reference_outputs(files, {});
  std::mt19937 draw(26);
  for (int moment = 0; moment < 6; ++moment) {
    const std::size_t after = std::uniform_int_distribution<std::size_t>(5, found.size() - 30)(draw);
    const int delay_us = std::uniform_int_distribution<int>(0, 400)(draw);
    SCOPED_TRACE("killed " + std::to_string(delay_us) + " us after output " + std::to_string(after) + " changed");
    ScratchDir scratch;
    const std::string dir = real_path(scratch.path());
    for (const auto& [name, bytes] : files) test::write_file(dir + "/" + name, bytes);
    for (const std::string& name : found) test::write_file(dir + "/" + output_of(name), old_output(output_of(name)));
    const std::string watched = dir + "/" + output_of(found[after]);
    const auto old_size = static_cast<off_t>(old_output(output_of(found[after])).size());

    ChildSetup setup;
    setup.cwd = dir;
    setup.refuse_unnamed = c.refuse_unnamed;
    setup.threads = c.threads;
    Child child({"*.tga"}, setup);
    const bool reached = wait_for(child, [&] {
      struct stat st {};
      return ::stat(watched.c_str(), &st) == 0 && st.st_size != old_size;
    });
    if (reached) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
      while (std::chrono::steady_clock::now() < until) {
      }
      ::kill(child.pid(), SIGKILL);
    }
    std::string out;
    const int status = child.finish(out);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are refused here";
    ASSERT_TRUE(reached) << "output " << after << " never changed; dorvex ended with " << describe_status(status);
    const StoppedRun run = stopped_run(dir, found, reference, had_older);
    EXPECT_EQ(run.out_of_order, std::vector<std::string>{});
    // At the edge: the file the last output placed replaced, or the next
    // output at the instant before its exchange.
    std::vector<std::pair<std::string, Bytes>> left_behind;
    for (const std::string& name : temporaries(dir)) left_behind.emplace_back(name, test::read_file(dir + "/" + name));
    // The longest first, since a shorter beginning may be that of any output.
    std::sort(left_behind.begin(), left_behind.end(),
              [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    std::size_t at_the_edge = 0;
    std::set<std::size_t> begun;
    for (const auto& [name, left] : left_behind) {
      if (run.placed > 0 && left == old_output(output_of(found[run.placed - 1]))) {
        ++at_the_edge;
        continue;
      }
      const auto is_beginning_of = [&](std::size_t i) {
        const Bytes& whole = reference.at(output_of(found[i]));
        return left.size() <= whole.size() && std::equal(left.begin(), left.end(), whole.begin());
      };
      if (!c.refuse_unnamed) {
        EXPECT_TRUE(run.placed < found.size() && left == reference.at(output_of(found[run.placed])))
            << name << " left behind, of " << left.size() << " bytes, with outputs [0, " << run.placed << ") placed";
        ++at_the_edge;
        continue;
      }
      std::size_t i = run.placed;
      while (i < found.size() && (begun.count(i) != 0 || !is_beginning_of(i))) ++i;
      EXPECT_LT(i, found.size()) << name << " left behind, of " << left.size()
                                 << " bytes, is no output begun after the " << run.placed << " placed";
      begun.insert(i);
    }
    EXPECT_LE(at_the_edge, 1u) << "hidden names left: " << ::testing::PrintToString(temporaries(dir));
  }
}

const KillCase kKillCases[] = {
    {"one_thread", "1", false},
    {"four_threads", "4", false},
    {"one_thread_named", "1", true},
    {"four_threads_named", "4", true},
};
INSTANTIATE_TEST_SUITE_P(Signals, Killed, ::testing::ValuesIn(kKillCases), label_of<KillCase>);

}  // namespace
}  // namespace dorvex
