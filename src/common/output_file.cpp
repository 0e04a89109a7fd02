#include "common/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorvex {

namespace {

unsigned current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

// Directory part of `path` including its final '/', or "" for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

OutputFile::OutputFile(std::size_t buffer_bytes)
    : buffer_(new std::uint8_t[buffer_bytes]), capacity_(buffer_bytes), new_file_mode_(0666u & ~current_umask()) {}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& name) {
  discard();
  struct stat existing {};
  unsigned mode = new_file_mode_;
  if (::stat(name.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return false;
    // Replacing a file keeps its permission bits, as rewriting it in place would.
    if (S_ISREG(existing.st_mode)) mode = static_cast<unsigned>(existing.st_mode) & 07777u;
  }
  std::string temp = directory_of(name) + ".dorvex-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = UniqueFd(fd);
  temp_path_ = std::move(temp);
  final_path_ = name;
  used_ = 0;
  failed_ = ::fchmod(fd, static_cast<mode_t>(mode)) != 0;
  return true;
}

std::uint8_t* OutputFile::reserve(std::size_t count) {
  if (capacity_ - used_ < count) flush();
  return buffer_.get() + used_;
}

void OutputFile::write(const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const std::size_t n = std::min(count, capacity_);
    std::memcpy(reserve(n), data, n);
    commit(n);
    data += n;
    count -= n;
  }
}

void OutputFile::flush() {
  std::size_t done = 0;
  // After a failure the rest of the file is dropped, but the caller goes on
  // producing it, so its side effects (the dither state) do not depend on
  // whether the disk filled up.
  while (!failed_ && done < used_) {
    const ssize_t n = ::write(fd_.get(), buffer_.get() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
}

bool OutputFile::finish() {
  if (!fd_.valid()) return false;
  flush();
  const bool closed = fd_.close();
  if (failed_ || !closed || ::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
    return false;
  }
  temp_path_.clear();
  return true;
}

void OutputFile::discard() {
  if (fd_.valid()) fd_.close();
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
  used_ = 0;
  failed_ = false;
}

}  // namespace dorvex
