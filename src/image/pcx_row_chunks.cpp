#include "image/pcx_row_chunks.hpp"

#include <cassert>
#include <chrono>

#include "common/task_team.hpp"
#include "image/pcx_writer.hpp"

namespace dorvex {

namespace {

// How long the appender spins for a chunk that a helper is coding before it
// sleeps: about the time a chunk takes, since waking a sleeping thread can
// take far longer on a busy virtual machine.
constexpr std::chrono::microseconds kChunkSpin{50};

}  // namespace

PcxRowChunks::PcxRowChunks(std::size_t most) : chunks_(new Chunk[most]), capacity_(most) {}

void PcxRowChunks::clear() {
  size_ = 0;
  next_.store(0, std::memory_order_relaxed);
}

std::size_t PcxRowChunks::add(const PaletteIndex* indices, std::size_t width, std::size_t rows,
                              std::size_t chunk_pixels, std::uint8_t* room) {
  assert(width >= 1 && rows >= 1 && chunk_pixels >= 1);
  // As many chunks as `chunk_pixels` asks for, their rows shared out evenly.
  const std::size_t wanted = (rows * width + chunk_pixels - 1) / chunk_pixels;
  const std::size_t rows_each = (rows + wanted - 1) / wanted;
  const std::size_t first = size_;
  for (std::size_t row = 0; row < rows; row += rows_each) {
    assert(size_ < capacity_);
    Chunk& c = chunks_[size_++];
    c.indices = indices + row * width;
    c.width = width;
    c.rows = std::min(rows_each, rows - row);
    c.room = room + pcx_row_bound(row * width);
    c.bytes = 0;
    c.done.store(0, std::memory_order_relaxed);
  }
  return size_ - first;
}

void PcxRowChunks::code(std::size_t i) {
  Chunk& c = chunks_[i];
  c.bytes = encode_rows(c.indices, c.width, c.rows, c.room);
  store_and_wake(c.done, 1);
}

bool PcxRowChunks::code_next() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= size_) return false;
  code(i);
  return true;
}

void PcxRowChunks::append(std::size_t first, std::size_t count, OutputFile& out) {
  assert(first + count <= size_);
  for (std::size_t i = first; i < first + count; ++i) {
    Chunk& c = chunks_[i];
    // Every chunk before `i` is appended, so taken: the next one to take is
    // `i` or a later one. `i` is coded straight into the output; a later one
    // into its room, while a helper codes `i`.
    for (;;) {
      if (c.done.load(std::memory_order_acquire) != 0) {
        out.write(c.room, c.bytes);
        break;
      }
      const std::size_t taken = next_.fetch_add(1, std::memory_order_relaxed);
      if (taken == i) {
        for (std::size_t row = 0; row < c.rows; ++row) write_pcx_row(out, c.indices + row * c.width, c.width);
        break;
      }
      if (taken < size_) {
        code(taken);
      } else {
        wait_for(c.done, 1u, kChunkSpin);
      }
    }
  }
}

}  // namespace dorvex
