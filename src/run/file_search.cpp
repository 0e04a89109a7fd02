/*
 * Lists the regular files of one directory whose names match a pattern, ignoring ASCII case, in
 * name order. The pattern is split at its last slash, so wildcards count only in the name part.
 * The result also holds a descriptor of the directory, against which callers open the names; on
 * failure the list is simply empty.
 */
#include "run/file_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace dorvex {

namespace {

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Greedy match with one backtrack point: the last '*' seen can always absorb
  // one more byte, and no earlier '*' ever needs to be revisited.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    // Tested before the literal case, so that a '*' in the name cannot use up the pattern's '*' as
    // a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // For "*ab" on "aab", 'b' fails against the second 'a'; the star then takes the first 'a'
      // and matching resumes at n = 1.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

SearchResult search_files(std::string_view pattern) {
  const std::size_t slash = pattern.rfind('/');
  const std::string directory =
      slash == std::string_view::npos ? std::string() : std::string(pattern.substr(0, slash + 1));
  const std::string_view wildcards = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);

  SearchResult result;
  UniqueFd listed = open_directory(directory);
  if (!listed.valid()) return result;
  // The listing consumes its own descriptor; the result keeps another one on
  // the same directory for opening the files.
  result.directory = UniqueFd(::fcntl(listed.get(), F_DUPFD_CLOEXEC, 0));
  if (!result.directory.valid()) return result;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listed.get()));
  if (!dir) {
    result.directory.close();
    return result;
  }
  // The stream owns the descriptor once fdopendir succeeds, so it is given up here to avoid a
  // second close.
  listed.release();
  const int dir_fd = ::dirfd(dir.get());
  std::vector<FoundFile>& found = result.files;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name[0] == '.' || !wildcard_match(wildcards, name)) continue;
    struct stat st {};
    // Follows symbolic links, so a link to a regular file is kept, with its target's size.
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    bool linked = entry->d_type == DT_LNK;
    // Some file systems give no entry type; a failed look-up then counts as a link.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat own {};
      linked = ::fstatat(dir_fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(own.st_mode);
    }
    found.push_back({std::string(name), linked, static_cast<std::uint64_t>(st.st_size)});
  }
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return result;
}

std::string upper_case_ascii(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = fold(c);
  return upper;
}

}  // namespace dorvex
