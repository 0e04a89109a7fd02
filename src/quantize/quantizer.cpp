// The dither works per channel on the palette's 0..63 scale. The pixel's
// component (2 x level) is added to the carried error; a negative sum is
// cleared; the level looked up is E/2, plus one when bit 5 of E is set (so
// level 16 is never looked up); a sum of 62 or more saturates at level 31 and
// its error is dropped. Otherwise the chosen entry's value is subtracted and
// the rest carried on.
#include "quantize/quantizer.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "common/bytes.hpp"

namespace dorvex {

namespace {

struct ChannelStep {
  int sum;    // carried error plus component, cleared if negative
  int level;  // level to look up, 0..31
  bool saturated;
};

constexpr ChannelStep dither_channel(int carried, unsigned level5) {
  int sum = carried + static_cast<int>(2 * level5);
  if (sum < 0) sum = 0;
  int level = (sum >> 1) + ((sum >> 5) & 1);
  const bool saturated = level > 31;
  if (saturated) level = 31;
  return {sum, level, saturated};
}

inline PaletteIndex dither_pixel(unsigned pixel, const InverseColorMap& map, const WorkingPalette& palette,
                                 DitherError& error) {
  const ChannelStep r = dither_channel(error.r, (pixel >> 10) & 31u);
  const ChannelStep g = dither_channel(error.g, (pixel >> 5) & 31u);
  const ChannelStep b = dither_channel(error.b, pixel & 31u);
  const PaletteIndex index = map.entries[static_cast<std::size_t>((r.level << 10) | (g.level << 5) | b.level)];
  error.r = static_cast<std::int16_t>(r.saturated ? 0 : r.sum - palette_red(palette, index));
  error.g = static_cast<std::int16_t>(g.saturated ? 0 : g.sum - palette_green(palette, index));
  error.b = static_cast<std::int16_t>(b.saturated ? 0 : b.sum - palette_blue(palette, index));
  return index;
}

constexpr int kLowestSum = DitherTable::kLowestSum;
constexpr std::size_t kSums = DitherTable::kSums;

// Component of each channel on the 0..62 scale, from a TGA pixel word.
inline unsigned red_component(unsigned word) { return (word >> 9) & 62u; }
inline unsigned green_component(unsigned word) { return (word >> 4) & 62u; }
inline unsigned blue_component(unsigned word) { return (word << 1) & 62u; }

// ---- Dither from the per-run table ----

// The dither's own view of the map, with the palette values folded in. Its
// key has a 5-bit code per channel, laid out like a Pixel15: codes 0..15 and
// 17..31 are those levels; code 16, a level the dither never looks up, stands
// for a saturated channel (level 31, whose error is dropped, so its value in
// the table is 0).
constexpr unsigned kSaturatedCode = 16;

inline unsigned level_of_code(unsigned code) { return code == kSaturatedCode ? 31 : code; }

// One channel's step by s = carried error + component (-63..123), packed in
// one word so that one read fetches it and clearing, halving, the bit-5
// rounding and the saturation all leave the pixel-to-pixel dependency chain:
// the channel's code in the low 32 bits (shifted into place by `shift`, and
// scaled by the table's record size), the kept sum (0 when saturated) above
// them.
using CodedStep = std::uint64_t;

constexpr CodedStep coded_step(int s, unsigned shift) {
  const ChannelStep step = dither_channel(s, 0);
  const unsigned code = step.saturated ? kSaturatedCode : static_cast<unsigned>(step.level);
  const CodedStep keep = step.saturated ? 0 : static_cast<CodedStep>(step.sum);
  return keep << 32 | CodedStep{code} * DitherTable::kRecord << shift;
}

// Red's steps, then green's, then blue's, each by sum.
constexpr std::array<CodedStep, 3 * kSums> make_coded_steps() {
  std::array<CodedStep, 3 * kSums> steps{};
  for (std::size_t i = 0; i < kSums; ++i) {
    const int s = kLowestSum + static_cast<int>(i);
    steps[i] = coded_step(s, 10);
    steps[kSums + i] = coded_step(s, 5);
    steps[2 * kSums + i] = coded_step(s, 0);
  }
  return steps;
}
constexpr auto kCodedSteps = make_coded_steps();

// Kept sum by sum (0 when saturated).
constexpr std::array<std::uint8_t, kSums> make_keeps() {
  std::array<std::uint8_t, kSums> keeps{};
  for (std::size_t i = 0; i < kSums; ++i) keeps[i] = static_cast<std::uint8_t>(kCodedSteps[i] >> 32);
  return keeps;
}
constexpr auto kKeeps = make_keeps();

// The chain from one pixel to the next: step read, one OR, table read. Blue's
// step is the address of its code's place in the table, so the table read
// adds the red and green codes to it in its address.
struct TableDither {
  const CodedStep* steps_r;  // each indexed by sum, -63..123
  const CodedStep* steps_g;
  const std::uint8_t* const* places_b;
  const CodedStep* base_r;
  const CodedStep* base_g;
  const std::uint8_t* const* base_b;
  const std::uint8_t* keep_base_b;
  std::ptrdiff_t value_r = 0, value_g = 0, value_b = 0;
  std::ptrdiff_t keep_r = 0, keep_g = 0, keep_b = 0;

  inline PaletteIndex step(unsigned next_word) {
    const CodedStep r = base_r[value_r];
    const CodedStep g = base_g[value_g];
    const std::uint8_t* const place = base_b[value_b];
    keep_b = keep_base_b[value_b];
    // The 32-bit OR drops the kept sums. The entry's bytes are read at
    // place + red_green + plane, an address the load adds up itself, so the
    // chain from one pixel to the next is step read, OR, entry read.
    const std::size_t red_green = static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g);
    keep_r = static_cast<std::ptrdiff_t>(r >> 32);
    keep_g = static_cast<std::ptrdiff_t>(g >> 32);
    base_r = steps_r + keep_r + red_component(next_word);
    base_g = steps_g + keep_g + green_component(next_word);
    base_b = places_b + keep_b + blue_component(next_word);
    keep_base_b = kKeeps.data() - kLowestSum + keep_b + blue_component(next_word);
    // The values are negative: widened with their sign.
    // NOLINTBEGIN(bugprone-signed-char-misuse)
    value_r = static_cast<std::int8_t>(place[red_green + DitherTable::kMinusRed]);
    value_g = static_cast<std::int8_t>(place[red_green + DitherTable::kMinusGreen]);
    value_b = static_cast<std::int8_t>(place[red_green + DitherTable::kMinusBlue]);
    // NOLINTEND(bugprone-signed-char-misuse)
    return place[red_green + DitherTable::kIndex];
  }
};

// Error carried out of `d`'s last step: the kept sums plus the values read.
inline DitherError carried_error(const TableDither& d) {
  return {static_cast<std::int16_t>(d.keep_r + d.value_r), static_cast<std::int16_t>(d.keep_g + d.value_g),
          static_cast<std::int16_t>(d.keep_b + d.value_b)};
}

// A dither standing before pixel `word` with `error` carried in.
inline TableDither dither_at(const DitherError& error, unsigned word, const std::uint8_t* const* places_b) {
  const CodedStep* const steps_r = kCodedSteps.data() - kLowestSum;
  const CodedStep* const steps_g = steps_r + kSums;
  const unsigned b = blue_component(word);
  return TableDither{steps_r,
                     steps_g,
                     places_b,
                     steps_r + error.r + red_component(word),
                     steps_g + error.g + green_component(word),
                     places_b + error.b + b,
                     kKeeps.data() - kLowestSum + error.b + b};
}

// Dithers the words [from, to) of the span from `error` (left at their end);
// `next` is the word after them (0 past the span's end), for the lookahead of
// the last step. A function of its own, so that the loop has the registers
// to itself and its state never goes through memory (the byte stores into
// `indices` could alias it there).
[[gnu::noinline]] void dither_stretch(const std::uint8_t* words, std::size_t from, std::size_t to, unsigned next,
                                      PaletteIndex* indices, const std::uint8_t* const* places_b, DitherError& error) {
  TableDither d = dither_at(error, load_u16le(words + 2 * from), places_b);
  for (std::size_t x = from; x + 1 < to; ++x) indices[x] = d.step(load_u16le(words + 2 * (x + 1)));
  indices[to - 1] = d.step(next);
  error = carried_error(d);
}

// Dithers words [0, count) of `words_a` and of `words_b`, two chains stepped
// in one loop (dither_pair), from their errors (left at their ends); their
// lookahead past the last step reads no word. Its own function for the
// reason dither_stretch is.
[[gnu::noinline]] void dither_pair_stretch(const std::uint8_t* words_a, const std::uint8_t* words_b, std::size_t count,
                                           PaletteIndex* indices_a, PaletteIndex* indices_b,
                                           const std::uint8_t* const* places_b, DitherError& error_a,
                                           DitherError& error_b) {
  TableDither a = dither_at(error_a, load_u16le(words_a), places_b);
  TableDither b = dither_at(error_b, load_u16le(words_b), places_b);
  for (std::size_t x = 0; x + 1 < count; ++x) {
    indices_a[x] = a.step(load_u16le(words_a + 2 * (x + 1)));
    indices_b[x] = b.step(load_u16le(words_b + 2 * (x + 1)));
  }
  indices_a[count - 1] = a.step(0);
  indices_b[count - 1] = b.step(0);
  error_a = carried_error(a);
  error_b = carried_error(b);
}

// ---- Runs of one color ----
//
// Along a run of one pixel color the dither's state (the three carried
// errors) is all that changes, and it takes one of at most 125^3 values, so
// it falls into a cycle. Once a state comes back, the indices since its
// first time repeat for the rest of the run, and the state at the run's end
// is the one at the same place in the cycle. Runs are found as aligned
// blocks of kRunBlock words of one color (bit 15 aside), grown both ways.

constexpr std::size_t kRunBlock = 16;
// Steps the search for a cycle may take; beyond them the run is dithered
// step by step. Periods found on real palettes are far shorter.
constexpr std::size_t kCycleBudget = 1024;

// The three errors (each -63..61) packed in 21 bits.
inline std::uint32_t pack_state(const DitherError& e) {
  return (static_cast<std::uint32_t>(e.r) & 127u) << 14 | (static_cast<std::uint32_t>(e.g) & 127u) << 7 |
         (static_cast<std::uint32_t>(e.b) & 127u);
}
inline DitherError unpack_state(std::uint32_t s) {
  auto channel = [](std::uint32_t v) {
    return static_cast<std::int16_t>(static_cast<int>(v & 127u) - (v & 64u ? 128 : 0));
  };
  return {channel(s >> 14), channel(s >> 7), channel(s)};
}

// Whether words a and b hold the same color.
inline bool same_color(const std::uint8_t* a, const std::uint8_t* b) {
  return ((load_u16le(a) ^ load_u16le(b)) & 0x7FFFu) == 0;
}

// A block's bytes are compared eight at a time, in 64-bit words copied from
// them, with the color's two bytes repeated and a mask that leaves out bit
// 15 of each pixel word: byte for byte, so the host's byte order does not
// matter.
struct BlockColor {
  std::uint64_t bytes;  // the color's two bytes, four times
};
inline std::uint64_t eight_bytes(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline BlockColor block_color(const std::uint8_t* word) {
  const std::uint8_t b[8] = {word[0], word[1], word[0], word[1], word[0], word[1], word[0], word[1]};
  return {eight_bytes(b)};
}
inline std::uint64_t color_mask() {
  constexpr std::uint8_t b[8] = {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F};
  return eight_bytes(b);
}

// Whether the kRunBlock words at `p` all hold `color` (bit 15 aside).
inline bool block_of(const std::uint8_t* p, BlockColor color, std::uint64_t mask) {
  static_assert(kRunBlock * 2 % 8 == 0, "a block is whole 64-bit words");
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < 2 * kRunBlock; i += 8) differ |= eight_bytes(p + i) ^ color.bytes;
  return (differ & mask) == 0;
}

// The first run of one color at least `shortest` words long that holds an
// aligned block of kRunBlock words, at or after `from` (its start never
// before `from`): {start, end}, or {count, count} when there is none.
struct Run {
  std::size_t begin;
  std::size_t end;
};
Run next_run(const std::uint8_t* words, std::size_t from, std::size_t count, std::size_t shortest) {
  const std::uint64_t mask = color_mask();
  std::size_t block = (from + kRunBlock - 1) / kRunBlock * kRunBlock;
  // A run long enough through a block that is its first (the scan meets
  // every run at its first block) starts at most kRunBlock - 1 words before
  // it, so it holds the word `reach` words after the block's start; blocks
  // that lack it, or that lie too near the span's end to have it, are passed
  // over unread. Smooth ramps are made of runs a little too short.
  const std::size_t reach = std::max(shortest, kRunBlock + 1) - kRunBlock;
  while (block + kRunBlock <= count && block + reach < count) {
    const std::uint8_t* p = words + 2 * block;
    // Most blocks differ at their ends, or from the word a run would reach;
    // only the others are read whole.
    if (!same_color(p, p + 2 * (kRunBlock - 1)) || !same_color(p, p + 2 * reach)) {
      block += kRunBlock;
      continue;
    }
    const BlockColor color = block_color(p);
    if (!block_of(p, color, mask)) {
      block += kRunBlock;
      continue;
    }
    Run run{block, block + kRunBlock};
    while (run.end + kRunBlock <= count && block_of(words + 2 * run.end, color, mask)) run.end += kRunBlock;
    while (run.end < count && same_color(words + 2 * run.end, p)) ++run.end;
    while (run.begin > from && same_color(words + 2 * (run.begin - 1), p)) --run.begin;
    if (run.end - run.begin >= shortest) return run;
    block = (run.end + kRunBlock - 1) / kRunBlock * kRunBlock;
  }
  return {count, count};
}

// Dithers the run of `n` words of color `word` into `indices`, from
// `error` (left at the run's end), repeating the cycle once a state comes
// back. Each state is compared with the run's first (most runs enter their
// cycle at once) and with one kept at growing powers of two (Brent's
// method), which finds every cycle within about twice its length plus the
// steps before it. Returns the number of steps actually dithered.
std::size_t dither_run(unsigned word, std::size_t n, PaletteIndex* indices, const std::uint8_t* const* places_b,
                       DitherError& error) {
  std::uint32_t states[kCycleBudget + 1];  // states[j]: the state before pixel j of the run
  const std::uint32_t start = pack_state(error);
  states[0] = start;
  TableDither d = dither_at(error, word, places_b);
  std::size_t kept = 0, power = 1, lambda = 0;  // the state kept is states[kept]
  std::uint32_t kept_state = start;
  const std::size_t search = std::min(n, kCycleBudget);
  for (std::size_t j = 0; j < search; ++j) {
    indices[j] = d.step(word);
    const std::uint32_t s = pack_state(carried_error(d));
    states[j + 1] = s;
    if ((s == start) | (s == kept_state)) {
      // From `first` on the run repeats with period j + 1 - first.
      const std::size_t first = s == start ? 0 : kept;
      const std::size_t period = j + 1 - first;
      std::size_t filled = j + 1;
      while (filled < n) {
        const std::size_t chunk = std::min(filled - first, n - filled);
        std::memcpy(indices + filled, indices + first, chunk);
        filled += chunk;
      }
      error = unpack_state(states[first + (n - first) % period]);
      return j + 1;
    }
    if (++lambda == power) {
      kept = j + 1;
      kept_state = s;
      power *= 2;
      lambda = 0;
    }
  }
  for (std::size_t j = search; j < n; ++j) indices[j] = d.step(word);
  error = carried_error(d);
  return n;
}

// Shortest run searched for a cycle at first, and the longest this grows to
// (doubling after each run whose cycle did not come back within it, halving
// after each that did): a search step costs more than a plain one, and
// colors whose cycles are long then cost nothing.
constexpr std::size_t kFirstSearched = 2 * kRunBlock;
constexpr std::size_t kMostSearched = 4 * kCycleBudget;

// Dithers the span as quantize_span does, runs of one color by their cycle;
// returns the number of steps dithered.
std::size_t dither_words(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const DitherTable& table,
                         DitherError& error) {
  const std::uint8_t* const* const places_b = table.blue_places.data() - kLowestSum;
  // The scan below is the first to read the span and does little with each
  // line, so it mostly waits for them: they are all asked for at once
  // beforehand (worth about a percent on smooth ramps).
  for (std::size_t at = 0; at < 2 * count; at += 64) __builtin_prefetch(words + at);
  std::size_t steps = 0, searched = kFirstSearched;
  // [x, run.begin) is dithered step by step, then the run by its cycle.
  for (std::size_t x = 0; x < count;) {
    const Run run = next_run(words, x, count, searched);
    if (run.begin > x) {
      dither_stretch(words, x, run.begin, run.begin < count ? load_u16le(words + 2 * run.begin) : 0, indices, places_b,
                     error);
      steps += run.begin - x;
    }
    if (run.begin == count) break;
    const std::size_t n = run.end - run.begin;
    const std::size_t stepped = dither_run(load_u16le(words + 2 * run.begin), n, indices + run.begin, places_b, error);
    steps += stepped;
    searched = stepped == n ? std::min(2 * searched, kMostSearched) : std::max(searched / 2, kFirstSearched);
    x = run.end;
  }
  return steps;
}

void plain_words(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const InverseColorMap& map) {
  for (std::size_t x = 0; x < count; ++x) indices[x] = map.entries[load_u16le(words + 2 * x) & 0x7FFFu];
}

// Points each blue place at its code's bytes in `table`'s planes.
void place_blue(DitherTable& table) {
  for (std::size_t i = 0; i < kSums; ++i) {
    table.blue_places[i] = table.entries.data() + static_cast<std::uint32_t>(kCodedSteps[2 * kSums + i]);
  }
}

}  // namespace

PaletteIndex quantize_pixel(Pixel15 pixel, const InverseColorMap& map, const WorkingPalette& palette, bool no_dither,
                            DitherError& error) {
  if (no_dither) return map.entries[pixel & 0x7FFFu];
  return dither_pixel(pixel & 0x7FFFu, map, palette, error);
}

DitherTable::DitherTable() { place_blue(*this); }

DitherTable::DitherTable(const DitherTable& other) : entries(other.entries) { place_blue(*this); }

DitherTable& DitherTable::operator=(const DitherTable& other) {
  entries = other.entries;
  place_blue(*this);
  return *this;
}

void prepare_dither_table(const InverseColorMap& map, const WorkingPalette& palette, DitherTable& table) {
  std::uint8_t minus[3][kPaletteEntries];
  for (std::size_t i = 0; i < kPaletteEntries; ++i) {
    minus[0][i] = static_cast<std::uint8_t>(-palette_red(palette, i));
    minus[1][i] = static_cast<std::uint8_t>(-palette_green(palette, i));
    minus[2][i] = static_cast<std::uint8_t>(-palette_blue(palette, i));
  }
  std::uint8_t* const t = table.entries.data();
  // A row of 32 keys shares its red and green codes; in it only the blue
  // code 16 looks up another level.
  for (unsigned cr = 0; cr < 32; ++cr) {
    for (unsigned cg = 0; cg < 32; ++cg) {
      const unsigned row = cr << 10 | cg << 5;
      const PaletteIndex* levels = map.entries.data() + (level_of_code(cr) << 10 | level_of_code(cg) << 5);
      const std::uint8_t keep_r = cr == kSaturatedCode ? 0 : 0xFF, keep_g = cg == kSaturatedCode ? 0 : 0xFF;
      for (unsigned cb = 0; cb < 32; ++cb) {
        const PaletteIndex index = levels[level_of_code(cb)];
        std::uint8_t* const record = t + DitherTable::kRecord * (row + cb);
        record[DitherTable::kIndex] = index;
        record[DitherTable::kMinusRed] = minus[0][index] & keep_r;
        record[DitherTable::kMinusGreen] = minus[1][index] & keep_g;
        record[DitherTable::kMinusBlue] = cb == kSaturatedCode ? 0 : minus[2][index];
      }
    }
  }
}

void mend_dither_table(const InverseColorMap& map, const WorkingPalette& palette, const std::uint16_t* colors,
                       std::size_t count, DitherTable& table, EntrySet& was) {
  std::uint8_t* const t = table.entries.data();
  for (std::size_t c = 0; c < count; ++c) {
    const unsigned color = colors[c];
    // The codes that look up each channel's level: the level itself, but
    // 16, which no code looks up; and for level 31 also the saturated code.
    std::array<std::array<unsigned, 2>, 3> codes{};
    std::array<unsigned, 3> n{};
    for (std::size_t k = 0; k < 3; ++k) {
      const unsigned level = color >> (10 - 5 * k) & 31u;
      if (level != kSaturatedCode) codes[k][n[k]++] = level;
      if (level == 31) codes[k][n[k]++] = kSaturatedCode;
    }
    const PaletteIndex index = map.entries[color];
    const auto minus = [&](int value, unsigned code) {
      return code == kSaturatedCode ? std::uint8_t{0} : static_cast<std::uint8_t>(-value);
    };
    for (unsigned i = 0; i < n[0]; ++i) {
      for (unsigned j = 0; j < n[1]; ++j) {
        for (unsigned l = 0; l < n[2]; ++l) {
          const unsigned cr = codes[0][i], cg = codes[1][j], cb = codes[2][l];
          const std::array<std::uint8_t, DitherTable::kRecord> record{index, minus(palette_red(palette, index), cr),
                                                                      minus(palette_green(palette, index), cg),
                                                                      minus(palette_blue(palette, index), cb)};
          std::uint8_t* const at = t + DitherTable::kRecord * (cr << 10 | cg << 5 | cb);
          if (std::equal(record.begin(), record.end(), at)) continue;
          was[at[DitherTable::kIndex] / 64] |= std::uint64_t{1} << (at[DitherTable::kIndex] % 64);
          std::copy(record.begin(), record.end(), at);
        }
      }
    }
  }
}

void quantize_span(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const InverseColorMap& map,
                   const DitherTable& table, bool no_dither, DitherError& error) {
  if (no_dither) return plain_words(words, count, indices, map);
  assert(in_dither_range(error));
  dither_words(words, count, indices, table, error);
}

void dither_pair(const std::uint8_t* words_a, const std::uint8_t* words_b, std::size_t count, PaletteIndex* indices_a,
                 PaletteIndex* indices_b, const DitherTable& table, DitherError& error_a, DitherError& error_b) {
  assert(in_dither_range(error_a) && in_dither_range(error_b));
  assert(indices_a + count <= indices_b || indices_b + count <= indices_a);
  if (count == 0) return;
  dither_pair_stretch(words_a, words_b, count, indices_a, indices_b, table.blue_places.data() - kLowestSum, error_a,
                      error_b);
}

std::size_t dither_steps(const std::uint8_t* words, std::size_t count, PaletteIndex* indices, const DitherTable& table,
                         DitherError& error) {
  assert(in_dither_range(error));
  return dither_words(words, count, indices, table, error);
}

}  // namespace dorvex
