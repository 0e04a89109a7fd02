#include "prep/prep_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "common/output_file.hpp"
#include "common/posix_file.hpp"
#include "image/tga_writer.hpp"
#include "prep/jpeg_input.hpp"
#include "prep/palette_input.hpp"
#include "prep/png_input.hpp"
#include "prep/pnm_reader.hpp"
#include "prep/prep_image.hpp"
#include "prep/prep_messages.hpp"
#include "prep/tga_input.hpp"

namespace dorvex {

namespace {

constexpr std::size_t kOutputBufferBytes = std::size_t{256} * 1024;
static_assert(tga_row_bound(kMaxSide) <= kOutputBufferBytes);

struct Options {
  PrepSettings settings;
  bool palette_mode = false;
  bool image_option = false;  // one of the image-only options was given
  std::string folder;         // -o, "" for the current folder
  std::vector<std::string> files;
};

// Writes the rows an image builder streams into `out` as a TGA file.
class TgaSink final : public RowSink {
 public:
  TgaSink(OutputFile& out, const PrepSettings& settings) : out_(out), settings_(settings) {}

  void begin(std::uint32_t width, std::uint32_t height, RowOrder order) override {
    width_ = width;
    const std::uint8_t depth = settings_.fifteen ? 15 : 16;
    mark_ = tga_opaque_mark(depth);
    const auto header = tga_file_header(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), depth,
                                        settings_.run_length, order == RowOrder::top_first);
    out_.write(header.data(), header.size());
  }

  void row(const std::uint16_t* words) override {
    std::uint8_t* p = out_.reserve(tga_row_bound(width_));
    out_.commit(encode_tga_row(words, width_, mark_, settings_.run_length, p));
  }

 private:
  OutputFile& out_;
  const PrepSettings& settings_;
  std::uint32_t width_ = 0;
  std::uint16_t mark_ = 0;
};

// Everything a run keeps from one file to the next.
struct Batch {
  const Options& options;
  std::FILE* err;
  OutputFile output{kOutputBufferBytes};
  std::set<std::string> written;  // outputs this run has created
};

// Reads "RRGGBB" or "#RRGGBB" into `rgb`; false if `text` is neither.
bool parse_color(std::string_view text, std::array<std::uint8_t, 3>& rgb) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  if (text.size() != 6) return false;
  unsigned value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  rgb = {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8 & 0xFFu),
         static_cast<std::uint8_t>(value & 0xFFu)};
  return true;
}

// The output path of `input`: its last name with the extension replaced by
// `extension` (or added, where it has none), in the output folder.
std::string output_path(const std::string& folder, const std::string& input, std::string_view extension) {
  const std::size_t slash = input.rfind('/');
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += extension;
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string system_error() { return errno != 0 ? std::strerror(errno) : "not a regular file"; }

// True if `name` ends in `extension` (".xyz", lower case) in any case.
bool has_extension(const std::string& name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  std::string tail = name.substr(name.size() - extension.size());
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == extension;
}

// Palette files by their names; an indexed PNG counts as one only with
// --palette.
bool has_palette_name(const std::string& name) {
  return has_extension(name, ".act") || has_extension(name, ".pal") || has_extension(name, ".gpl");
}

// Decodes the image `input` reads from `src`.
PrepResult decode_image(const ByteSource& src, const std::string& input, ImageBuilder& image) {
  if (looks_like_png(src)) return read_png(src, image);
  if (looks_like_jpeg(src)) return read_jpeg(src, image);
  if (looks_like_pnm(src)) return read_pnm(src, image);
  if (has_extension(input, ".tga")) return read_tga(src, image);
  return {PrepStatus::unknown_format, {}};
}

// Creates `path`, writes what `fill` puts into the output file, and puts it
// in place.
template <typename Fill>
PrepResult write_output(Batch& batch, const std::string& path, Fill fill) {
  batch.written.insert(path);
  errno = 0;
  if (!batch.output.open(path)) return {PrepStatus::cannot_create, errno != 0 ? std::strerror(errno) : "in the way"};
  if (PrepResult r = fill(batch.output); r.status != PrepStatus::ok) {
    batch.written.erase(path);
    batch.output.discard();
    return r;
  }
  errno = 0;
  if (!batch.output.finish()) {
    const int error = batch.output.write_error() != 0 ? batch.output.write_error() : errno;
    return {PrepStatus::cannot_write, error != 0 ? std::strerror(error) : "write failed"};
  }
  return {};
}

// Converts one file; prints its error or notes.
bool convert(Batch& batch, ImageBuilder& image, const std::string& input) {
  const Options& o = batch.options;
  const bool palette_file = o.palette_mode || has_palette_name(input);
  const std::string path = output_path(o.folder, input, palette_file ? ".pcx" : ".tga");
  const auto result = [&]() -> PrepResult {
    errno = 0;
    const UniqueFd fd = open_regular_file(input);
    struct stat in {};
    if (!fd.valid() || ::fstat(fd.get(), &in) != 0) return {PrepStatus::cannot_open, system_error()};
    if (batch.written.count(path) != 0) return {PrepStatus::duplicate_output, {}};
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && existing.st_dev == in.st_dev && existing.st_ino == in.st_ino) {
      return {PrepStatus::same_as_input, {}};
    }
    const ByteSource src = file_source(fd);
    if (palette_file) {
      ReadPalette palette;
      if (PrepResult r = read_palette(src, palette); r.status != PrepStatus::ok) return r;
      const std::vector<std::uint8_t> pcx = palette_pcx(palette.palette);
      PrepResult w = write_output(batch, path, [&](OutputFile& out) {
        out.write(pcx.data(), pcx.size());
        return PrepResult{};
      });
      if (w.status == PrepStatus::ok) {
        if (palette.count < kPaletteEntries) prep_say(batch.err, input, fewer_colors_text(palette.count));
        if (palette.transparent >= 0) prep_say(batch.err, input, transparent_entry_text(palette.transparent));
      }
      return w;
    }
    // The rows go to the output file as they are decoded; a file refused
    // part way leaves nothing.
    PrepResult w = write_output(batch, path, [&](OutputFile&) {
      PrepResult r = decode_image(src, input, image);
      if (r.status == PrepStatus::ok && image.transparent()) r = {PrepStatus::transparent, {}};
      return r;
    });
    if (w.status == PrepStatus::ok && image.width() == 1) prep_say(batch.err, input, kOneColumnText);
    if (w.status == PrepStatus::ok && image.width() % 2 != 0 && image.width() > 1) {
      prep_say(batch.err, input, kOddWidthText);
    }
    return w;
  }();
  if (result.status == PrepStatus::ok) return true;
  prep_say(batch.err, input, prep_text(result, path));
  return false;
}

// Reads the command line into `o`; false (message printed) on an error.
bool parse(int argc, const char* const* argv, Options& o, std::FILE* err) {
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      o.files.emplace_back(arg);
      continue;
    }
    const auto value = [&](std::string_view& v) {
      if (i + 1 >= argc) {
        prep_say(err, {}, missing_value_text(arg));
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--") {
      options_end = true;
    } else if (arg.substr(0, 2) == "-o") {
      // As getopt takes it: the value glued on ("-oDIR") or the next argument.
      if (arg.size() > 2) {
        v = arg.substr(2);
      } else if (!value(v)) {
        return false;
      }
      if (v.empty()) {
        prep_say(err, {}, missing_value_text(arg));
        return false;
      }
      o.folder = v;
    } else if (arg == "--palette") {
      o.palette_mode = true;
    } else if (arg == "--15") {
      o.settings.fifteen = o.image_option = true;
    } else if (arg == "--rle") {
      o.settings.run_length = o.image_option = true;
    } else if (arg == "--truncate") {
      o.settings.truncate = o.image_option = true;
    } else if (arg == "--background") {
      if (!value(v)) return false;
      std::array<std::uint8_t, 3> rgb{};
      if (!parse_color(v, rgb)) {
        prep_say(err, {}, bad_color_text(v));
        return false;
      }
      o.settings.background = rgb;
      o.image_option = true;
    } else {
      prep_say(err, {}, unknown_option_text(arg));
      return false;
    }
  }
  if (o.palette_mode && o.image_option) {
    prep_say(err, {}, kModeOptionText);
    return false;
  }
  if (o.files.empty()) {
    prep_say(err, {}, kNoFilesText);
    return false;
  }
  return true;
}

}  // namespace

int run_prep(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help" || only == "-h") {
      std::fwrite(kPrepUsageText.data(), 1, kPrepUsageText.size(), out);
      return 0;
    }
    if (only == "--version") {
      std::fwrite(kPrepVersionText.data(), 1, kPrepVersionText.size(), out);
      return 0;
    }
  }
  Options options;
  if (!parse(argc, argv, options, err)) return 2;
  if (!options.folder.empty() && ::mkdir(options.folder.c_str(), 0777) != 0 && errno != EEXIST) {
    prep_say(err, {}, cannot_make_folder_text(options.folder, std::strerror(errno)));
    return 1;
  }
  Batch batch{options, err, OutputFile(kOutputBufferBytes), {}};
  TgaSink sink(batch.output, options.settings);
  ImageBuilder image(options.settings, &sink);
  bool all = true;
  for (const std::string& file : options.files) all = convert(batch, image, file) && all;
  return all ? 0 : 1;
}

}  // namespace dorvex
