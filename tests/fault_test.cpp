// Faults the converter must survive: output that cannot be written part-way
// (file-size limit, full disk), an output name that is a directory, a found
// file that vanishes or changes kind before it is opened, a stated image far
// larger than its file, FIFOs and devices that match the pattern, file names
// that are no plain text, and palette files that are no regular files; and
// the ways an output replaces a file: a signal in the middle of a run, an
// output that may not be written, special mode bits, one output name for two
// found files, links and FIFOs in the way, and a directory part longer than
// the path limit. In every case the batch goes on (unless a signal ends it),
// and every other file's output is byte for byte what a run without the fault
// gives.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "common/posix_file.hpp"
#include "convert/tga_convert.hpp"
#include "run/driver.hpp"
#include "run/file_search.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

// The largest single allocation made through operator new since the last
// reset; lets a test see that a file's stated size never turns into memory.
namespace {
std::size_t largest_allocation = 0;
}  // namespace

// Out of line, so that the compiler does not pair the inlined malloc and
// free with the new and delete at the call sites and warn.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (size > largest_allocation) largest_allocation = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;

// Test names from each case's label.
template <class Param>
std::string label_of(const ::testing::TestParamInfo<Param>& info) {
  return info.param.label;
}

const std::string kSetUp = "\nGenerating palette " + std::string(1024, '.') + " done\n";

// An image of `width` x `height` pixels of varied colors, stored top row first.
Bytes image(std::uint16_t width, std::uint16_t height, unsigned seed, std::uint8_t descriptor = 0x20) {
  test::TgaFields tga;
  tga.width = width;
  tga.height = height;
  tga.descriptor = descriptor;
  test::Lcg32 random{seed * 2654435761u + 1u};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    tga.words.push_back(static_cast<std::uint16_t>(random.next() >> 16));
  }
  return test::make_tga(tga);
}

// Every regular *.pcx file of `dir` by name, with its bytes.
std::map<std::string, Bytes> pcx_files(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const std::string& name : test::list_dir(dir)) {
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pcx") == 0 && ::lstat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      files[name] = test::read_file(path);
    }
  }
  return files;
}

// Names in `dir` left by an unfinished output.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> left;
  for (const std::string& name : test::list_dir(dir)) {
    if (name.rfind(".dorvex-", 0) == 0) left.push_back(name);
  }
  return left;
}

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
                                               const std::vector<std::string>& switches) {
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  std::vector<std::string> args = {"*.tga"};
  args.insert(args.end(), switches.begin(), switches.end());
  const auto r = test::run_dorvex(args, test::in_dir(dir.path()));
  EXPECT_EQ(r.exit_status, 1);
  return pcx_files(dir.path());
}

std::map<std::string, Bytes> without(std::map<std::string, Bytes> files, const std::string& name) {
  files.erase(name);
  return files;
}

// The three files most cases use: B.pcx comes out at about 30 KB, the others
// below 1 KB.
std::map<std::string, Bytes> three_files() {
  return {{"a.tga", image(6, 3, 1)}, {"b.tga", image(160, 120, 2)}, {"c.tga", image(8, 2, 3)}};
}

struct SwitchCase {
  const char* label;
  std::vector<std::string> switches;
  std::string prefix;  // console text before the first name
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.label; }
const SwitchCase kSwitchCases[] = {
    {"dithered", {}, kSetUp},
    {"plain", {"-nd"}, "mode: no dithering\n" + kSetUp},
};

class OutputCannotBeWritten : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(OutputCannotBeWritten, FileSizeLimitFailsOnlyThatFileAndKeepsTheOldOne) {
  const SwitchCase& c = GetParam();
  const auto files = three_files();
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  const Bytes old = {'o', 'l', 'd'};
  test::write_file(dir.file("B.pcx"), old);

  test::RunOptions options = test::in_dir(dir.path());
  options.file_size_limit = 8192;
  std::vector<std::string> args = {"*.tga"};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  const auto r = test::run_dorvex(args, options);

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, c.prefix + "a.tga\nb.tga\nCannot write B.pcx.\nc.tga\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(dir.file("B.pcx")), old);
  EXPECT_TRUE(temporaries(dir.path()).empty());
  // The failed file still runs the dither on, as its conversion would have.
  auto expected = without(reference_outputs(files, c.switches), "B.pcx");
  expected["B.pcx"] = old;
  EXPECT_EQ(pcx_files(dir.path()), expected);
}

// A small tmpfs that the outputs fill up; needs root and a kernel that lets
// this process mount.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    if (::geteuid() != 0) {
      reason_ = "not running as root, cannot mount a small tmpfs";
    } else if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") != 0) {
      reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
  bool mounted_ = false;
};

TEST_P(OutputCannotBeWritten, FullDiskFailsOnlyTheFileThatDoesNotFit) {
  const SwitchCase& c = GetParam();
  // 160 x 400 pixels of noise come to some 100 KB of PCX, more than the disk.
  auto files = three_files();
  files["b.tga"] = image(160, 400, 2);
  ScratchDir in;
  for (const auto& [name, bytes] : files) test::write_file(in.file(name), bytes);
  ScratchDir out;
  SmallTmpfs disk(out.path());
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();

  std::vector<std::string> args = {in.path() + "/*.tga"};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  const auto r = test::run_dorvex(args, test::in_dir(out.path()));

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, c.prefix + "a.tga\nb.tga\nCannot write B.pcx.\nc.tga\n");
  EXPECT_TRUE(temporaries(out.path()).empty());
  EXPECT_EQ(pcx_files(out.path()), without(reference_outputs(files, c.switches), "B.pcx"));
}

INSTANTIATE_TEST_SUITE_P(Switches, OutputCannotBeWritten, ::testing::ValuesIn(kSwitchCases), label_of<SwitchCase>);

TEST(OutputName, ExistingDirectoryIsReportedAndLeftAlone) {
  const auto files = three_files();
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  ASSERT_EQ(::mkdir(dir.file("B.pcx").c_str(), 0755), 0);
  test::write_file(dir.file("B.pcx/inside"), {1, 2, 3});

  const auto r = test::run_dorvex({"*.tga"}, test::in_dir(dir.path()));

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kSetUp + "a.tga\nb.tga\nCannot create B.pcx.\nc.tga\n");
  EXPECT_EQ(test::list_dir(dir.file("B.pcx")), std::vector<std::string>{"inside"});
  EXPECT_TRUE(temporaries(dir.path()).empty());
  // The dither runs on only through converted pixels, so C.pcx is what it is
  // when b.tga is not there at all.
  auto got = pcx_files(dir.path());
  got.erase("B.pcx");
  EXPECT_EQ(got, reference_outputs(without(files, "b.tga"), {}));
}

// The program's state after set-up with the built-in palette.
std::unique_ptr<RunState> set_up_run(bool no_dither) {
  auto run = std::make_unique<RunState>();
  run->setup.settings.no_dither = no_dither;
  test::Capture ignored;
  set_up_palette(run->setup, ignored.file());
  return run;
}

struct ChangedEntry {
  const char* label;
  void (*change)(const std::string& path);  // what became of the found file
};
void PrintTo(const ChangedEntry& c, std::ostream* os) { *os << c.label; }
const ChangedEntry kChangedEntries[] = {
    {"vanished", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
    {"directory",
     [](const std::string& p) {
       ASSERT_EQ(::unlink(p.c_str()), 0);
       ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
     }},
    {"fifo",
     [](const std::string& p) {
       ASSERT_EQ(::unlink(p.c_str()), 0);
       ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
     }},
    {"device_link",
     [](const std::string& p) {
       ASSERT_EQ(::unlink(p.c_str()), 0);
       ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0);
     }},
};

class FoundFileChanges : public ::testing::TestWithParam<ChangedEntry> {};

// The search lists the directory once; by the time a found file is opened it
// may be gone or something else. Its conversion must fail at once, and the
// batch's next conversion must be the one it would have been.
TEST_P(FoundFileChanges, BeforeItIsOpened) {
  ScratchDir in, out;
  test::write_file(in.file("gone.tga"), image(4, 2, 5));
  test::write_file(in.file("next.tga"), image(10, 3, 6));
  GetParam().change(in.file("gone.tga"));
  OpenWatch watch(in.path());

  for (const bool no_dither : {false, true}) {
    ScratchDir expected_dir;
    const auto run = set_up_run(no_dither);
    const auto fresh = set_up_run(no_dither);
    ConvertScratch scratch;
    {
      test::Capture console;
      convert_and_report(in.file("gone.tga"), "GONE.TGA", out.path(), run->setup, run->carried, scratch,
                         console.file());
      EXPECT_EQ(console.text(), "Cannot open GONE.TGA.\n");
      EXPECT_TRUE(test::list_dir(out.path()).empty());
      EXPECT_EQ(run->carried.dither_error.r, 0);
      EXPECT_EQ(run->carried.dither_error.g, 0);
      EXPECT_EQ(run->carried.dither_error.b, 0);

      convert_and_report(in.file("next.tga"), "NEXT.TGA", out.path(), run->setup, run->carried, scratch,
                         console.file());
      EXPECT_EQ(console.text(), "Cannot open GONE.TGA.\n");
    }
    {
      test::Capture console;
      ConvertScratch other;
      convert_and_report(in.file("next.tga"), "NEXT.TGA", expected_dir.path(), fresh->setup, fresh->carried, other,
                         console.file());
    }
    EXPECT_FALSE(watch.was_opened("gone.tga"));
    EXPECT_TRUE(watch.was_opened("next.tga"));
    EXPECT_EQ(test::list_dir(out.path()), std::vector<std::string>{"NEXT.pcx"});
    EXPECT_EQ(test::read_file(out.file("NEXT.pcx")), test::read_file(expected_dir.file("NEXT.pcx")));
    ::unlink(out.file("NEXT.pcx").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FoundFileChanges, ::testing::ValuesIn(kChangedEntries), label_of<ChangedEntry>);

TEST(StatedSize, HugeImageInATinyFileIsRefusedWithoutAllocating) {
  test::TgaFields tga;
  tga.width = 65535;
  tga.height = 65535;
  tga.words = {0x1234, 0x5678};
  ScratchDir in, out;
  test::write_file(in.file("huge.tga"), test::make_tga(tga));
  const auto run = set_up_run(false);
  ConvertScratch scratch;

  test::Capture console;
  largest_allocation = 0;
  convert_and_report(in.file("huge.tga"), "HUGE.TGA", out.path(), run->setup, run->carried, scratch, console.file());
  EXPECT_LT(largest_allocation, std::size_t{4096});
  EXPECT_EQ(console.text(), "File HUGE.TGA is truncated.\n");
  EXPECT_TRUE(test::list_dir(out.path()).empty());
}

TEST(StatedSize, HugeImageInTheBatchDoesNotStopIt) {
  test::TgaFields tga;
  tga.width = 65535;
  tga.height = 65535;
  tga.descriptor = 0x00;
  tga.words = {0x1234};
  auto files = three_files();
  files["b.tga"] = test::make_tga(tga);
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  test::RunOptions options = test::in_dir(dir.path());
  options.timeout_seconds = 20;  // a loop over the stated rows would not end in time
  const auto r = test::run_dorvex({"*.tga"}, options);
  EXPECT_EQ(r.out, kSetUp + "a.tga\nb.tga\nFile B.TGA is truncated.\nc.tga\n");
  EXPECT_EQ(pcx_files(dir.path()), reference_outputs(without(files, "b.tga"), {}));
}

// The widest image there can be converts, whichever way its rows are stored.
TEST(StatedSize, WidestImageConvertsAtFullEvenWidth) {
  for (const std::uint8_t descriptor : {std::uint8_t{0x20}, std::uint8_t{0x00}}) {
    ScratchDir dir;
    test::write_file(dir.file("wide.tga"), image(65535, 3, 7, descriptor));
    const auto r = test::run_dorvex({"wide.tga", "-nd"}, test::in_dir(dir.path()));
    EXPECT_EQ(r.out, "mode: no dithering\n" + kSetUp + "wide.tga\n");
    const auto pcx = test::decode_pcx(test::read_file(dir.file("WIDE.pcx")));
    ASSERT_TRUE(pcx.has_value());
    EXPECT_EQ(pcx->width, 65534);
    EXPECT_EQ(pcx->height, 3);
  }
}

TEST(SearchResults, FifosSocketsAndDevicesAreNeverOpened) {
  const std::map<std::string, Bytes> files = {{"a.tga", image(6, 3, 1)}, {"z.tga", image(8, 2, 3)}};
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  ASSERT_EQ(::mkfifo(dir.file("fifo.tga").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.tga").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/tty", dir.file("tty.tga").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.file("null.tga").c_str()), 0);
  // A listening socket, where its path fits a socket address.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock.tga");
  if (sock_path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  // A device node of its own where this process may make one (root); the
  // links above stand for devices everywhere else.
  const bool have_node = ::mknod(dir.file("node.tga").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

  OpenWatch watch(dir.path());
  test::RunOptions options = test::in_dir(dir.path());
  options.timeout_seconds = 20;  // an open FIFO would wait for a writer for ever
  const auto r = test::run_dorvex({"*.tga"}, options);

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kSetUp + "a.tga\nz.tga\n");
  EXPECT_TRUE(watch.was_opened("a.tga"));  // the watch sees what is opened
  EXPECT_FALSE(watch.was_opened("fifo.tga"));
  if (have_node) {
    EXPECT_FALSE(watch.was_opened("node.tga"));
  }
  EXPECT_EQ(pcx_files(dir.path()), reference_outputs(files, {}));
  ::close(sock);
}

struct NameCase {
  const char* label;
  std::string subdir;  // where the files lie ("" for the current directory)
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }
const NameCase kNameCases[] = {{"here", ""}, {"in_odd_directory", "in %s dir\n\xff"}};

class OddNames : public ::testing::TestWithParam<NameCase> {};

// Names are printed byte for byte and never taken as a format; each output is
// the same image it would be under a plain name.
TEST_P(OddNames, ArePrintedVerbatimAndConverted) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"%s%n%x.tga", "%S%N%X.pcx"},
      {"a b.tga", "A B.pcx"},
      {std::string(250, 'l') + ".tga", std::string(250, 'L') + ".pcx"},
      {"new\nline.tga", "NEW\nLINE.pcx"},
      {"\xff\xfe\x80.tga", "\xff\xfe\x80.pcx"},
  };
  ScratchDir dir;
  const std::string in = GetParam().subdir.empty() ? dir.path() : dir.file(GetParam().subdir);
  if (in != dir.path()) {
    ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  }
  unsigned seed = 10;
  std::map<std::string, Bytes> inputs;
  for (const auto& [input, output] : names) {
    inputs[output] = image(6, 2, seed++);
    test::write_file(in + "/" + input, inputs[output]);
  }
  test::write_file(in + "/100%d%s.bmp", image(2, 1, 1));

  const std::string pattern = GetParam().subdir.empty() ? "*" : GetParam().subdir + "/*";
  const auto r = test::run_dorvex({pattern, "-nd"}, test::in_dir(dir.path()));

  EXPECT_EQ(r.out, "mode: no dithering\n" + kSetUp + "%s%n%x.tga\n100%d%s.bmp\nInvalid extension: 100%D%S.BMP.\n" +
                       "a b.tga\n" + std::string(250, 'l') + ".tga\nnew\nline.tga\n\xff\xfe\x80.tga\n");
  for (const auto& [output, bytes] : inputs) {
    const auto plain = reference_outputs({{"plain.tga", bytes}}, {"-nd"});
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_TRUE(test::file_exists(dir.file(output))) << output;
    EXPECT_EQ(test::read_file(dir.file(output)), plain.begin()->second) << output;
  }
}

INSTANTIATE_TEST_SUITE_P(Places, OddNames, ::testing::ValuesIn(kNameCases), label_of<NameCase>);

TEST(PaletteFile, DirectoryFifoOrDeviceIsRefusedWithoutBlocking) {
  const std::map<std::string, Bytes> files = {{"a.tga", image(6, 3, 1)}};
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  ASSERT_EQ(::mkdir(dir.file("dir.pcx").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.pcx").c_str(), 0644), 0);

  OpenWatch watch(dir.path());
  test::RunOptions options = test::in_dir(dir.path());
  options.timeout_seconds = 20;
  const auto r = test::run_dorvex({"*.tga", "-fdir.pcx", "-ffifo.pcx", "-f/dev/zero", "-f%s%n"}, options);
  EXPECT_FALSE(watch.was_opened("fifo.pcx"));

  EXPECT_EQ(r.out,
            "Cannot read palette from dir.pcx.\nCannot read palette from fifo.pcx.\n"
            "Cannot read palette from /dev/zero.\nCannot read palette from %s%n.\n" +
                kSetUp + "a.tga\n");
  EXPECT_EQ(pcx_files(dir.path()), reference_outputs(files, {}));
}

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

// ---------------------------------------------------------------------------
// Replacing outputs: interrupts, rights, special bits, names taken twice in a
// run, links and FIFOs in the way, and directories of any path length.

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Signals that end the program, sent to it in the tests below. (SIGSEGV,
// SIGBUS and SIGFPE are left out: the sanitizer builds take them over.)
constexpr std::pair<int, const char*> kFatalSignals[] = {
    {SIGINT, "int"},   {SIGTERM, "term"}, {SIGHUP, "hup"},   {SIGQUIT, "quit"}, {SIGALRM, "alrm"},
    {SIGXCPU, "xcpu"}, {SIGUSR1, "usr1"}, {SIGPROF, "prof"}, {SIGABRT, "abrt"}, {SIGVTALRM, "vtalrm"},
};

// How a child run of the program is set up.
struct ChildSetup {
  std::string cwd;
  bool refuse_unnamed = false;   // O_TMPFILE refused, as on a file system without it
  bool refuse_exchange = false;  // RENAME_EXCHANGE refused, as on a file system without it
  bool as_nobody = false;        // run as user and group 65534 (needs root)
  mode_t umask = 022;
  std::vector<int> ignored;  // signals ignored from the start, as under nohup
  std::string program = DORVEX_BINARY;
  // DORVEX_THREADS, "" to unset it; as the test process has it if not given.
  std::optional<std::string> threads;
};

// A seccomp filter that makes every call of `syscall_number` whose argument
// `argument` has any of `bits` set fail with `error`.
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
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every openat with O_TMPFILE fails with EOPNOTSUPP, as a file system without
// unnamed files answers. The program opens every file through openat.
bool refuse_unnamed_files() { return refuse_calls(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP); }

// Every exchange of two names fails with EINVAL, as a file system that cannot
// exchange names answers.
bool refuse_exchanges() { return refuse_calls(__NR_renameat2, 4, RENAME_EXCHANGE, EINVAL); }

// Exit statuses of a child that could not be set up.
constexpr int kNoSeccomp = 124;
constexpr int kNoPrivilegeDrop = 125;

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
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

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
std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw std::runtime_error("realpath failed: " + path);
  std::string result = resolved;
  std::free(resolved);
  return result;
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
// (more named temporary files at once than a handler's table of 16 could
// hold): no temporary file is left, every output in place is whole and the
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

// A copy of the program and the inputs where user 65534 may run, read and
// write: a directory of mode 0777 beside the copy, in a scratch directory of
// mode 0755. The build's own program may lie where that user cannot go (a
// checkout in a folder of mode 0700, as root's home is). A dynamically linked
// build (the sanitizers) needs nothing else: its libraries live in system
// folders that everyone may read.
struct NobodyPlace {
  ScratchDir scratch;
  std::string dir;
  std::string program;
  NobodyPlace() : dir(scratch.file("run")), program(scratch.file("dorvex")) {
    std::error_code ec;
    std::filesystem::copy_file(DORVEX_BINARY, program, ec);
    if (ec || ::chmod(program.c_str(), 0755) != 0 || ::chmod(scratch.path().c_str(), 0755) != 0 ||
        ::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) {
      throw std::runtime_error("cannot set up " + dir);
    }
  }
  // Why user 65534 could not run the copy in `dir`; empty if it can. Asked
  // of a child as that user, since a folder above the scratch directory
  // (TMPDIR) may be closed to it, or mounted without the right to run
  // programs.
  std::string unreachable() const {
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
      if (::access(program.c_str(), X_OK) != 0) ::_exit(2);
      ::_exit(::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the probe as user 65534 ended with " + std::to_string(status);
    switch (WEXITSTATUS(status)) {
      case 0:
        return "";
      case 1:
        return "cannot become user 65534";
      case 2:
        return "user 65534 cannot run " + program + " (a folder above it is closed to others, or mounted noexec)";
      default:
        return "user 65534 cannot write in " + dir;
    }
  }
};

struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // permission and special bits
};
Ownership ownership_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}
bool operator==(const Ownership& a, const Ownership& b) { return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode; }
std::ostream& operator<<(std::ostream& os, const Ownership& o) {
  return os << o.uid << ":" << o.gid << " mode 0" << std::oct << o.mode << std::dec;
}

// Writes the three files of three_files() into `dir`, readable by everyone.
std::map<std::string, Bytes> put_three_files(const std::string& dir) {
  const auto files = three_files();
  for (const auto& [name, bytes] : files) {
    test::write_file(dir + "/" + name, bytes);
    ::chmod((dir + "/" + name).c_str(), 0644);
  }
  return files;
}

struct LockedCase {
  const char* label;
  mode_t mode;            // of the existing B.pcx
  bool others_file;       // owned by root, run as user 65534 (needs root)
  bool shared_directory;  // in a directory of mode 1777, as /tmp
};
void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.label; }
const LockedCase kLockedCases[] = {
    {"read_only", 0444, false, false},
    {"no_permissions", 0000, false, false},
    {"another_users", 0644, true, false},
    {"another_users_group_writable", 0464, true, false},
    // Writable, but only its owner may replace it in a sticky directory.
    {"another_users_writable_in_shared_directory", 0666, true, true},
};

class OutputNotWritable : public ::testing::TestWithParam<LockedCase> {};

// An existing output that this user could not open for writing is refused
// with "Cannot create" before any pixel is quantized, and left as it is; the
// next file is what it would be without the refused one. As root the test
// runs the program as user 65534.
TEST_P(OutputNotWritable, IsRefusedAndKept) {
  const LockedCase& c = GetParam();
  const bool root = ::geteuid() == 0;
  if (c.others_file && !root) GTEST_SKIP() << "needs root to own a file as another user than the one running dorvex";
  NobodyPlace place;
  if (root) {
    const std::string why = place.unreachable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const auto files = put_three_files(place.dir);
  const std::string locked = place.dir + "/B.pcx";
  test::write_file(locked, {'k', 'e', 'e', 'p'});
  if (root && !c.others_file) {
    ASSERT_EQ(::chown(locked.c_str(), kNobody, kNogroup), 0);
  }
  if (c.shared_directory) {
    ASSERT_EQ(::chmod(place.dir.c_str(), 01777), 0);
  }
  ASSERT_EQ(::chmod(locked.c_str(), c.mode), 0);
  const Ownership before = ownership_of(locked);

  ChildSetup setup;
  setup.cwd = place.dir;
  setup.as_nobody = root;
  setup.program = place.program;
  Child child({"*.tga"}, setup);
  std::string out;
  const int status = child.finish(out);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe_status(status);
  EXPECT_EQ(out, kSetUp + "a.tga\nb.tga\nCannot create B.pcx.\nc.tga\n");
  EXPECT_EQ(test::read_file(locked), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(ownership_of(locked), before);
  EXPECT_EQ(temporaries(place.dir), std::vector<std::string>{});
  auto got = pcx_files(place.dir);
  got.erase("B.pcx");
  EXPECT_EQ(got, reference_outputs(without(files, "b.tga"), {}));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputNotWritable, ::testing::ValuesIn(kLockedCases), label_of<LockedCase>);

// A writable existing output is still refused where its directory is not
// writable: the new file is made beside it and renamed over it. As root the
// test runs the program as user 65534, the file's owner.
TEST(OutputNotWritable, WritableFileInADirectoryThatIsNotIsRefusedAndKept) {
  const bool root = ::geteuid() == 0;
  NobodyPlace place;
  if (root) {
    const std::string why = place.unreachable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  test::write_file(place.dir + "/b.tga", image(160, 120, 2));
  ASSERT_EQ(::chmod((place.dir + "/b.tga").c_str(), 0644), 0);
  const std::string kept = place.dir + "/B.pcx";
  test::write_file(kept, {'k', 'e', 'e', 'p'});
  if (root) {
    ASSERT_EQ(::chown(kept.c_str(), kNobody, kNogroup), 0);
  }
  ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);
  const Ownership before = ownership_of(kept);
  ASSERT_EQ(::chmod(place.dir.c_str(), 0555), 0);

  ChildSetup setup;
  setup.cwd = place.dir;
  setup.as_nobody = root;
  setup.program = place.program;
  Child child({"*.tga"}, setup);
  std::string out;
  const int status = child.finish(out);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe_status(status);
  EXPECT_EQ(out, kSetUp + "b.tga\nCannot create B.pcx.\n");
  EXPECT_EQ(test::read_file(kept), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(ownership_of(kept), before);
  EXPECT_EQ(test::list_dir(place.dir), (std::vector<std::string>{"B.pcx", "b.tga"}));
}

struct ReplacedCase {
  const char* label;
  mode_t old_mode;     // of the existing B.pcx
  bool others_file;    // owned by root, replaced by user 65534 (needs root)
  bool planted;        // owned by user 65534, replaced by root (needs root)
  Ownership expected;  // of the new B.pcx; uid/gid kNobody stand for the running user when not root
};
void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.label; }
const ReplacedCase kReplacedCases[] = {
    // Planted in a shared directory for root to replace: the user keeps the
    // file, but no setuid, setgid or sticky bit reaches the result.
    {"planted_6777", 06777, false, true, {kNobody, kNogroup, 0777}},
    {"own_6755", 06755, false, false, {kNobody, kNogroup, 0755}},
    {"own_1640", 01640, false, false, {kNobody, kNogroup, 0640}},
    {"own_0600", 0600, false, false, {kNobody, kNogroup, 0600}},
    // Writable by others: user 65534 may replace it but not give it to root
    // or its group, so that group gets no more than others had.
    {"others_0672", 0672, true, false, {kNobody, kNogroup, 0622}},
};

class OutputReplaced : public ::testing::TestWithParam<ReplacedCase> {};

// A replaced output keeps its owner, group and permission bits where the
// process may set them, never a setuid, setgid or sticky bit; its bytes are
// the new conversion's.
TEST_P(OutputReplaced, KeepsOwnerAndPermissionsButNoSpecialBits) {
  const ReplacedCase& c = GetParam();
  const bool root = ::geteuid() == 0;
  if ((c.others_file || c.planted) && !root) GTEST_SKIP() << "needs root to own files as two different users";
  NobodyPlace place;
  if (root && !c.planted) {
    const std::string why = place.unreachable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  if (c.planted) {
    ASSERT_EQ(::chmod(place.dir.c_str(), 01777), 0);  // a shared directory, as /tmp
  }
  const auto files = put_three_files(place.dir);
  const std::string old = place.dir + "/B.pcx";
  test::write_file(old, {'o', 'l', 'd'});
  if (root && !c.others_file) {
    ASSERT_EQ(::chown(old.c_str(), kNobody, kNogroup), 0);
  }
  ASSERT_EQ(::chmod(old.c_str(), c.old_mode), 0);

  ChildSetup setup;
  setup.cwd = place.dir;
  setup.as_nobody = root && !c.planted;
  setup.program = place.program;
  Child child({"*.tga"}, setup);
  std::string out;
  const int status = child.finish(out);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe_status(status);
  EXPECT_EQ(out, kSetUp + "a.tga\nb.tga\nc.tga\n");
  Ownership expected = c.expected;
  if (!root) {
    expected.uid = ::geteuid();
    expected.gid = ::getegid();
  }
  EXPECT_EQ(ownership_of(old), expected);
  EXPECT_EQ(temporaries(place.dir), std::vector<std::string>{});
  EXPECT_EQ(pcx_files(place.dir), reference_outputs(files, {}));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputReplaced, ::testing::ValuesIn(kReplacedCases), label_of<ReplacedCase>);

// Root may rewrite a read-only file in place, so the permission bits do not
// stop it replacing one either; owner and bits stay.
TEST(OutputReplaced, ByRootDespiteReadOnlyBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  const auto files = put_three_files(dir.path());
  test::write_file(dir.file("B.pcx"), {'o', 'l', 'd'});
  ASSERT_EQ(::chown(dir.file("B.pcx").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(dir.file("B.pcx").c_str(), 0444), 0);
  const auto r = test::run_dorvex({"*.tga"}, test::in_dir(dir.path()));
  EXPECT_EQ(r.out, kSetUp + "a.tga\nb.tga\nc.tga\n");
  EXPECT_EQ(ownership_of(dir.file("B.pcx")), (Ownership{kNobody, kNogroup, 0444}));
  EXPECT_EQ(pcx_files(dir.path()), reference_outputs(files, {}));
}

// A new output gets 0666 less the umask, whichever kind of temporary file it
// was written to.
TEST(OutputCreated, GetsTheUsualModeLessTheUmask) {
  for (const bool named : {false, true}) {
    ScratchDir dir;
    const auto files = put_three_files(dir.path());
    ChildSetup setup;
    setup.cwd = dir.path();
    setup.umask = 027;
    setup.refuse_unnamed = named;
    Child child({"*.tga"}, setup);
    std::string out;
    const int status = child.finish(out);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are refused here";
    EXPECT_EQ(out, kSetUp + "a.tga\nb.tga\nc.tga\n");
    for (const char* name : {"A.pcx", "B.pcx", "C.pcx"}) {
      EXPECT_EQ(ownership_of(dir.file(name)).mode, 0640u) << name << (named ? " (named)" : " (unnamed)");
    }
    EXPECT_EQ(pcx_files(dir.path()), reference_outputs(files, {}));
  }
}

struct InTheWayCase {
  const char* label;
  void (*plant)(const std::string& dir);  // puts something at dir/B.pcx
};
void PrintTo(const InTheWayCase& c, std::ostream* os) { *os << c.label; }
const InTheWayCase kInTheWay[] = {
    {"link_to_a_file", [](const std::string& d) { ASSERT_EQ(::symlink("target.dat", (d + "/B.pcx").c_str()), 0); }},
    {"link_to_a_read_only_file",
     [](const std::string& d) {
       ASSERT_EQ(::chmod((d + "/target.dat").c_str(), 0444), 0);
       ASSERT_EQ(::symlink("target.dat", (d + "/B.pcx").c_str()), 0);
     }},
    {"dangling_link", [](const std::string& d) { ASSERT_EQ(::symlink("nowhere", (d + "/B.pcx").c_str()), 0); }},
    {"link_to_a_device", [](const std::string& d) { ASSERT_EQ(::symlink("/dev/null", (d + "/B.pcx").c_str()), 0); }},
    {"fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/B.pcx").c_str(), 0666), 0); }},
};

class OutputNameInTheWay : public ::testing::TestWithParam<InTheWayCase> {};

// A symbolic link or FIFO of the output's name is replaced by the new regular
// file: the link's target is never written, the FIFO never opened.
TEST_P(OutputNameInTheWay, IsReplacedByANewRegularFile) {
  ScratchDir dir;
  const auto files = put_three_files(dir.path());
  const Bytes target = {'t', 'a', 'r', 'g', 'e', 't'};
  test::write_file(dir.file("target.dat"), target);
  GetParam().plant(dir.path());
  OpenWatch watch(dir.path());
  test::RunOptions options = test::in_dir(dir.path());
  options.timeout_seconds = 20;  // an open FIFO would wait for a reader for ever
  const auto r = test::run_dorvex({"*.tga"}, options);

  EXPECT_EQ(r.out, kSetUp + "a.tga\nb.tga\nc.tga\n");
  EXPECT_FALSE(watch.was_opened("target.dat"));
  EXPECT_EQ(test::read_file(dir.file("target.dat")), target);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("B.pcx").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777u, 0666u & ~022u);  // the test runs the program with umask 022
  EXPECT_EQ(test::list_dir(dir.path()),
            (std::vector<std::string>{"A.pcx", "B.pcx", "C.pcx", "a.tga", "b.tga", "c.tga", "target.dat"}));
  EXPECT_EQ(pcx_files(dir.path()), reference_outputs(files, {}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputNameInTheWay, ::testing::ValuesIn(kInTheWay), label_of<InTheWayCase>);

// Found files that come to one output name: the first one's output is made
// (replacing a file that was there before the run), every later one is
// refused before any pixel is quantized, and a later unrelated file is what
// it is without their pixels.
TEST(OutputNameTaken, ByAnEarlierFileOfTheRun) {
  const std::map<std::string, Bytes> files = {
      {"P.TGA", image(6, 3, 1)}, {"p.tga", image(20, 5, 2)}, {"p.tga.old", image(10, 4, 3)}, {"z.tga", image(8, 2, 4)}};
  for (const bool existed : {false, true}) {
    for (const SwitchCase& c : kSwitchCases) {
      ScratchDir dir;
      for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
      if (existed) test::write_file(dir.file("P.pcx"), {'o', 'l', 'd'});
      std::vector<std::string> args = {"*.tga*"};
      args.insert(args.end(), c.switches.begin(), c.switches.end());
      const auto r = test::run_dorvex(args, test::in_dir(dir.path()));

      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, c.prefix + "P.TGA\np.tga\nCannot create P.pcx.\np.tga.old\nCannot create P.pcx.\nz.tga\n")
          << c.label << (existed ? ", P.pcx there before" : "");
      EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
      const std::map<std::string, Bytes> kept = {{"P.TGA", files.at("P.TGA")}, {"z.tga", files.at("z.tga")}};
      EXPECT_EQ(pcx_files(dir.path()), reference_outputs(kept, c.switches)) << c.label;
    }
  }
}

// The same decision inside one run's state: a name is taken once its output
// is begun, and the refusal leaves the dither where it was.
TEST(OutputNameTaken, LeavesTheDitherErrorAlone) {
  ScratchDir in, out;
  test::write_file(in.file("p.tga"), image(20, 5, 2));
  const auto run = set_up_run(false);
  ConvertScratch scratch;
  test::Capture console;
  convert_and_report(in.file("p.tga"), "P.TGA", out.path(), run->setup, run->carried, scratch, console.file());
  EXPECT_EQ(run->carried.outputs.created, std::set<std::string>{out.file("P.pcx")});
  const Bytes first = test::read_file(out.file("P.pcx"));
  const DitherError after_first = run->carried.dither_error;
  ASSERT_FALSE(after_first.r == 0 && after_first.g == 0 && after_first.b == 0);

  convert_and_report(in.file("p.tga"), "P.TGA.OLD", out.path(), run->setup, run->carried, scratch, console.file());
  EXPECT_EQ(console.text(), "Cannot create P.pcx.\n");
  EXPECT_EQ(run->carried.dither_error.r, after_first.r);
  EXPECT_EQ(run->carried.dither_error.g, after_first.g);
  EXPECT_EQ(run->carried.dither_error.b, after_first.b);
  EXPECT_EQ(test::read_file(out.file("P.pcx")), first);
  EXPECT_EQ(test::list_dir(out.path()), std::vector<std::string>{"P.pcx"});
}

// Makes `depth` nested directories of 250-byte names under `base` and
// returns the relative path of the deepest, with a descriptor on it in
// `deepest`; every step is relative to the one before, since the whole path
// is longer than any single call accepts.
std::string make_deep_directory(const std::string& base, int depth, UniqueFd& deepest) {
  UniqueFd at(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string path;
  for (int i = 0; i < depth; ++i) {
    const std::string name = std::string(249, static_cast<char>('a' + i % 26)) + std::to_string(i % 10);
    if (::mkdirat(at.get(), name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
    at = UniqueFd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) throw std::runtime_error("openat failed");
    path += (i == 0 ? "" : "/") + name;
  }
  deepest = std::move(at);
  return path;
}

// Removes everything below the directory `fd`, however deep.
void empty_directory(int fd) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const std::string& n : names) {
    if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
    const UniqueFd sub(::openat(fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) empty_directory(sub.get());
    ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

// The directory part in every form it can take: relative, absolute, with
// "." and "..", repeated and trailing slashes, through a link; anything that
// is no directory, or missing, gives no descriptor.
TEST(LongPaths, DirectoryIsOpenedAComponentAtATime) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("a/b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a/b", dir.file("to_b").c_str()), 0);
  test::write_file(dir.file("a/file"), {1});
  const auto inode_of = [](int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : ino_t{0};
  };
  const auto inode_at = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const std::string abs = real_path(dir.path());
  const std::pair<std::string, std::string> cases[] = {
      {abs + "/a/b", abs + "/a/b"},
      {abs + "//a///b/", abs + "/a/b"},
      {abs + "/a/./b/..", abs + "/a"},
      {abs + "/to_b/", abs + "/a/b"},
      {"/", "/"},
      {"///", "/"},
  };
  for (const auto& [path, same_as] : cases) {
    const UniqueFd fd = open_directory(path);
    EXPECT_EQ(inode_of(fd.get()), inode_at(same_as)) << path;
  }
  for (const std::string& bad : {abs + "/missing", abs + "/a/file", abs + "/a/file/", abs + "/a/missing/b"}) {
    EXPECT_FALSE(open_directory(bad).valid()) << bad;
  }
  // Relative forms and "" start from the current directory.
  const std::string back = real_path(".");
  ASSERT_EQ(::chdir(abs.c_str()), 0);
  EXPECT_EQ(inode_of(open_directory("").get()), inode_at(abs));
  EXPECT_EQ(inode_of(open_directory("a/b/").get()), inode_at(abs + "/a/b"));
  EXPECT_EQ(inode_of(open_directory("to_b/..").get()), inode_at(abs + "/a"));
  EXPECT_EQ(inode_of(open_directory("a/b", false).get()), inode_at(abs + "/a/b"));
  ASSERT_EQ(::chdir(back.c_str()), 0);
}

// A pattern whose directory part is longer than the system's path limit
// still finds its files, and each converts as it would anywhere else.
TEST(LongPaths, DirectoryPartLongerThanThePathLimit) {
  ScratchDir dir;
  UniqueFd deepest;
  const std::string deep = make_deep_directory(dir.path(), 20, deepest);  // 5,019 bytes
  ASSERT_GT(deep.size(), std::size_t{4096});
  const std::map<std::string, Bytes> files = {{"a.tga", image(6, 3, 1)}, {"b.tga", image(30, 7, 2)}};
  for (const auto& [name, bytes] : files) {
    const int fd = ::openat(deepest.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  ASSERT_EQ(::mkdirat(deepest.get(), "sub.tga", 0755), 0);  // a directory is still no file

  for (const std::string& pattern : {deep + "/*.TGA", "./" + deep + "//?.tga"}) {
    const auto r = test::run_dorvex({pattern, "-nd"}, test::in_dir(dir.path()));
    EXPECT_EQ(r.out, "mode: no dithering\n" + kSetUp + "a.tga\nb.tga\n") << pattern.substr(0, 20);
    EXPECT_EQ(pcx_files(dir.path()), reference_outputs(files, {"-nd"}));
    ::unlink(dir.file("A.pcx").c_str());
    ::unlink(dir.file("B.pcx").c_str());
  }
  // A missing directory of that length finds nothing, as a short one does.
  const auto r = test::run_dorvex({deep + "/missing/*.tga"}, test::in_dir(dir.path()));
  EXPECT_EQ(r.out, kSetUp);

  const UniqueFd top(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  empty_directory(top.get());
}

}  // namespace
}  // namespace dorvex
