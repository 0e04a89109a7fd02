// The TGA fixtures write their bytes on their own, as does make_tga of
// test_support, not through image/tga_format nor image/tga_writer: they stay
// independent on purpose, as the oracle the reader and the writer are tested
// against, so that a fault in the shared code cannot hide in both.
#include "support/tga_fixtures.hpp"

#include <gtest/gtest.h>

#include <span>

#include "common/byte_source.hpp"

namespace dorvex::test {

// Each packet starts with one byte: bit 7 marks a run, the lower seven bits hold the count less 1.
// A run of 5 gives 0x84, three plain words 0x02. The count must be 1 to 128, as 129 would set bit
// 7 itself.
Bytes packet_bytes(const std::vector<TgaPacket>& packets) {
  Bytes b;
  for (const TgaPacket& p : packets) {
    b.push_back(static_cast<std::uint8_t>((p.run ? 0x80u : 0u) | (p.count - 1u)));
    const Bytes w = word_bytes(p.words);
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

// Takes at each position the longest run of equal words or, failing that, a stretch of plain ones.
// A A A B C C becomes a run of 3 A, a plain B and a run of 2 C.
std::vector<TgaPacket> pack_words(const Words& words, unsigned max_pixels, unsigned row_width) {
  std::vector<TgaPacket> packets;
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t limit = std::min(words.size(), i + max_pixels);
    // Stops a packet at the end of its row: with rows of 10 and `i` at 13, the limit is (1 + 1) *
    // 10 = 20. A width of 0 lets packets cross rows.
    if (row_width != 0) limit = std::min(limit, (i / row_width + 1) * row_width);
    std::size_t same = i + 1;
    while (same < limit && words[same] == words[i]) ++same;
    TgaPacket p;
    if (same - i >= 2) {
      p.run = true;
      p.count = static_cast<unsigned>(same - i);
      p.words = {words[i]};
      i = same;
    } else {
      // Grows until the next two words are equal, so that they can start a run of their own.
      std::size_t end = i + 1;
      while (end < limit && !(end + 1 < limit && words[end + 1] == words[end])) ++end;
      p.words.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(end));
      p.count = static_cast<unsigned>(end - i);
      i = end;
    }
    packets.push_back(std::move(p));
  }
  return packets;
}

Bytes make_tga_file(const TgaParts& parts) {
  TgaFields header = parts.fields;
  // With no words, `make_tga` yields just the header and ID; the color map, data and tail must
  // follow in that order.
  header.words.clear();
  Bytes b = make_tga(header);
  b[1] = parts.color_map_type;
  b[5] = static_cast<std::uint8_t>(parts.color_map_length & 0xFF);
  b[6] = static_cast<std::uint8_t>(parts.color_map_length >> 8);
  b[7] = parts.color_map_entry_bits;
  b.insert(b.end(), parts.color_map.begin(), parts.color_map.end());
  b.insert(b.end(), parts.data.begin(), parts.data.end());
  b.insert(b.end(), parts.tail.begin(), parts.tail.end());
  return b;
}

TgaParts tga_parts(std::uint16_t width, std::uint16_t height, std::uint8_t depth, std::uint8_t descriptor,
                   const Words& words, bool run_length) {
  TgaParts p;
  p.fields.width = width;
  p.fields.height = height;
  p.fields.depth = depth;
  p.fields.descriptor = descriptor;
  p.fields.image_type = run_length ? 10 : 2;
  p.data = run_length ? packet_bytes(pack_words(words)) : word_bytes(words);
  return p;
}

Bytes tga2_extension_and_footer(std::uint32_t offset) {
  Bytes ext(495, 0);
  ext[0] = 0xEF;  // extension size, 495
  ext[1] = 0x01;
  const char author[] = "dorvex tests";
  std::copy(author, author + sizeof author - 1, ext.begin() + 2);
  Bytes footer(26, 0);
  // The offset goes in low byte first, so 1000 is stored as E8 03 00 00.
  for (int k = 0; k < 4; ++k) footer[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(offset >> (8 * k));
  const char signature[] = "TRUEVISION-XFILE.";  // followed by its terminating 0
  // 18 bytes with the closing 0, from position 8 on, fill the 26-byte footer exactly.
  std::copy(signature, signature + sizeof signature, footer.begin() + 8);
  ext.insert(ext.end(), footer.begin(), footer.end());
  return ext;
}

Words sample_words(unsigned width, unsigned height, unsigned depth, std::uint32_t seed) {
  Words words;
  XorShift64 random{std::uint64_t{seed} << 32 | 1u};
  auto next = [&random] { return random.next(); };
  std::uint16_t current = 0;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      // One draw serves the whole word: separate bits decide on a repeat, the noise, the blue
      // level and bit 15. About a quarter of the draws repeat the last color, which gives runs to
      // pack.
      const std::uint32_t r = next();
      if (r % 4 != 0 || words.empty()) {
        // A new color: a gradient that sweeps every level, plus a little noise.
        const unsigned red = (x * 31 / std::max(1u, width - 1) + (r >> 8) % 3) % 32;
        const unsigned green = (y * 31 / std::max(1u, height - 1) + (r >> 12) % 3) % 32;
        const unsigned blue = (r >> 16) % 32;
        current = static_cast<std::uint16_t>(red << 10 | green << 5 | blue);
      }
      std::uint16_t w = current;
      if (depth == 16 && (r >> 24) % 3 == 0) w = static_cast<std::uint16_t>(w | 0x8000u);
      words.push_back(w);
    }
  }
  return words;
}

std::vector<Words> display_rows(const Words& words, unsigned width, unsigned height, bool bottom_up) {
  std::vector<Words> rows;
  // Rows lie `width` words apart in the input, but an odd last column is dropped: 5 becomes 4.
  // Bottom-up with 3 rows, row 0 comes from file row 2.
  const unsigned even = width & ~1u;
  for (unsigned y = 0; y < height; ++y) {
    const unsigned file_row = bottom_up ? height - 1 - y : y;
    const auto first = words.begin() + static_cast<std::ptrdiff_t>(std::size_t{file_row} * width);
    rows.emplace_back(first, first + even);
  }
  return rows;
}

std::optional<std::vector<Words>> read_with_library(const std::string& path) {
  if (!file_exists(path)) {
    ADD_FAILURE() << "cannot open " << path;
    return std::nullopt;
  }
  return decode_with_library(read_file(path));
}

// The order matters: the header check fills `layout`, which the data check and the row reads both
// take. A refusal at any step records a failure and returns nullopt, so no partial picture comes
// back.
std::optional<std::vector<Words>> decode_with_library(const Bytes& file) {
  const std::span<const std::uint8_t> bytes(file);
  const ByteSource source = memory_source(bytes);
  TgaLayout layout;
  const TgaHeaderCheck check = read_tga_header(source, layout);
  if (check != TgaHeaderCheck::ok) {
    ADD_FAILURE() << "header refused (" << static_cast<int>(check) << ")";
    return std::nullopt;
  }
  TgaBuffers buffers;
  if (!check_tga_data(source, layout, buffers)) {
    ADD_FAILURE() << "pixel data refused as truncated";
    return std::nullopt;
  }
  std::vector<Words> rows;
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    const std::uint8_t* p = nullptr;
    if (read_tga_row(source, layout, buffers, y, p) == 0) {
      ADD_FAILURE() << "row " << y << " could not be read";
      return std::nullopt;
    }
    Words row(layout.even_width);
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<std::uint16_t>(p[2 * x] | p[2 * x + 1] << 8);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace dorvex::test
