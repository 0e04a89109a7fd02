// Run-length compressed TGA files, color maps in true-color files and TGA 2.0
// footers: the rows the reader delivers and what the program makes of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "support/tga_fixtures.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;
using test::TgaPacket;
using test::TgaParts;
using test::Words;

TgaParts run_length_parts(std::uint16_t width, std::uint16_t height, std::uint8_t descriptor,
                          const std::vector<TgaPacket>& packets) {
  TgaParts parts;
  parts.fields.width = width;
  parts.fields.height = height;
  parts.fields.descriptor = descriptor;
  parts.fields.image_type = 10;
  parts.data = test::packet_bytes(packets);
  return parts;
}

// Converts the one file `bytes`, saved as NAME.TGA in a fresh directory, and
// returns the output file's bytes (empty if there is none) and the console.
struct Converted {
  Bytes pcx;
  std::string out;
};
Converted convert_alone(const Bytes& bytes, const std::vector<std::string>& switches = {}) {
  ScratchDir dir;
  test::write_file(dir.file("NAME.TGA"), bytes);
  std::vector<std::string> args = {"*.TGA"};
  args.insert(args.end(), switches.begin(), switches.end());
  const auto r = test::run_dorvex(args, test::in_dir(dir.path()));
  EXPECT_EQ(r.exit_status, 1);
  Converted c;
  c.out = r.out;
  if (test::file_exists(dir.file("NAME.pcx"))) c.pcx = test::read_file(dir.file("NAME.pcx"));
  return c;
}

std::vector<Words> library_rows(const Bytes& file) {
  auto rows = test::decode_with_library(file);
  return rows ? *rows : std::vector<Words>{};
}

// Rows worked out by hand from the packets.
TEST(TgaRunLength, RowsDecodedFromHandMadePackets) {
  const TgaPacket red4{true, 4, {0x7C00}};
  const TgaPacket blue_green{false, 2, {0x001F, 0x03E0}};
  const struct {
    const char* what;
    std::uint16_t width, height;
    std::uint8_t descriptor;
    std::vector<TgaPacket> packets;
    std::vector<Words> rows;  // display order, even width
  } cases[] = {
      {"run across the row end, odd width, top row first",
       3,
       2,
       0x20,
       {red4, blue_green},
       {{0x7C00, 0x7C00}, {0x7C00, 0x001F}}},
      {"the same stored bottom row first (0x00)", 3, 2, 0x00, {red4, blue_green}, {{0x7C00, 0x001F}, {0x7C00, 0x7C00}}},
      {"one run for the whole image",
       4,
       3,
       0x20,
       {{true, 12, {0x1234}}},
       {{0x1234, 0x1234, 0x1234, 0x1234}, {0x1234, 0x1234, 0x1234, 0x1234}, {0x1234, 0x1234, 0x1234, 0x1234}}},
      {"raw packets across row ends, bottom row first (0x08)",
       2,
       3,
       0x08,
       {{false, 3, {1, 2, 3}}, {false, 3, {4, 5, 6}}},
       {{5, 6}, {3, 4}, {1, 2}}},
      {"bit 15 is delivered as stored", 2, 1, 0x20, {{false, 1, {0x8001}}, {true, 1, {0xFFFF}}}, {{0x8001, 0xFFFF}}},
      {"a last run longer than the image", 2, 2, 0x20, {{false, 1, {9}}, {true, 128, {7}}}, {{9, 7}, {7, 7}}},
      {"128-pixel runs, the second starting inside row 25",
       5,
       51,
       0x20,
       {{true, 128, {0x4210}}, {true, 128, {0x0421}}},
       [] {
         // Row y holds pixels 5y..5y+4 (the last one dropped); pixel 128 is
         // the fourth of row 25.
         std::vector<Words> r(51);
         for (unsigned y = 0; y < 51; ++y) r[y] = Words(4, y < 25 ? 0x4210 : 0x0421);
         r[25] = {0x4210, 0x4210, 0x4210, 0x0421};
         return r;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library_rows(test::make_tga_file(run_length_parts(c.width, c.height, c.descriptor, c.packets))), c.rows)
        << c.what;
  }
}

TEST(TgaRunLength, LastRawPacketNeedsOnlyThePixelsUsed) {
  // A raw packet announcing 6 pixels where the image needs 4 more: the file
  // may end after those 4.
  TgaParts parts = run_length_parts(2, 2, 0x20, {});
  parts.data = {0x05, 1, 0, 2, 0, 3, 0, 4, 0};
  EXPECT_EQ(library_rows(test::make_tga_file(parts)), (std::vector<Words>{{1, 2}, {3, 4}}));
}

// The same pixels stored compressed and uncompressed convert to the same PCX
// file, with and without the dither.
TEST(TgaRunLength, ConvertsLikeTheUncompressedFile) {
  const struct {
    const char* what;
    std::uint16_t width, height;
    std::uint8_t depth, descriptor, id_length;
    unsigned max_packet;
    bool packets_within_rows;
  } cases[] = {
      {"small, top row first", 16, 9, 16, 0x20, 0, 128, false},
      {"odd width, bottom row first, ID field", 33, 21, 15, 0x00, 7, 128, false},
      {"descriptor 0x08, short packets", 50, 40, 16, 0x08, 255, 5, false},
      {"packets kept within rows", 31, 12, 16, 0x20, 0, 128, true},
      {"rows spread over several input blocks, bottom row first", 3001, 90, 16, 0x00, 0, 128, false},
      {"rows spread over several input blocks, top row first", 3001, 90, 15, 0x20, 3, 128, false},
      {"widest rows of one-pixel packets, bottom row first", 65535, 3, 16, 0x00, 0, 1, false},
      {"widest rows of one-pixel packets, top row first", 65535, 3, 16, 0x20, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Words words = test::sample_words(c.width, c.height, c.depth, c.width * 7u + c.height);
    TgaParts raw = test::tga_parts(c.width, c.height, c.depth, c.descriptor, words);
    raw.fields.id_length = c.id_length;
    TgaParts packed = raw;
    packed.fields.image_type = 10;
    packed.data = test::packet_bytes(test::pack_words(words, c.max_packet, c.packets_within_rows ? c.width : 0));
    ASSERT_LT(packed.data.size(), raw.data.size() + raw.data.size() / 2 + 1);

    const Bytes raw_file = test::make_tga_file(raw);
    const Bytes packed_file = test::make_tga_file(packed);
    const auto expected_rows = test::display_rows(words, c.width, c.height, c.descriptor != 0x20);
    EXPECT_EQ(library_rows(raw_file), expected_rows);
    EXPECT_EQ(library_rows(packed_file), expected_rows);
    for (const auto& switches : {std::vector<std::string>{}, std::vector<std::string>{"-nd"}}) {
      const Converted from_raw = convert_alone(raw_file, switches);
      const Converted from_packed = convert_alone(packed_file, switches);
      ASSERT_FALSE(from_raw.pcx.empty()) << from_raw.out;
      EXPECT_EQ(from_packed.out, from_raw.out);
      EXPECT_TRUE(from_packed.pcx == from_raw.pcx) << "outputs differ, switches: " << switches.size();
    }
  }
}

TEST(TgaRunLength, DataEndingEarlyIsTruncatedAndMakesNoOutput) {
  // 5 x 4, top row first, ID field of 2: packets run 7, raw 3, run 10.
  TgaParts parts =
      run_length_parts(5, 4, 0x20, {{true, 7, {0x1111}}, {false, 3, {0x2222, 0x3333, 0x4444}}, {true, 10, {0x5555}}});
  parts.fields.id_length = 2;
  const Bytes whole = test::make_tga_file(parts);
  ASSERT_EQ(whole.size(), 18u + 2u + 3u + 7u + 3u);
  const struct {
    const char* what;
    std::size_t size;
  } cuts[] = {
      {"no pixel data at all", 20},  {"inside the first run's pixel", 22}, {"after the first packet", 23},
      {"inside the raw packet", 28}, {"after the raw packet", 30},         {"one byte short", whole.size() - 1},
  };
  for (const auto& cut : cuts) {
    const Converted c = convert_alone(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.size)));
    EXPECT_NE(c.out.find("NAME.TGA\nFile NAME.TGA is truncated.\n"), std::string::npos) << cut.what << "\n" << c.out;
    EXPECT_TRUE(c.pcx.empty()) << cut.what;
  }
  const Converted complete = convert_alone(whole);
  EXPECT_EQ(complete.out.find("truncated"), std::string::npos) << complete.out;
  ASSERT_TRUE(test::decode_pcx(complete.pcx).has_value());
  EXPECT_EQ(test::decode_pcx(complete.pcx)->height, 4);
}

TEST(TgaRunLength, TruncationIsFoundBeforeTheOutputIsCreated) {
  // The output names are directories, so creating them would fail; the
  // truncation must be reported first, and the header checks before that.
  ScratchDir dir;
  // 4 x 4: one packet short.
  test::write_file(dir.file("A.TGA"), test::make_tga_file(run_length_parts(4, 4, 0x20, {{true, 15, {0x1111}}})));
  // 4 x 4: the last raw packet lacks its last byte.
  Bytes cut = test::make_tga_file(run_length_parts(4, 4, 0x00, {{true, 14, {0x1111}}, {false, 2, {0x2222, 0x3333}}}));
  cut.pop_back();
  test::write_file(dir.file("B.TGA"), cut);
  // A wrong descriptor is found before the missing data.
  test::write_file(dir.file("C.TGA"), test::make_tga_file(run_length_parts(4, 4, 0x21, {{true, 15, {0x1111}}})));
  for (const char* name : {"A.pcx", "B.pcx", "C.pcx"}) std::filesystem::create_directory(dir.file(name));
  const auto r = test::run_dorvex({"*.TGA"}, test::in_dir(dir.path()));
  EXPECT_NE(r.out.find("A.TGA\nFile A.TGA is truncated.\nB.TGA\nFile B.TGA is truncated.\n"
                       "C.TGA\nUnknown header flags in C.TGA\n"),
            std::string::npos)
      << r.out;
}

// Which files carry a color map before their pixels, and which leave the
// color map fields unread.
TEST(TgaColorMap, SkippedOnlyInTrueColorFilesThatHaveOne) {
  const struct {
    const char* what;
    std::uint8_t map_type, image_type;
    std::uint16_t length;
    std::uint8_t entry_bits;
    std::size_t map_bytes;  // bytes stored between the ID field and the pixels
  } cases[] = {
      {"true-color with a 24-bit map", 1, 2, 3, 24, 9},
      {"true-color with a 15-bit map", 1, 2, 5, 15, 10},
      {"true-color with a 32-bit map", 1, 2, 2, 32, 8},
      {"run-length true-color with a map", 1, 10, 4, 16, 8},
      {"map type 0: the fields stay unread", 0, 2, 200, 24, 0},
      {"map type 0, run-length: the fields stay unread", 0, 10, 300, 32, 0},
      {"color-mapped image type 1: read as plain rows after the ID field", 1, 1, 9, 24, 0},
      {"gray image type 3: read as plain rows after the ID field", 1, 3, 9, 24, 0},
  };
  const Words words = test::sample_words(6, 5, 16, 99);
  for (const auto& c : cases) {
    TgaParts parts = test::tga_parts(6, 5, 16, 0x00, words, c.image_type == 10);
    parts.fields.id_length = 3;
    parts.fields.image_type = c.image_type;  // also 1 and 3, read as plain rows
    parts.color_map_type = c.map_type;
    parts.color_map_length = c.length;
    parts.color_map_entry_bits = c.entry_bits;
    parts.color_map = Bytes(c.map_bytes, 0xC3);
    EXPECT_EQ(library_rows(test::make_tga_file(parts)), test::display_rows(words, 6, 5, true)) << c.what;
  }
}

TEST(TgaColorMap, ConvertsLikeTheFileWithoutOne) {
  const Words words = test::sample_words(40, 30, 15, 5);
  for (const std::uint8_t type : {std::uint8_t{2}, std::uint8_t{10}}) {
    const TgaParts plain = test::tga_parts(40, 30, 15, 0x20, words, type == 10);
    TgaParts mapped = plain;
    mapped.color_map_type = 1;
    mapped.color_map_length = 256;
    mapped.color_map_entry_bits = 24;
    mapped.color_map = Bytes(768, 0x7F);
    const Converted a = convert_alone(test::make_tga_file(plain), {"-nd"});
    const Converted b = convert_alone(test::make_tga_file(mapped), {"-nd"});
    ASSERT_FALSE(a.pcx.empty()) << a.out;
    EXPECT_TRUE(a.pcx == b.pcx) << "image type " << int{type};
    // The truncation check counts the color map: without its last pixel byte
    // the mapped file is short.
    Bytes short_file = test::make_tga_file(mapped);
    if (type == 2) {
      short_file.pop_back();
      EXPECT_NE(convert_alone(short_file).out.find("File NAME.TGA is truncated.\n"), std::string::npos);
    }
  }
}

TEST(TgaFooter, ExtensionAreaAndFooterAreIgnored) {
  const Words words = test::sample_words(20, 10, 16, 3);
  for (const std::uint8_t type : {std::uint8_t{2}, std::uint8_t{10}}) {
    TgaParts parts = test::tga_parts(20, 10, 16, 0x00, words, type == 10);
    const Bytes bare = test::make_tga_file(parts);
    parts.tail = test::tga2_extension_and_footer(static_cast<std::uint32_t>(bare.size()));
    const Bytes with_footer = test::make_tga_file(parts);
    ASSERT_EQ(with_footer.size(), bare.size() + 495 + 26);
    EXPECT_EQ(library_rows(with_footer), test::display_rows(words, 20, 10, true)) << int{type};
    const Converted a = convert_alone(bare);
    const Converted b = convert_alone(with_footer);
    ASSERT_FALSE(a.pcx.empty());
    EXPECT_TRUE(a.pcx == b.pcx) << "image type " << int{type};
  }
}

}  // namespace
}  // namespace dorvex
