// True-color TGA as written by paint programs. The 18-byte header (two-byte
// fields little-endian):
//    0  ID length: bytes of image ID after the header, skipped
//    1  color map type: 0 none, 1 a color map follows the ID (skipped)
//    2  image type: 2 true-color, 10 run-length true-color
//    3  first color map entry, 5 color map length, 7 color map entry bits
//    8  x origin, 10 y origin: not used
//   12  width, 14 height
//   16  pixel depth: 15, 16, 24 or 32
//   17  image descriptor: bits 0-3 alpha bits, bit 4 right to left,
//       bit 5 top row first
// Pixels: 15/16 bits a 16-bit little-endian word, red in bits 10-14, green
// 5-9, blue 0-4, and bit 15 alpha (0 transparent) only when the descriptor
// gives one alpha bit; 24 bits blue, green, red; 32 bits blue, green, red and
// a fourth byte that is alpha when the descriptor gives eight alpha bits, and
// is ignored otherwise.
// Run-length data is a run of packets: a count byte c, then for c >= 0x80 one
// pixel standing for (c & 0x7F) + 1, else c + 1 pixels as they are. Packets
// may run on across rows. Bytes after the pixels (a TGA 2.0 footer) are
// ignored.
#include "prep/tga_input.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.hpp"

namespace dorvex {

namespace {

constexpr std::size_t kHeaderBytes = 18;
constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;

// Reads `src` front to back in blocks.
class SequentialReader {
 public:
  SequentialReader(const ByteSource& src, std::uint64_t offset) : src_(src), offset_(offset), block_(kBlockBytes) {}
  // Copies the next `count` bytes into `out`; false if the source ends first.
  bool take(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
      if (pos_ == length_) {
        length_ = src_.read(offset_, block_.data(), block_.size());
        offset_ += length_;
        pos_ = 0;
        if (length_ == 0) return false;
      }
      const std::size_t n = std::min(count, length_ - pos_);
      std::memcpy(out, block_.data() + pos_, n);
      pos_ += n;
      out += n;
      count -= n;
    }
    return true;
  }

 private:
  const ByteSource& src_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> block_;
  std::size_t length_ = 0;
  std::size_t pos_ = 0;
};

// Stored row `raw` (`bpp` bytes a pixel) as red, green, blue, alpha samples.
void unpack_row(const std::uint8_t* raw, std::uint32_t width, unsigned bpp, bool use_alpha, bool right_to_left,
                std::uint8_t* out) {
  for (std::uint32_t x = 0; x < width; ++x, raw += bpp) {
    std::uint8_t* p = out + std::size_t{4} * (right_to_left ? width - 1 - x : x);
    if (bpp == 2) {
      const std::uint16_t w = load_u16le(raw);
      p[0] = static_cast<std::uint8_t>(w >> 10 & 31u);
      p[1] = static_cast<std::uint8_t>(w >> 5 & 31u);
      p[2] = static_cast<std::uint8_t>(w & 31u);
      p[3] = use_alpha && (w & 0x8000u) == 0 ? 0 : 31;
    } else {
      p[0] = raw[2];
      p[1] = raw[1];
      p[2] = raw[0];
      p[3] = bpp == 4 && use_alpha ? raw[3] : 255;
    }
  }
}

}  // namespace

PrepResult read_tga(const ByteSource& src, ImageBuilder& image) {
  std::uint8_t h[kHeaderBytes];
  if (src.read(0, h, kHeaderBytes) != kHeaderBytes) return {PrepStatus::truncated, {}};
  const unsigned id_length = h[0];
  const unsigned color_map_type = h[1];
  const unsigned image_type = h[2];
  const unsigned map_length = load_u16le(h + 5);
  const unsigned map_entry_bits = h[7];
  const unsigned width = load_u16le(h + 12);
  const unsigned height = load_u16le(h + 14);
  const unsigned depth = h[16];
  const unsigned descriptor = h[17];
  if (image_type != 2 && image_type != 10) return {PrepStatus::tga_type, {}};
  if (color_map_type > 1) return {PrepStatus::tga_color_map, {}};
  if (depth != 15 && depth != 16 && depth != 24 && depth != 32) return {PrepStatus::tga_depth, {}};
  const unsigned alpha_bits = descriptor & 0x0Fu;
  const bool use_alpha = (depth == 16 && alpha_bits == 1) || (depth == 32 && alpha_bits == 8);
  const bool right_to_left = (descriptor & 0x10u) != 0;
  const bool top_first = (descriptor & 0x20u) != 0;
  const unsigned bpp = (depth + 7) / 8;
  // 15/16-bit pixels hold 5-bit levels, which go through as they are.
  const RowOrder order = top_first ? RowOrder::top_first : RowOrder::bottom_first;
  if (const PrepStatus s = image.start(width, height, bpp == 2 ? 31 : 255, order); s != PrepStatus::ok) return {s, {}};

  std::uint64_t offset = kHeaderBytes + id_length;
  if (color_map_type == 1) offset += std::uint64_t{map_length} * ((map_entry_bits + 7) / 8);
  const std::size_t row_bytes = std::size_t{width} * bpp;
  std::vector<std::uint8_t> raw(row_bytes);
  std::vector<std::uint8_t> samples(std::size_t{width} * 4);
  SequentialReader in(src, offset);
  // Run-length state: pixels left in the current packet, and whether it
  // repeats `pixel`.
  unsigned left = 0;
  bool repeat = false;
  std::uint8_t pixel[4] = {};
  for (std::uint32_t row = 0; row < height; ++row) {
    if (image_type == 2) {
      if (!in.take(raw.data(), row_bytes)) return {PrepStatus::truncated, {}};
    } else {
      for (std::size_t x = 0; x < width;) {
        if (left == 0) {
          std::uint8_t count = 0;
          if (!in.take(&count, 1)) return {PrepStatus::truncated, {}};
          left = (count & 0x7Fu) + 1u;
          repeat = (count & 0x80u) != 0;
          if (repeat && !in.take(pixel, bpp)) return {PrepStatus::truncated, {}};
        }
        const std::size_t n = std::min<std::size_t>(left, width - x);
        std::uint8_t* out = raw.data() + x * bpp;
        if (repeat) {
          for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i * bpp, pixel, bpp);
        } else if (!in.take(out, n * bpp)) {
          return {PrepStatus::truncated, {}};
        }
        left -= static_cast<unsigned>(n);
        x += n;
      }
    }
    unpack_row(raw.data(), width, bpp, use_alpha, right_to_left, samples.data());
    image.put_row(top_first ? row : height - 1 - row, samples.data(), 4);
  }
  return {};
}

}  // namespace dorvex
