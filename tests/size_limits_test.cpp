// Limits a run meets: a file-size limit or a full disk that stops an output
// part-way fails only that file and keeps an older one; an image stated far
// larger than its file never turns into memory; the widest image converts.
// The batch goes on, and every other output is byte for byte what a run
// without the limit gives.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "convert/tga_convert.hpp"
#include "run/driver.hpp"
#include "support/capture.hpp"
#include "support/fault_support.hpp"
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
using test::image;
using test::kSetUp;
using test::kSwitchCases;
using test::label_of;
using test::pcx_files;
using test::reference_outputs;
using test::ScratchDir;
using test::set_up_run;
using test::SwitchCase;
using test::temporaries;
using test::three_files;
using test::without;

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

}  // namespace
}  // namespace dorvex
