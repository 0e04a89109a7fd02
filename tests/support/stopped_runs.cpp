/*
 * Starts dorvex in a forked child on a numbered batch, watches its console pipe or its output file
 * for a chosen sign of progress, and then stops it with a signal. The log gathered on the way goes
 * to a second step that sets it against the files left behind. Both steps hand results back by
 * reference, since GoogleTest's ASSERT macros need a function returning void.
 */
#include "support/stopped_runs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace dorvex::test {

namespace {

// Zeros go in front: 7 with 4 digits gives 0007, while 12345 stays whole. Without the size test
// the unsigned difference would wrap for such a longer number.
std::string numbered(const std::string& stem, int digits, unsigned i, const std::string& suffix) {
  std::string number = std::to_string(i);
  if (number.size() < static_cast<std::size_t>(digits))
    number.insert(0, static_cast<std::size_t>(digits) - number.size(), '0');
  return stem + number + suffix;
}

}  // namespace

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << ::strsignal(c.signal) << ", " << c.threads << " threads, " << (c.console_is_pipe ? "pipe" : "file");
}

std::string NumberedBatch::input(unsigned i) const { return numbered(input_stem, digits, i, input_suffix); }

std::string NumberedBatch::output(unsigned i) const { return numbered(output_stem, digits, i, ".pcx"); }

void run_until_then_signal(const ScratchDir& dir, const NumberedBatch& batch, const SignalCase& c,
                           const Awaited& awaited, std::string& log) {
  const std::string log_path = dir.file("log.txt");
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = c.console_is_pipe ? pipe_ends[1] : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close_range(3, ~0u, 0);
    const struct rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::setenv("DORVEX_THREADS", c.threads, 1);
    exec_dorvex({"*" + batch.input_suffix});
  }
  ::close(pipe_ends[1]);
  // The line break is part of the text sought, so a name only partly read does not count.
  const std::string awaited_line = batch.input(awaited.input) + "\n";
  const std::string awaited_output = dir.file(batch.output(awaited.input));
  log.clear();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < give_up) {
    if (c.console_is_pipe) {
      char buffer[4096];
      const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      log.append(buffer, static_cast<std::size_t>(n));
      // The whole log is searched, since a line can be split between two reads.
      stopped = log.find(awaited_line) != std::string::npos;
    } else {
      stopped = file_exists(awaited_output);
      if (!stopped && awaited.look_pause.count() > 0) std::this_thread::sleep_for(awaited.look_pause);
    }
  }
  // This must not end the function: the child still has to be signaled and reaped.
  EXPECT_TRUE(stopped) << awaited.what << " never came";
  ::kill(pid, c.signal);
  if (c.console_is_pipe) {
    char buffer[4096];
    // Takes in what is still in the pipe. The parent has closed its own write end; left open, it
    // would keep the read waiting forever.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
      log.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal, with status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);
  if (!c.console_is_pipe) {
    // Read only after the child is reaped, when it can write nothing more.
    const Bytes bytes = read_file(log_path);
    log.assign(bytes.begin(), bytes.end());
  }
}

void expect_log_names_outputs_in_place(const std::string& log, const ScratchDir& dir, const NumberedBatch& batch,
                                       unsigned at_least, unsigned& complete) {
  complete = 0;
  // What the log names: the lines after the palette's.
  const std::string header_end = " done\n";
  const std::size_t start = log.find(header_end);
  ASSERT_NE(start, std::string::npos) << log;
  std::string expected;
  for (unsigned i = 0; i < batch.files; ++i) {
    const std::string output = batch.output(i);
    if (!file_exists(dir.file(output))) continue;
    // With outputs 0, 1 and 3 in place, `complete` is 2 when `i` is 3, so the gap shows here.
    EXPECT_EQ(complete, i) << "outputs in place out of found order";
    ++complete;
    expected += batch.input(i) + "\n";
    const auto decoded = decode_pcx(read_file(dir.file(output)));
    ASSERT_TRUE(decoded.has_value()) << output;
    EXPECT_EQ(decoded->height, batch.height) << output;
  }
  EXPECT_GE(complete, at_least);
  EXPECT_LT(complete, batch.files);
  EXPECT_EQ(log.substr(start + header_end.size()), expected);
}

}  // namespace dorvex::test
