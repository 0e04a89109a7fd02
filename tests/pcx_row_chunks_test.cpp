// The row coding shared among threads gives exactly the bytes of the plain
// row coder (write_pcx_row row by row), whoever codes which chunk: the
// appender alone, helpers before it, helpers part of the way, or helper
// threads at the same time. Each table of rows goes to outputs of its own,
// pieces of several widths laid out in one table as the pipeline lays out a
// span, and through whole files (header, rows, trailer).
#include "image/pcx_row_chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/pcx_writer.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;

// Rows of palette indices, `width` x `rows`, one after another.
struct Piece {
  const char* what;
  std::size_t width;
  std::size_t rows;
  std::function<PaletteIndex(std::size_t x, std::size_t y)> index;
};

// Rows whose runs would reach across their ends, runs of 63 and 64 (the
// longest a count byte holds, and one more), lone indices from 0xC0 up
// (coded as pairs: odd and even byte counts mixed), rows of one pixel, rows
// around the sixteen pixels the fast coder takes at a time, and dithered-like
// noise.
const std::vector<Piece>& pieces() {
  static const std::vector<Piece> table = {
      {"one color, runs at every row end", 100, 9, [](std::size_t, std::size_t) { return PaletteIndex{7}; }},
      {"one high color, 63 wide", 63, 5, [](std::size_t, std::size_t) { return PaletteIndex{0xC3}; }},
      {"runs of 63 then 64", 127, 6,
       [](std::size_t x, std::size_t y) { return static_cast<PaletteIndex>(x < 63 ? y : 0xC0 + y); }},
      {"64 wide, one run a row", 64, 7, [](std::size_t, std::size_t y) { return static_cast<PaletteIndex>(y * 40); }},
      {"one pixel wide", 1, 13, [](std::size_t, std::size_t y) { return static_cast<PaletteIndex>(y % 2 ? 0xC1 : 5); }},
      {"odd byte counts", 3, 11,
       [](std::size_t x, std::size_t y) { return static_cast<PaletteIndex>(x == 0 ? 0xC8 + y : 0x20); }},
      {"sixteen and seventeen", 17, 8,
       [](std::size_t x, std::size_t y) { return static_cast<PaletteIndex>(x < 16 ? 0xBF + (x + y) % 3 : 9); }},
      {"noise", 1000, 23,
       [](std::size_t x, std::size_t y) {
         std::uint32_t v = static_cast<std::uint32_t>(x * 2654435761u ^ y * 40503u);
         v ^= v >> 13;
         v *= 0x5bd1e995u;
         v ^= v >> 15;
         return static_cast<PaletteIndex>(v % 7 == 0 ? 0x30 : v >> 24);
       }},
      {"short runs", 333, 4,
       [](std::size_t x, std::size_t y) { return static_cast<PaletteIndex>(0xBE + (x / (1 + y % 5)) % 4); }},
  };
  return table;
}

std::vector<PaletteIndex> indices_of(const Piece& piece) {
  std::vector<PaletteIndex> v(piece.width * piece.rows);
  for (std::size_t y = 0; y < piece.rows; ++y) {
    for (std::size_t x = 0; x < piece.width; ++x) v[y * piece.width + x] = piece.index(x, y);
  }
  return v;
}

// How the chunks get coded before and while the appender appends them.
enum class Helpers { none, all_first, some_first, threads };

const char* name_of(Helpers h) {
  switch (h) {
    case Helpers::none:
      return "appender alone";
    case Helpers::all_first:
      return "every chunk by a helper first";
    case Helpers::some_first:
      return "some chunks by a helper first";
    case Helpers::threads:
      return "three helper threads at once";
  }
  return "";
}

// Writes `pieces` (indices laid one after another in `all`) as whole PCX
// files in `dir`, one a piece, named with `prefix`: header, rows, trailer.
// With `chunk_pixels` 0 through write_pcx_row; otherwise through one chunk
// table, coded as `helpers` says. Returns the files' bytes.
std::vector<Bytes> write_files(const test::ScratchDir& dir, const std::string& prefix,
                               const std::vector<const Piece*>& list, const std::vector<PaletteIndex>& all,
                               std::size_t chunk_pixels, Helpers helpers) {
  std::vector<std::unique_ptr<OutputFile>> outs;
  std::size_t widest = 0;
  for (const Piece* piece : list) widest = std::max(widest, piece->width);
  OutputPalette palette;
  for (std::size_t k = 0; k < kPaletteBytes; ++k) palette.bytes[k] = static_cast<std::uint8_t>(k * 7);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The buffer as small as a row allows, so that flushes fall everywhere.
    outs.push_back(std::make_unique<OutputFile>(pcx_row_bound(widest)));
    EXPECT_TRUE(outs.back()->open(dir.file(prefix + std::to_string(i) + ".pcx")));
    const std::size_t even = list[i]->width + list[i]->width % 2;
    const auto header = pcx_header(static_cast<std::uint16_t>(std::max<std::size_t>(even, 2)),
                                   static_cast<std::uint16_t>(list[i]->rows));
    outs.back()->write(header.data(), header.size());
  }

  if (chunk_pixels == 0) {
    const PaletteIndex* p = all.data();
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t y = 0; y < list[i]->rows; ++y, p += list[i]->width) write_pcx_row(*outs[i], p, list[i]->width);
    }
  } else {
    // The rooms in one block, as the pipeline's span words, with a guard
    // after the last.
    constexpr std::uint8_t kGuard = 0xA5;
    Bytes rooms(pcx_row_bound(all.size()) + 64, kGuard);
    PcxRowChunks chunks(all.size());
    std::vector<std::size_t> counts;
    std::size_t offset = 0;
    for (const Piece* piece : list) {
      const std::size_t pixels = piece->width * piece->rows;
      counts.push_back(chunks.add(all.data() + offset, piece->width, piece->rows, chunk_pixels,
                                  rooms.data() + pcx_row_bound(offset)));
      EXPECT_GE(counts.back(), 1u);
      EXPECT_LE(counts.back(), piece->rows);
      offset += pixels;
    }
    std::size_t total = 0;
    for (std::size_t c : counts) total += c;
    EXPECT_EQ(chunks.size(), total);

    std::atomic<bool> go{false};
    std::vector<std::thread> team;
    if (helpers == Helpers::all_first) {
      while (chunks.code_next()) {
      }
    } else if (helpers == Helpers::some_first) {
      for (std::size_t k = 0; k < total / 2; ++k) EXPECT_TRUE(chunks.code_next());
    } else if (helpers == Helpers::threads) {
      for (int t = 0; t < 3; ++t) {
        team.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          while (chunks.code_next()) {
          }
        });
      }
      go.store(true);
    }
    std::size_t first = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      chunks.append(first, counts[i], *outs[i]);
      first += counts[i];
    }
    for (std::thread& t : team) t.join();
    EXPECT_FALSE(chunks.code_next()) << "every chunk was taken";
    const Bytes guard(rooms.begin() + static_cast<std::ptrdiff_t>(pcx_row_bound(all.size())), rooms.end());
    EXPECT_EQ(guard, Bytes(guard.size(), kGuard)) << "coded past the last room";
  }

  std::vector<Bytes> files;
  for (std::size_t i = 0; i < list.size(); ++i) {
    write_pcx_trailer(*outs[i], palette);
    EXPECT_TRUE(outs[i]->finish());
    files.push_back(test::read_file(dir.file(prefix + std::to_string(i) + ".pcx")));
  }
  return files;
}

// The tables laid out: each piece alone, and all of them in one table.
std::vector<std::vector<const Piece*>> layouts() {
  std::vector<std::vector<const Piece*>> l;
  std::vector<const Piece*> every;
  for (const Piece& piece : pieces()) {
    l.push_back({&piece});
    every.push_back(&piece);
  }
  l.push_back(every);
  return l;
}

TEST(PcxRowChunks, GiveThePlainRowCodesWhoeverCodesThem) {
  const std::size_t chunk_sizes[] = {1, 5, 64, 200, 1u << 20};
  const Helpers schedules[] = {Helpers::none, Helpers::all_first, Helpers::some_first, Helpers::threads};
  for (const auto& list : layouts()) {
    std::vector<PaletteIndex> all;
    std::string label;
    for (const Piece* piece : list) {
      const auto v = indices_of(*piece);
      all.insert(all.end(), v.begin(), v.end());
      label += std::string(label.empty() ? "" : " + ") + piece->what;
    }
    SCOPED_TRACE(label);
    test::ScratchDir dir;
    const std::vector<Bytes> plain = write_files(dir, "plain", list, all, 0, Helpers::none);
    for (std::size_t chunk_pixels : chunk_sizes) {
      for (Helpers helpers : schedules) {
        SCOPED_TRACE(std::string(name_of(helpers)) + ", chunks of " + std::to_string(chunk_pixels) + " pixels");
        const std::vector<Bytes> shared = write_files(dir, "shared", list, all, chunk_pixels, helpers);
        ASSERT_EQ(shared.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_TRUE(shared[i] == plain[i]) << "file " << i;
      }
    }
  }
}

TEST(PcxRowChunks, ATableLaidOutAgainForgetsTheOldChunks) {
  // As the pipeline reuses a span's table: the second layout's bytes alone.
  const Piece& first = pieces()[7];
  const Piece& second = pieces()[2];
  const auto a = indices_of(first);
  const auto b = indices_of(second);
  Bytes rooms(pcx_row_bound(a.size()));
  PcxRowChunks chunks(a.size());
  chunks.add(a.data(), first.width, first.rows, 100, rooms.data());
  while (chunks.code_next()) {
  }
  chunks.clear();
  EXPECT_EQ(chunks.size(), 0u);
  const std::size_t n = chunks.add(b.data(), second.width, second.rows, 1, rooms.data());
  EXPECT_EQ(n, second.rows);
  EXPECT_TRUE(chunks.code_next()) << "the new chunks are there to take";

  test::ScratchDir dir;
  OutputFile shared(pcx_row_bound(second.width));
  OutputFile plain(pcx_row_bound(second.width));
  ASSERT_TRUE(shared.open(dir.file("s.pcx")));
  ASSERT_TRUE(plain.open(dir.file("p.pcx")));
  chunks.append(0, n, shared);
  for (std::size_t y = 0; y < second.rows; ++y) write_pcx_row(plain, b.data() + y * second.width, second.width);
  ASSERT_TRUE(shared.finish());
  ASSERT_TRUE(plain.finish());
  EXPECT_EQ(test::read_file(dir.file("s.pcx")), test::read_file(dir.file("p.pcx")));
}

TEST(PcxRowChunks, MostChunksBoundsEveryLayout) {
  // Pieces of every shape, each of at least `chunk_pixels` pixels, laid out
  // one after another in one table, as a span's are.
  const std::size_t chunk_pixels = 64;
  const std::size_t widths[] = {1, 2, 7, 63, 64, 65, 100, 1000};
  std::vector<PaletteIndex> v(1000 * 300, 1);
  Bytes rooms(pcx_row_bound(v.size()));
  for (std::size_t width : widths) {
    PcxRowChunks chunks(v.size());
    std::size_t pixels = 0;
    for (std::size_t rows = 1; rows <= 300; rows += 7) {
      if (width * rows < chunk_pixels) continue;
      chunks.add(v.data(), width, rows, chunk_pixels, rooms.data());
      pixels += width * rows;
      EXPECT_LE(chunks.size(), PcxRowChunks::most_chunks(pixels, chunk_pixels)) << width << " x " << rows;
    }
  }
}

TEST(EncodeRows, RowAfterRowAsEncodeRow) {
  for (const Piece& piece : pieces()) {
    const auto v = indices_of(piece);
    Bytes expected;
    Bytes row(pcx_row_bound(piece.width));
    for (std::size_t y = 0; y < piece.rows; ++y) {
      const std::size_t n = encode_row(v.data() + y * piece.width, piece.width, row.data());
      expected.insert(expected.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
    }
    Bytes out(pcx_row_bound(v.size()) + 1, 0xEE);
    const std::size_t n = encode_rows(v.data(), piece.width, piece.rows, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expected) << piece.what;
    EXPECT_EQ(out.back(), 0xEE) << piece.what << ": wrote past its bound";
  }
}

}  // namespace
}  // namespace dorvex
