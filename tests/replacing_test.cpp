// How an output replaces what has its name: a directory is left alone, also
// one that takes the name while the output is written; an
// output this user could not rewrite in place is refused and kept; owner,
// group and permission bits are kept but no special bit; a new output gets
// the usual mode; links and FIFOs in the way are replaced, never written
// through; an unnamed output is named by either way of linking; a name taken
// by an earlier file of the run is refused.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/output_file.hpp"
#include "common/posix_file.hpp"
#include "convert/tga_convert.hpp"
#include "run/driver.hpp"
#include "support/capture.hpp"
#include "support/fault_support.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::Child;
using test::ChildSetup;
using test::describe_status;
using test::image;
using test::kNobody;
using test::kNogroup;
using test::kNoSeccomp;
using test::kSetUp;
using test::kSwitchCases;
using test::label_of;
using test::OpenWatch;
using test::pcx_files;
using test::reference_outputs;
using test::ScratchDir;
using test::set_up_run;
using test::SwitchCase;
using test::temporaries;
using test::three_files;
using test::without;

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

struct MeanwhileCase {
  const char* label;
  bool name_held;    // a file had the name when the output was begun
  bool provisional;  // put in place by place(), else by finish()
  bool hand_back;    // finish() hands back the replaced file's descriptor
};
void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.label; }
const MeanwhileCase kMeanwhileCases[] = {
    {"free_name_finished", false, false, false},
    {"free_name_finished_handing_back", false, false, true},
    {"free_name_placed", false, true, false},
    {"held_name_finished", true, false, false},
    {"held_name_finished_handing_back", true, false, true},
    {"held_name_placed", true, true, false},
};

class DirectoryMeanwhile : public ::testing::TestWithParam<MeanwhileCase> {};

// A directory that takes the output's name after the output was begun stays,
// with what it holds, as a rename over it would leave it: the output is
// refused and nothing else is left, whichever way it is put in place.
TEST_P(DirectoryMeanwhile, StaysAndTheOutputIsRefused) {
  const MeanwhileCase& c = GetParam();
  ScratchDir dir;
  const std::string name = dir.file("OUT.pcx");
  if (c.name_held) test::write_file(name, {'o', 'l', 'd'});
  OutputFile out(4096);
  ASSERT_TRUE(out.open(name));
  const std::uint8_t bytes[] = {1, 2, 3};
  out.write(bytes, sizeof bytes);
  if (c.name_held) {
    ASSERT_EQ(::unlink(name.c_str()), 0);
  }
  ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
  test::write_file(name + "/inside", {7});

  UniqueFd replaced;
  const bool placed = c.provisional ? out.place() : out.finish(false, c.hand_back ? &replaced : nullptr);
  EXPECT_FALSE(placed);
  EXPECT_FALSE(replaced.valid());
  struct stat st {};
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(test::read_file(name + "/inside"), Bytes{7});
  EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"OUT.pcx"});
}

INSTANTIATE_TEST_SUITE_P(Ways, DirectoryMeanwhile, ::testing::ValuesIn(kMeanwhileCases), label_of<MeanwhileCase>);

// True if this process may link an unnamed file by its descriptor
// (AT_EMPTY_PATH) in `dir`: from Linux 6.10 any process may for a file it
// opened, before only one with CAP_DAC_READ_SEARCH.
bool links_by_descriptor(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const std::string probe = dir + "/probe";
  const bool linked = fd.valid() && ::linkat(fd.get(), "", AT_FDCWD, probe.c_str(), AT_EMPTY_PATH) == 0;
  if (linked) ::unlink(probe.c_str());
  return linked;
}

struct LinkCase {
  const char* label;
  bool refuse_descriptor_links;  // else links through /proc are refused
  const char* threads;
  bool older_outputs;  // every output replaces an older file, or none does
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }
const LinkCase kLinkCases[] = {
    {"proc_one_thread", true, "1", false},          {"proc_one_thread_replacing", true, "1", true},
    {"proc_four_threads", true, "4", false},        {"proc_four_threads_replacing", true, "4", true},
    {"descriptor_one_thread", false, "1", false},   {"descriptor_one_thread_replacing", false, "1", true},
    {"descriptor_four_threads", false, "4", false}, {"descriptor_four_threads_replacing", false, "4", true},
};

class OutputLinked : public ::testing::TestWithParam<LinkCase> {};

// An unnamed temporary file gets its name by either way of linking when the
// other is refused: through /proc where the kernel refuses links by
// descriptor, by its descriptor without /proc's. The outputs, new or
// replacing older files, and the lines are those of a run free to link.
TEST_P(OutputLinked, ByEitherWayWhenTheOtherIsRefused) {
  const LinkCase& c = GetParam();
  ScratchDir dir;
  if (!UniqueFd(::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)).valid()) {
    GTEST_SKIP() << "the file system of " << dir.path() << " has no unnamed files (O_TMPFILE)";
  }
  if (!c.refuse_descriptor_links && !links_by_descriptor(dir.path())) {
    GTEST_SKIP() << "this kernel refuses this process links by descriptor";
  }
  const auto files = put_three_files(dir.path());
  if (c.older_outputs) {
    for (const char* name : {"A.pcx", "B.pcx", "C.pcx"}) test::write_file(dir.file(name), {'o', 'l', 'd'});
  }
  ChildSetup setup;
  setup.cwd = dir.path();
  setup.threads = c.threads;
  setup.refuse_descriptor_links = c.refuse_descriptor_links;
  setup.refuse_proc_links = !c.refuse_descriptor_links;
  Child child({"*.tga"}, setup);
  std::string out;
  const int status = child.finish(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are refused here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe_status(status);
  EXPECT_EQ(out, kSetUp + "a.tga\nb.tga\nc.tga\n");
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(pcx_files(dir.path()), reference_outputs(files, {}));
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputLinked, ::testing::ValuesIn(kLinkCases), label_of<LinkCase>);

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

}  // namespace
}  // namespace dorvex
