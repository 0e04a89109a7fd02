#include "prep/word_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <new>

namespace dorvex {

namespace {

// Blocks start on a 2 MiB boundary (the huge page of x86-64 and of most
// other systems' usual setup) and hold at least 32 MiB: untouched parts take
// no memory.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLeastBlock = std::size_t{32} << 20;

}  // namespace

WordStore::~WordStore() {
  for (const Block& b : blocks_) ::munmap(b.mapping, b.length);
}

std::uint8_t* WordStore::room(std::size_t bytes) {
  if (!blocks_.empty() && blocks_.back().size - blocks_.back().used >= bytes) {
    last_room_ = bytes;
    return blocks_.back().start + blocks_.back().used;
  }
  if (!blocks_.empty() && blocks_.back().used == 0) {
    ::munmap(blocks_.back().mapping, blocks_.back().length);
    blocks_.pop_back();
  }
  const std::size_t size = std::max(kLeastBlock, (bytes + kHugePage - 1) / kHugePage * kHugePage);
  const std::size_t length = size + kHugePage;
  void* const mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(mapping);
  auto* const start = static_cast<std::uint8_t*>(mapping) + ((kHugePage - address % kHugePage) % kHugePage);
#ifdef MADV_HUGEPAGE
  ::madvise(start, size, MADV_HUGEPAGE);  // a hint: without it, the same bytes in small pages
#endif
  blocks_.push_back({mapping, length, start, size, 0});
  last_room_ = bytes;
  return start;
}

void WordStore::keep(std::size_t bytes) {
  assert(!blocks_.empty() && bytes <= last_room_);
  blocks_.back().used += bytes;
  last_room_ = 0;
}

}  // namespace dorvex
