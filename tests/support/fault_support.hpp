// What the fault tests share: inputs and reference runs, the outputs and
// temporary names a run leaves, a watch on what is opened, and the program
// run as a child process (as another user, with calls refused by seccomp).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "convert/run_records.hpp"
#include "support/test_support.hpp"

namespace dorvex::test {

// Test names from each case's label.
template <class Param>
std::string label_of(const ::testing::TestParamInfo<Param>& info) {
  return info.param.label;
}

// The console text of the built-in palette's set-up.
inline const std::string kSetUp = "\nGenerating palette " + std::string(1024, '.') + " done\n";

// An image of `width` x `height` pixels of varied colors, stored top row first.
Bytes image(std::uint16_t width, std::uint16_t height, unsigned seed, std::uint8_t descriptor = 0x20);

// Every regular *.pcx file of `dir` by name, with its bytes.
std::map<std::string, Bytes> pcx_files(const std::string& dir);

// Names in `dir` left by an unfinished output.
std::vector<std::string> temporaries(const std::string& dir);

// Records which entries of a directory are opened, by anyone, while it lives.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify failed");
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { ::close(fd_); }

  // Names opened so far, in order (the directory itself does not count).
  std::vector<std::string> opened() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buf + at, sizeof event);
        if (event.len > 0) names_.emplace_back(buf + at + sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return names_;
  }
  bool was_opened(const std::string& name) {
    const auto names = opened();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

// The outputs of a run without any fault: `files` alone in a fresh directory,
// converted with the pattern "*.tga" and `switches`.
std::map<std::string, Bytes> reference_outputs(const std::map<std::string, Bytes>& files,
                                               const std::vector<std::string>& switches);

// `files` less the one called `name`.
std::map<std::string, Bytes> without(std::map<std::string, Bytes> files, const std::string& name);

// The three files most cases use: B.pcx comes out at about 30 KB, the others
// below 1 KB.
std::map<std::string, Bytes> three_files();

// The two ways a case runs: dithered, and plain (-nd).
struct SwitchCase {
  const char* label;
  std::vector<std::string> switches;
  std::string prefix;  // console text before the first name
};
inline void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.label; }
inline const SwitchCase kSwitchCases[] = {
    {"dithered", {}, kSetUp},
    {"plain", {"-nd"}, "mode: no dithering\n" + kSetUp},
};

// The program's state after set-up with the built-in palette.
std::unique_ptr<RunState> set_up_run(bool no_dither);

// The user and group that a test run as another user takes.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Signals that end the program, sent to it by the tests. (SIGSEGV,
// SIGBUS and SIGFPE are left out: the sanitizer builds take them over.)
inline constexpr std::pair<int, const char*> kFatalSignals[] = {
    {SIGINT, "int"},   {SIGTERM, "term"}, {SIGHUP, "hup"},   {SIGQUIT, "quit"}, {SIGALRM, "alrm"},
    {SIGXCPU, "xcpu"}, {SIGUSR1, "usr1"}, {SIGPROF, "prof"}, {SIGABRT, "abrt"}, {SIGVTALRM, "vtalrm"},
};

// How a child run of the program is set up.
struct ChildSetup {
  std::string cwd;
  bool refuse_unnamed = false;   // O_TMPFILE refused, as on a file system without it
  bool refuse_exchange = false;  // RENAME_EXCHANGE refused, as on a file system without it
  // Links made through a descriptor (linkat with AT_EMPTY_PATH) refused, as
  // a kernel before 6.10 refuses them to a process without
  // CAP_DAC_READ_SEARCH.
  bool refuse_descriptor_links = false;
  // Links through /proc (linkat with AT_SYMLINK_FOLLOW) refused.
  bool refuse_proc_links = false;
  bool as_nobody = false;  // run as user and group 65534 (needs root)
  mode_t umask = 022;
  std::vector<int> ignored;  // signals ignored from the start, as under nohup
  std::string program = DORVEX_BINARY;
  // DORVEX_THREADS, "" to unset it; as the test process has it if not given.
  std::optional<std::string> threads;
};

// A seccomp filter that makes every call of `syscall_number` whose argument
// `argument` has any of `bits` set fail with `error`.
bool refuse_calls(int syscall_number, unsigned argument, std::uint32_t bits, int error);

// Every openat with O_TMPFILE fails with EOPNOTSUPP, as a file system without
// unnamed files answers. The program opens every file through openat.
bool refuse_unnamed_files();

// Every exchange of two names fails with EINVAL, as a file system that cannot
// exchange names answers.
bool refuse_exchanges();

// Every linkat with AT_EMPTY_PATH fails with ENOENT, as the kernel answers a
// process that may not link a file by its descriptor.
bool refuse_descriptor_links();

// Every linkat with AT_SYMLINK_FOLLOW (a link through /proc/self/fd) fails
// with EPERM.
bool refuse_proc_links();

// Exit statuses of a child that could not be set up.
inline constexpr int kNoSeccomp = 124;
inline constexpr int kNoPrivilegeDrop = 125;

// The program running as a child process, its standard output a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const ChildSetup& setup) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // The signals as a shell hands them to a command it starts in the
      // foreground, whatever this test process was given.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto& [number, name] : kFatalSignals) std::signal(number, SIG_DFL);
      std::signal(SIGPIPE, SIG_DFL);
      for (const int s : setup.ignored) std::signal(s, SIG_IGN);
      struct rlimit no_core {};
      ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would leave a core file
      ::umask(setup.umask);
      if (::chdir(setup.cwd.c_str()) != 0) ::_exit(126);
      if (setup.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(kNoPrivilegeDrop);
      }
      if (setup.threads && setup.threads->empty()) ::unsetenv("DORVEX_THREADS");
      if (setup.threads && !setup.threads->empty()) ::setenv("DORVEX_THREADS", setup.threads->c_str(), 1);
      if (setup.refuse_unnamed && !refuse_unnamed_files()) ::_exit(kNoSeccomp);
      if (setup.refuse_exchange && !refuse_exchanges()) ::_exit(kNoSeccomp);
      if (setup.refuse_descriptor_links && !refuse_descriptor_links()) ::_exit(kNoSeccomp);
      if (setup.refuse_proc_links && !refuse_proc_links()) ::_exit(kNoSeccomp);
      test::exec_dorvex(args, setup.program);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }
  // Bytes the child has written that no one has read yet.
  std::size_t unread_output() const {
    int n = 0;
    return ::ioctl(out_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }
  // What its standard output holds at most before a write blocks.
  std::size_t output_capacity() const { return static_cast<std::size_t>(::fcntl(out_, F_GETPIPE_SZ)); }
  // True while the child has not ended (it is not reaped).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // Reads the child's output to its end and reaps it; returns the wait status.
  // A child that runs on past `limit_seconds` is killed and fails the test.
  int finish(std::string& out, int limit_seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "dorvex did not finish within " << limit_seconds << " s";
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// What a wait status says, for failure messages.
std::string describe_status(int status);

// Waits until `ready()` holds while `child` runs: true once it holds, false
// if the child ends first or `limit_seconds` pass.
template <class Ready>
bool wait_for(const Child& child, Ready ready, int limit_seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (!child.running()) return false;
    ::poll(nullptr, 0, 1);
  }
  return false;
}

// `path` with every symbolic link resolved.
std::string real_path(const std::string& path);

}  // namespace dorvex::test
