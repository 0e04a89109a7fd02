// JPEG (JFIF, Exif), decoded by libjpeg into 8-bit RGB or gray with its
// defaults and the exact integer inverse DCT (JDCT_ISLOW), so the pixels are
// those other programs built on libjpeg-turbo (Pillow among them) decode.
// CMYK and YCCK files are refused. Any warning of the library (damaged data,
// the file ending early) counts as an error: a half-decoded picture is never
// written out.
//
// Data that ends early is damage whatever the coding. A Huffman-coded scan
// cut short meets a marker, which libjpeg warns of. An arithmetic-coded one
// reads zeros past the marker, as the standard has it, because the coder
// leaves out the zero bytes that end its data: a plain run of blocks at the
// end of a picture (a flat background) costs no bytes at all. So where an
// arithmetic-coded scan meets the marker after its data (a restart marker
// only ends an interval, whose omitted zeros the next one's start settles)
// before its last row of blocks is decoded, the rows decoded past that point, but for the first (whose colors
// the upsampling mixes with the row before), must be one flat color, as such
// a run would be; anything else is data that ended early. A progressive
// file must give every coefficient all its bits before it ends.
//
// A progressive or multi-scan file is held whole in libjpeg, 128 bytes a
// block of 8 x 8 samples. A Huffman-coded scan spends at least a bit on each
// block, so no file holds more than 8 blocks a byte for each component; one
// that states more is refused as ending early before libjpeg allocates
// anything for it.
//
// libjpeg reports errors through a callback that longjmps back into the
// function that set the jump buffer; that function holds no object with a
// destructor.
#include "prep/jpeg_input.hpp"

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dorvex {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;
constexpr std::uint64_t kBlocksPerByte = 8;

struct JpegRead {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr source{};
  std::jmp_buf jump{};
  const ByteSource* src = nullptr;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kBlockBytes);
  std::vector<JSAMPLE> row;   // one decoded row
  std::vector<JSAMPLE> flat;  // a row of the color past the end of arithmetic-coded data
  std::string message;
  bool truncated = false;
};

JpegRead& state(j_common_ptr cinfo) { return *static_cast<JpegRead*>(cinfo->client_data); }

void on_error(j_common_ptr cinfo) {
  JpegRead& r = state(cinfo);
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  r.message = text;
  std::longjmp(r.jump, 1);
}

// Level -1 is a warning: the data is damaged. Higher levels are trace
// messages, never shown.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) on_error(cinfo);
}

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  JpegRead& r = *static_cast<JpegRead*>(cinfo->client_data);
  const std::size_t got = r.src->read(r.offset, r.block.data(), r.block.size());
  if (got == 0) {
    r.truncated = true;
    std::longjmp(r.jump, 1);
  }
  r.offset += got;
  cinfo->src->next_input_byte = r.block.data();
  cinfo->src->bytes_in_buffer = got;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* s = cinfo->src;
  std::size_t n = static_cast<std::size_t>(count);
  while (n > s->bytes_in_buffer) {
    n -= s->bytes_in_buffer;
    s->bytes_in_buffer = 0;
    fill_input_buffer(cinfo);
  }
  s->next_input_byte += n;
  s->bytes_in_buffer -= n;
}

void term_source(j_decompress_ptr) {}

// True if a multi-scan file of the header in `cinfo`, `file_bytes` long
// (-1: unknown), could hold its blocks.
bool blocks_fit(jpeg_decompress_struct& cinfo, std::int64_t file_bytes) {
  if (file_bytes < 0 || !jpeg_has_multiple_scans(&cinfo)) return true;
  std::uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    blocks += std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
  }
  return blocks <=
         kBlocksPerByte * static_cast<std::uint64_t>(cinfo.num_components) * static_cast<std::uint64_t>(file_bytes);
}

// True if `marker`, met by the entropy decoder, ends its scan's data: any
// marker but none (0) and a restart marker, which only ends an interval.
bool ends_scan(int marker) { return marker != 0 && (marker < JPEG_RST0 || marker > JPEG_RST0 + 7); }

// True if every coefficient of a progressive file got all its bits.
bool progression_complete(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode) return true;
  for (int c = 0; c < cinfo.num_components; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (cinfo.coef_bits[c][k] != 0) return false;
    }
  }
  return true;
}

PrepResult decode(JpegRead* r, ImageBuilder* image) {
  if (setjmp(r->jump)) {
    if (r->truncated) return {PrepStatus::truncated, {}};
    return {PrepStatus::bad_jpeg, r->message};
  }
  jpeg_create_decompress(&r->cinfo);
  r->cinfo.client_data = r;
  r->source.init_source = init_source;
  r->source.fill_input_buffer = fill_input_buffer;
  r->source.skip_input_data = skip_input_data;
  r->source.resync_to_restart = jpeg_resync_to_restart;
  r->source.term_source = term_source;
  r->cinfo.src = &r->source;
  jpeg_read_header(&r->cinfo, TRUE);
  const J_COLOR_SPACE space = r->cinfo.jpeg_color_space;
  if (space == JCS_CMYK || space == JCS_YCCK) return {PrepStatus::jpeg_color_space, {}};
  r->cinfo.out_color_space = space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  r->cinfo.dct_method = JDCT_ISLOW;
  if (!blocks_fit(r->cinfo, r->src->size())) return {PrepStatus::truncated, {}};
  if (const PrepStatus s = image->start(r->cinfo.image_width, r->cinfo.image_height, 255); s != PrepStatus::ok) {
    return {s, {}};
  }
  jpeg_start_decompress(&r->cinfo);
  if (!progression_complete(r->cinfo)) return {PrepStatus::truncated, {}};
  const unsigned channels = static_cast<unsigned>(r->cinfo.output_components);
  const std::size_t row_size = std::size_t{r->cinfo.output_width} * channels;
  r->row.resize(row_size);
  JSAMPROW row[1] = {r->row.data()};
  const bool single_scan = r->cinfo.arith_code && !jpeg_has_multiple_scans(&r->cinfo);
  const JDIMENSION rows_per_block_row = static_cast<JDIMENSION>(r->cinfo.max_v_samp_factor * DCTSIZE);
  JDIMENSION flat_from = r->cinfo.output_height;  // where the rows past the end of the data begin
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    const JDIMENSION y = r->cinfo.output_scanline;
    if (jpeg_read_scanlines(&r->cinfo, row, 1) != 1) return {PrepStatus::truncated, {}};
    if (single_scan && flat_from == r->cinfo.output_height && ends_scan(r->cinfo.unread_marker) &&
        r->cinfo.input_iMCU_row < r->cinfo.total_iMCU_rows) {
      flat_from = r->cinfo.input_iMCU_row * rows_per_block_row + 1;
    }
    if (y == flat_from) {
      r->flat.resize(row_size);
      for (std::size_t i = 0; i < row_size; ++i) r->flat[i] = r->row[i % channels];
    }
    if (y >= flat_from && std::memcmp(r->row.data(), r->flat.data(), row_size) != 0) {
      return {PrepStatus::truncated, {}};
    }
    image->put_row(y, row[0], channels);
  }
  jpeg_finish_decompress(&r->cinfo);
  return {};
}

}  // namespace

bool looks_like_jpeg(const ByteSource& src) {
  std::uint8_t head[3] = {};
  return src.read(0, head, 3) == 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

PrepResult read_jpeg(const ByteSource& src, ImageBuilder& image) {
  JpegRead r;
  r.src = &src;
  r.cinfo.err = jpeg_std_error(&r.errors);
  r.errors.error_exit = on_error;
  r.errors.emit_message = on_message;
  PrepResult result = decode(&r, &image);
  jpeg_destroy_decompress(&r.cinfo);
  return result;
}

}  // namespace dorvex
