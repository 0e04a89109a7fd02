/*
 * Checks the PCX row encoder, the 128-byte header and the palette trailer against bytes worked out
 * by hand. Rows with known codings come first. A generated sweep then compares both encoder entry
 * points with a slow encoder written from the definition, so that encoder is what a change to the
 * format's rules must match. The callers supply an output buffer of two bytes per pixel, and the
 * sweep puts a sentinel byte behind it.
 */
#include "image/pcx_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/plain_support.hpp"

namespace dorvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer holds the worst case and one spare byte, and is then cut to the length the encoder
// returns.
Bytes encode(const Bytes& indices) {
  Bytes out(2 * indices.size() + 1, 0xEE);
  out.resize(encode_row(indices.data(), indices.size(), out.data()));
  return out;
}

Bytes repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(EncodeRow, RunLengthCases) {
  const struct {
    const char* what;
    Bytes row;
    // A run stops at 63, so 130 equal pixels split into 63, 63 and 4. The one left over from 64 is
    // a bare byte if below 0xC0, otherwise a pair with count 1.
    Bytes coded;
  } cases[] = {
      {"single low index", {5}, {0x05}},
      {"single index of 192 or more", {200}, {0xC1, 0xC8}},
      {"single 0xC0", {0xC0}, {0xC1, 0xC0}},
      {"single 191", {191}, {0xBF}},
      {"run of two takes the pair", {7, 7}, {0xC2, 0x07}},
      {"run then single", {5, 5, 7}, {0xC2, 0x05, 0x07}},
      {"alternating", {1, 2, 1, 2}, {0x01, 0x02, 0x01, 0x02}},
      {"63 equal", repeat(63, 10), {0xFF, 0x0A}},
      {"64 equal", repeat(64, 10), {0xFF, 0x0A, 0x0A}},
      {"130 equal", repeat(130, 10), {0xFF, 0x0A, 0xFF, 0x0A, 0xC4, 0x0A}},
      {"64 equal high", repeat(64, 192), {0xFF, 0xC0, 0xC1, 0xC0}},
      {"126 equal", repeat(126, 0), {0xFF, 0x00, 0xFF, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.row), c.coded) << c.what;
}

TEST(EncodeRow, RunsStopAtTheEndOfEachRow) {
  // Two rows of four pixels of index 3, coded one after the other.
  const Bytes row = repeat(4, 3);
  // A run carried over the row boundary would give the single pair 0xC8 0x03 instead.
  Bytes both = encode(row);
  const Bytes second = encode(row);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(both, (Bytes{0xC4, 0x03, 0xC4, 0x03}));
}

TEST(EncodeRow, WorstCaseFitsTwoBytesPerPixel) {
  Bytes row;
  // Neighbours differ and both values need a count byte, so 1000 pixels take 2000 bytes.
  for (int i = 0; i < 1000; ++i) row.push_back(static_cast<std::uint8_t>(192 + i % 2));
  EXPECT_EQ(encode(row).size(), 2000u);
}

TEST(PcxHeader, GoldenBytesFor320By200) {
  const auto h = pcx_header(320, 200);
  Bytes expected(128, 0);
  expected[0] = 0x0A;
  expected[1] = 0x05;
  expected[2] = 0x01;
  expected[3] = 0x08;
  // Last column and row, low byte first: 319 is 0x013F, 199 is 0x00C7.
  expected[8] = 0x3F;
  expected[9] = 0x01;
  expected[10] = 0xC7;
  expected[11] = 0x00;
  expected[65] = 0x01;
  // The row length is the full width, not the last column: 320 is 0x0140.
  expected[66] = 0x40;
  expected[67] = 0x01;
  expected[68] = 0x01;
  EXPECT_EQ(Bytes(h.begin(), h.end()), expected);
}

TEST(PcxHeader, FieldsForOtherSizes) {
  const struct {
    std::uint16_t w, h;
    std::uint8_t xmax_lo, xmax_hi, ymax_lo, ymax_hi;
  } cases[] = {
      {2, 1, 0x01, 0x00, 0x00, 0x00}, {512, 480, 0xFF, 0x01, 0xDF, 0x01}, {65534, 65535, 0xFD, 0xFF, 0xFE, 0xFF}};
  for (const auto& c : cases) {
    const auto h = pcx_header(c.w, c.h);
    EXPECT_EQ((Bytes{h[8], h[9], h[10], h[11]}), (Bytes{c.xmax_lo, c.xmax_hi, c.ymax_lo, c.ymax_hi})) << c.w;
    // The widths here are all even; the row length equals the width for them.
    EXPECT_EQ(h[66] | h[67] << 8, c.w);
  }
}

TEST(PcxTrailer, MarkerThenPaletteUnchanged) {
  OutputPalette p;
  // The step 13 is odd, so values repeat only after 256 bytes and a shifted copy shows.
  for (std::size_t k = 0; k < kPaletteBytes; ++k) p.bytes[k] = static_cast<std::uint8_t>(k * 13 + 1);
  const auto t = pcx_trailer(p);
  // Must stop the test on a wrong size, since the comparison below reads past the marker without a
  // bound of its own.
  ASSERT_EQ(t.size(), 769u);
  EXPECT_EQ(t[0], 0x0C);
  EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), t.begin() + 1));
}

// The encoding by its definition, one run at a time.
std::vector<std::uint8_t> reference_encoding(const std::vector<PaletteIndex>& row) {
  std::vector<std::uint8_t> out;
  for (std::size_t x = 0; x < row.size();) {
    std::size_t n = 1;
    while (x + n < row.size() && n < 63 && row[x + n] == row[x]) ++n;
    // A bare byte of 0xC0 or more would read as a count, so even a single such pixel needs a pair.
    if (n == 1 && row[x] < 0xC0) {
      out.push_back(row[x]);
    } else {
      out.push_back(static_cast<std::uint8_t>(0xC0 + n));
      out.push_back(row[x]);
    }
    x += n;
  }
  return out;
}

TEST(EncodeRow, MatchesRunByRunDefinition) {
  test::XorShift64 rnd{9};
  const std::size_t lengths[] = {1, 2, 7, 8, 9, 63, 64, 65, 66, 127, 128, 129, 130, 200, 1000, 4096};
  for (std::size_t count : lengths) {
    for (int kind = 0; kind < 8; ++kind) {
      int left = 0;
      // Starting from the row length gives rows of different lengths different run sequences.
      unsigned runs = static_cast<unsigned>(count);
      std::vector<PaletteIndex> row(count);
      PaletteIndex v = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned r = rnd.next();
        switch (kind) {
          case 0:
            v = static_cast<PaletteIndex>(r);
            break;  // mostly single
          case 1:
            if (r % 4 == 0) v = static_cast<PaletteIndex>(r >> 8);
            break;  // short runs
          case 2:
            if (r % 90 == 0) v = static_cast<PaletteIndex>(0xB8 + (r >> 8) % 16);
            break;  // long runs
          case 3:
            v = static_cast<PaletteIndex>(0xBE + r % 4);
            break;  // around 0xC0
          case 4:
            if (r % 3 != 0) v = static_cast<PaletteIndex>(0xBF + (r >> 8) % 3);
            break;  // runs of 1 to 3
          case 5:   // every run length from 1 to 20 in turn, at every offset
            // The first pixel opens a run at once. For 63 pixels, runs becomes 64, giving a run of
            // 5 pixels of 0xBD.
            if (--left <= 0) {
              left = 1 + static_cast<int>(++runs % 20);
              v = static_cast<PaletteIndex>(0xBC + runs % 7);
            }
            break;
          case 6:
            v = static_cast<PaletteIndex>(i / 2 % 2 ? 0xC5 : 0x10);
            break;  // pairs only
          default:
            v = 0xC0;
            break;  // one color
        }
        row[i] = v;
      }
      const auto expected = reference_encoding(row);
      for (auto encode : {encode_row, encode_row_portable}) {
        // Bytes between the returned length and twice the count may be overwritten; only the last
        // one must stay 0xEE.
        std::vector<std::uint8_t> out(2 * count + 1, 0xEE);
        const std::size_t n = encode(row.data(), count, out.data());
        ASSERT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expected)
            << "count " << count << " kind " << kind << (encode == encode_row ? "" : " portable");
        EXPECT_EQ(out[2 * count], 0xEE) << "wrote past 2 x count";
      }
    }
  }
}

}  // namespace
}  // namespace dorvex
