// TGA input (the layout is in tga_format.hpp). The pixel depth must be 15 or
// 16 and the descriptor 0x20 (top row first), or 0x00 or 0x08 (bottom row
// first). The pixel data starts after the ID field, and after the color map
// when a true-color file (type 2 or 10) carries one; other image types are
// read as plain rows right after the ID field. Bit 15 of a pixel is ignored.
// Run-length packets may run on from one row into the next. An odd width
// loses its last column.
#include "image/tga_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/bytes.hpp"

namespace dorvex {

namespace {

constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::size_t kPageBytes = 4096;
// Largest packet: count byte and its pixels.
constexpr std::uint64_t kMaxPacketBytes = 1 + 2 * kTgaLongestPacket;
// A run-length row takes at most 3 bytes a pixel (one-pixel packets) plus a
// packet shared with each neighbouring row and the slack of the span bound in
// run_length_row, so one block always holds a whole row of either kind.
static_assert(3 * kTgaMaxWidth + 3 * kMaxPacketBytes <= kBlockBytes);

// Makes bytes [begin, end) of the file available in the block; [floor, limit)
// are the bytes worth reading. Moving forward a block starts at `begin`;
// moving backward it ends at `end`, so that the rows before come with it.
// False if the file does not hold them.
bool load_span(const ByteSource& src, TgaBuffers& b, std::uint64_t begin, std::uint64_t end, std::uint64_t floor,
               std::uint64_t limit, bool backward) {
  if (begin >= b.block_start && end <= b.block_start + b.block_length) return true;
  std::uint64_t start = begin;
  if (backward) start = end - floor > kBlockBytes ? end - kBlockBytes : floor;
  if (limit <= start) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, limit - start));
  b.block_start = start;
  b.block_length = src.read(start, b.block.get(), want);
  return end <= b.block_start + b.block_length;
}

// First pass over run-length data: walks every packet up to the last pixel,
// checks that the file holds each, and records where each file row starts.
bool index_run_length_rows(const ByteSource& src, TgaLayout& t, TgaBuffers& b) {
  const std::int64_t size = src.size();
  if (size < 0) return false;
  const std::uint64_t file_end = static_cast<std::uint64_t>(size);
  const std::uint64_t total = std::uint64_t{t.width} * t.height;
  std::uint64_t pos = t.pixel_offset;
  std::uint64_t pixel = 0;           // first pixel of the packet at `pos`
  std::uint32_t next_row = 0;        // next file row whose start is not recorded
  std::uint64_t next_row_pixel = 0;  // its first pixel
  std::uint64_t data_end = pos;
  b.block_length = 0;
  while (pixel < total) {
    if (!load_span(src, b, pos, pos + 1, t.pixel_offset, file_end, false)) return false;
    const std::uint8_t count_byte = b.block[static_cast<std::size_t>(pos - b.block_start)];
    const std::uint64_t n = (count_byte & 0x7Fu) + 1u;
    for (; next_row < t.height && next_row_pixel < pixel + n; ++next_row, next_row_pixel += t.width) {
      b.row_packet[next_row] = pos;
      b.row_skip[next_row] = static_cast<std::uint8_t>(next_row_pixel - pixel);
    }
    const bool run = (count_byte & kTgaRunPacket) != 0;
    // The last packet may announce more pixels than the image has left; only
    // those it needs must be there.
    const std::uint64_t needed = run ? 3 : 1 + 2 * std::min(n, total - pixel);
    if (pos + needed > file_end) return false;
    data_end = pos + needed;
    pos += run ? 3 : 1 + 2 * n;
    pixel += n;
  }
  b.row_packet[t.height] = data_end;
  b.row_skip[t.height] = 0;
  t.data_end = data_end;
  return true;
}

// Decodes the converted pixels of file row `file_row` of a run-length file
// into the row buffer.
const std::uint8_t* run_length_row(const ByteSource& src, const TgaLayout& t, TgaBuffers& b, std::uint32_t file_row) {
  const std::uint64_t begin = b.row_packet[file_row];
  const std::uint64_t end = std::min(t.data_end, b.row_packet[file_row + 1] + kMaxPacketBytes);
  if (!load_span(src, b, begin, end, t.pixel_offset, t.data_end, t.bottom_up)) return nullptr;
  const std::uint8_t* p = b.block.get() + (begin - b.block_start);
  const std::uint8_t* const stop = b.block.get() + (end - b.block_start);
  std::uint8_t* const row = b.row.get();
  std::size_t skip = b.row_skip[file_row];
  std::size_t done = 0;
  while (done < t.even_width) {
    if (p >= stop) return nullptr;
    const std::uint8_t count_byte = *p++;
    const std::size_t n = (count_byte & 0x7Fu) + 1u;
    const std::size_t take = std::min<std::size_t>(n - skip, t.even_width - done);
    if ((count_byte & kTgaRunPacket) != 0) {
      if (stop - p < 2) return nullptr;
      const std::uint8_t lo = p[0], hi = p[1];
      for (std::size_t i = 2 * done, e = 2 * (done + take); i < e; i += 2) {
        row[i] = lo;
        row[i + 1] = hi;
      }
      p += 2;
    } else {
      if (static_cast<std::size_t>(stop - p) < 2 * (skip + take)) return nullptr;
      std::memcpy(row + 2 * done, p + 2 * skip, 2 * take);
      p += std::min<std::size_t>(2 * n, static_cast<std::size_t>(stop - p));
    }
    done += take;
    skip = 0;
  }
  return row;
}

}  // namespace

void TgaBuffers::FreeAligned::operator()(std::uint8_t* p) const { std::free(p); }

TgaBuffers::TgaBuffers()
    : block(static_cast<std::uint8_t*>(std::aligned_alloc(kPageBytes, kBlockBytes))),
      row(new std::uint8_t[2 * kTgaMaxWidth]),
      row_packet(new std::uint64_t[kTgaMaxHeight + 1]),
      row_skip(new std::uint8_t[kTgaMaxHeight + 1]) {
  if (!block) throw std::bad_alloc();
}

TgaHeaderCheck read_tga_header(const ByteSource& src, TgaLayout& t) {
  std::uint8_t bytes[kTgaHeaderBytes];
  if (src.read(0, bytes, kTgaHeaderBytes) != kTgaHeaderBytes) return TgaHeaderCheck::truncated;
  const TgaHeader h = load_tga_header(bytes);
  t = TgaLayout{};
  t.image_type = h.image_type;
  t.width = h.width;
  t.height = h.height;
  t.even_width = static_cast<std::uint16_t>(t.width & ~1u);
  t.depth = h.depth;
  t.descriptor = h.descriptor;
  t.run_length = t.image_type == kTgaRunLengthTrueColor;
  t.bottom_up = t.descriptor != kTgaTopFirst;
  t.pixel_offset = kTgaHeaderBytes + h.id_length;
  const bool true_color = t.image_type == kTgaTrueColor || t.image_type == kTgaRunLengthTrueColor;
  if (true_color) t.pixel_offset += tga_color_map_bytes(h);
  if (t.descriptor != 0x20 && t.descriptor != 0x08 && t.descriptor != 0x00) return TgaHeaderCheck::unknown_flags;
  if (t.depth != 15 && t.depth != 16) return TgaHeaderCheck::not_15_bit;
  if (t.even_width == 0 || t.height == 0) return TgaHeaderCheck::too_small;
  return TgaHeaderCheck::ok;
}

bool check_tga_data(const ByteSource& src, TgaLayout& t, TgaBuffers& b) {
  b.block_length = 0;
  if (t.run_length) return index_run_length_rows(src, t, b);
  const std::int64_t size = src.size();
  t.data_end = t.pixel_offset + 2u * std::uint64_t{t.width} * t.height;
  return size >= 0 && static_cast<std::uint64_t>(size) >= t.data_end;
}

std::uint32_t read_tga_row(const ByteSource& src, const TgaLayout& t, TgaBuffers& b, std::uint32_t row,
                           const std::uint8_t*& words) {
  const std::uint32_t file_row = t.bottom_up ? t.height - 1u - row : row;
  if (t.run_length) {
    const std::uint8_t* const decoded = run_length_row(src, t, b, file_row);
    if (decoded == nullptr) return 0;
    words = decoded;
    return 1;
  }
  const std::uint64_t begin = t.pixel_offset + 2u * std::uint64_t{t.width} * file_row;
  const std::uint64_t end = begin + 2u * std::uint64_t{t.even_width};
  if (!load_span(src, b, begin, end, t.pixel_offset, t.data_end, t.bottom_up)) return 0;
  words = b.block.get() + (begin - b.block_start);
  return 1;
}

bool tga_rows_contiguous(const TgaLayout& t) { return !t.run_length && !t.bottom_up && t.width == t.even_width; }

std::uint32_t read_tga_rows(const ByteSource& src, const TgaLayout& t, std::uint32_t first, std::uint32_t count,
                            std::uint8_t* out) {
  const std::uint64_t row_bytes = 2u * std::uint64_t{t.width};
  const std::size_t got =
      src.read(t.pixel_offset + row_bytes * first, out, static_cast<std::size_t>(row_bytes * count));
  return static_cast<std::uint32_t>(got / row_bytes);
}

}  // namespace dorvex
