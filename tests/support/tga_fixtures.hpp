// TGA fixtures beyond plain rows: run-length packets, color maps, trailing
// TGA 2.0 footers; and the rows as the library's reader sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/tga_reader.hpp"
#include "support/photo.hpp"
#include "support/test_support.hpp"

namespace dorvex::test {

// One run-length packet: `count` (1..128) copies of `words[0]` when `run`,
// else the `words` as they are.
struct TgaPacket {
  bool run = false;
  unsigned count = 1;
  Words words;
};
// The bytes of `packets`: a count byte each, then the pixel words.
Bytes packet_bytes(const std::vector<TgaPacket>& packets);

// Packs `words` (file order, rows back to back) into packets of at most
// `max_pixels` pixels, a run packet for every stretch of two or more equal
// words; packets run on across row ends unless `row_width` is non-zero, in
// which case each packet stays within its row (as some readers require).
std::vector<TgaPacket> pack_words(const Words& words, unsigned max_pixels = 128, unsigned row_width = 0);

// A whole TGA file: the header of `fields` (its `words` unused) with the given
// color map fields, `id_length` ID bytes, `color_map` bytes, the pixel
// `data` and `tail` bytes after it.
struct TgaParts {
  TgaFields fields;
  std::uint8_t color_map_type = 0;
  std::uint16_t color_map_length = 0;
  std::uint8_t color_map_entry_bits = 0;
  Bytes color_map;
  Bytes data;
  Bytes tail;
};
Bytes make_tga_file(const TgaParts& parts);

// Parts of a `width` x `height` file holding `words` (file order): plain rows
// (image type 2), or with `run_length` packets of pack_words (image type 10).
TgaParts tga_parts(std::uint16_t width, std::uint16_t height, std::uint8_t depth, std::uint8_t descriptor,
                   const Words& words, bool run_length = false);

// A TGA 2.0 extension area (495 bytes) followed by the 26-byte footer that
// points at it, for a file whose pixel data ends at `offset`.
Bytes tga2_extension_and_footer(std::uint32_t offset);

// Deterministic pixel words for a `width` x `height` image that try a reader's
// every path rather than look like a photo: red sweeping every level across,
// green every level down, blue at random; runs of equal words mixed with single
// ones; bit 15 set on some words when `depth` is 16.
Words sample_words(unsigned width, unsigned height, unsigned depth, std::uint32_t seed);

// The rows of `words` (file order) in display order, `even_width` words each.
std::vector<Words> display_rows(const Words& words, unsigned width, unsigned height, bool bottom_up);

// The display rows as the library's TGA reader delivers them from the TGA
// file `file` (bit 15 kept); nullopt with a failure recorded if the reader
// refuses it.
std::optional<std::vector<Words>> decode_with_library(const Bytes& file);

// decode_with_library for the file at `path`.
std::optional<std::vector<Words>> read_with_library(const std::string& path);

}  // namespace dorvex::test
