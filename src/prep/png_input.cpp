// PNG, read with libpng. Samples reach the image builder as the file holds
// them: palette entries expanded to their colors, gray of 1, 2 or 4 bits
// scaled to 8 (libpng repeats the bits: 1 -> 255, 2-bit 1 -> 85), a tRNS
// chunk turned into alpha, and 16-bit samples kept at 16 bits. No gamma or
// color-space chunk changes a value.
//
// libpng reports an error by a longjmp back into the function that set the
// jump buffer; that function holds no object with a destructor, and its state
// lives in a record outside it.
#include "prep/png_input.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace dorvex {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct PngRead {
  const ByteSource* src = nullptr;
  std::uint64_t offset = 0;
  std::string message;     // libpng's error message
  bool truncated = false;  // the source ended
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t> rows;  // one row, or every row of an interlaced image
  std::vector<png_bytep> row_pointers;
  std::vector<std::uint16_t> wide;  // one row of 16-bit samples
};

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

// Opens the reader and reads up to the image data; false if libpng cannot
// start.
bool begin(PngRead& r, const ByteSource& src) {
  r.src = &src;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
  if (r.png == nullptr) return false;
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return false;
  png_set_read_fn(r.png, &r, read_bytes);
  return true;
}

void end(PngRead& r) { png_destroy_read_struct(&r.png, r.info != nullptr ? &r.info : nullptr, nullptr); }

PrepResult failure(const PngRead& r) {
  if (r.truncated) return {PrepStatus::truncated, {}};
  return {PrepStatus::bad_png, r.message};
}

// The decoding itself: every libpng call that may fail, under the jump buffer.
PrepResult decode(PngRead* r, ImageBuilder* image) {
  if (setjmp(png_jmpbuf(r->png))) return failure(*r);
  png_read_info(r->png, r->info);
  const png_uint_32 width = png_get_image_width(r->png, r->info);
  const png_uint_32 height = png_get_image_height(r->png, r->info);
  const int color_type = png_get_color_type(r->png, r->info);
  const int bit_depth = png_get_bit_depth(r->png, r->info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if (png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(r->png);
  const int passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  const unsigned channels = png_get_channels(r->png, r->info);
  const bool sixteen = png_get_bit_depth(r->png, r->info) == 16;
  if (const PrepStatus s = image->start(width, height, sixteen ? 65535 : 255); s != PrepStatus::ok) return {s, {}};
  const std::size_t row_bytes = png_get_rowbytes(r->png, r->info);
  if (row_bytes != std::size_t{width} * channels * (sixteen ? 2 : 1)) return {PrepStatus::bad_png, "odd row size"};
  const std::size_t kept_rows = passes > 1 ? height : 1;
  r->rows.resize(row_bytes * kept_rows);
  r->wide.resize(sixteen ? std::size_t{width} * channels : 0);
  if (passes > 1) {
    r->row_pointers.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) r->row_pointers[y] = r->rows.data() + std::size_t{y} * row_bytes;
    png_read_image(r->png, r->row_pointers.data());
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    std::uint8_t* row = r->rows.data() + (passes > 1 ? std::size_t{y} * row_bytes : 0);
    if (passes == 1) png_read_row(r->png, row, nullptr);
    if (sixteen) {
      for (std::size_t i = 0; i < r->wide.size(); ++i) {
        r->wide[i] = static_cast<std::uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
      }
      image->put_row(y, r->wide.data(), channels);
    } else {
      image->put_row(y, row, channels);
    }
  }
  return {};
}

PrepResult decode_palette(PngRead* r, OutputPalette* palette, unsigned* count) {
  if (setjmp(png_jmpbuf(r->png))) return failure(*r);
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
