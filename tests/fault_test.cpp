// Faults the converter must survive: output that cannot be written part-way
// (file-size limit, full disk), an output name that is a directory, a found
// file that vanishes or changes kind before it is opened, a stated image far
// larger than its file, FIFOs and devices that match the pattern, file names
// that are no plain text, and palette files that are no regular files. In
// every case the batch goes on, and every other file's output is byte for
// byte what a run without the fault gives.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <ostream>

#include "image/tga_convert.hpp"
#include "run/driver.hpp"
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
  run->settings.no_dither = no_dither;
  test::Capture ignored;
  set_up_palette(*run, ignored.file());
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
      convert_and_report(in.file("gone.tga"), "GONE.TGA", out.path(), *run, scratch, console.file());
      EXPECT_EQ(console.text(), "Cannot open GONE.TGA.\n");
      EXPECT_TRUE(test::list_dir(out.path()).empty());
      EXPECT_EQ(run->dither_error.r, 0);
      EXPECT_EQ(run->dither_error.g, 0);
      EXPECT_EQ(run->dither_error.b, 0);

      convert_and_report(in.file("next.tga"), "NEXT.TGA", out.path(), *run, scratch, console.file());
      EXPECT_EQ(console.text(), "Cannot open GONE.TGA.\n");
    }
    {
      test::Capture console;
      ConvertScratch other;
      convert_and_report(in.file("next.tga"), "NEXT.TGA", expected_dir.path(), *fresh, other, console.file());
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
  convert_and_report(in.file("huge.tga"), "HUGE.TGA", out.path(), *run, scratch, console.file());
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
    std::string program = DORVEX_BINARY;
    std::string arg = pattern;
    char* argv[] = {program.data(), arg.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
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

}  // namespace
}  // namespace dorvex
