// The palette forms read, told apart by their first bytes:
//
// JASC-PAL (Paint Shop Pro, many game tools), text lines ended by CR LF or
// LF: "JASC-PAL", "0100", the number of colors, then that many lines
// "R G B", each 0..255.
//
// GIMP palette (.gpl), text lines: "GIMP Palette", then optional "Name: ..."
// and "Columns: n" lines, comment lines starting with '#', blank lines, and
// one line per color, "R G B" with an optional name after the numbers.
//
// PNG: the PLTE chunk of an indexed image (color type 3), 1 to 256 entries.
//
// Adobe color table (.act), anything else of 768 or 772 bytes: 256 colors of
// three bytes, red, green, blue. The 772-byte form adds two big-endian 16-bit
// fields: the number of colors in use (1..256; the entries after them are
// not colors) and the index of the transparent color (0xFFFF for none).
// A PCX palette has no transparency, so the color at that index is kept as
// it is and the caller notes it.
#include "prep/palette_input.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "image/pcx_format.hpp"
#include "image/pcx_writer.hpp"
#include "prep/png_input.hpp"

namespace dorvex {

namespace {

constexpr std::size_t kActBytes = 768;
constexpr std::size_t kActWithCountBytes = 772;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits `text` into lines without their CR LF or LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads up to `count` decimal numbers 0..max separated by blanks from `line`;
// `rest` is what follows them. False unless there are `count`.
bool parse_numbers(std::string_view line, unsigned count, unsigned max, unsigned* out, std::string_view& rest) {
  std::size_t pos = 0;
  for (unsigned k = 0; k < count; ++k) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    const std::size_t begin = pos;
    unsigned value = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && pos - begin < 6) {
      value = value * 10 + static_cast<unsigned>(line[pos] - '0');
      ++pos;
    }
    if (pos == begin || value > max) return false;
    if (pos < line.size() && !is_blank(line[pos])) return false;
    out[k] = value;
  }
  rest = line.substr(pos);
  return true;
}

bool only_blanks(std::string_view s) {
  for (const char c : s) {
    if (!is_blank(c)) return false;
  }
  return true;
}

PrepResult line_error(std::size_t index) { return {PrepStatus::bad_palette_line, std::to_string(index + 1)}; }

// Stores color `index` (below 256).
void put_color(ReadPalette& out, unsigned index, const unsigned* rgb) {
  for (std::size_t k = 0; k < 3; ++k) out.palette.bytes[3 * std::size_t{index} + k] = static_cast<std::uint8_t>(rgb[k]);
}

PrepResult read_jasc(const std::vector<std::string_view>& lines, ReadPalette& out) {
  unsigned count = 0;
  std::string_view rest;
  if (lines.size() < 3 || lines[1] != "0100") return line_error(1);
  if (!parse_numbers(lines[2], 1, 65535, &count, rest) || !only_blanks(rest) || count == 0) return line_error(2);
  if (count > kPaletteEntries) return {PrepStatus::too_many_colors, {}};
  std::size_t i = 3;
  for (unsigned n = 0; n < count; ++n, ++i) {
    unsigned rgb[3] = {};
    if (i >= lines.size() || !parse_numbers(lines[i], 3, 255, rgb, rest) || !only_blanks(rest)) return line_error(i);
    put_color(out, n, rgb);
  }
  for (; i < lines.size(); ++i) {
    if (!only_blanks(lines[i])) return line_error(i);
  }
  out.count = count;
  return {};
}

PrepResult read_gimp(const std::vector<std::string_view>& lines, ReadPalette& out) {
  unsigned count = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    std::size_t first = 0;
    while (first < line.size() && is_blank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;
    if (line.substr(first, 5) == "Name:") continue;
    if (line.substr(first, 8) == "Columns:") continue;
    unsigned rgb[3] = {};
    std::string_view rest;
    if (!parse_numbers(line, 3, 255, rgb, rest)) return line_error(i);
    if (count == kPaletteEntries) return {PrepStatus::too_many_colors, {}};
    put_color(out, count++, rgb);
  }
  if (count == 0) return {PrepStatus::not_a_palette, {}};
  out.count = count;
  return {};
}

PrepResult read_act(const std::uint8_t* bytes, std::size_t size, ReadPalette& out) {
  std::memcpy(out.palette.bytes.data(), bytes, kActBytes);
  out.count = kPaletteEntries;
  if (size == kActWithCountBytes) {
    const unsigned count = static_cast<unsigned>(bytes[768] << 8 | bytes[769]);
    const unsigned transparent = static_cast<unsigned>(bytes[770] << 8 | bytes[771]);
    if (count == 0 || count > kPaletteEntries) return {PrepStatus::bad_act, {}};
    if (transparent != 0xFFFF && transparent >= count) return {PrepStatus::bad_act, {}};
    // The entries after the count are not colors of the table.
    std::memset(out.palette.bytes.data() + 3 * std::size_t{count}, 0, 3 * (kPaletteEntries - count));
    out.count = count;
    if (transparent != 0xFFFF) out.transparent = static_cast<int>(transparent);
  }
  return {};
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PrepResult read_palette(const ByteSource& src, ReadPalette& out) {
  out = ReadPalette{};
  if (looks_like_png(src)) return read_png_palette(src, out.palette, out.count);
  // Read at most one byte more than a text palette may hold.
  const std::int64_t size = src.size();
  std::vector<std::uint8_t> bytes(size >= 0 && static_cast<std::uint64_t>(size) <= kTextPaletteBytes
                                      ? static_cast<std::size_t>(size)
                                      : kTextPaletteBytes + 1);
  bytes.resize(src.read(0, bytes.data(), bytes.size()));
  const std::string text(bytes.begin(), bytes.end());
  const bool jasc = starts_with(text, "JASC-PAL\r\n") || starts_with(text, "JASC-PAL\n");
  const bool gimp = starts_with(text, "GIMP Palette\r\n") || starts_with(text, "GIMP Palette\n");
  if (jasc || gimp) {
    if (bytes.size() > kTextPaletteBytes) return {PrepStatus::palette_too_long, {}};
    const std::vector<std::string_view> lines = split_lines(text);
    return jasc ? read_jasc(lines, out) : read_gimp(lines, out);
  }
  if (bytes.size() == kActBytes || bytes.size() == kActWithCountBytes) return read_act(bytes.data(), bytes.size(), out);
  return {PrepStatus::not_a_palette, {}};
}

std::vector<std::uint8_t> palette_pcx(const OutputPalette& palette) {
  constexpr std::uint16_t kSide = 16;
  std::vector<std::uint8_t> file;
  const auto header = pcx_header(kSide, kSide);
  file.insert(file.end(), header.begin(), header.end());
  PaletteIndex row[kSide];
  std::uint8_t coded[2 * kSide];
  for (unsigned y = 0; y < kSide; ++y) {
    for (unsigned x = 0; x < kSide; ++x) row[x] = static_cast<PaletteIndex>(y * kSide + x);
    const std::size_t n = encode_row(row, kSide, coded);
    file.insert(file.end(), coded, coded + n);
  }
  const auto trailer = pcx_trailer(palette);
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

}  // namespace dorvex
