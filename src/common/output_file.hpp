// An output file that appears only when it was written completely, and that
// replaces an existing file of its name only as far as rewriting that file in
// place would have been allowed.
//
// The bytes go through a buffer into a temporary file in the final name's
// directory: an unnamed one (O_TMPFILE) where the file system allows it,
// otherwise a hidden ".dorvex-XXXXXX". An unnamed file is linked to a name
// through its descriptor (AT_EMPTY_PATH), or through /proc where the kernel
// refuses that to this process. place() gives it its name once it is
// written: an unnamed file whose name is free is linked to it straight away
// (a link never replaces anything), otherwise the file and what has the name
// exchange names after a clean close, so a failed write never leaves a
// partial file behind nor damages an existing file of that name. The file
// then stays provisional until settle(): the file it replaced keeps the
// hidden name meanwhile, and a signal that ends the process takes the new
// file back (removes it, or puts the replaced file back under the name).
// settle() removes that hidden name at once.
//
// Signals: from open() until it is settled or dropped, an OutputFile holds a
// clean-up slot (cleanup_signals.hpp), so that a signal that ends the process
// first removes its temporary file or takes it back. The clean-up signals are
// blocked in the calling thread only while a name is created, linked, renamed
// or removed, so other threads need not block anything.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cleanup_signals.hpp"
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
  // file that this process could not open for writing, every clean-up slot
  // is taken, or no temporary file can be made. A symbolic link or FIFO of
  // that name will be replaced by the new file, never written through. The new file gets 0666 less the umask; a
  // replaced regular file's owner, group and permission bits are kept where
  // this process may set them, its setuid, setgid and sticky bits never.
  bool open(const std::string& name);

  // As open(name), but where the new file is to be an unnamed one in the
  // current directory (`name` has no directory part) and `spare` holds a
  // file that make_spare(new_file_mode()) made, it is that file: `spare` is
  // then taken (left invalid), otherwise left as it was. The outcome is
  // open(name)'s either way.
  bool open(const std::string& name, UniqueFd& spare);

  // An empty unnamed file in the current directory with the permission bits
  // `mode`, made ahead for an open() to take (nothing names it, so it
  // vanishes with its last descriptor, or with the process); invalid where it
  // cannot be made.
  static UniqueFd make_spare(unsigned mode);

  // The permission bits a new output gets: 0666 less the umask this was made
  // under.
  unsigned new_file_mode() const { return new_file_mode_; }

  // Whether no entry had the final name when the file in progress (or the
  // one begun last) was begun.
  bool name_was_free() const { return name_free_; }

  // Space for `count` bytes (at most the constructor's `buffer_bytes`) at
  // the end of the buffer; confirm with commit().
  std::uint8_t* reserve(std::size_t count);
  void commit(std::size_t count) { used_ += count; }

  // Appends `count` bytes.
  void write(const std::uint8_t* data, std::size_t count);

  // Sends every byte appended so far to the file; a failure is kept for
  // finish() and place(), which then have only the names and the close to
  // do.
  void flush();

  // Flushes, closes and puts the file in place for good; false if any
  // write, the close or giving it its name failed, in which case nothing
  // remains of it. `signals_held`: the caller blocks the clean-up signals
  // already (a CleanupSignalsBlocked of its own, or a mask that blocks
  // them), which spares blocking them here. A file it replaces goes by a
  // rename over it; with `last_descriptor` its blocks are not freed here (a
  // large file's blocks can take the file system a long time to free): the
  // names are exchanged, its name is removed at once all the same, and
  // `last_descriptor` receives its last descriptor, whose close frees them.
  bool finish(bool signals_held = false, UniqueFd* last_descriptor = nullptr);

  // As finish(), but the file stays provisional until settle(): a signal
  // that ends the process meanwhile takes it back (cleanup_signals.hpp), and
  // the file it replaced keeps a hidden name for that. Where the file system can neither exchange names nor
  // link, a replaced file is renamed over and cannot come back: the file is
  // then in place for good at once.
  bool place(bool signals_held = false);

  // Makes a placed file stay and removes the hidden name of the file it
  // replaced, if any; `last_descriptor` as for finish().
  void settle(bool signals_held = false, UniqueFd* last_descriptor = nullptr);

  // Abandons the file being written and removes it.
  void discard();

  // True from a successful open() until finish(), place() or discard().
  bool in_progress() const { return fd_.valid(); }

  // The errno of the first failed write to the file begun last, 0 if none
  // failed (a later close or rename leaves its reason in errno).
  int write_error() const { return write_error_; }

 private:
  // open() of `name`, with the spare (or none) it was offered.
  bool begin(const std::string& name, UniqueFd* spare);
  // Makes the new file an unnamed one, or takes `spare` (if not null and
  // valid) for it where the final name's directory is the current one.
  bool create_unnamed(UniqueFd* spare);
  bool create_named();
  // Links the unnamed file to `name` in its directory; false (errno from
  // linkat) if that fails.
  bool link_to(const char* name);
  bool link_unnamed(char (&temp)[kTempNameBytes]);
  bool link_aside(char (&name)[kTempNameBytes]);
  // Flushes, closes and gives the file its final name; `keep_replaced` and
  // `look_at_replaced` as for put_in_place.
  bool give_name(bool signals_held, bool keep_replaced, bool look_at_replaced = true);
  // With the signals held: gives the file at `temp` the final name. With
  // `keep_replaced`, by an exchange where the file system can, recorded as
  // placed (with `look_at_replaced`, refused where what had the name is a
  // directory; otherwise the caller tells that); otherwise by a rename over
  // what has it.
  bool put_in_place(const char (&temp)[kTempNameBytes], bool keep_replaced, bool look_at_replaced);
  // With the signals held: records in the clean-up slot that the file now
  // has the final name, and that the file it replaced has the name `old`
  // ("" if it replaced nothing).
  void record_placed(const char (&old)[kTempNameBytes]);
  void release_slot();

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
  CleanupSlot* slot_ = nullptr;     // what the signal handler undoes, while open or placed
  bool failed_ = false;
  int write_error_ = 0;
  bool name_free_ = false;  // no entry had the final name when the file was begun
  // From place() to settle(): the file has the final name, and the one it
  // replaced has the hidden name old_name_ ("" if none).
  bool placed_ = false;
  char old_name_[kTempNameBytes];
  dev_t placed_device_ = 0;  // the file, as the slot tells it
  ino_t placed_inode_ = 0;
  unsigned new_file_mode_;
  enum class ProcLinks { untried, present, missing };
  ProcLinks proc_links_ = ProcLinks::untried;  // whether /proc can name an unnamed file
  bool links_by_descriptor_ = true;            // false once the kernel refused an AT_EMPTY_PATH link
};

}  // namespace dorvex
