/*
 * Checks the name matcher and the ASCII upper-casing on tables of literals, then runs the file
 * search on real scratch directories. The search tests compare names in the order returned, so
 * they pin down the sorting as well as the selection. One of them also reaches each found file
 * through the directory handle kept in the result.
 */
#include "run/file_search.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace dorvex {
namespace {

TEST(WildcardMatch, Cases) {
  // Letters match in either case, but only ASCII ones: byte 0xE9 does not match 0xC9. Brackets are
  // literal, and "*.*" needs a real dot. A star may have to give up its first fit: for "*X?" on
  // "aaXbXc", stopping at the first X leaves "Xc" over, so the star must stretch to "aaXb".
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.TGA", "pic.tga", true},
      {"*.tga", "PIC.TGA", true},
      {"*.TGA", "pic.tga.bak", false},
      {"*", "anything", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"p?c.tga", "pic.tga", true},
      {"p?c.tga", "pc.tga", false},
      {"*a*b*c", "xaxbxc", true},
      {"*a*b*c", "xaxcxb", false},
      {"a*", "a", true},
      {"**.tga", "x.tga", true},
      {"*.*", "noext", false},
      {"*.*", "a.b", true},
      {"*X?", "aaXbXc", true},
      {"ABC", "abc", true},
      {"[a]", "a", false},
      {"*.tga", "\xe9t\xe9.TGA", true},
      {"\xe9*", "\xc9x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(UpperCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(upper_case_ascii("pic_1.tga"), "PIC_1.TGA");
  EXPECT_EQ(upper_case_ascii("\xe9t\xe9-\x7f~z"), "\xe9T\xe9-\x7f~Z");
}

std::vector<std::string> names_of(const std::vector<FoundFile>& found) {
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.name);
  return names;
}

TEST(FindFiles, RegularFilesOnlyInByteOrder) {
  test::ScratchDir dir;
  // Upper case sorts first because 'A' is 0x41 and 'a' 0x61. The hidden name fits the pattern too,
  // yet must not be found.
  for (const char* n : {"b.tga", "A.TGA", "a.tga", "c.TgA", "z.txt", ".hidden.tga"}) test::write_file(dir.file(n), {1});
  ASSERT_EQ(::mkdir(dir.file("dir.tga").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.tga").c_str(), 0600), 0);
  // A link counts as what it leads to: this one is found under its own name, while the dangling
  // one and the one to a directory are not.
  ASSERT_EQ(::symlink("b.tga", dir.file("link.tga").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.file("broken.tga").c_str()), 0);
  ASSERT_EQ(::symlink("dir.tga", dir.file("dirlink.tga").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock.tga");
  // The copy below has no bound of its own; strictly less also keeps a terminating zero from the
  // cleared address.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const SearchResult search = search_files(dir.path() + "/*.tga");
  const std::vector<FoundFile>& found = search.files;
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"A.TGA", "a.tga", "b.tga", "c.TgA", "link.tga"}));
  // Each is the file of that name in the pattern's directory, which the
  // result keeps open to reach it.
  for (const auto& f : found) {
    struct stat by_path {};
    struct stat in_directory {};
    ASSERT_EQ(::stat((dir.path() + "/" + f.name).c_str(), &by_path), 0) << f.name;
    // Flag 0 follows links as stat does, so link.tga gives the inode of b.tga on both sides.
    ASSERT_EQ(::fstatat(search.directory.get(), f.name.c_str(), &in_directory, 0), 0) << f.name;
    EXPECT_EQ(in_directory.st_ino, by_path.st_ino) << f.name;
    EXPECT_EQ(in_directory.st_dev, by_path.st_dev) << f.name;
  }
  ::close(sock);
}

TEST(FindFiles, DirectoryPartAndMissingDirectory) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  test::write_file(dir.file("sub/x.tga"), {1});
  EXPECT_EQ(names_of(search_files(dir.path() + "/sub/?.TGA").files), (std::vector<std::string>{"x.tga"}));
  // A directory that does not exist gives an empty result.
  EXPECT_TRUE(search_files(dir.path() + "/nope/*").files.empty());
  EXPECT_TRUE(search_files(dir.path() + "/sub/").files.empty());  // an empty name part matches no file
  EXPECT_EQ(names_of(search_files(dir.path() + "/sub/x.tga").files), (std::vector<std::string>{"x.tga"}));
}

}  // namespace
}  // namespace dorvex
