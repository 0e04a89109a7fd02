#include "common/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dorvex {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  const int result = ::close(release());
  return result == 0;
}

UniqueFd open_regular_file(const std::string& path) {
  // Check the type before opening, so that a device is never opened at all,
  // and again after, in case the name was replaced in between. O_NONBLOCK
  // keeps the open of a FIFO that slipped in from waiting for a writer.
  struct stat before {};
  if (path.empty() || ::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return UniqueFd();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return UniqueFd();
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode)) return UniqueFd();
  return fd;
}

std::size_t read_at(int fd, std::uint8_t* buffer, std::size_t count, std::int64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::int64_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace dorvex
