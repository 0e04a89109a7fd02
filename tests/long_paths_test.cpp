// Directory parts of every form, and one longer than the system's path
// limit: its files are found and each converts as it would anywhere else.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/posix_file.hpp"
#include "support/fault_support.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::image;
using test::kSetUp;
using test::pcx_files;
using test::real_path;
using test::reference_outputs;
using test::ScratchDir;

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
