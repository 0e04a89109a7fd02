// PNG, read with libpng. Samples reach the image builder as the file holds
// them: palette entries expanded to their colors (an index beyond the PLTE
// is damage), gray of 1, 2 or 4 bits scaled to 8 (libpng repeats the bits:
// 1 -> 255, 2-bit 1 -> 85), a tRNS chunk turned into alpha, and 16-bit
// samples kept at 16 bits. No gamma or color-space chunk changes a value.
//
// The image data goes through libpng's progressive reader, fed a block at a
// time, so that reading stops as soon as the last row is made: libpng
// inflates nothing past the last row within a block (it ends the stream
// there), and no further block is fed. A plain image is
// handed over row by row; an interlaced one (Adam7) is complete only after
// its last pass, so it is held whole and handed over at the end, within the
// image builder's limit for whole images. Deflate makes at most 1,032 bytes
// of one, so a file whose size cannot hold its stated image data is refused
// as ending early before anything is allocated for it.
//
// libpng reports an error by a longjmp back into the function that set the
// jump buffer; that function holds no object with a destructor, and its state
// lives in a record outside it. The callbacks refuse a file the same way.
#include "prep/png_input.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace dorvex {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;
// The most bytes deflate makes of one: a 258-byte match in two bits.
constexpr std::uint64_t kDeflateRatio = 1032;
constexpr int kLastPass = 6;

struct PngRead {
  const ByteSource* src = nullptr;
  ImageBuilder* image = nullptr;
  std::uint64_t offset = 0;
  std::string message;     // libpng's error message
  bool truncated = false;  // the source ended
  PrepResult refused;      // a refusal of the callbacks' own
  png_structp png = nullptr;
  png_infop info = nullptr;
  // The layout of the rows libpng makes, set once the header is read.
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  unsigned channels = 0;  // of the samples libpng makes
  bool sixteen = false;
  bool indexed = false;  // rows of palette indices, one byte each
  bool interlaced = false;
  std::size_t row_bytes = 0;
  bool done = false;  // every row handed over
  unsigned palette_count = 0;
  std::array<std::uint8_t, 4 * 256> colors{};  // RGBA of each index
  std::vector<std::uint8_t> rows;              // every row of an interlaced image
  std::vector<std::uint8_t> expanded;          // one row of palette colors, RGBA
  std::vector<std::uint16_t> wide;             // one row of 16-bit samples
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kBlockBytes);
};

PngRead& state(png_structp png) { return *static_cast<PngRead*>(png_get_progressive_ptr(png)); }

void read_bytes(png_structp png, png_bytep out, size_t count) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  const std::size_t got = r->src->read(r->offset, out, count);
  r->offset += got;
  if (got != count) {
    r->truncated = true;
    png_error(png, "file ends early");
  }
}

void on_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  r->message = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

[[noreturn]] void refuse(png_structp png, PrepResult result) {
  state(png).refused = std::move(result);
  png_longjmp(png, 1);
}

// Opens the reader; false if libpng cannot start.
bool begin(PngRead& r, const ByteSource& src) {
  r.src = &src;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
  if (r.png == nullptr) return false;
  r.info = png_create_info_struct(r.png);
  return r.info != nullptr;
}

void end(PngRead& r) { png_destroy_read_struct(&r.png, r.info != nullptr ? &r.info : nullptr, nullptr); }

PrepResult failure(const PngRead& r) {
  if (r.refused.status != PrepStatus::ok) return r.refused;
  if (r.truncated) return {PrepStatus::truncated, {}};
  return {PrepStatus::bad_png, r.message};
}

// The least number of bytes the inflated image data of the header in `r`
// takes: each row of each pass a filter byte and its packed pixels.
std::uint64_t image_data_bytes(const PngRead& r) {
  const std::uint64_t bits = std::uint64_t{png_get_channels(r.png, r.info)} * png_get_bit_depth(r.png, r.info);
  const auto pass_bytes = [&](std::uint64_t cols, std::uint64_t rows) {
    return cols == 0 ? 0 : rows * (1 + (cols * bits + 7) / 8);
  };
  if (!r.interlaced) return pass_bytes(r.width, r.height);
  std::uint64_t total = 0;
  for (int pass = 0; pass <= kLastPass; ++pass) {
    total += pass_bytes(PNG_PASS_COLS(std::uint64_t{r.width}, pass), PNG_PASS_ROWS(std::uint64_t{r.height}, pass));
  }
  return total;
}

// Keeps the PLTE and tRNS colors of an indexed image as RGBA, opaque where
// the tRNS chunk (if any) gives no alpha.
void keep_palette(PngRead& r) {
  png_colorp plte = nullptr;
  int count = 0;
  png_get_PLTE(r.png, r.info, &plte, &count);  // libpng refuses an indexed image without one
  png_bytep alpha = nullptr;
  int alpha_count = 0;
  png_get_tRNS(r.png, r.info, &alpha, &alpha_count, nullptr);
  r.palette_count = static_cast<unsigned>(count);
  for (int i = 0; i < count; ++i) {
    std::uint8_t* c = r.colors.data() + 4 * static_cast<std::size_t>(i);
    c[0] = plte[i].red;
    c[1] = plte[i].green;
    c[2] = plte[i].blue;
    c[3] = i < alpha_count ? alpha[i] : 255;
  }
}

void on_header(png_structp png, png_infop info) {
  PngRead& r = state(png);
  r.width = png_get_image_width(png, info);
  r.height = png_get_image_height(png, info);
  if (r.width > kMaxSide || r.height > kMaxSide) refuse(png, {PrepStatus::too_large, {}});
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  r.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  const std::int64_t file_bytes = r.src->size();
  if (file_bytes >= 0 && image_data_bytes(r) > kDeflateRatio * static_cast<std::uint64_t>(file_bytes)) {
    refuse(png, {PrepStatus::truncated, {}});
  }
  if (r.interlaced && std::uint64_t{r.width} * r.height > r.image->max_whole_pixels()) {
    refuse(png, {PrepStatus::too_large_whole, {}});
  }
  r.indexed = color_type == PNG_COLOR_TYPE_PALETTE;
  if (r.indexed) {
    keep_palette(r);
    if (bit_depth < 8) png_set_packing(png);
  } else {
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  r.sixteen = png_get_bit_depth(png, info) == 16;
  r.channels = png_get_channels(png, info);
  r.row_bytes = png_get_rowbytes(png, info);
  if (r.row_bytes != std::size_t{r.width} * r.channels * (r.sixteen ? 2 : 1)) {
    refuse(png, {PrepStatus::bad_png, "odd row size"});
  }
  if (const PrepStatus s = r.image->start(r.width, r.height, r.sixteen ? 65535 : 255); s != PrepStatus::ok) {
    refuse(png, {s, {}});
  }
  if (r.interlaced) r.rows.assign(r.row_bytes * r.height, 0);
  if (r.indexed) r.expanded.resize(std::size_t{r.width} * 4);
  if (r.sixteen) r.wide.resize(std::size_t{r.width} * r.channels);
}

// Hands row `y`, as libpng made it, to the image builder.
void hand_over(PngRead& r, png_uint_32 y, const std::uint8_t* row) {
  if (r.indexed) {
    std::uint8_t highest = 0;
    std::uint8_t* out = r.expanded.data();
    for (std::size_t x = 0; x < r.width; ++x, out += 4) {
      highest = std::max(highest, row[x]);
      std::memcpy(out, r.colors.data() + 4 * std::size_t{row[x]}, 4);
    }
    if (highest >= r.palette_count) refuse(r.png, {PrepStatus::bad_png, "palette index beyond the PLTE"});
    r.image->put_row(y, r.expanded.data(), 4);
  } else if (r.sixteen) {
    for (std::size_t i = 0; i < r.wide.size(); ++i) {
      r.wide[i] = static_cast<std::uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
    }
    r.image->put_row(y, r.wide.data(), r.channels);
  } else {
    r.image->put_row(y, row, r.channels);
  }
}

// libpng calls this for every row of a plain image, and, for an interlaced
// one, for every row of every pass (without new data where a pass has none
// in that row).
void on_row(png_structp png, png_bytep new_row, png_uint_32 y, int pass) {
  PngRead& r = state(png);
  if (r.done || y >= r.height) return;
  if (!r.interlaced) {
    hand_over(r, y, new_row);
  } else {
    std::uint8_t* kept = r.rows.data() + std::size_t{y} * r.row_bytes;
    if (new_row != nullptr) png_progressive_combine_row(png, kept, new_row);
    if (pass < kLastPass || y + 1 < r.height) return;
    for (png_uint_32 k = 0; k < r.height; ++k) hand_over(r, k, r.rows.data() + std::size_t{k} * r.row_bytes);
  }
  if (y + 1 == r.height) r.done = true;  // no further block is fed
}

// The decoding itself: every libpng call that may fail, under the jump buffer.
PrepResult decode(PngRead* r, ImageBuilder* image) {
  if (setjmp(png_jmpbuf(r->png))) return failure(*r);
  r->image = image;
  png_set_progressive_read_fn(r->png, r, on_header, on_row, nullptr);
  while (!r->done) {
    const std::size_t got = r->src->read(r->offset, r->block.data(), r->block.size());
    if (got == 0) return {PrepStatus::truncated, {}};
    r->offset += got;
    png_process_data(r->png, r->info, r->block.data(), got);
  }
  return {};
}

PrepResult decode_palette(PngRead* r, OutputPalette* palette, unsigned* count) {
  if (setjmp(png_jmpbuf(r->png))) return failure(*r);
  png_set_read_fn(r->png, r, read_bytes);
  png_read_info(r->png, r->info);
  png_colorp colors = nullptr;
  int n = 0;
  if (png_get_color_type(r->png, r->info) != PNG_COLOR_TYPE_PALETTE ||
      png_get_PLTE(r->png, r->info, &colors, &n) == 0) {
    return {PrepStatus::png_not_indexed, {}};
  }
  // libpng refuses a PLTE of more than 256 entries itself.
  for (int i = 0; i < n; ++i) {
    palette->bytes[3 * static_cast<std::size_t>(i)] = colors[i].red;
    palette->bytes[3 * static_cast<std::size_t>(i) + 1] = colors[i].green;
    palette->bytes[3 * static_cast<std::size_t>(i) + 2] = colors[i].blue;
  }
  *count = static_cast<unsigned>(n);
  return {};
}

}  // namespace

bool looks_like_png(const ByteSource& src) {
  std::uint8_t head[sizeof kSignature] = {};
  return src.read(0, head, sizeof head) == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

PrepResult read_png(const ByteSource& src, ImageBuilder& image) {
  PngRead r;
  PrepResult result{PrepStatus::bad_png, "out of memory"};
  if (begin(r, src)) result = decode(&r, &image);
  end(r);
  return result;
}

PrepResult read_png_palette(const ByteSource& src, OutputPalette& palette, unsigned& count) {
  PngRead r;
  PrepResult result{PrepStatus::bad_png, "out of memory"};
  if (begin(r, src)) result = decode_palette(&r, &palette, &count);
  end(r);
  return result;
}

}  // namespace dorvex
