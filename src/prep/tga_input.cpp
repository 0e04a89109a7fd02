// True-color TGA as written by paint programs (the layout is in
// image/tga_format.hpp): image type 2 or 10, pixel depth 15, 16, 24 or 32,
// rows in either order, columns left to right or right to left; an ID field
// and a color map are skipped. A 15/16-bit pixel keeps its 5-bit levels, and
// its bit 15 is alpha (0 transparent) only when the descriptor gives one
// alpha bit. A 24-bit pixel is blue, green, red; a 32-bit one blue, green,
// red and a fourth byte that is alpha when the descriptor gives eight alpha
// bits, and is ignored otherwise. Run-length packets may run on across rows.
#include "prep/tga_input.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.hpp"
#include "image/tga_format.hpp"

namespace dorvex {

namespace {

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
  std::uint8_t bytes[kTgaHeaderBytes];
  if (src.read(0, bytes, kTgaHeaderBytes) != kTgaHeaderBytes) return {PrepStatus::truncated, {}};
  const TgaHeader h = load_tga_header(bytes);
  const unsigned image_type = h.image_type;
  const unsigned width = h.width;
  const unsigned height = h.height;
  const unsigned depth = h.depth;
  if (image_type != kTgaTrueColor && image_type != kTgaRunLengthTrueColor) return {PrepStatus::tga_type, {}};
  if (h.color_map_type > 1) return {PrepStatus::tga_color_map, {}};
  if (depth != 15 && depth != 16 && depth != 24 && depth != 32) return {PrepStatus::tga_depth, {}};
  const unsigned alpha_bits = h.descriptor & kTgaAlphaBits;
  const bool use_alpha = (depth == 16 && alpha_bits == 1) || (depth == 32 && alpha_bits == 8);
  const bool right_to_left = (h.descriptor & kTgaRightToLeft) != 0;
  const bool top_first = (h.descriptor & kTgaTopFirst) != 0;
  const unsigned bpp = (depth + 7) / 8;
  // 15/16-bit pixels hold 5-bit levels, which go through as they are.
  const RowOrder order = top_first ? RowOrder::top_first : RowOrder::bottom_first;
  if (const PrepStatus s = image.start(width, height, bpp == 2 ? 31 : 255, order); s != PrepStatus::ok) return {s, {}};

  const std::uint64_t offset = kTgaHeaderBytes + h.id_length + tga_color_map_bytes(h);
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
    if (image_type == kTgaTrueColor) {
      if (!in.take(raw.data(), row_bytes)) return {PrepStatus::truncated, {}};
    } else {
      for (std::size_t x = 0; x < width;) {
        if (left == 0) {
          std::uint8_t count = 0;
          if (!in.take(&count, 1)) return {PrepStatus::truncated, {}};
          left = (count & 0x7Fu) + 1u;
          repeat = (count & kTgaRunPacket) != 0;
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
