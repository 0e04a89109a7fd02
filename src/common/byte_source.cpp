/*
 * Turns open files and in-memory arrays into ByteSource values by pairing an untyped context
 * pointer with a read and a size function. The casts back from that pointer are unchecked, so each
 * factory must pair its object with functions written for exactly that type.
 */
#include "common/byte_source.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace dorvex {

namespace {

std::size_t read_file(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  // A larger offset would turn negative in the signed cast below, so it reads as past the end.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return read_at(static_cast<const UniqueFd*>(context)->get(), out, count, static_cast<std::int64_t>(offset));
}

std::int64_t size_of_file(const void* context) { return file_size(static_cast<const UniqueFd*>(context)->get()); }

std::size_t read_sized_file(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  // Passes the address of the `fd` member, because read_file casts its context to UniqueFd.
  return read_file(&static_cast<const SizedFile*>(context)->fd, offset, out, count);
}

std::int64_t size_of_sized_file(const void* context) { return static_cast<const SizedFile*>(context)->size; }

std::size_t read_memory(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  const auto& bytes = *static_cast<const std::span<const std::uint8_t>*>(context);
  if (offset >= bytes.size()) return 0;
  // The check above keeps this subtraction from wrapping: with 10 bytes, offset 8 and count 4, n
  // is 2.
  const std::size_t n = std::min<std::size_t>(count, bytes.size() - static_cast<std::size_t>(offset));
  // n is 0 here only when count is 0; memcpy must not get a null `out` even then.
  if (n > 0) std::memcpy(out, bytes.data() + offset, n);
  return n;
}

std::int64_t size_of_memory(const void* context) {
  return static_cast<std::int64_t>(static_cast<const std::span<const std::uint8_t>*>(context)->size());
}

}  // namespace

ByteSource file_source(const UniqueFd& fd) { return {&fd, read_file, size_of_file}; }
ByteSource file_source(const SizedFile& file) { return {&file, read_sized_file, size_of_sized_file}; }

// The context is the span's own address, so reassigning the span changes what the source reads.
ByteSource memory_source(const std::span<const std::uint8_t>& bytes) { return {&bytes, read_memory, size_of_memory}; }

}  // namespace dorvex
