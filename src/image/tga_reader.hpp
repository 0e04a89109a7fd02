// Reading of true-color TGA files with 15 or 16 bits per pixel, uncompressed
// or run-length compressed, one row at a time in display order (top row
// first) through fixed buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_source.hpp"
#include "image/tga_format.hpp"

namespace dorvex {

inline constexpr std::size_t kTgaMaxWidth = 65535;
inline constexpr std::size_t kTgaMaxHeight = 65535;

// What the header says about the pixel data, and (after check_tga_data) where
// it ends.
struct TgaLayout {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t even_width = 0;  // width with bit 0 cleared: the columns converted
  std::uint8_t depth = 0;
  std::uint8_t descriptor = 0;
  std::uint8_t image_type = 0;
  bool run_length = false;         // image type 10: packets instead of plain rows
  bool bottom_up = false;          // rows stored bottom row first
  std::uint64_t pixel_offset = 0;  // first byte of the pixel data
  std::uint64_t data_end = 0;      // first byte after the pixel data the rows use
};

// Outcome of the header checks, in the order they are made.
enum class TgaHeaderCheck { ok, truncated, unknown_flags, not_15_bit, too_small };

// Working memory of the reader: made once, reused for every file, of a fixed
// size whatever the images hold.
struct TgaBuffers {
  TgaBuffers();

  struct FreeAligned {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], FreeAligned> block;  // page-aligned block of file bytes
  std::uint64_t block_start = 0;                       // file offset of block[0]
  std::size_t block_length = 0;                        // valid bytes in block
  std::unique_ptr<std::uint8_t[]> row;                 // one decoded row of pixel words
  // Run-length files: for each file row (and one past the last), the offset of
  // the packet holding its first pixel and how many pixels of that packet
  // belong to earlier rows.
  std::unique_ptr<std::uint64_t[]> row_packet;
  std::unique_ptr<std::uint8_t[]> row_skip;
};

// Reads the 18-byte header of `source` into `layout` and checks descriptor, depth
// and size, in that order; the first failing check is returned.
TgaHeaderCheck read_tga_header(const ByteSource& source, TgaLayout& layout);

// Checks that `source` holds all the pixel data the header announces and sets
// `layout.data_end`. Uncompressed files are measured; run-length files are
// walked packet by packet, recording where each row starts. False if the data
// ends early.
bool check_tga_data(const ByteSource& source, TgaLayout& layout, TgaBuffers& buffers);

// Points `words` at the `layout.even_width` pixel words (16-bit
// little-endian, as stored) of display row `row` (0 = top row), valid until
// the next call, and returns how many rows it got, as read_tga_rows does: 1,
// or 0, with `words` left as it was, if the file no longer holds the data
// that check_tga_data found. Rows may be asked for in any order, cheapest top
// to bottom.
std::uint32_t read_tga_row(const ByteSource& source, const TgaLayout& layout, TgaBuffers& buffers, std::uint32_t row,
                           const std::uint8_t*& words);

// True if the converted pixels of successive display rows follow one another
// in the file (plain rows, top row first, even width), so that read_tga_rows
// can read them in one go.
bool tga_rows_contiguous(const TgaLayout& layout);

// For such a layout: reads display rows [first, first + count) straight into
// `out` (2 x even_width bytes a row) and returns how many whole rows it got,
// fewer than `count` only if the file no longer holds them. The rows are the
// bytes read_tga_row gives.
std::uint32_t read_tga_rows(const ByteSource& source, const TgaLayout& layout, std::uint32_t first, std::uint32_t count,
                            std::uint8_t* out);

}  // namespace dorvex
