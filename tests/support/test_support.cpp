/*
 * Builds and reads test files, manages a temporary directory and runs dorvex as a child. Failed
 * pipes and forks throw, whereas a malformed PCX or a run past its time limit is recorded as a
 * test failure. `run_dorvex` forks, prepares the child's streams, directory, limits and
 * environment, hands over to `exec_dorvex`, and collects both outputs in the parent before it
 * reaps the child.
 */
#include "support/test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "palette/default_palette.hpp"

namespace dorvex::test {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so it needs
// the string's own writable buffer, and `path_` is taken only afterwards.
ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/dorvex-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Make everything removable again (tests may take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the directory, so a closed one opens in time. Links are
    // passed over because chmod follows them and could change something outside.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
  return directory_names(dir).value_or(std::vector<std::string>{});
}

std::vector<DirEntry> stat_dir(const std::string& dir) {
  std::vector<DirEntry> entries;
  for (const std::string& name : list_dir(dir)) {
    DirEntry entry{name, dir + "/" + name, {}};
    if (::lstat(entry.path.c_str(), &entry.st) == 0) entries.push_back(std::move(entry));
  }
  return entries;
}

// Nothing checks the number of words against width times height, so a file with too little or too
// much data can be built. ID bytes count up from 0xA0: a length of 3 gives A0 A1 A2.
Bytes make_tga(const TgaFields& fields) {
  Bytes b(18, 0);
  b[0] = fields.id_length;
  b[2] = fields.image_type;
  b[12] = static_cast<std::uint8_t>(fields.width & 0xFF);
  b[13] = static_cast<std::uint8_t>(fields.width >> 8);
  b[14] = static_cast<std::uint8_t>(fields.height & 0xFF);
  b[15] = static_cast<std::uint8_t>(fields.height >> 8);
  b[16] = fields.depth;
  b[17] = fields.descriptor;
  for (unsigned i = 0; i < fields.id_length; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  for (std::uint16_t w : fields.words) {
    b.push_back(static_cast<std::uint8_t>(w & 0xFF));
    b.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return b;
}

std::optional<DecodedPcx> decode_pcx(const Bytes& file) {
  if (file.size() < 128 + 769) {
    ADD_FAILURE() << "PCX file too short: " << file.size() << " bytes";
    return std::nullopt;
  }
  DecodedPcx pcx;
  pcx.header.assign(file.begin(), file.begin() + 128);
  // The header holds the last column and row, low byte first: 3F 01 is 319, so the width is 320.
  pcx.width = static_cast<std::uint16_t>((file[8] | file[9] << 8) + 1);
  pcx.height = static_cast<std::uint16_t>((file[10] | file[11] << 8) + 1);
  std::string problem;
  auto rows = decode_pcx_rows(file, pcx.width, pcx.height, problem);
  if (!rows) {
    ADD_FAILURE() << problem;
    return std::nullopt;
  }
  pcx.rows = std::move(*rows);
  pcx.trailer.assign(file.end() - 769, file.end());
  return pcx;
}

Bytes default_palette_bytes() {
  const OutputPalette p = default_output_palette();
  return Bytes(p.bytes.begin(), p.bytes.end());
}

OutputPalette default_output_palette() {
  WorkingPalette working;
  build_default_palette(working);
  OutputPalette out;
  // Each value is scaled by 4, so 63 becomes 252; the cast keeps 8 bits, and 64 would come out as
  // 0.
  for (std::size_t k = 0; k < kPaletteBytes; ++k) out.bytes[k] = static_cast<std::uint8_t>(4 * working.bytes[k]);
  return out;
}

void exec_dorvex(const std::vector<std::string>& args, const std::string& program) {
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  // execv takes pointers to writable, null-terminated strings, so the arguments are copied, and
  // their addresses are taken once the copies no longer move.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

RunResult run_dorvex(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.file_size_limit) {
      // Ignored signals stay ignored across exec, so a write past the limit fails with EFBIG
      // instead of killing the child.
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(*options.file_size_limit);
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (options.open_file_limit) {
      // Only the three standard streams count against the limit.
      ::close_range(3, ~0u, 0);
      struct rlimit lim {};
      // The limit bounds descriptor numbers: 5 leaves 3 and 4 to open beside the standard streams.
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(*options.open_file_limit);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    for (const auto& [variable, value] : options.environment) {
      if (value) {
        ::setenv(variable.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(variable.c_str());
      }
    }
    exec_dorvex(args);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  // Both pipes are watched together, since a child blocked on a full one would never finish the
  // other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool timed_out = false;
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Keeps the poll timeout positive; a negative one would wait without end.
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe drops out while the other goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) ADD_FAILURE() << "dorvex did not finish within " << options.timeout_seconds << " s";
  // A child ended by a signal, as at the deadline, gives -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace dorvex::test
