#include "prep/prep_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "common/bytes.hpp"
#include "common/output_file.hpp"
#include "common/posix_file.hpp"
#include "common/thread_count.hpp"
#include "image/tga_writer.hpp"
#include "prep/jpeg_input.hpp"
#include "prep/palette_fit.hpp"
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
  std::string fit_name;     // --fit-palette, "" for none
  FitRequest fit;           // with --nd, --colors and --fixed
  bool fit_option = false;  // one of those three was given
};

// What a fit gathers from the pictures converted: their colors, and their
// words for a fit to the dither (plain match needs the colors alone).
struct FitBatch {
  ColorSums sums = ColorSums(kColorCount);
  ColorSums picture = ColorSums(kColorCount);  // the picture being read
  FitPicture words;                            // the picture being read, each row in its place
  std::size_t row_bytes = 0;                   // of one row in `words`
  std::size_t rows = 0;                        // of the picture being read
  std::size_t rows_come = 0;                   // of those, the rows come so far
  bool bottom_first = false;                   // the order they come in
  std::vector<FitPicture> pictures;            // with their words, for the dither
  std::size_t kept = 0;                        // pictures fitted to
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

// Hands the rows on to `next` and keeps, for the fit, the words of the columns
// dorvex converts (the even width), in the order the rows come.
class FitSink final : public RowSink {
 public:
  FitSink(RowSink& next, FitBatch& fit) : next_(next), fit_(fit) {}

  void begin(std::uint32_t width, std::uint32_t height, RowOrder order) override {
    next_.begin(width, height, order);
    fit_.row_bytes = 2 * std::size_t{width & ~1u};
    fit_.rows = height;
    fit_.rows_come = 0;
    fit_.bottom_first = order == RowOrder::bottom_first;
    // Room for every row at once, left unset: each row is written to its
    // place top first as it comes.
    fit_.words.pixels = fit_.row_bytes / 2 * height;
    fit_.words.words = std::make_unique_for_overwrite<std::uint8_t[]>(fit_.row_bytes * height);
  }

  void row(const std::uint16_t* words) override {
    next_.row(words);
    assert(fit_.rows_come < fit_.rows);
    const std::size_t y = fit_.bottom_first ? fit_.rows - 1 - fit_.rows_come : fit_.rows_come;
    ++fit_.rows_come;
    std::uint8_t* const out = fit_.words.words.get() + y * fit_.row_bytes;
    const std::size_t n = fit_.row_bytes / 2;
    for (std::size_t x = 0; x < n; ++x) store_u16le(out + 2 * x, words[x]);
  }

 private:
  RowSink& next_;
  FitBatch& fit_;
};

// Everything a run keeps from one file to the next.
struct Batch {
  const Options& options;
  std::FILE* err;
  OutputFile output{kOutputBufferBytes};
  std::set<std::string> written;  // outputs this run has created
  FitBatch* fit = nullptr;        // with --fit-palette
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

// Adds the picture just written to `path`, `width` pixels wide, to the fit:
// its colors, and the words dorvex will convert, rows top first as dorvex
// dithers them, where they were kept (nothing for a picture one column wide,
// which dorvex refuses).
void keep_picture(FitBatch& fit, std::uint32_t width, const std::string& path) {
  // Most pictures hold a small part of the colors: only theirs are written.
  for (std::size_t c = 0; c < kColorCount; ++c) {
    ColorSum& from = fit.picture[c];
    if (from.count == 0) continue;
    ColorSum& to = fit.sums[c];
    to.count += from.count;
    for (std::size_t k = 0; k < 3; ++k) to.rgb[k] += from.rgb[k];
    from = {};
  }
  if (width < 2) return;
  ++fit.kept;
  if (fit.row_bytes == 0) return;
  assert(fit.rows_come == fit.rows);  // every row in place
  const std::size_t slash = path.rfind('/');
  FitPicture& p = fit.pictures.emplace_back(std::move(fit.words));
  p.name = slash == std::string::npos ? path : path.substr(slash + 1);
  fit.words = {};
}

// Fits the palette to the pictures written and writes it; false (message
// printed) if it cannot be.
bool write_fitted(Batch& batch) {
  const Options& o = batch.options;
  const FitBatch& fit = *batch.fit;
  if (fit.kept == 0) {
    prep_say(batch.err, o.fit_name, kNothingToFitText);
    return false;
  }
  const PrepResult result = [&]() -> PrepResult {
    struct stat existing {};
    if (::stat(o.fit_name.c_str(), &existing) == 0) {
      for (const std::string& input : o.files) {
        struct stat in {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == existing.st_dev && in.st_ino == existing.st_ino) {
          return {PrepStatus::same_as_input, {}};
        }
      }
    }
    if (batch.written.count(o.fit_name) != 0) return {PrepStatus::duplicate_output, {}};
    const FittedPalette fitted = fit_palette(fit.sums, fit.pictures, o.fit);
    const std::vector<std::uint8_t> pcx = palette_pcx(fitted.palette);
    PrepResult w = write_output(batch, o.fit_name, [&](OutputFile& out) {
      out.write(pcx.data(), pcx.size());
      return PrepResult{};
    });
    if (w.status == PrepStatus::ok && fitted.count < kPaletteEntries) {
      prep_say(batch.err, o.fit_name, fewer_colors_text(fitted.count));
    }
    return w;
  }();
  if (result.status == PrepStatus::ok) return true;
  prep_say(batch.err, o.fit_name, prep_text(result, o.fit_name));
  return false;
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
      if (palette.count < kPaletteEntries) pad_palette(palette.palette, palette.count);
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
    if (w.status == PrepStatus::ok && batch.fit != nullptr) keep_picture(*batch.fit, image.width(), path);
    return w;
  }();
  if (result.status == PrepStatus::ok) return true;
  // A picture that was not written adds no colors to a fit.
  if (batch.fit != nullptr) {
    std::fill(batch.fit->picture.begin(), batch.fit->picture.end(), ColorSum{});
    batch.fit->words = {};
  }
  prep_say(batch.err, input, prep_text(result, path));
  return false;
}

// Reads a count of colors, 1..256.
bool parse_count(std::string_view text, unsigned& count) {
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > kPaletteEntries) return false;
  count = value;
  return true;
}

// Reads the palette of --fixed into `o`; false (message printed) if it
// cannot be read or leaves no entry to fit.
bool read_fixed(const std::string& name, Options& o, std::FILE* err) {
  const PrepResult result = [&]() -> PrepResult {
    errno = 0;
    const UniqueFd fd = open_regular_file(name);
    if (!fd.valid()) return {PrepStatus::cannot_open, system_error()};
    ReadPalette palette;
    PrepResult r = read_palette(file_source(fd), palette);
    o.fit.fixed = palette.palette;
    o.fit.fixed_count = palette.count;
    return r;
  }();
  if (result.status != PrepStatus::ok) {
    prep_say(err, name, prep_text(result, {}));
    return false;
  }
  if (o.fit.fixed_count >= o.fit.colors) {
    prep_say(err, name, no_room_text(o.fit.fixed_count, o.fit.colors));
    return false;
  }
  return true;
}

// Reads the command line into `o` (the name of --fixed into `fixed_name`);
// false (message printed) on an error.
bool parse(int argc, const char* const* argv, Options& o, std::string& fixed_name, std::FILE* err) {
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
    } else if (arg == "--fit-palette") {
      if (!value(v)) return false;
      if (!has_extension(std::string(v), ".pcx")) {
        prep_say(err, {}, fit_name_text(v));
        return false;
      }
      o.fit_name = v;
    } else if (arg == "--nd") {
      o.fit.no_dither = o.fit_option = true;
    } else if (arg == "--colors") {
      if (!value(v)) return false;
      if (!parse_count(v, o.fit.colors)) {
        prep_say(err, {}, bad_count_text(v));
        return false;
      }
      o.fit_option = true;
    } else if (arg == "--fixed") {
      if (!value(v)) return false;
      fixed_name = v;
      o.fit_option = true;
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
  if (o.palette_mode && !o.fit_name.empty()) {
    prep_say(err, {}, kFitModeText);
    return false;
  }
  if (o.fit_option && o.fit_name.empty()) {
    prep_say(err, {}, kFitOptionText);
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
  std::string fixed_name;
  if (!parse(argc, argv, options, fixed_name, err)) return 2;
  options.fit.threads = thread_count_from_environment();
  if (!fixed_name.empty() && !read_fixed(fixed_name, options, err)) return 1;
  if (!options.folder.empty() && ::mkdir(options.folder.c_str(), 0777) != 0 && errno != EEXIST) {
    prep_say(err, {}, cannot_make_folder_text(options.folder, std::strerror(errno)));
    return 1;
  }
  // The fit keeps every picture's words until the end of the run; without
  // it, a run holds one row at a time.
  const std::unique_ptr<FitBatch> fit = options.fit_name.empty() ? nullptr : std::make_unique<FitBatch>();
  Batch batch{options, err, OutputFile(kOutputBufferBytes), {}, fit.get()};
  TgaSink tga(batch.output, options.settings);
  std::optional<FitSink> fitting;
  if (fit && !options.fit.no_dither) fitting.emplace(tga, *fit);
  ImageBuilder image(options.settings, fitting ? static_cast<RowSink*>(&*fitting) : &tga);
  if (fit) image.keep_colors(&fit->picture);
  bool all = true;
  for (const std::string& file : options.files) all = convert(batch, image, file) && all;
  if (fit) all = write_fitted(batch) && all;
  return all ? 0 : 1;
}

}  // namespace dorvex
