#include "common/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

UniqueFd open_regular_file(const std::string& path) { return open_regular_file_at(AT_FDCWD, path); }

UniqueFd open_regular_file_at(int directory_fd, const std::string& path) {
  std::int64_t size = 0;
  return open_regular_file_at(directory_fd, path, size);
}

UniqueFd open_regular_file_at(int directory_fd, const std::string& path, std::int64_t& size) {
  // Check the type before opening, so that a device is never opened at all,
  // and again after, in case the name was replaced in between. O_NONBLOCK
  // keeps the open of a FIFO that slipped in from waiting for a writer.
  struct stat before {};
  if (path.empty() || ::fstatat(directory_fd, path.c_str(), &before, 0) != 0 || !S_ISREG(before.st_mode)) {
    return UniqueFd();
  }
  UniqueFd fd(::openat(directory_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return UniqueFd();
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode)) return UniqueFd();
  size = static_cast<std::int64_t>(after.st_size);
  return fd;
}

UniqueFd open_directory(const std::string& path, bool for_listing) {
  constexpr int kStep = O_PATH | O_DIRECTORY | O_CLOEXEC;
  const int last = for_listing ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : kStep;
  // Each component is looked up in the one before, as the kernel's own walk
  // would do (symbolic links followed, ".." the physical parent), so no single
  // call ever sees more than one name.
  UniqueFd dir;
  std::size_t at = 0;
  if (!path.empty() && path[0] == '/') {
    dir = UniqueFd(::open("/", kStep));
    if (!dir.valid()) return UniqueFd();
  }
  std::string component;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at == path.size()) break;
    const std::size_t end = std::min(path.find('/', at), path.size());
    component.assign(path, at, end - at);
    at = end;
    while (at < path.size() && path[at] == '/') ++at;
    const int flags = at == path.size() ? last : kStep;
    UniqueFd next(::openat(dir.valid() ? dir.get() : AT_FDCWD, component.c_str(), flags));
    if (!next.valid()) return UniqueFd();
    if (at == path.size()) return next;
    dir = std::move(next);
  }
  // No component at all: "" or nothing but slashes.
  return UniqueFd(::openat(dir.valid() ? dir.get() : AT_FDCWD, ".", last));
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
