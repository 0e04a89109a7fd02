// Thin POSIX file layer: an owning descriptor, opening of regular files only,
// directories opened whatever the length of their path, and positioned reads
// that report how much they got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvex {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release();
  // Closes the descriptor now; false if close reported an error.
  bool close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading if it names a regular file (after following
// symbolic links). Directories, FIFOs, sockets and devices are refused without
// ever blocking; the result is invalid on any failure.
UniqueFd open_regular_file(const std::string& path);

// As open_regular_file, for `path` relative to the directory `directory_fd`
// (AT_FDCWD: the current directory).
UniqueFd open_regular_file_at(int directory_fd, const std::string& path);

// As above, and sets `size` to the file's size in bytes as it was opened (left
// alone on failure).
UniqueFd open_regular_file_at(int directory_fd, const std::string& path, std::int64_t& size);

// Opens the directory `path` (absolute or relative, "" for the current
// directory) one component at a time, so that a path longer than the system's
// limit on path names works too: for reading its entries, or with
// `for_listing` false only as a place for the *at calls (O_PATH); invalid on
// any failure.
UniqueFd open_directory(const std::string& path, bool for_listing = true);

// Reads up to `count` bytes at `offset`, retrying short reads; returns the
// number of bytes read, which is less than `count` only at end of file or on
// an error.
std::size_t read_at(int fd, std::uint8_t* buffer, std::size_t count, std::int64_t offset);

// Size in bytes of the open file `fd`, or -1 if it cannot be told.
std::int64_t file_size(int fd);

}  // namespace dorvex
