// An output file that appears only when it was written completely. Bytes go
// through a buffer into a temporary file beside the final name; finish()
// renames it over that name after a clean close, so a failed write never
// leaves a partial file behind nor damages an existing file of that name.
#pragma once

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
  // created (the name is a directory, or no temporary file can be made).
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

 private:
  void flush();

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  UniqueFd fd_;
  std::string temp_path_;
  std::string final_path_;
  bool failed_ = false;
  unsigned new_file_mode_;
};

}  // namespace dorvex
