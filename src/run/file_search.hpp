// The file search behind the command-line pattern. The pattern is split at
// its last '/': the part before is the directory to search (as given; none
// means the current directory), the part after holds the wildcards. '?'
// matches exactly one byte, '*' any run of bytes including none, and letters
// match without regard to ASCII case, so "*.TGA" finds "pic.tga". Only
// regular files are found (a symbolic link counts as what it points to), never
// names beginning with '.'. The directory is opened a component at a time and
// its files relative to it, so its path may be of any length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix_file.hpp"

namespace dorvex {

struct FoundFile {
  std::string name;         // the name as it stands in the directory
  bool linked = false;      // the name is a symbolic link (to a regular file)
  std::uint64_t bytes = 0;  // the file's size when it was found
};

// True if `name` matches the wildcard `pattern`.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The outcome of a search: the directory searched, kept open so that its files
// are opened relative to it (open_regular_file_at), and what was found there.
struct SearchResult {
  UniqueFd directory;            // invalid if the directory could not be opened
  std::vector<FoundFile> files;  // empty then
};

// Every file that matches `pattern`, in ascending byte order of the names. The
// directory is listed once, so files created afterwards are not found; a
// directory that cannot be read gives no files.
SearchResult search_files(std::string_view pattern);

// `name` with the 26 small ASCII letters changed to capitals, every other byte
// left as it is.
std::string upper_case_ascii(std::string_view name);

}  // namespace dorvex
