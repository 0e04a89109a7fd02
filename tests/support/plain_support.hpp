// Helpers without any test framework, shared by the tests and the fuzz
// targets: deterministic number generators, a directory listing and a strict
// PCX row decoder. Each reports a problem instead of failing a test, so that
// either kind of caller can act on it in its own way.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorvex::test {

using Bytes = std::vector<std::uint8_t>;

// xorshift64: the same numbers on every machine; `state` must not be 0.
struct XorShift64 {
  std::uint64_t state;
  // The next number's upper 32 bits.
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 32);
  }
};

// A 32-bit linear congruential generator; its upper bits are the better ones.
struct Lcg32 {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
};

// Names in `dir` (hidden ones included, "." and ".." not), sorted; nullopt if
// the directory cannot be read.
inline std::optional<std::vector<std::string>> directory_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The rows of the PCX file `file` as palette indices: `height` rows of
// `width` indices each, coded from byte 128 up to the 769-byte trailer. On a
// malformed file (a run of length 0, a run crossing the end of a row, data
// ending early or left over) nullopt, with what was wrong in `problem`.
inline std::optional<std::vector<Bytes>> decode_pcx_rows(const Bytes& file, unsigned width, unsigned height,
                                                         std::string& problem) {
  if (file.size() < 128 + 769) {
    problem = "PCX file too short: " + std::to_string(file.size()) + " bytes";
    return std::nullopt;
  }
  const std::size_t data_end = file.size() - 769;
  std::size_t pos = 128;
  std::vector<Bytes> rows(height);
  for (unsigned y = 0; y < height; ++y) {
    Bytes& row = rows[y];
    row.reserve(width);
    while (row.size() < width) {
      if (pos >= data_end) {
        problem = "PCX data ends in row " + std::to_string(y);
        return std::nullopt;
      }
      const std::uint8_t b = file[pos++];
      if (b < 0xC0) {
        row.push_back(b);
        continue;
      }
      if (b == 0xC0 || pos >= data_end) {
        problem = "bad count byte at " + std::to_string(pos - 1);
        return std::nullopt;
      }
      if (row.size() + (b - 0xC0u) > width) {
        problem = "a run crosses the end of row " + std::to_string(y);
        return std::nullopt;
      }
      row.insert(row.end(), b - 0xC0u, file[pos++]);
    }
  }
  if (pos != data_end) {
    problem = std::to_string(data_end - pos) + " bytes left over after the rows";
    return std::nullopt;
  }
  return rows;
}

}  // namespace dorvex::test
