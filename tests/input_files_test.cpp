// Inputs that are not what the search listed or what a plain file is: a
// found file that vanishes or changes kind before it is opened, FIFOs,
// sockets and devices that match the pattern, file names that are no plain
// text, and palette files that are no regular files. The batch goes on, and
// every other output is byte for byte what a run without them gives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "convert/tga_convert.hpp"
#include "run/driver.hpp"
#include "run/file_search.hpp"
#include "support/capture.hpp"
#include "support/fault_support.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::image;
using test::kSetUp;
using test::label_of;
using test::OpenWatch;
using test::pcx_files;
using test::reference_outputs;
using test::ScratchDir;
using test::set_up_run;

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

}  // namespace
}  // namespace dorvex
