// An output file that appears only when it was written completely, and that
// replaces an existing file of its name only as far as rewriting that file in
// place would have been allowed.
//
// The bytes go through a buffer into a temporary file in the final name's
// directory: an unnamed one (O_TMPFILE) where the file system allows it,
// otherwise a hidden ".dorvex-XXXXXX". finish() gives it its name after a
// clean close, by a rename over the final name, so a failed write never leaves
// a partial file behind nor damages an existing file of that name.
//
// Signals: while a named temporary file exists, a handler removes it before
// the process dies of any signal whose default action ends it (the outside
// ones: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGVTALRM, SIGPROF,
// SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO, SIGPWR, SIGSTKFLT and
// the real-time signals; and the faults: SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS), then lets that signal end it, so the exit status
// shows it. Only SIGKILL can leave one behind. The outside signals are held
// back in the calling thread while a temporary file is created, linked,
// renamed or removed, and a handler that another thread takes meanwhile waits
// for that to end, so other threads need not block anything. A signal
// ignored, or given another handler, before the first open() keeps that.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/posix_file.hpp"

namespace dorvex {

class OutputFile {
 public:
  // `buffer_bytes` is the largest reserve() the caller will ask for.
  explicit OutputFile(std::size_t buffer_bytes);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Starts a new file that will be called `name`; false if it cannot be
  // created: the name is a directory (or a link to one), an existing regular
  // file that this process could not open for writing, or no temporary file
  // can be made. A symbolic link or FIFO of that name will be replaced by the
  // new file, never written through. The new file gets 0666 less the umask; a
  // replaced regular file's owner, group and permission bits are kept where
  // this process may set them, its setuid, setgid and sticky bits never.
  bool open(const std::string& name);

  // Space for up to `count` bytes at the end of the buffer; confirm with
  // commit().
  std::uint8_t* reserve(std::size_t count);
  void commit(std::size_t count) { used_ += count; }

  // Appends `count` bytes.
  void write(const std::uint8_t* data, std::size_t count);

  // Flushes, closes and renames the file into place; false if any write,
  // the close or the rename failed, in which case nothing remains of it.
  bool finish();

  // Abandons the file being written and removes it.
  void discard();

  // Length of a temporary name (".dorvex-" and six letters or digits) with
  // its terminating zero.
  static constexpr std::size_t kTempNameBytes = 15;

 private:
  void flush();
  bool create_unnamed();
  bool create_named();
  bool link_unnamed(char (&temp)[kTempNameBytes]);
  // Both with the signals held: removes the named temporary file, or only
  // forgets it once it has its final name.
  void remove_named();
  void forget_named();

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  UniqueFd fd_;
  // Where the *at calls find the final name: its directory, or the current
  // one for a bare name.
  int directory() const { return directory_.valid() ? directory_.get() : AT_FDCWD; }

  UniqueFd directory_;              // the final name's directory (O_PATH), if it has one
  std::string final_name_;          // the final name within it
  char temp_name_[kTempNameBytes];  // the named temporary file, "" if unnamed
  int cleanup_slot_ = -1;           // where the signal handler finds temp_name_
  bool failed_ = false;
  unsigned new_file_mode_;
  enum class ProcLinks { untried, present, missing };
  ProcLinks proc_links_ = ProcLinks::untried;  // whether /proc can name an unnamed file
};

}  // namespace dorvex
