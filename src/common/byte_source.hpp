// Where a decoder reads its bytes from: a file, or a byte array in memory (for
// tests and fuzz targets). The decoders ask for bytes at an offset and for
// the total size, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/posix_file.hpp"

namespace dorvex {

struct ByteSource {
  using ReadFn = std::size_t (*)(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t count);
  using SizeFn = std::int64_t (*)(const void* context);

  const void* context;
  ReadFn read_fn;
  SizeFn size_fn;

  // Reads up to `count` bytes at `offset` into `out`; returns how many it got,
  // fewer only at the end of the bytes or on a read error.
  std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
    return read_fn(context, offset, out, count);
  }
  // The number of bytes, or -1 if it cannot be told.
  std::int64_t size() const { return size_fn(context); }
};

// Reads the open file `fd`, which must outlive the source.
ByteSource file_source(const UniqueFd& fd);

// An open file with the size it had when it was opened.
struct SizedFile {
  UniqueFd fd;
  std::int64_t size = -1;
};

// Reads `file`, which must outlive the source, and gives its size as it was
// opened, without asking the system again (once per file saves a call on
// every small file of a batch).
ByteSource file_source(const SizedFile& file);

// Reads `bytes`; the span object itself must outlive the source.
ByteSource memory_source(const std::span<const std::uint8_t>& bytes);
ByteSource memory_source(std::span<const std::uint8_t>&& bytes) = delete;

}  // namespace dorvex
