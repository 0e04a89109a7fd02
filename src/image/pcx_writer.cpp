// PCX version 5, 8 bits per pixel, one plane: a 128-byte header (two-byte
// fields little-endian), the rows run-length coded one after another, then
// the marker byte 12 and the 768-byte palette. Row coding: a byte below 0xC0
// is one pixel of that index; a byte 0xC1..0xFF is a count (value - 0xC0) and
// the next byte the index repeated. A lone index of 0xC0 or more must
// therefore be written as the pair 0xC1, index. Runs end with their row.
#include "image/pcx_writer.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "common/bytes.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace dorvex {

std::array<std::uint8_t, kPcxHeaderBytes> pcx_header(std::uint16_t width, std::uint16_t height) {
  assert(width >= 2 && width % 2 == 0 && height >= 1);
  std::array<std::uint8_t, kPcxHeaderBytes> h{};  // every field not set below is 0
  std::uint8_t* p = h.data();
  p[0] = kPcxManufacturer;                                              //   0: manufacturer (ZSoft)
  p[1] = kPcxVersion;                                                   //   1: version 5 (256-color palette)
  p[2] = kPcxRunLengthEncoding;                                         //   2: encoding: run-length
  p[3] = kPcxBitsPerPixel;                                              //   3: bits per pixel per plane
  store_u16le(p + 4, 0);                                                //   4: xmin
  store_u16le(p + 6, 0);                                                //   6: ymin
  store_u16le(p + 8, static_cast<std::uint16_t>(width - 1u));           //   8: xmax
  store_u16le(p + 10, static_cast<std::uint16_t>(height - 1u));         //  10: ymax
  store_u16le(p + 12, 0);                                               //  12: horizontal resolution
  store_u16le(p + 14, 0);                                               //  14: vertical resolution
                                                                        //  16: 16-color palette, 48 bytes of 0
  p[64] = 0;                                                            //  64: reserved
  p[65] = 1;                                                            //  65: color planes
  store_u16le(p + 66, static_cast<std::uint16_t>((width + 1u) & ~1u));  //  66: bytes per line
  store_u16le(p + 68, 1);                                               //  68: palette interpretation: color
  store_u16le(p + 70, 0);                                               //  70: horizontal screen size
  store_u16le(p + 72, 0);                                               //  72: vertical screen size
                                                                        //  74: filler, 54 bytes of 0
  return h;
}

namespace {

// Writes one run of `count` (1..63) pixels of `index` at `out`; returns the
// position after it (one byte or two).
std::uint8_t* write_run(std::uint8_t* out, std::size_t count, PaletteIndex index) {
  if (count == 1 && index < kPcxRunTag) {
    *out++ = index;
  } else {
    *out++ = static_cast<std::uint8_t>(kPcxRunTag + count);
    *out++ = index;
  }
  return out;
}

}  // namespace

std::size_t encode_row_portable(const PaletteIndex* indices, std::size_t count, std::uint8_t* out) {
  std::uint8_t* const start = out;
  for (std::size_t x = 0; x < count;) {
    const PaletteIndex index = indices[x];
    std::size_t n = 1;
    while (x + n < count && n < kPcxLongestRun && indices[x + n] == index) ++n;
    out = write_run(out, n, index);
    x += n;
  }
  return static_cast<std::size_t>(out - start);
}

#if defined(__x86_64__) && defined(__GNUC__)

// x86 only, with the portable coder above for every other processor.
// NOLINTBEGIN(portability-simd-intrinsics)
namespace {

// Eight indices at a time, as one word in memory order.
inline std::uint64_t load8(const PaletteIndex* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// Writes a run of `length` (1..63) pixels of `index` without a branch:
// whether a run is a single byte is as good as random in a dithered row.
inline std::uint8_t* put_run(std::uint8_t* out, std::size_t length, PaletteIndex index) {
  const unsigned single = static_cast<unsigned>(length == 1) & static_cast<unsigned>(index < kPcxRunTag);
  const unsigned pair_mask = single - 1u;  // all ones for a pair, 0 for a single byte
  const unsigned count_byte = kPcxRunTag + static_cast<unsigned>(length);
  out[0] = static_cast<std::uint8_t>(index ^ ((index ^ count_byte) & pair_mask));
  out[1] = index;  // needed only by a pair; harmless room otherwise
  return out + 2 - single;
}

// Writes the run that starts at `x` (at most 63 long, never past the row) and
// returns where the next one starts.
inline std::size_t put_run_at(const PaletteIndex* indices, std::size_t count, std::size_t x, std::uint8_t*& out) {
  const PaletteIndex index = indices[x];
  const std::size_t limit = std::min<std::size_t>(count - x, kPcxLongestRun);
  const std::uint64_t repeated = kOnes * index;
  std::size_t length = 1;
  // Eight at a time while they fit; the first byte that differs ends the run.
  while (length + 8 <= limit) {
    const std::uint64_t differ = load8(indices + x + length) ^ repeated;
    if (differ != 0) {
      length += static_cast<std::size_t>(std::countr_zero(differ)) / 8;  // x86 is little-endian
      out = put_run(out, length, index);
      return x + length;
    }
    length += 8;
  }
  while (length < limit && indices[x + length] == index) ++length;
  out = put_run(out, length, index);
  return x + length;
}

// For each 8-bit mask, the byte positions of its set bits, lowest first (the
// rest 0x80, which gives zero bytes): the shuffle that packs the selected
// bytes of eight to the front.
struct PackTable {
  alignas(16) std::uint8_t shuffle[256][16];
};

constexpr PackTable make_pack_table() {
  PackTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if (m & (1u << b)) t.shuffle[m][n++] = static_cast<std::uint8_t>(b);
    }
    for (; n < 16; ++n) t.shuffle[m][n] = 0x80;
  }
  return t;
}
constexpr PackTable kPackTable = make_pack_table();

__attribute__((target("ssse3,popcnt"))) inline std::uint8_t* pack8(std::uint8_t* out, __m128i bytes, unsigned mask) {
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kPackTable.shuffle[mask]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, shuffle));
  return out + _mm_popcnt_u32(mask);
}

// Up to sixteen indices at a time: the runs that end among the next sixteen.
// Each index gets an optional count byte and itself, both wanted only at the
// start of a run (the count byte for a run of two or more, or before a lone
// index from 0xC0 up); the run lengths come from the position of the next
// run start, and the wanted bytes are packed together by shuffles. A run that
// reaches past the sixteen is written on its own.
__attribute__((target("ssse3,popcnt"))) std::size_t encode_row_ssse3(const PaletteIndex* indices, std::size_t count,
                                                                     std::uint8_t* out) {
  std::uint8_t* const start = out;
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i first_lane = _mm_cvtsi32_si128(0xFF);
  const __m128i sixteen = _mm_set1_epi8(16);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i count_base = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below_c0 = _mm_set1_epi8(0x3F);  // 0xBF with the top bit flipped
  std::size_t x = 0;                             // always the start of a run
  while (count - x >= 17) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + x));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + x + 1));
    const __m128i same = _mm_cmpeq_epi8(here, next);
    // Bit i: a run ends at x + i.
    const unsigned end_bits = ~static_cast<unsigned>(_mm_movemask_epi8(same)) & 0xFFFFu;
    if (end_bits == 0) {
      x = put_run_at(indices, count, x, out);
      continue;
    }
    const int last = 31 - std::countl_zero(end_bits);  // the last run ending here ends at x + last
    const __m128i taken = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(last + 1)), lanes);
    const __m128i run_starts = _mm_or_si128(_mm_slli_si128(_mm_andnot_si128(same, all), 1), first_lane);
    const __m128i starts = _mm_and_si128(run_starts, taken);
    // Lane i: i where a run starts or past the last run, else 0xFF; then,
    // shifted down one lane and taken as a minimum over the lanes above, the
    // start of the run after lane i's.
    const __m128i counted = _mm_or_si128(run_starts, _mm_andnot_si128(taken, all));
    const __m128i start_lane = _mm_or_si128(lanes, _mm_andnot_si128(counted, all));
    __m128i next_start = _mm_alignr_epi8(sixteen, start_lane, 1);
    next_start = _mm_min_epu8(next_start, _mm_alignr_epi8(all, next_start, 1));
    next_start = _mm_min_epu8(next_start, _mm_alignr_epi8(all, next_start, 2));
    next_start = _mm_min_epu8(next_start, _mm_alignr_epi8(all, next_start, 4));
    next_start = _mm_min_epu8(next_start, _mm_alignr_epi8(all, next_start, 8));
    const __m128i lengths = _mm_sub_epi8(next_start, lanes);
    const __m128i lone = _mm_cmpeq_epi8(lengths, ones);
    const __m128i high = _mm_cmpgt_epi8(_mm_xor_si128(here, flip), below_c0);
    const __m128i count_wanted = _mm_and_si128(starts, _mm_or_si128(_mm_andnot_si128(lone, all), high));
    const __m128i count_bytes = _mm_add_epi8(count_base, lengths);
    const __m128i low_half = _mm_unpacklo_epi8(count_bytes, here);
    const __m128i high_half = _mm_unpackhi_epi8(count_bytes, here);
    const unsigned low_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpacklo_epi8(count_wanted, starts)));
    const unsigned high_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpackhi_epi8(count_wanted, starts)));
    out = pack8(out, low_half, low_mask & 0xFFu);
    out = pack8(out, _mm_srli_si128(low_half, 8), low_mask >> 8);
    out = pack8(out, high_half, high_mask & 0xFFu);
    out = pack8(out, _mm_srli_si128(high_half, 8), high_mask >> 8);
    x += static_cast<std::size_t>(last) + 1;
  }
  while (x < count) x = put_run_at(indices, count, x, out);
  return static_cast<std::size_t>(out - start);
}

// Asked once, when the program starts, with the one processor query that
// tells (a query is slow under virtualisation, so not the compiler's full
// survey of the processor).
const bool kHaveSsse3 = [] {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_SSSE3) != 0 && (ecx & bit_POPCNT) != 0;
}();

}  // namespace

std::size_t encode_row(const PaletteIndex* indices, std::size_t count, std::uint8_t* out) {
  assert(count >= 1);
  return kHaveSsse3 ? encode_row_ssse3(indices, count, out) : encode_row_portable(indices, count, out);
}
// NOLINTEND(portability-simd-intrinsics)

#else

std::size_t encode_row(const PaletteIndex* indices, std::size_t count, std::uint8_t* out) {
  assert(count >= 1);
  return encode_row_portable(indices, count, out);
}

#endif

std::size_t encode_rows(const PaletteIndex* indices, std::size_t width, std::size_t rows, std::uint8_t* out) {
  std::uint8_t* const start = out;
  for (std::size_t row = 0; row < rows; ++row) out += encode_row(indices + row * width, width, out);
  return static_cast<std::size_t>(out - start);
}

std::array<std::uint8_t, kPcxTrailerBytes> pcx_trailer(const OutputPalette& palette) {
  std::array<std::uint8_t, kPcxTrailerBytes> t{};
  t[0] = kPcxPaletteMarker;
  std::copy(palette.bytes.begin(), palette.bytes.end(), t.begin() + 1);
  return t;
}

void write_pcx_row(OutputFile& out, const PaletteIndex* indices, std::size_t count) {
  std::uint8_t* coded = out.reserve(pcx_row_bound(count));
  out.commit(encode_row(indices, count, coded));
}

void write_pcx_trailer(OutputFile& out, const OutputPalette& palette) {
  const auto trailer = pcx_trailer(palette);
  out.write(trailer.data(), trailer.size());
}

}  // namespace dorvex
