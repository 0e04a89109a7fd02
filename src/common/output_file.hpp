// An output file that appears only when it was written completely, and that
// replaces an existing file of its name only as far as rewriting that file in
// place would have been allowed.
//
// The bytes go through a buffer into a temporary file in the final name's
// directory: an unnamed one (O_TMPFILE) where the file system allows it,
// otherwise a hidden ".dorvex-XXXXXX". finish() gives it its name once it is
// written: an unnamed file whose name is free is linked to it straight away
// (a link never replaces anything), otherwise the file gets the name by a
// rename over it after a clean close, so a failed write never leaves a
// partial file behind nor damages an existing file of that name.
//
// Signals: while a named temporary file exists, a handler removes it before
// the process dies of any signal whose default action ends it (the clean-up
// signals of cleanup_signals.hpp, and the faults: SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP, SIGSYS), then lets that signal end it, so the
// exit status shows it. Only SIGKILL can leave one behind. The clean-up
// signals are blocked in the calling thread while a temporary file is
// created, linked, renamed or removed, and a handler that another thread
// takes meanwhile waits for that to end, so other threads need not block
// anything. A signal ignored, or given another handler, before the first
// open() keeps that.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/posix_file.hpp"

namespace dorvex {

// True if the signal `signal_number` would end the process through the
// clean-up above: its action is the default one or the clean-up's handler.
// False where it is ignored or another handler (one the program's host
// installed, such as a fuzzing engine's timer) takes it.
bool signal_ends_with_cleanup(int signal_number);

class OutputFile {
 public:
  // Length of a temporary name (".dorvex-" and six letters or digits) with
  // its terminating zero.
  static constexpr std::size_t kTempNameBytes = 15;
  // Named temporary files that may exist at once in the process, over all
  // OutputFiles: the signal handler's table has a slot for each, and open()
  // fails where none is free and no unnamed file can be made.
  static constexpr int kCleanupSlots = 128;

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
  // `signals_held`: the caller blocks the clean-up signals already (a
  // CleanupSignalsBlocked of its own, or a mask that blocks them), which
  // spares blocking them here.
  //
  // With `replaced`, a file that had the final name is not freed here (a
  // large one's blocks can take the file system a long time to free): the
  // new file and the old one exchange names, and `replaced` names the old
  // one at its temporary name, for the caller to remove, also before the
  // process dies of a signal (the handler does not know of it). Left empty
  // where nothing was replaced, or where the file system cannot exchange
  // names (a rename over it then serves).
  struct Replaced {
    UniqueFd directory;              // where it is; invalid: the current directory
    char name[kTempNameBytes] = {};  // "" if none
  };
  bool finish(bool signals_held = false, Replaced* replaced = nullptr);

  // Abandons the file being written and removes it.
  void discard();

  // True from a successful open() until finish() or discard().
  bool in_progress() const { return fd_.valid(); }

  // The errno of the first failed write to the file begun last, 0 if none
  // failed (a later close or rename leaves its reason in errno).
  int write_error() const { return write_error_; }

  // Removes the named temporary file, if one is being written: for a caller
  // that takes the signals itself (the handler's slots then serve only the
  // faults), as its last act before the process dies of one, with every
  // other use of this file kept out.
  void remove_temporary_now() const;

 private:
  void flush();
  bool create_unnamed();
  bool create_named();
  bool link_unnamed(char (&temp)[kTempNameBytes]);
  // Gives the file at `temp` the final name by an exchange; the old file's
  // temporary name goes to `replaced`.
  bool exchange_into_place(const char* temp, Replaced& replaced);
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
  int write_error_ = 0;
  bool name_free_ = false;  // no entry had the final name when the file was begun
  unsigned new_file_mode_;
  enum class ProcLinks { untried, present, missing };
  ProcLinks proc_links_ = ProcLinks::untried;  // whether /proc can name an unnamed file
};

}  // namespace dorvex
