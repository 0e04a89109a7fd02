// The PCX row coding of a long run of rows shared among threads: the rows
// are cut into chunks of whole rows, each coded on its own (a row's codes
// depend on that row alone), and one thread, the appender, writes the
// chunks to their outputs in order. Any thread may code a chunk that no
// other has taken; the appender codes those still left when it reaches them,
// the next one it needs straight into its output. The bytes are always those
// of write_pcx_row row by row.
//
// Who does what. One thread, the planner, lays the chunks out (clear, add)
// and then hands the table on; from the hand-over, helpers (code_next) and
// the appender (append) work on it at once. The planner lays out again only
// once the appender has appended every chunk and no helper is inside
// code_next any more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/color.hpp"
#include "common/output_file.hpp"

namespace dorvex {

class PcxRowChunks {
 public:
  // A table with room for `most` chunks.
  explicit PcxRowChunks(std::size_t most);
  PcxRowChunks(const PcxRowChunks&) = delete;
  PcxRowChunks& operator=(const PcxRowChunks&) = delete;

  // The most chunks add() makes in all of `pixels` pixels laid out at
  // `chunk_pixels` a chunk, at least `chunk_pixels` pixels a call: what the
  // table must have room for.
  static constexpr std::size_t most_chunks(std::size_t pixels, std::size_t chunk_pixels) {
    return 2 * pixels / chunk_pixels;
  }

  // Planner: forgets every chunk laid out.
  void clear();

  // Planner: lays out `rows` (at least 1) rows of `width` (at least 1)
  // indices at `indices` as chunks of whole rows, of about `chunk_pixels`
  // pixels each, whose codes go to `room` (pcx_row_bound(rows * width) bytes
  // that nothing else touches until they are appended); returns the number
  // of chunks made (at least 1).
  std::size_t add(const PaletteIndex* indices, std::size_t width, std::size_t rows, std::size_t chunk_pixels,
                  std::uint8_t* room);

  // The number of chunks laid out.
  std::size_t size() const { return size_; }

  // Helper: takes the next chunk that no thread has taken and codes it into
  // its room; false when none was left.
  bool code_next();

  // Appender: writes chunks `first` to `first + count - 1` to `out` in order,
  // coding those that no thread has taken, and waiting for those that a
  // helper is still coding.
  void append(std::size_t first, std::size_t count, OutputFile& out);

 private:
  struct Chunk {
    const PaletteIndex* indices = nullptr;
    std::size_t width = 0;
    std::size_t rows = 0;
    std::uint8_t* room = nullptr;
    std::size_t bytes = 0;  // coded bytes in `room`: set by its coder before `done`
    // 1 once coded into `room`: stored with release by its coder (and woken),
    // read with acquire by the appender; reset by the planner.
    std::atomic<std::uint32_t> done{0};
  };

  // Codes chunk `i` into its room and marks it done.
  void code(std::size_t i);

  std::unique_ptr<Chunk[]> chunks_;
  std::size_t capacity_;
  std::size_t size_ = 0;  // the planner's; read-only from the hand-over on
  // The next chunk to take: claimed with fetch_add by helpers and the
  // appender (only the claim needs to be atomic: the chunks themselves are
  // ordered by the hand-over); reset by the planner.
  std::atomic<std::size_t> next_{0};
};

}  // namespace dorvex
