// The TGA header description and the TGA writer: header golden bytes and
// fields, the row coder's packets walked and checked against their rules,
// and whole files written with them read back by the TGA reader.
#include "image/tga_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "image/tga_format.hpp"
#include "support/tga_fixtures.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::Words;

Bytes bytes_of(const std::array<std::uint8_t, kTgaHeaderBytes>& header) { return Bytes(header.begin(), header.end()); }

TEST(TgaFormat, EveryFieldAtItsOffset) {
  // Every field a different value, so that a field at a wrong offset or in
  // the wrong byte order shows.
  TgaHeader h;
  h.id_length = 0x01;
  h.color_map_type = 0x02;
  h.image_type = 0x03;
  h.color_map_first = 0x0504;
  h.color_map_length = 0x0706;
  h.color_map_entry_bits = 0x08;
  h.x_origin = 0x0A09;
  h.y_origin = 0x0C0B;
  h.width = 0x0E0D;
  h.height = 0x100F;
  h.depth = 0x11;
  h.descriptor = 0x12;
  std::array<std::uint8_t, kTgaHeaderBytes> stored{};
  store_tga_header(h, stored.data());
  Bytes expected;
  for (std::uint8_t b = 1; b <= kTgaHeaderBytes; ++b) expected.push_back(b);
  EXPECT_EQ(bytes_of(stored), expected);

  const TgaHeader loaded = load_tga_header(stored.data());
  EXPECT_EQ(loaded.id_length, h.id_length);
  EXPECT_EQ(loaded.color_map_type, h.color_map_type);
  EXPECT_EQ(loaded.image_type, h.image_type);
  EXPECT_EQ(loaded.color_map_first, h.color_map_first);
  EXPECT_EQ(loaded.color_map_length, h.color_map_length);
  EXPECT_EQ(loaded.color_map_entry_bits, h.color_map_entry_bits);
  EXPECT_EQ(loaded.x_origin, h.x_origin);
  EXPECT_EQ(loaded.y_origin, h.y_origin);
  EXPECT_EQ(loaded.width, h.width);
  EXPECT_EQ(loaded.height, h.height);
  EXPECT_EQ(loaded.depth, h.depth);
  EXPECT_EQ(loaded.descriptor, h.descriptor);
}

TEST(TgaFormat, ColorMapBytes) {
  const struct {
    std::uint8_t type;
    std::uint16_t length;
    std::uint8_t entry_bits;
    std::uint64_t bytes;
  } cases[] = {
      {0, 256, 24, 0},         // no color map announced: its fields mean nothing
      {1, 256, 24, 768},       // whole bytes
      {1, 3, 15, 6},           // 15 bits take two bytes
      {1, 65535, 32, 262140},  // the largest, beyond 16 bits
      {1, 10, 0, 0},           // entries of no bits
      {2, 256, 24, 0},         // an unknown type announces none
  };
  for (const auto& c : cases) {
    TgaHeader h;
    h.color_map_type = c.type;
    h.color_map_length = c.length;
    h.color_map_entry_bits = c.entry_bits;
    EXPECT_EQ(tga_color_map_bytes(h), c.bytes) << int{c.type} << " " << c.length << " " << int{c.entry_bits};
  }
}

TEST(TgaWriter, HeaderGoldenBytes) {
  const struct {
    std::uint16_t width, height;
    std::uint8_t depth;
    bool run_length, top_first;
    Bytes bytes;
  } cases[] = {
      {320, 240, 16, false, true, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x01, 0xF0, 0x00, 16, 0x20}},
      {320, 240, 15, true, true, {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x01, 0xF0, 0x00, 15, 0x20}},
      {1, 65535, 16, true, false, {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xFF, 0xFF, 16, 0x00}},
      {0x1234, 7, 15, false, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0x07, 0x00, 15, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(tga_file_header(c.width, c.height, c.depth, c.run_length, c.top_first)), c.bytes)
        << c.width << "x" << c.height << " depth " << int{c.depth} << " rle " << c.run_length << " top " << c.top_first;
  }
}

TEST(TgaWriter, OpaqueMark) {
  EXPECT_EQ(tga_opaque_mark(16), 0x8000);
  EXPECT_EQ(tga_opaque_mark(15), 0);
}

// The row `words` coded by encode_tga_row, checked against its bound.
Bytes coded_row(const Words& words, std::uint16_t mark, bool run_length) {
  Bytes out(tga_row_bound(words.size()) + 16, 0xEE);
  const std::size_t n = encode_tga_row(words.data(), words.size(), mark, run_length, out.data());
  EXPECT_LE(n, tga_row_bound(words.size()));
  for (std::size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written past the end";
  out.resize(n);
  return out;
}

// Rows that try the coder's every edge: runs as long as a packet, one word
// longer, ending with the row; raw stretches as long as a packet, ending at a
// pair; words that differ in bit 15 alone.
std::vector<Words> edge_rows() {
  std::vector<Words> rows;
  rows.push_back({0x1234});
  rows.push_back({0x1234, 0x1234});
  rows.push_back({0x1234, 0x4321});
  for (const std::size_t n : {127u, 128u, 129u, 256u, 257u, 1000u}) {
    rows.push_back(Words(n, 0x7FFF));  // one long run
    Words distinct(n);
    for (std::size_t i = 0; i < n; ++i) distinct[i] = static_cast<std::uint16_t>(i * 37 % 0x8000);
    rows.push_back(distinct);  // one long raw stretch
    Words raw_then_run = distinct;
    raw_then_run[n - 1] = raw_then_run[n - 2];
    rows.push_back(raw_then_run);
  }
  rows.push_back({0x0001, 0x8001, 0x8001, 0x0001, 0x0001, 0x0001, 0x8001});
  for (const unsigned width : {3u, 130u, 401u}) {
    const Words words = test::sample_words(width, 1, 16, width);
    rows.push_back(words);
  }
  return rows;
}

// Walks the packets of the coded row `coded` of the stored words `row` and
// checks that they hold those words and are the packets the coder is to
// choose, which those rules fix: a run packet where a word is stored equal to
// the next, as long as the run (up to a packet's pixels); raw packets
// elsewhere, each ending at the row's end, after a packet's pixels, or just
// before such a pair.
void expect_greedy_packets(const Bytes& coded, const Words& row) {
  std::size_t at = 0;
  std::size_t x = 0;
  while (at < coded.size()) {
    ASSERT_LT(x, row.size()) << "packets beyond the row, at byte " << at;
    const std::uint8_t count = coded[at++];
    const std::size_t n = (count & 0x7Fu) + 1u;
    ASSERT_LE(x + n, row.size()) << "a packet runs past the row's end at pixel " << x;
    const auto word_at = [&coded](std::size_t i) { return static_cast<std::uint16_t>(coded[i] | coded[i + 1] << 8); };
    if ((count & 0x80u) != 0) {
      ASSERT_LE(at + 2, coded.size());
      const std::uint16_t w = word_at(at);
      at += 2;
      EXPECT_GE(n, 2u) << "a run packet of one pixel at " << x;
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(row[x + i], w) << "pixel " << x + i;
      if (n < 128 && x + n < row.size()) {
        EXPECT_NE(row[x + n], w) << "a run cut short at " << x + n;
      }
    } else {
      ASSERT_LE(at + 2 * n, coded.size());
      for (std::size_t i = 0; i < n; ++i, at += 2) {
        ASSERT_EQ(word_at(at), row[x + i]) << "pixel " << x + i;
        if (x + i + 1 < row.size()) {
          EXPECT_NE(row[x + i], row[x + i + 1]) << "a pair left raw at " << x + i;
        }
      }
      const std::size_t end = x + n;
      const bool pair_next = end + 1 < row.size() && row[end] == row[end + 1];
      EXPECT_TRUE(end == row.size() || n == 128 || pair_next) << "a raw packet ended early at " << end;
    }
    x += n;
  }
  EXPECT_EQ(x, row.size()) << "the packets end before the row";
}

TEST(TgaWriter, RowsCodedAsDefined) {
  for (const Words& row : edge_rows()) {
    for (const std::uint16_t mark : {std::uint16_t{0}, kTgaAttributeBit}) {
      Words stored = row;
      for (std::uint16_t& w : stored) w = static_cast<std::uint16_t>(w | mark);
      SCOPED_TRACE(::testing::Message() << row.size() << " words from " << row[0] << ", mark " << mark);
      EXPECT_EQ(coded_row(row, mark, false), test::word_bytes(stored));
      expect_greedy_packets(coded_row(row, mark, true), stored);
    }
  }
}

TEST(TgaWriter, RowGoldenBytes) {
  const struct {
    Words words;
    std::uint16_t mark;
    Bytes coded;
  } cases[] = {
      {{0x1234}, 0, {0x00, 0x34, 0x12}},
      {{0x1234, 0x1234}, 0, {0x81, 0x34, 0x12}},
      {{0x0001, 0x0002, 0x0002}, 0x8000, {0x00, 0x01, 0x80, 0x81, 0x02, 0x80}},
      // Equal once marked: one run.
      {{0x0005, 0x8005, 0x0005}, 0x8000, {0x82, 0x05, 0x80}},
      // Different as stored: no run.
      {{0x0005, 0x8005, 0x8005}, 0, {0x00, 0x05, 0x00, 0x81, 0x05, 0x80}},
  };
  for (const auto& c : cases) EXPECT_EQ(coded_row(c.words, c.mark, true), c.coded) << c.words.size();

  // 127 different words, then a pair: the raw packet stops before the pair
  // rather than take its first word as its 128th.
  Words words(129);
  for (std::size_t i = 0; i < 127; ++i) words[i] = static_cast<std::uint16_t>(i);
  words[127] = words[128] = 0x7000;
  const Bytes coded = coded_row(words, 0, true);
  ASSERT_EQ(coded.size(), 1 + 2 * 127 + 3u);
  EXPECT_EQ(coded[0], 126);
  EXPECT_EQ(Bytes(coded.end() - 3, coded.end()), (Bytes{0x81, 0x00, 0x70}));
}

TEST(TgaWriter, RowBoundIsReached) {
  // No two neighbours equal: every packet raw, the longest a row codes to.
  for (const std::size_t n : {1u, 128u, 129u, 65535u}) {
    Words words(n);
    for (std::size_t i = 0; i < n; ++i) words[i] = static_cast<std::uint16_t>(i % 2);
    EXPECT_EQ(coded_row(words, 0, true).size(), tga_row_bound(n)) << n;
  }
  EXPECT_EQ(tga_row_bound(128), 2 * 128 + 1u);
  EXPECT_EQ(tga_row_bound(129), 2 * 129 + 2u);
}

TEST(TgaWriter, FilesReadBackByTheReader) {
  const struct { std::uint16_t width, height; } sizes[] = {{2, 1}, {7, 5}, {130, 3}, {300, 4}};
  for (const auto& size : sizes) {
    const Words words = test::sample_words(size.width, size.height, 15, size.width);
    for (const std::uint8_t depth : {std::uint8_t{15}, std::uint8_t{16}}) {
      for (const bool run_length : {false, true}) {
        for (const bool top_first : {false, true}) {
          const auto header = tga_file_header(size.width, size.height, depth, run_length, top_first);
          Bytes file(header.begin(), header.end());
          Bytes row(tga_row_bound(size.width));
          for (std::uint16_t y = 0; y < size.height; ++y) {
            const std::size_t n = encode_tga_row(words.data() + std::size_t{y} * size.width, size.width,
                                                 tga_opaque_mark(depth), run_length, row.data());
            file.insert(file.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
          }
          Words marked = words;
          for (std::uint16_t& w : marked) w = static_cast<std::uint16_t>(w | tga_opaque_mark(depth));
          const auto rows = test::decode_with_library(file);
          ASSERT_TRUE(rows.has_value());
          EXPECT_EQ(*rows, test::display_rows(marked, size.width, size.height, !top_first))
              << size.width << "x" << size.height << " depth " << int{depth} << " rle " << run_length << " top "
              << top_first;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dorvex
