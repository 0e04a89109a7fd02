// Binary PPM and PAM, as netpbm defines them.
//
// PPM (P6): "P6", then width, height and maxval as decimal numbers, each
// after white space, where a '#' starts a comment that runs to the end of its
// line; then exactly one white-space byte, then the rows top first, each
// pixel red, green, blue. maxval is 1..65535: up to 255 a sample is one byte,
// above two bytes, most significant first.
//
// PAM (P7): "P7" and a newline, then header lines up to "ENDHDR": "WIDTH n",
// "HEIGHT n", "DEPTH n", "MAXVAL n", "TUPLTYPE name"; blank lines and lines
// starting with '#' are skipped. The rows follow the newline after ENDHDR,
// DEPTH samples a pixel, sized as in PPM. Read here: RGB (depth 3),
// RGB_ALPHA (4), GRAYSCALE (1) and GRAYSCALE_ALPHA (2).
//
// A file may hold further images after the first; only the first is read.
#include "prep/pnm_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex {

namespace {

// Longest header read: far more than any real one needs.
constexpr std::size_t kHeaderBytes = 4096;

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal number of up to 10 digits at `text[pos]`; false if none.
bool parse_number(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  const std::size_t begin = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 10) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  return pos > begin && (pos == text.size() || text[pos] < '0' || text[pos] > '9');
}

// Skips blanks and comments before a PPM header field.
void skip_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    if (text[pos] == '#') {
      while (pos < text.size() && text[pos] != '\n') ++pos;
    } else if (is_blank(static_cast<std::uint8_t>(text[pos]))) {
      ++pos;
    } else {
      return;
    }
  }
}

struct PnmHeader {
  std::uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  std::uint64_t data_offset = 0;
};

PrepStatus parse_ppm(std::string_view text, PnmHeader& h) {
  std::size_t pos = 2;
  for (std::uint64_t* field : {&h.width, &h.height, &h.maxval}) {
    const std::size_t before = pos;
    skip_blanks(text, pos);
    if (pos == before || !parse_number(text, pos, *field)) return PrepStatus::bad_ppm;
  }
  if (pos >= text.size() || !is_blank(static_cast<std::uint8_t>(text[pos]))) return PrepStatus::bad_ppm;
  h.depth = 3;
  h.data_offset = pos + 1;
  return PrepStatus::ok;
}

PrepStatus parse_pam(std::string_view text, PnmHeader& h) {
  if (text.size() < 3 || text[2] != '\n') return PrepStatus::bad_pam;
  std::size_t pos = 3;
  std::string tuple_type;
  bool seen[4] = {};
  while (true) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return PrepStatus::bad_pam;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && is_blank(static_cast<std::uint8_t>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && is_blank(static_cast<std::uint8_t>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line == "ENDHDR") break;
    const std::size_t gap = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, gap);
    std::string_view value = gap == std::string_view::npos ? std::string_view{} : line.substr(gap + 1);
    while (!value.empty() && is_blank(static_cast<std::uint8_t>(value.front()))) value.remove_prefix(1);
    if (key == "TUPLTYPE") {
      // Several TUPLTYPE lines join with a blank, as netpbm reads them.
      if (!tuple_type.empty()) tuple_type += ' ';
      tuple_type += value;
      continue;
    }
    static constexpr std::string_view kKeys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::uint64_t* fields[] = {&h.width, &h.height, &h.depth, &h.maxval};
    const auto* found = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (found == std::end(kKeys)) return PrepStatus::bad_pam;
    const std::size_t k = static_cast<std::size_t>(found - std::begin(kKeys));
    std::size_t at = 0;
    if (seen[k] || !parse_number(value, at, *fields[k]) || at != value.size()) return PrepStatus::bad_pam;
    seen[k] = true;
  }
  if (!(seen[0] && seen[1] && seen[2] && seen[3])) return PrepStatus::bad_pam;
  static constexpr std::pair<std::string_view, std::uint64_t> kTypes[] = {
      {"GRAYSCALE", 1}, {"GRAYSCALE_ALPHA", 2}, {"RGB", 3}, {"RGB_ALPHA", 4}};
  const auto* type =
      std::find_if(std::begin(kTypes), std::end(kTypes), [&](const auto& t) { return t.first == tuple_type; });
  if (type == std::end(kTypes)) return PrepStatus::pam_tuple_type;
  if (type->second != h.depth) return PrepStatus::bad_pam;
  h.data_offset = pos;
  return PrepStatus::ok;
}

}  // namespace

bool looks_like_pnm(const ByteSource& src) {
  std::uint8_t magic[3] = {};
  return src.read(0, magic, 3) == 3 && magic[0] == 'P' && (magic[1] == '6' || magic[1] == '7') && is_blank(magic[2]);
}

PrepResult read_pnm(const ByteSource& src, ImageBuilder& image) {
  std::vector<std::uint8_t> head(kHeaderBytes);
  head.resize(src.read(0, head.data(), head.size()));
  const std::string text(head.begin(), head.end());
  const bool pam = text.size() >= 2 && text[1] == '7';
  PnmHeader h;
  const PrepStatus parsed = pam ? parse_pam(text, h) : parse_ppm(text, h);
  if (parsed != PrepStatus::ok) return {parsed, {}};
  if (h.maxval == 0 || h.maxval > 65535) return {pam ? PrepStatus::bad_pam : PrepStatus::bad_ppm, {}};
  if (const PrepStatus s = image.start(h.width, h.height, static_cast<unsigned>(h.maxval)); s != PrepStatus::ok) {
    return {s, {}};
  }
  const unsigned channels = static_cast<unsigned>(h.depth);
  const std::size_t bytes_per_sample = h.maxval > 255 ? 2 : 1;
  const std::size_t samples_per_row = std::size_t{image.width()} * channels;
  std::vector<std::uint8_t> raw(samples_per_row * bytes_per_sample);
  std::vector<std::uint16_t> wide(bytes_per_sample == 2 ? samples_per_row : 0);
  std::uint64_t offset = h.data_offset;
  for (std::uint32_t y = 0; y < image.height(); ++y, offset += raw.size()) {
    if (src.read(offset, raw.data(), raw.size()) != raw.size()) return {PrepStatus::truncated, {}};
    unsigned largest = 0;
    if (bytes_per_sample == 1) {
      largest = *std::max_element(raw.begin(), raw.end());
    } else {
      for (std::size_t i = 0; i < samples_per_row; ++i) {
        wide[i] = static_cast<std::uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
        largest = std::max<unsigned>(largest, wide[i]);
      }
    }
    if (largest > h.maxval) return {PrepStatus::above_maxval, {}};
    if (bytes_per_sample == 1) {
      image.put_row(y, raw.data(), channels);
    } else {
      image.put_row(y, wide.data(), channels);
    }
  }
  return {};
}

}  // namespace dorvex
