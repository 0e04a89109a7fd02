#include "common/output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/cleanup_signals.hpp"

namespace dorvex {

namespace {

unsigned current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

constexpr unsigned kPermissionBits = 0777u;
constexpr int kNameAttempts = 64;
constexpr char kNoName[kTempNameBytes] = {};

// A fresh hidden name ".dorvex-XXXXXX"; creating it with O_EXCL (or linking
// to it) tells whether it is free.
void make_temp_name(char (&name)[kTempNameBytes]) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kLetterCount = sizeof kLetters - 1;
  unsigned char noise[6] = {};
  if (::getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                      (static_cast<std::uint64_t>(::getpid()) << 44);
    for (unsigned char& n : noise) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      n = static_cast<unsigned char>(x >> 56);
    }
  }
  std::memcpy(name, ".dorvex-", 8);
  for (std::size_t i = 0; i < sizeof noise; ++i) name[8 + i] = kLetters[noise[i] % kLetterCount];
  name[8 + sizeof noise] = '\0';
}

// The /proc name by which linkat reaches the open file `fd`.
std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the new file `fd` the owner and group of the file `old` it replaces,
// as far as this process may. Without the group (a user may only choose among
// its own groups), the group bits of `mode` are cut to what others had, so
// that no group gets access it did not have before.
void keep_owner(int fd, const struct stat& old, unsigned& mode) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
  if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return;
  mode = (mode & ~070u) | (mode & ((mode & 07u) << 3));
}

// False where the rename over `existing` in the directory `dir` would be
// refused: in a sticky directory (as /tmp) only the entry's owner, the
// directory's owner and root may replace it. Told before any pixel is read,
// rather than as a failed rename after the whole conversion.
bool may_replace_in(int dir, const struct stat& existing) {
  // Root and the entry's owner may in any directory, which spares them a
  // look at it (a directory that cannot be looked at fails the output's
  // creation all the same).
  const uid_t me = ::geteuid();
  if (me == 0 || me == existing.st_uid) return true;
  struct stat d {};
  if (::fstatat(dir, ".", &d, 0) != 0) return false;
  return (d.st_mode & S_ISVTX) == 0 || me == d.st_uid;
}

}  // namespace

OutputFile::OutputFile(std::size_t buffer_bytes)
    : buffer_(new std::uint8_t[buffer_bytes]),
      capacity_(buffer_bytes),
      temp_name_(),
      old_name_(),
      new_file_mode_(0666u & ~current_umask()) {}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& name) { return begin(name, nullptr); }

bool OutputFile::open(const std::string& name, UniqueFd& spare) { return begin(name, &spare); }

UniqueFd OutputFile::make_spare(unsigned mode) {
  UniqueFd fd(::openat(AT_FDCWD, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.valid() && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) fd.close();
  return fd;
}

bool OutputFile::begin(const std::string& name, UniqueFd* spare) {
  discard();
  // Even an unnamed file is named for a moment before it is in place, and
  // then stays provisional.
  install_cleanup_handler();
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    directory_ = open_directory(name.substr(0, slash + 1), false);
    if (!directory_.valid()) return false;
  }
  final_name_ = slash == std::string::npos ? name : name.substr(slash + 1);
  if (final_name_.empty()) return false;
  const int dir = directory();

  struct stat existing {};
  unsigned mode = new_file_mode_;
  bool replacing = false;
  name_free_ = false;
  if (::fstatat(dir, final_name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory in the way, or a link to one, is never replaced.
    if (S_ISDIR(existing.st_mode)) return false;
    struct stat target {};
    if (S_ISLNK(existing.st_mode) && ::fstatat(dir, final_name_.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      return false;
    }
    if (!may_replace_in(dir, existing)) return false;
    // A regular file is replaced only where it could have been rewritten in
    // place: with write permission, which root always has. A link or FIFO is
    // replaced as it stands, since it is never written through.
    if (S_ISREG(existing.st_mode)) {
      if (::faccessat(dir, final_name_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return false;
      replacing = true;
      mode = static_cast<unsigned>(existing.st_mode) & kPermissionBits;
    }
  } else if (errno == ENOENT) {
    name_free_ = true;
  } else {
    return false;
  }

  slot_ = claim_cleanup_slot();
  if (slot_ == nullptr) return false;
  const bool spare_offered = spare != nullptr && spare->valid();
  if (!create_unnamed(spare) && !create_named()) {
    release_slot();
    return false;
  }
  used_ = 0;
  // A spare has the bits of a new file already.
  if (spare_offered && !spare->valid() && !replacing) return true;
  if (replacing) keep_owner(fd_.get(), existing, mode);
  failed_ = ::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0;
  return true;
}

void OutputFile::release_slot() {
  release_cleanup_slot(*slot_);
  slot_ = nullptr;
}

bool OutputFile::create_unnamed(UniqueFd* spare) {
  if (proc_links_ == ProcLinks::missing) return false;
  const bool take_spare = spare != nullptr && spare->valid() && !directory_.valid();
  UniqueFd fd =
      take_spare ? std::move(*spare) : UniqueFd(::openat(directory(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  // place() may have to name the file through /proc (link_to); where that
  // is not mounted, named temporary files serve instead. Tried once.
  if (proc_links_ == ProcLinks::untried) {
    proc_links_ = ::access(proc_name(fd.get()).c_str(), F_OK) == 0 ? ProcLinks::present : ProcLinks::missing;
    if (proc_links_ == ProcLinks::missing) {
      if (take_spare) *spare = std::move(fd);
      return false;
    }
  }
  fd_ = std::move(fd);
  temp_name_[0] = '\0';
  return true;
}

bool OutputFile::create_named() {
  const TemporaryNameSection section;
  CleanupSlot& slot = *slot_;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    make_temp_name(temp_name_);
    const int fd = ::openat(directory(), temp_name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = UniqueFd(fd);
      std::memcpy(slot.name, temp_name_, kTempNameBytes);
      slot.directory.store(directory());
      slot.state.store(CleanupSlot::kTemporary);
      return true;
    }
    if (errno != EEXIST) break;
  }
  temp_name_[0] = '\0';
  return false;
}

// A second name for what has the final name, made where the file system
// cannot exchange names; false (errno from linkat) if it cannot be made.
bool OutputFile::link_aside(char (&name)[kTempNameBytes]) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    make_temp_name(name);
    if (::linkat(directory(), final_name_.c_str(), directory(), name, 0) == 0) return true;
    if (errno != EEXIST) break;
  }
  return false;
}

bool OutputFile::link_to(const char* name) {
  if (links_by_descriptor_) {
    if (::linkat(fd_.get(), "", directory(), name, AT_EMPTY_PATH) == 0) return true;
    // A kernel that allows such links only with CAP_DAC_READ_SEARCH (before
    // Linux 6.10, even for files this process opened) says ENOENT, one
    // without AT_EMPTY_PATH for linkat EINVAL, a sandbox that refuses the
    // call EPERM: from then on through /proc, which gives the outcome the
    // descriptor's link would have given for any other reason.
    if (errno != ENOENT && errno != EINVAL && errno != EPERM) return false;
    links_by_descriptor_ = false;
  }
  return ::linkat(AT_FDCWD, proc_name(fd_.get()).c_str(), directory(), name, AT_SYMLINK_FOLLOW) == 0;
}

bool OutputFile::link_unnamed(char (&temp)[kTempNameBytes]) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    make_temp_name(temp);
    if (link_to(temp)) return true;
    if (errno != EEXIST) break;
  }
  return false;
}

std::uint8_t* OutputFile::reserve(std::size_t count) {
  assert(count <= capacity_);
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
      write_error_ = n < 0 ? errno : ENOSPC;  // a write of nothing: no room
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
}

void OutputFile::record_placed(const char (&old)[kTempNameBytes]) {
  CleanupSlot& slot = *slot_;
  slot.state.store(CleanupSlot::kClaimed);
  std::memcpy(slot.name, old, kTempNameBytes);
  std::memcpy(old_name_, old, kTempNameBytes);
  slot.final_name = final_name_.c_str();
  slot.device = placed_device_;
  slot.inode = placed_inode_;
  slot.directory.store(directory());
  slot.state.store(CleanupSlot::kPlaced);
}

bool OutputFile::put_in_place(const char (&temp)[kTempNameBytes], bool keep_replaced, bool look_at_replaced) {
  const int dir = directory();
  if (!keep_replaced) {
    if (::renameat(dir, temp, dir, final_name_.c_str()) != 0) return false;
    slot_->state.store(CleanupSlot::kClaimed);
    return true;
  }
  if (::renameat2(dir, temp, dir, final_name_.c_str(), RENAME_EXCHANGE) == 0) {
    // What had the final name now has the temporary one. A directory that
    // took the name since the file was begun goes back, as a rename over it
    // would have failed.
    struct stat old {};
    if (look_at_replaced && ::fstatat(dir, temp, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode)) {
      ::renameat2(dir, temp, dir, final_name_.c_str(), RENAME_EXCHANGE);
      return false;
    }
    record_placed(temp);
    return true;
  }
  // Without the exchange, what has the name keeps a second one for the
  // rename over it; where nothing has it, nothing needs keeping.
  char old[kTempNameBytes];
  if (link_aside(old)) {
    if (::renameat(dir, temp, dir, final_name_.c_str()) != 0) {
      ::unlinkat(dir, old, 0);
      return false;
    }
    record_placed(old);
    return true;
  }
  const bool nothing_there = errno == ENOENT;
  if (::renameat(dir, temp, dir, final_name_.c_str()) != 0) return false;
  if (nothing_there) {
    record_placed(kNoName);
  } else {
    // Where the file system cannot link either, the replaced file is gone
    // and the new one stays as it is: nothing for a signal to undo.
    slot_->state.store(CleanupSlot::kClaimed);
  }
  return true;
}

bool OutputFile::give_name(bool signals_held, bool keep_replaced, bool look_at_replaced) {
  assert(!placed_);
  if (!fd_.valid()) return false;
  flush();
  struct stat own {};
  bool ok = !failed_ && ::fstat(fd_.get(), &own) == 0;
  placed_device_ = own.st_dev;
  placed_inode_ = own.st_ino;
  const int dir = directory();
  if (temp_name_[0] == '\0') {
    // Named and put in place with the signals held, so that the name it has
    // in between cannot outlive the process.
    const TemporaryNameSection section(signals_held);
    // A name that was free is given to the file straight away (a link never
    // replaces anything); one taken, then or since, through a temporary name
    // and an exchange.
    if (ok && name_free_ && link_to(final_name_.c_str())) {
      record_placed(kNoName);
      if (fd_.close()) return true;
      // Not complete after all: the name goes again, if it is still this
      // file's.
      undo_slot(*slot_);
      old_name_[0] = '\0';
      ok = false;
    } else {
      char temp[kTempNameBytes];
      ok = ok && link_unnamed(temp);
      const bool closed = fd_.close();
      if (ok && closed && put_in_place(temp, keep_replaced, look_at_replaced)) return true;
      if (ok) ::unlinkat(dir, temp, 0);
      ok = false;
    }
  } else {
    const bool closed = fd_.close();
    const TemporaryNameSection section(signals_held);
    if (ok && closed && put_in_place(temp_name_, keep_replaced, look_at_replaced)) {
      temp_name_[0] = '\0';
      return true;
    }
    ::unlinkat(dir, temp_name_, 0);
    temp_name_[0] = '\0';
    ok = false;
  }
  release_slot();
  directory_.close();
  return ok;
}

void OutputFile::settle(bool signals_held, UniqueFd* last_descriptor) {
  assert(placed_);
  {
    const TemporaryNameSection section(signals_held);
    if (old_name_[0] != '\0') {
      // Where the caller frees the file's blocks, the name goes now all the
      // same, so that nothing named outlives a kill.
      if (last_descriptor != nullptr) {
        *last_descriptor = UniqueFd(::openat(directory(), old_name_, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      }
      ::unlinkat(directory(), old_name_, 0);
      old_name_[0] = '\0';
    }
    release_slot();
  }
  placed_ = false;
  directory_.close();
}

bool OutputFile::place(bool signals_held) {
  placed_ = give_name(signals_held, true);
  return placed_;
}

bool OutputFile::finish(bool signals_held, UniqueFd* last_descriptor) {
  // Where the replaced file keeps a hidden name, its removal tells whether a
  // directory took the name since the file was begun, which spares looking
  // at it first.
  if (!give_name(signals_held, last_descriptor != nullptr, false)) return false;
  {
    const TemporaryNameSection section(signals_held);
    const int dir = directory();
    if (old_name_[0] != '\0') {
      UniqueFd last;
      if (last_descriptor != nullptr) last = UniqueFd(::openat(dir, old_name_, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (::unlinkat(dir, old_name_, 0) != 0 && errno == EISDIR) {
        // The directory goes back, and the file with it, as a rename over
        // the directory would have failed.
        ::renameat2(dir, old_name_, dir, final_name_.c_str(), RENAME_EXCHANGE);
        ::unlinkat(dir, old_name_, 0);
        old_name_[0] = '\0';
        release_slot();
        directory_.close();
        return false;
      }
      if (last_descriptor != nullptr) *last_descriptor = std::move(last);
      old_name_[0] = '\0';
    }
    release_slot();
  }
  directory_.close();
  return true;
}

void OutputFile::discard() {
  assert(!placed_);
  if (fd_.valid()) fd_.close();
  if (temp_name_[0] != '\0') {
    const TemporaryNameSection section;
    ::unlinkat(directory(), temp_name_, 0);
    temp_name_[0] = '\0';
    release_slot();
  } else if (slot_ != nullptr) {
    release_slot();
  }
  directory_.close();
  used_ = 0;
  failed_ = false;
  write_error_ = 0;
}

}  // namespace dorvex
