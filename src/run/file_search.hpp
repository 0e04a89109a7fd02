// The file search behind the command-line pattern. The pattern is split at
// its last '/': the part before is the directory to search (as given; none
// means the current directory), the part after holds the wildcards. '?'
// matches exactly one byte, '*' any run of bytes including none, and letters
// match without regard to ASCII case, so "*.TGA" finds "pic.tga". Only
// regular files are found (a symbolic link counts as what it points to), never
// names beginning with '.'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvex {

struct FoundFile {
  std::string name;  // the name as it stands in the directory
  std::string path;  // where to open it: the pattern's directory part + name
};

// True if `name` matches the wildcard `pattern`.
bool wildcard_match(std::string_view pattern, std::string_view name);

// Every file that matches `pattern`, in ascending byte order of the names. The
// directory is listed once, so files created afterwards are not found; a
// directory that cannot be read gives no files.
std::vector<FoundFile> find_files(std::string_view pattern);

// `name` with the 26 small ASCII letters changed to capitals, every other byte
// left as it is.
std::string upper_case_ascii(std::string_view name);

}  // namespace dorvex
