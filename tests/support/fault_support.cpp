/*
 * Prepares fault tests and reads back what they leave. Generated images are written to a scratch
 * directory and converted without a fault, and the resulting files, keyed by name, serve as the
 * reference for a faulted run. The refuse functions share one seccomp filter builder and differ in
 * the call, flag bits and error they pass to it. Such a filter cannot be removed and survives
 * exec, so it belongs in a forked child, just before the program starts.
 */
#include "support/fault_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/driver.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

namespace dorvex::test {

Bytes image(std::uint16_t width, std::uint16_t height, unsigned seed, std::uint8_t descriptor) {
  test::TgaFields tga;
  tga.width = width;
  tga.height = height;
  tga.descriptor = descriptor;
  test::Lcg32 random{seed * 2654435761u + 1u};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    // Takes the high half of each draw, because the low bits of a linear congruential generator
    // repeat after short periods.
    tga.words.push_back(static_cast<std::uint16_t>(random.next() >> 16));
  }
  return test::make_tga(tga);
}

std::map<std::string, Bytes> pcx_files(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const std::string& name : test::list_dir(dir)) {
    struct stat st {};
    const std::string path = dir + "/" + name;
    // The size test keeps the subtraction from wrapping and leaves out a file named just ".pcx".
    // lstat does not follow links, so a symbolic link is not counted as an output.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pcx") == 0 && ::lstat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      files[name] = test::read_file(path);
    }
  }
  return files;
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> left;
  for (const std::string& name : test::list_dir(dir)) {
    if (name.rfind(".dorvex-", 0) == 0) left.push_back(name);
  }
  return left;
}

std::map<std::string, Bytes> reference_outputs(const std::map<std::string, Bytes>& files,
                                               const std::vector<std::string>& switches) {
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  std::vector<std::string> args = {"*.tga"};
  args.insert(args.end(), switches.begin(), switches.end());
  const auto r = test::run_dorvex(args, test::in_dir(dir.path()));
  // A fault-free run is expected to end with status 1. Another status fails the test but does not
  // stop it, so the outputs are still returned.
  EXPECT_EQ(r.exit_status, 1);
  return pcx_files(dir.path());
}

std::map<std::string, Bytes> without(std::map<std::string, Bytes> files, const std::string& name) {
  files.erase(name);
  return files;
}

std::map<std::string, Bytes> three_files() {
  return {{"a.tga", image(6, 3, 1)}, {"b.tga", image(160, 120, 2)}, {"c.tga", image(8, 2, 3)}};
}

std::unique_ptr<RunState> set_up_run(bool no_dither) {
  auto run = std::make_unique<RunState>();
  run->setup.settings.no_dither = no_dither;
  test::Capture ignored;
  set_up_palette(run->setup, ignored.file());
  return run;
}

bool refuse_calls(int syscall_number, unsigned argument, std::uint32_t bits, int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The argument's low half, on these little-endian machines.
  const auto argument_at = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument);
  // Jump offsets count the instructions to skip. A foreign architecture is allowed at once, since
  // its call numbers mean something else. Another call number skips two instructions to the second
  // ALLOW; a matching call loads its argument, and JSET skips that ALLOW to reach ERRNO if at
  // least one of the bits is set. Inserting an instruction means recounting these offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(syscall_number), 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_at),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
  };
  sock_fprog program{};
  program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
  program.filter = filter;
  // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set, so the order
  // matters, above all for a child that has become nobody.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// O_TMPFILE contains the O_DIRECTORY bit, and the filter matches on any one bit. Leaving it in
// would also refuse ordinary opens of directories.
bool refuse_unnamed_files() { return refuse_calls(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP); }

// Argument 4 holds the flags, so renameat2 calls without RENAME_EXCHANGE still go through.
bool refuse_exchanges() { return refuse_calls(__NR_renameat2, 4, RENAME_EXCHANGE, EINVAL); }

bool refuse_descriptor_links() { return refuse_calls(__NR_linkat, 4, AT_EMPTY_PATH, ENOENT); }

bool refuse_proc_links() { return refuse_calls(__NR_linkat, 4, AT_SYMLINK_FOLLOW, EPERM); }

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw std::runtime_error("realpath failed: " + path);
  std::string result = resolved;
  std::free(resolved);
  return result;
}

}  // namespace dorvex::test
