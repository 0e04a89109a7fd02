// The fit, in the order it runs:
//
// 1. The colors: every 15-bit color the pictures hold, with its pixel count
//    and the sums of its pixels' 8-bit colors. A color's place for matching
//    is dorvex's: level v counts as 2v on the 0..63 scale of the palette's
//    upper six bits.
// 2. The first entries: one for each color where they fit; otherwise Wu's
//    split of the 32 x 32 x 32 grid of colors into boxes, each cut where it
//    most lowers the variance of the 8-bit colors, the box of the largest
//    variance cut next. For the dither each color counts there as its
//    pixel count to the power 1.5.
// 3. k-means rounds: each color goes to the entry dorvex's own inverse map
//    gives it, and each entry moves to the mean place of its colors; an
//    entry left without colors moves to the color matched worst.
// 4. For plain match, a polish: a place moved by one step on any of its
//    channels (to one of its 26 neighbours) wherever that lowers the exact
//    error of plain match (with the shown colors set anew), for a few
//    rounds over the entries.
// 5. The lower two bits of each byte, which dorvex's match ignores, are set
//    so that the entry shows the mean 8-bit color of the pixels it receives
//    (within the four values its upper bits allow): under the dither, run
//    with the project's own quantizer over the pictures in dorvex's order
//    with the error carried from file to file; or under plain match. With
//    one entry for each color, the dither is also run with each entry's
//    channels below 32 at the upper bits of its color's mean, and that is
//    kept where it errs less.
// 6. For the dither, a fit of few colors is polished: an entry's place moves
//    by one step on a channel, or on all three alike, wherever that lowers
//    the dithered error of the pictures, simulated anew for each step; the
//    error there is each pixel's squared error plus a weight times its
//    CIEDE2000 difference, and the lower bits are chosen by it too.
// 7. For the dither, a fit of more colors, where the pictures hold at most
//    about a million pixels, is polished by the squared error that the
//    lower bits of step 5 leave: an entry's place moves by one step toward
//    the mean color of the pixels it receives, or by one on a channel,
//    wherever that lowers the dithered error, simulated anew for each step
//    (before step 5, which then takes the last simulation's tallies).
//
// Errors are sums of squared differences of 8-bit values over all pixels
// (step 6 adds the CIEDE2000 term).
// Within one 15-bit color the pixels are taken at their mean color, which
// leaves out a constant (the spread inside each color) and nothing else
// under plain match.
#include "prep/palette_fit.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/task_team.hpp"
#include "common/thread_count.hpp"
#include "palette/inverse_map.hpp"
#include "palette/map_patch.hpp"
#include "quantize/quantizer.hpp"

namespace dorvex {

namespace {

constexpr int kLevels = 32;
// Rounds of k-means and of the polish: beyond them the eight test pictures
// of the benchmark gained less than 0.01 dB.
constexpr int kMeansRounds = 6;
constexpr int kPolishRounds = 3;
// Fits of at most this many colors are polished under the dither.
constexpr std::size_t kDitherPolishColors = 512;
// Pixels from which the dither's simulation takes a team of threads unless
// a count is asked for: about where dorvex's own runs gain from threads.
constexpr std::size_t kThreadedFitPixels = std::size_t{1} << 19;
// How long a thread of the fit's team spins before it sleeps: the steps
// between its waits take tens of microseconds.
constexpr std::chrono::microseconds kTeamSpin{50};

using Place = std::array<int, 3>;  // on the palette's 0..63 scale

Place place_of(std::size_t color) {
  return {static_cast<int>(2 * ((color >> 10) & 31u)), static_cast<int>(2 * ((color >> 5) & 31u)),
          static_cast<int>(2 * (color & 31u))};
}

int distance(const Place& a, const Place& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// A color the pictures hold.
struct Color {
  std::size_t word;  // the 15-bit color
  Place place;
  std::uint64_t count;
  std::array<std::uint64_t, 3> rgb;  // sums of the 8-bit colors
};

// The pixels an entry receives: their number, the sums of their 8-bit colors
// and of their places.
struct Tally {
  std::uint64_t count = 0;
  std::array<std::uint64_t, 3> rgb{};
  std::array<std::uint64_t, 3> place{};

  void add(const Color& c) {
    count += c.count;
    for (std::size_t k = 0; k < 3; ++k) {
      rgb[k] += c.rgb[k];
      place[k] += c.count * static_cast<std::uint64_t>(c.place[k]);
    }
  }
  void remove(const Color& c) {
    count -= c.count;
    for (std::size_t k = 0; k < 3; ++k) {
      rgb[k] -= c.rgb[k];
      place[k] -= c.count * static_cast<std::uint64_t>(c.place[k]);
    }
  }
};

// The 8-bit value nearest to the mean `sum` / `count` that keeps `upper` as
// its upper six bits.
int shown_value(std::uint64_t sum, std::uint64_t count, int upper) {
  if (count == 0) return upper << 2 | upper >> 4;
  const auto mean = static_cast<int>((2 * sum + count) / (2 * count));
  return std::clamp(mean, upper << 2, upper << 2 | 3);
}

// The part of the squared error of the pixels of `tally` that depends on the
// value `shown`: count x shown^2 - 2 x shown x sum, per channel.
std::int64_t tally_error(const Tally& t, const Place& upper) {
  std::int64_t e = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::int64_t v = shown_value(t.rgb[k], t.count, upper[k]);
    e += static_cast<std::int64_t>(t.count) * v * v - 2 * v * static_cast<std::int64_t>(t.rgb[k]);
  }
  return e;
}

// ---- Wu's split ----

constexpr int kSide = kLevels + 1;  // cumulative moments have a zero plane in front

std::size_t at(int r, int g, int b) { return static_cast<std::size_t>((r * kSide + g) * kSide + b); }

// Cumulative moments over the grid: count, the three color sums, and the sum
// of squared colors (each color at its mean).
struct Moments {
  std::vector<double> w, r, g, b, q;
  Moments() : w(kSide * kSide * kSide), r(w.size()), g(w.size()), b(w.size()), q(w.size()) {}
};

struct Box {
  std::array<int, 3> low;   // exclusive
  std::array<int, 3> high;  // inclusive
};

double volume(const Box& x, const std::vector<double>& m) {
  const int r0 = x.low[0], r1 = x.high[0], g0 = x.low[1], g1 = x.high[1], b0 = x.low[2], b1 = x.high[2];
  return m[at(r1, g1, b1)] - m[at(r1, g1, b0)] - m[at(r1, g0, b1)] + m[at(r1, g0, b0)] - m[at(r0, g1, b1)] +
         m[at(r0, g1, b0)] + m[at(r0, g0, b1)] - m[at(r0, g0, b0)];
}

struct BoxSums {
  double w, r, g, b;
};

BoxSums box_sums(const Box& x, const Moments& m) {
  return {volume(x, m.w), volume(x, m.r), volume(x, m.g), volume(x, m.b)};
}

double spread(const Box& x, const Moments& m) {
  const BoxSums s = box_sums(x, m);
  if (s.w <= 0) return 0;
  return volume(x, m.q) - (s.r * s.r + s.g * s.g + s.b * s.b) / s.w;
}

// Cuts `box` in two where the two halves' variance is least; false if it
// holds one cell.
bool cut_box(Box& box, Box& other, const Moments& m) {
  const BoxSums whole = box_sums(box, m);
  double best = 0;
  int best_axis = -1, best_cut = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const auto a = static_cast<std::size_t>(axis);
    for (int cut = box.low[a] + 1; cut < box.high[a]; ++cut) {
      Box half = box;
      half.high[a] = cut;
      const BoxSums h = box_sums(half, m);
      const double ow = whole.w - h.w;
      if (h.w <= 0 || ow <= 0) continue;
      const double orr = whole.r - h.r, og = whole.g - h.g, ob = whole.b - h.b;
      const double gain = (h.r * h.r + h.g * h.g + h.b * h.b) / h.w + (orr * orr + og * og + ob * ob) / ow;
      if (gain > best) {
        best = gain;
        best_axis = axis;
        best_cut = cut;
      }
    }
  }
  if (best_axis < 0) return false;
  const auto a = static_cast<std::size_t>(best_axis);
  other = box;
  box.high[a] = best_cut;
  other.low[a] = best_cut;
  return true;
}

// Wu's boxes, at most `wanted`, each cell of the grid in one; `cell_box`
// gets each cell's box.
std::size_t wu_boxes(const std::vector<Color>& colors, std::size_t wanted, std::vector<std::uint16_t>& cell_box) {
  Moments m;
  for (const Color& c : colors) {
    const std::size_t i = at(c.place[0] / 2 + 1, c.place[1] / 2 + 1, c.place[2] / 2 + 1);
    const double n = static_cast<double>(c.count);
    const double r = static_cast<double>(c.rgb[0]), g = static_cast<double>(c.rgb[1]),
                 b = static_cast<double>(c.rgb[2]);
    m.w[i] = n;
    m.r[i] = r;
    m.g[i] = g;
    m.b[i] = b;
    m.q[i] = (r * r + g * g + b * b) / n;
  }
  for (std::vector<double>* v : {&m.w, &m.r, &m.g, &m.b, &m.q}) {
    std::vector<double>& x = *v;
    for (int r = 1; r < kSide; ++r) {
      for (int g = 1; g < kSide; ++g) {
        for (int b = 1; b < kSide; ++b) {
          x[at(r, g, b)] += x[at(r - 1, g, b)] + x[at(r, g - 1, b)] + x[at(r, g, b - 1)] - x[at(r - 1, g - 1, b)] -
                            x[at(r - 1, g, b - 1)] - x[at(r, g - 1, b - 1)] + x[at(r - 1, g - 1, b - 1)];
        }
      }
    }
  }
  std::vector<Box> boxes(wanted);
  std::vector<double> spreads(wanted, 0);
  boxes[0] = {{0, 0, 0}, {kLevels, kLevels, kLevels}};
  spreads[0] = spread(boxes[0], m);
  std::size_t made = 1;
  while (made < wanted) {
    const std::size_t next = static_cast<std::size_t>(
        std::max_element(spreads.begin(), spreads.begin() + static_cast<std::ptrdiff_t>(made)) - spreads.begin());
    if (spreads[next] <= 0) break;
    if (!cut_box(boxes[next], boxes[made], m)) {
      spreads[next] = 0;
      continue;
    }
    spreads[next] = spread(boxes[next], m);
    spreads[made] = spread(boxes[made], m);
    ++made;
  }
  cell_box.assign(kColorCount, 0);
  for (std::size_t i = 0; i < made; ++i) {
    const Box& x = boxes[i];
    for (int r = x.low[0]; r < x.high[0]; ++r) {
      for (int g = x.low[1]; g < x.high[1]; ++g) {
        for (int b = x.low[2]; b < x.high[2]; ++b) {
          cell_box[static_cast<std::size_t>(r << 10 | g << 5 | b)] = static_cast<std::uint16_t>(i);
        }
      }
    }
  }
  return made;
}

// The colors as Wu's split sees them for the dither: each weighs
// 16 x count^1.5 in place of its count, at the same mean, and the first
// entries stand at the boxes' means by these weights. Under the dither the
// dense colors gain more from boxes of their own than their counts tell; on
// the benchmark's pictures the power 1.5 did best of 0.5 to 2.
std::vector<Color> weighted_for_split(const std::vector<Color>& colors) {
  std::vector<Color> out = colors;
  for (Color& c : out) {
    const auto n = static_cast<double>(c.count);
    const double w = 16.0 * n * std::sqrt(n);
    for (std::size_t k = 0; k < 3; ++k) {
      c.rgb[k] = static_cast<std::uint64_t>(std::llround(static_cast<double>(c.rgb[k]) / n * w));
    }
    c.count = static_cast<std::uint64_t>(std::llround(w));
  }
  return out;
}

// ---- The palette being fitted ----

struct Fit {
  const std::vector<Color>& colors;
  unsigned fixed;                              // entries 0 .. fixed - 1 stay
  unsigned count;                              // entries in use
  std::array<Place, kPaletteEntries> upper{};  // each entry's upper six bits
  WorkingPalette working;
  InverseColorMap map;

  // The working palette from the places, the rest copies of entry 0, and
  // its map.
  void build() {
    for (std::size_t i = 0; i < kPaletteEntries; ++i) {
      const Place& p = upper[i < count ? i : 0];
      for (std::size_t k = 0; k < 3; ++k) working.bytes[3 * i + k] = static_cast<std::uint8_t>(p[k]);
    }
    build_inverse_map(working, true, map);
  }

  // The working palette after entry e's place changed alone, as build()
  // sets it (the fill copies entry 0).
  void place_entry(std::size_t e) {
    const auto set = [&](std::size_t i) {
      for (std::size_t k = 0; k < 3; ++k) working.bytes[3 * i + k] = static_cast<std::uint8_t>(upper[e][k]);
    };
    set(e);
    if (e == 0) {
      for (std::size_t i = count; i < kPaletteEntries; ++i) set(i);
    }
  }

  // The working palette and the map after entry e's place changed alone:
  // what build() gives, with the map mended rather than built anew;
  // `visited` gets the colors the mend looked at (patch_inverse_map's).
  void move(std::size_t e, std::vector<std::uint16_t>& visited) {
    const std::array<std::uint8_t, 3> from{working.bytes[3 * e], working.bytes[3 * e + 1], working.bytes[3 * e + 2]};
    place_entry(e);
    patch_inverse_map(working, e, from, map, &visited);
  }

  // Entry e's place back to `from` after a refused step; with `kept`, the
  // map of that place, and `visited`, the colors move() looked at, the
  // working palette and the map as move() back would leave them (without,
  // the next build() sets them).
  void restore(std::size_t e, const Place& from, const InverseColorMap* kept,
               const std::vector<std::uint16_t>& visited) {
    upper[e] = from;
    if (kept == nullptr) return;
    place_entry(e);
    // What a patch back would give, for less: the map differs from the kept
    // one only there.
    for (const std::uint16_t c : visited) map.entries[c] = kept->entries[c];
  }

  // The colors each entry receives under plain match.
  std::vector<Tally> plain_tallies() const {
    std::vector<Tally> t(kPaletteEntries);
    for (const Color& c : colors) t[map.entries[c.word]].add(c);
    return t;
  }
};

Place mean_place(const Tally& t) {
  Place p{};
  for (std::size_t k = 0; k < 3; ++k) p[k] = static_cast<int>((2 * t.place[k] + t.count) / (2 * t.count));
  return p;
}

// k-means rounds by dorvex's own match, at most `rounds`; the map is left
// built for the places.
void k_means(Fit& fit, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    fit.build();
    const std::vector<Tally> tallies = fit.plain_tallies();
    bool moved = false;
    std::vector<std::size_t> empty;
    for (std::size_t i = fit.fixed; i < fit.count; ++i) {
      if (tallies[i].count == 0) {
        empty.push_back(i);
        continue;
      }
      const Place p = mean_place(tallies[i]);
      moved = moved || p != fit.upper[i];
      fit.upper[i] = p;
    }
    // Each entry without colors goes to the color that stands farthest
    // from its entry, weighted by its pixels, one color each.
    if (!empty.empty()) {
      std::vector<std::pair<std::uint64_t, std::size_t>> worst;
      for (std::size_t j = 0; j < fit.colors.size(); ++j) {
        const Color& c = fit.colors[j];
        const auto d = static_cast<std::uint64_t>(distance(c.place, fit.upper[fit.map.entries[c.word]]));
        if (d > 0) worst.emplace_back(c.count * d * d, j);
      }
      const std::size_t n = std::min(empty.size(), worst.size());
      std::partial_sort(worst.begin(), worst.begin() + static_cast<std::ptrdiff_t>(n), worst.end(),
                        [](const auto& a, const auto& b) {
                          return a.first > b.first || (a.first == b.first && a.second < b.second);
                        });
      for (std::size_t e = 0; e < n; ++e) fit.upper[empty[e]] = fit.colors[worst[e].second].place;
      moved = moved || n > 0;
    }
    if (!moved) return;  // the map was built for these places
  }
  fit.build();
}

// The nearest entry to a place and the nearest other one, ties to the lower
// index, among the entries in use.
struct Nearest {
  std::uint16_t first, second;
  int first_distance, second_distance;
};

// The places of the entries in use, a channel at a time, so that the
// distances to all of them are computed side by side.
struct Places {
  std::array<std::array<std::int16_t, kPaletteEntries>, 3> channel{};

  // Entries past those in use stand this far out on every channel, beyond
  // any color's reach, so that loops over all 256 need no bound.
  static constexpr std::int16_t kFar = 1000;

  explicit Places(const Fit& fit) {
    for (std::size_t i = 0; i < kPaletteEntries; ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        channel[k][i] = i < fit.count ? static_cast<std::int16_t>(fit.upper[i][k]) : kFar;
      }
    }
  }
  void set(std::size_t i, const Place& p) {
    for (std::size_t k = 0; k < 3; ++k) channel[k][i] = static_cast<std::int16_t>(p[k]);
  }
  // The distances from `p` to every entry.
  void distances(const Place& p, std::array<std::int16_t, kPaletteEntries>& d) const {
    const auto r = static_cast<std::int16_t>(p[0]), g = static_cast<std::int16_t>(p[1]),
               b = static_cast<std::int16_t>(p[2]);
    // Each absolute difference as the larger of the two differences, all
    // in 16 bits, which vectorizes on any x86-64.
    const auto apart = [](std::int16_t x, std::int16_t y) {
      return std::max(static_cast<std::int16_t>(x - y), static_cast<std::int16_t>(y - x));
    };
    for (std::size_t i = 0; i < kPaletteEntries; ++i) {
      d[i] = static_cast<std::int16_t>(apart(channel[0][i], r) + apart(channel[1][i], g) + apart(channel[2][i], b));
    }
  }
};

// The 26 steps of a place: by -1, 0 or 1 on each channel, not all 0. A step
// changes the distance to any color by at most 3.
constexpr int kStepReach = 3;
constexpr std::array<Place, 26> make_steps() {
  std::array<Place, 26> steps{};
  std::size_t n = 0;
  for (int m = 0; m < 27; ++m) {
    if (m != 13) steps[n++] = {m / 9 - 1, m / 3 % 3 - 1, m % 3 - 1};
  }
  return steps;
}
constexpr auto kSteps = make_steps();

// How a step changes the distance from an entry to a color depends only on
// which side of the entry the color stands on each channel (below, level
// or above: 27 sides in all), by -3 to 3. For each side and each change t:
// the steps (a bit each, in kSteps order) that change it by at least t
// (at_least) or by at most t (at_most).
struct StepMasks {
  std::array<std::array<std::uint32_t, 7>, 27> at_least{}, at_most{};
};
constexpr int side_of(const Place& color, const Place& entry) {
  int side = 0;
  for (std::size_t k = 0; k < 3; ++k) side = side * 3 + (color[k] > entry[k]) - (color[k] < entry[k]) + 1;
  return side;
}
constexpr StepMasks make_step_masks() {
  StepMasks m;
  for (int side = 0; side < 27; ++side) {
    const int sign[3] = {side / 9 - 1, side / 3 % 3 - 1, side % 3 - 1};
    for (std::size_t s = 0; s < kSteps.size(); ++s) {
      int change = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        const int step = kSteps[s][k];
        change += sign[k] == 0 ? (step != 0) : -sign[k] * step;
      }
      for (int t = -3; t <= 3; ++t) {
        const auto at = static_cast<std::size_t>(t + 3);
        if (change >= t) m.at_least[static_cast<std::size_t>(side)][at] |= std::uint32_t{1} << s;
        if (change <= t) m.at_most[static_cast<std::size_t>(side)][at] |= std::uint32_t{1} << s;
      }
    }
  }
  return m;
}
constexpr StepMasks kStepMasks = make_step_masks();
constexpr std::uint32_t kAllSteps = (std::uint32_t{1} << kSteps.size()) - 1;

constexpr int kBlockSide = 8;
constexpr std::size_t kBlocks = 512;
std::size_t block_of(const Place& p) {
  return static_cast<std::size_t>((p[0] / kBlockSide) << 6 | (p[1] / kBlockSide) << 3 | (p[2] / kBlockSide));
}

// Moves places by one of kSteps while that lowers the exact error of plain
// match, for at most `rounds` rounds over the entries. A step of entry e can
// only change where a color goes if e stands at most kStepReach farther
// from it than its nearest entry; each entry keeps the list of those colors
// (`members`, stale ones passed over and dropped), and a step is judged on
// them alone: first, for each of them, the steps that would move it (a bit
// each), then each step on the colors it moves.
void polish(Fit& fit, int rounds) {
  const std::vector<Color>& colors = fit.colors;
  const std::size_t n_colors = colors.size();
  std::vector<Nearest> near(n_colors);
  std::vector<std::vector<std::uint32_t>> members(kPaletteEntries);
  std::vector<std::uint32_t> seen(n_colors, 0);  // the list a color was last kept in
  std::uint32_t stamp = 0;
  Places places(fit);
  std::array<std::int16_t, kPaletteEntries> to_entries{};
  std::array<std::uint16_t, kPaletteEntries> reached{};
  // The entries in groups of 16 side by side, with the nearest distance in
  // each group.
  constexpr std::size_t kGroupSize = 16, kGroups = kPaletteEntries / kGroupSize;
  std::array<std::int16_t, kGroups> group_nearest{};
  // The colors by blocks of places, 8 x 8 x 8 blocks of 8 values a side,
  // and for each block a distance its colors' second distances plus
  // kStepReach stay within (raised as they are set, never lowered).
  std::vector<std::vector<std::uint32_t>> block_colors(kBlocks);
  std::vector<int> block_reach(kBlocks, 0);
  for (std::size_t j = 0; j < n_colors; ++j)
    block_colors[block_of(colors[j].place)].push_back(static_cast<std::uint32_t>(j));
  // Sets color j's nearest entries and adds it to the lists it belongs in.
  // The nearest distance first, over all entries side by side; then only the
  // few entries near it are looked at one by one.
  const auto place_color = [&](std::size_t j) {
    places.distances(colors[j].place, to_entries);
    std::int16_t nearest = to_entries[0];
    for (std::size_t g = 0; g < kGroups; ++g) {
      std::int16_t low = to_entries[g * kGroupSize];
      for (std::size_t i = 1; i < kGroupSize; ++i) low = std::min(low, to_entries[g * kGroupSize + i]);
      group_nearest[g] = low;
      nearest = std::min(nearest, low);
    }
    const int reach = nearest + kStepReach;
    // The entries within reach, gathered without a branch from the few
    // groups that hold any.
    std::size_t within = 0;
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (group_nearest[g] > reach) continue;
      for (std::size_t e = g * kGroupSize; e < (g + 1) * kGroupSize; ++e) {
        reached[within] = static_cast<std::uint16_t>(e);
        within += to_entries[e] <= reach;
      }
    }
    Nearest n{0, 0, 1 << 20, 1 << 20};
    for (std::size_t r = 0; r < within; ++r) {
      const std::uint16_t e = reached[r];
      const int d = to_entries[e];
      members[e].push_back(static_cast<std::uint32_t>(j));
      if (d < n.first_distance) {
        n.second = n.first;
        n.second_distance = n.first_distance;
        n.first = e;
        n.first_distance = d;
      } else if (d < n.second_distance) {
        n.second = e;
        n.second_distance = d;
      }
    }
    // The second may stand beyond the reach.
    if (n.second_distance == 1 << 20) {
      for (std::size_t e = 0; e < fit.count; ++e) {
        if (e != n.first && to_entries[e] < n.second_distance) {
          n.second = static_cast<std::uint16_t>(e);
          n.second_distance = to_entries[e];
        }
      }
    }
    near[j] = n;
    int& reach_of_block = block_reach[block_of(colors[j].place)];
    reach_of_block = std::max(reach_of_block, n.second_distance + kStepReach);
  };
  // Sets color j's nearest entries after entry e moved to distance d from
  // it, from the two it had, where they tell: not where a third entry may
  // now be among them, nor where the nearest stands farther than before
  // (more entries come within reach); false then.
  const auto move_color = [&](std::size_t j, std::uint16_t e, int d) {
    Nearest& n = near[j];
    const auto before = [](int da, std::uint16_t a, int db, std::uint16_t b) { return da < db || (da == db && a < b); };
    if (n.first == e) {
      if (d > n.first_distance) return false;
      n.first_distance = d;
    } else if (before(d, e, n.first_distance, n.first)) {
      n.second = n.first;
      n.second_distance = n.first_distance;
      n.first = e;
      n.first_distance = d;
    } else if (n.second == e || before(d, e, n.second_distance, n.second)) {
      if (d > n.second_distance) return false;
      n.second = e;
      n.second_distance = d;
    }
    if (d <= n.first_distance + kStepReach) members[e].push_back(static_cast<std::uint32_t>(j));
    return true;
  };
  for (std::size_t j = 0; j < n_colors; ++j) place_color(j);
  std::vector<Tally> tallies(kPaletteEntries);
  for (std::size_t j = 0; j < n_colors; ++j) tallies[near[j].first].add(colors[j]);
  std::vector<Tally> changed(kPaletteEntries);
  std::vector<std::uint16_t> touched;
  std::vector<std::uint32_t> dirty;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> movers;  // members of the list some step moves, and those steps
  for (int round = 0; round < rounds; ++round) {
    bool improved = false;
    for (std::size_t e = fit.fixed; e < fit.count; ++e) {
      bool stale = true;
      for (std::size_t step = 0; step < kSteps.size(); ++step) {
        std::vector<std::uint32_t>& list = members[e];
        if (stale) {
          // The list without colors gone out of reach or met twice, and
          // the colors some step moves, with those steps. A color whose
          // nearest is e moves where e's distance grows to its second's
          // (past it, for a second of lower index); another where e's falls
          // to its nearest's (below it, for a nearest of lower index).
          ++stamp;
          movers.clear();
          const Place& at = fit.upper[e];
          std::size_t kept = 0;
          for (const std::uint32_t j : list) {
            const Nearest& n = near[j];
            const Place& c = colors[j].place;
            const int d = distance(c, at);
            if (seen[j] == stamp || d > n.first_distance + kStepReach) continue;
            seen[j] = stamp;
            list[kept++] = j;
            const auto side = static_cast<std::size_t>(side_of(c, at));
            std::uint32_t steps = 0;
            if (n.first == e) {
              const int t = n.second_distance + (e > n.second ? 0 : 1) - d;
              steps = t > 3 ? 0 : t < -3 ? kAllSteps : kStepMasks.at_least[side][static_cast<std::size_t>(t + 3)];
            } else {
              const int t = n.first_distance - (e < n.first ? 0 : 1) - d;
              steps = t < -3 ? 0 : t > 3 ? kAllSteps : kStepMasks.at_most[side][static_cast<std::size_t>(t + 3)];
            }
            if (steps != 0) movers.emplace_back(j, steps);
          }
          list.resize(kept);
          stale = false;
        }
        Place to = fit.upper[e];
        for (std::size_t k = 0; k < 3; ++k) to[k] += kSteps[step][k];
        if (std::min({to[0], to[1], to[2]}) < 0 || std::max({to[0], to[1], to[2]}) > 63) continue;
        // Where the colors it moves go with entry e at `to`.
        touched.assign(1, static_cast<std::uint16_t>(e));
        changed[e] = tallies[e];
        for (const auto& [j, steps] : movers) {
          if ((steps >> step & 1u) == 0) continue;
          const Nearest& n = near[j];
          const std::uint16_t goes = n.first == e ? n.second : static_cast<std::uint16_t>(e);
          for (const std::uint16_t x : {n.first, goes}) {
            if (std::find(touched.begin(), touched.end(), x) == touched.end()) {
              touched.push_back(x);
              changed[x] = tallies[x];
            }
          }
          changed[n.first].remove(colors[j]);
          changed[goes].add(colors[j]);
        }
        std::int64_t before = 0, after = 0;
        for (const std::uint16_t x : touched) {
          before += tally_error(tallies[x], fit.upper[x]);
          after += tally_error(changed[x], x == e ? to : fit.upper[x]);
        }
        if (after >= before) continue;
        // The colors whose nearest two the step changes are placed anew;
        // those it brings near enough join e's list.
        // All of them stand within their second distance plus kStepReach
        // of `to`: only the blocks that may hold such colors are read.
        dirty.clear();
        for (std::size_t b = 0; b < kBlocks; ++b) {
          int gap = 0;
          for (std::size_t k = 0; k < 3; ++k) {
            const int low = static_cast<int>(b >> (6 - 3 * k) & 7u) * kBlockSide;
            gap += std::max({0, low - to[k], to[k] - (low + kBlockSide - 1)});
          }
          if (gap > block_reach[b]) continue;
          for (const std::uint32_t j : block_colors[b]) {
            const Nearest& n = near[j];
            const int d = distance(colors[j].place, to);
            if (n.first == e || n.second == e || d < n.second_distance || (d == n.second_distance && e < n.second)) {
              dirty.push_back(j);
            } else if (d <= n.first_distance + kStepReach) {
              list.push_back(j);
            }
          }
        }
        fit.upper[e] = to;
        places.set(e, to);
        for (const std::uint16_t x : touched) tallies[x] = changed[x];
        for (const std::uint32_t j : dirty) {
          if (!move_color(j, static_cast<std::uint16_t>(e), distance(colors[j].place, to))) place_color(j);
        }
        stale = true;
        improved = true;
      }
    }
    if (!improved) break;
  }
  fit.build();
}

// Four lanes added side by side, as one vector (GCC's and Clang's vector
// types; on x86-64 an add of 16 bytes).
using Lanes = std::uint32_t __attribute__((vector_size(16)));

// Each color's pixel and mean, in 256ths, as the four lanes a pixel adds to
// its entry's tally (by the color's word).
std::vector<Lanes> color_lanes(const std::vector<Color>& colors) {
  std::vector<Lanes> lanes(kColorCount);
  for (const Color& c : colors) {
    lanes[c.word][0] = 1;
    for (std::size_t k = 0; k < 3; ++k) {
      lanes[c.word][k + 1] = static_cast<std::uint32_t>((512 * c.rgb[k] + c.count) / (2 * c.count));
    }
  }
  return lanes;
}

// The entries' tallies from their sums of lanes: back to whole units,
// rounded.
std::vector<Tally> tallies_of(const std::vector<std::array<std::uint64_t, 4>>& whole) {
  std::vector<Tally> t(kPaletteEntries);
  for (std::size_t i = 0; i < kPaletteEntries; ++i) {
    t[i].count = whole[i][0];
    for (std::size_t k = 0; k < 3; ++k) t[i].rgb[k] = (whole[i][k + 1] + 128) / 256;
  }
  return t;
}

// The pixels each entry receives under dorvex's dither, run over `pictures`
// in dorvex's order, the error carried on from file to file; each pixel at
// its color's mean. With `team`, one thread dithers a span while another
// tallies the span before (integer sums: the same at any count).
std::vector<Tally> dither_tallies(const Fit& fit, const std::vector<const FitPicture*>& order, TaskTeam* team) {
  auto table = std::make_unique<DitherTable>();
  prepare_dither_table(fit.map, fit.working, *table);
  const std::vector<Lanes> lanes = color_lanes(fit.colors);
  // The spans in dorvex's order, short enough that a span's indices are
  // still in the cache when they are tallied. Within a span the tallies take
  // 32 bits a lane (kSpan x 255 x 256 fits), and pixels side by side add to
  // tallies of their own, so that a run of one entry does not wait on each
  // add before the next.
  constexpr std::size_t kSpan = 1 << 14;
  constexpr std::size_t kWays = 4;
  static_assert(kSpan * 255 * 256 <= UINT32_MAX && kSpan % kWays == 0);
  struct Span {
    const std::uint8_t* words;
    std::size_t pixels;
  };
  std::vector<Span> spans;
  for (const FitPicture* p : order) {
    for (std::size_t at = 0; at < p->pixels; at += kSpan) {
      spans.push_back({p->words.get() + 2 * at, std::min(kSpan, p->pixels - at)});
    }
  }
  // Two spans' indices: one dithered into while the other is tallied.
  std::array<std::vector<PaletteIndex>, 2> indices{std::vector<PaletteIndex>(kSpan), std::vector<PaletteIndex>(kSpan)};
  DitherError error;
  const auto dither = [&](std::size_t s) {
    quantize_span(spans[s].words, spans[s].pixels, indices[s % 2].data(), fit.map, *table, false, error);
  };
  std::vector<Lanes> ways(kWays * kPaletteEntries);
  std::vector<std::array<std::uint64_t, 4>> whole(kPaletteEntries);
  const auto tally = [&](std::size_t s) {
    const std::uint8_t* const words = spans[s].words;
    const PaletteIndex* const got = indices[s % 2].data();
    const std::size_t n = spans[s].pixels;
    const auto add = [&](std::size_t way, std::size_t at) {
      ways[way * kPaletteEntries + got[at]] += lanes[load_u16le(words + 2 * at) & 0x7FFFu];
    };
    std::size_t x = 0;
    for (; x + kWays <= n; x += kWays) {
      for (std::size_t w = 0; w < kWays; ++w) add(w, x + w);
    }
    for (; x < n; ++x) add(0, x);
    for (std::size_t i = 0; i < kPaletteEntries; ++i) {
      for (std::size_t w = 0; w < kWays; ++w) {
        Lanes& from = ways[w * kPaletteEntries + i];
        for (std::size_t k = 0; k < 4; ++k) whole[i][k] += from[k];
        from = Lanes{};
      }
    }
  };
  if (team == nullptr) {
    for (std::size_t s = 0; s < spans.size(); ++s) {
      dither(s);
      tally(s);
    }
  } else {
    // Step g dithers span g (task 0) and tallies span g - 1 (task 1).
    std::size_t g = 0;
    auto step = [&](std::size_t task) {
      if (task == 0 && g < spans.size()) dither(g);
      if (task == 1 && g > 0) tally(g - 1);
    };
    const TeamTasks tasks{
        [](void* context, std::size_t task, unsigned) { (*static_cast<decltype(step)*>(context))(task); }, &step};
    for (; g <= spans.size(); ++g) team->run(2, tasks);
  }
  return tallies_of(whole);
}

// What entry i shows on channel k, given the pixels it receives: a fixed
// entry its own value, the others their pixels' mean within their upper
// bits.
int shown(const Fit& fit, const std::vector<Tally>& received, const FitRequest& request, std::size_t i, std::size_t k) {
  if (i < request.fixed_count) return request.fixed.bytes[3 * i + k];
  return shown_value(received[i].rgb[k], received[i].count, fit.upper[i][k]);
}

// The squared error of the pixels the entries receive, each at its color's
// mean, less the part no palette changes (their sum of squares).
std::int64_t shown_error(const Fit& fit, const std::vector<Tally>& received, const FitRequest& request) {
  std::int64_t e = 0;
  for (std::size_t i = 0; i < fit.count; ++i) {
    const Tally& t = received[i];
    for (std::size_t k = 0; k < 3; ++k) {
      const std::int64_t v = shown(fit, received, request, i, k);
      e += static_cast<std::int64_t>(t.count) * v * v - 2 * v * static_cast<std::int64_t>(t.rgb[k]);
    }
  }
  return e;
}

// ---- The polish under the dither ----
//
// A fit of few colors is judged by each pixel's squared error plus a weight
// times its CIEDE2000 difference, since the mean color an entry shows, the
// least squared error, can stand off its colors' hue where a step of its
// upper bits would not.

struct Lab {
  double l, a, b;
};

double linear_of(double v) {
  v /= 255;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// CIE L*a*b* of a linear sRGB color (each channel as linear_of gives it),
// under D65.
Lab lab_of_linear(double r, double g, double b) {
  const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  const double fx = f((0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.95047);
  const double fy = f(0.212671 * r + 0.715160 * g + 0.072169 * b);
  const double fz = f((0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.08883);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// CIE L*a*b* of an 8-bit sRGB color, under D65.
Lab lab_of(double r8, double g8, double b8) { return lab_of_linear(linear_of(r8), linear_of(g8), linear_of(b8)); }

// The CIEDE2000 difference of two colors.
double delta_e00(const Lab& p, const Lab& q) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kDegree = kPi / 180;
  const double pow25 = 6103515625.0;  // 25^7
  const double c_mean = (std::hypot(p.a, p.b) + std::hypot(q.a, q.b)) / 2;
  const double c7 = std::pow(c_mean, 7);
  const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + pow25)));
  const double a1 = (1 + g) * p.a, a2 = (1 + g) * q.a;
  const double c1 = std::hypot(a1, p.b), c2 = std::hypot(a2, q.b);
  const auto hue = [&](double b, double a) {
    if (a == 0 && b == 0) return 0.0;
    const double h = std::atan2(b, a);
    return h < 0 ? h + 2 * kPi : h;
  };
  const double h1 = hue(p.b, a1), h2 = hue(q.b, a2);
  const double dl = q.l - p.l, dc = c2 - c1;
  double dh = 0, h_mean = h1 + h2;
  if (c1 * c2 != 0) {
    dh = h2 - h1;
    if (dh > kPi) dh -= 2 * kPi;
    if (dh < -kPi) dh += 2 * kPi;
    if (std::abs(h1 - h2) <= kPi) {
      h_mean = (h1 + h2) / 2;
    } else {
      h_mean = (h1 + h2 < 2 * kPi ? h1 + h2 + 2 * kPi : h1 + h2 - 2 * kPi) / 2;
    }
  }
  const double dhh = 2 * std::sqrt(c1 * c2) * std::sin(dh / 2);
  const double l_mean = (p.l + q.l) / 2, cm = (c1 + c2) / 2;
  const double t = 1 - 0.17 * std::cos(h_mean - 30 * kDegree) + 0.24 * std::cos(2 * h_mean) +
                   0.32 * std::cos(3 * h_mean + 6 * kDegree) - 0.20 * std::cos(4 * h_mean - 63 * kDegree);
  const double theta = 30 * kDegree * std::exp(-std::pow((h_mean - 275 * kDegree) / (25 * kDegree), 2));
  const double cm7 = std::pow(cm, 7);
  const double rc = 2 * std::sqrt(cm7 / (cm7 + pow25));
  const double l50 = (l_mean - 50) * (l_mean - 50);
  const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50), sc = 1 + 0.045 * cm, sh = 1 + 0.015 * cm * t;
  const double rt = -std::sin(2 * theta) * rc;
  const double x = dl / sl, y = dc / sc, z = dhh / sh;
  return std::sqrt(std::max(0.0, x * x + y * y + z * z + rt * y * z));
}

// How many pixels of each color (by its place in fit.colors) each entry
// receives under dorvex's dither over `order`: entry-major, colors.size()
// counts an entry.
std::vector<std::uint32_t> dither_pairs(const Fit& fit, const std::vector<const FitPicture*>& order,
                                        const std::vector<std::uint16_t>& slot) {
  auto table = std::make_unique<DitherTable>();
  prepare_dither_table(fit.map, fit.working, *table);
  const std::size_t n = fit.colors.size();
  std::vector<std::uint32_t> pairs(n * kPaletteEntries);
  constexpr std::size_t kSpan = 1 << 14;
  std::vector<PaletteIndex> got(kSpan);
  DitherError error;
  for (const FitPicture* p : order) {
    for (std::size_t at = 0; at < p->pixels; at += kSpan) {
      const std::uint8_t* const words = p->words.get() + 2 * at;
      const std::size_t count = std::min(kSpan, p->pixels - at);
      quantize_span(words, count, got.data(), fit.map, *table, false, error);
      for (std::size_t x = 0; x < count; ++x) {
        ++pairs[got[x] * n + slot[load_u16le(words + 2 * x) & 0x7FFFu]];
      }
    }
  }
  return pairs;
}

// Judges what each entry shows by the pixels it receives, each at its
// color's mean: squared error plus `weight` times CIEDE2000.
struct ShownJudge {
  const Fit& fit;
  const FitRequest& request;
  double weight;
  std::vector<std::array<double, 3>> means;  // each color's mean 8-bit color
  std::vector<Lab> labs;                     // and its L*a*b*
  std::array<double, 256> linear{};          // linear_of each 8-bit value

  ShownJudge(const Fit& f, const FitRequest& r, double w) : fit(f), request(r), weight(w) {
    for (std::size_t v = 0; v < linear.size(); ++v) linear[v] = linear_of(static_cast<double>(v));
    for (const Color& c : fit.colors) {
      std::array<double, 3> m{};
      for (std::size_t k = 0; k < 3; ++k) m[k] = static_cast<double>(c.rgb[k]) / static_cast<double>(c.count);
      means.push_back(m);
      labs.push_back(lab_of(m[0], m[1], m[2]));
    }
  }

  // The least cost of entry i, whose pixels `column` holds (a count per
  // color), over the values its upper bits allow (a fixed entry: its own),
  // and those values. `differences` keeps, for each color and each of the
  // 64 values, its CIEDE2000 difference once worked out (below 0: not yet),
  // while the entry's upper bits stay.
  double best(std::size_t i, const std::uint32_t* column, std::array<int, 3>& shown,
              std::vector<float>& differences) const {
    const std::size_t n = means.size();
    if (differences.empty()) differences.assign(n * 64, -1);
    std::array<double, 64> sums{};
    std::array<std::array<int, 3>, 64> values{};
    std::array<std::optional<Lab>, 64> at{};  // worked out where a difference is not yet known
    const bool fixed = i < request.fixed_count;
    const std::size_t lows = fixed ? 1 : 64;
    for (std::size_t low = 0; low < lows; ++low) {
      for (std::size_t k = 0; k < 3; ++k) {
        values[low][k] =
            fixed ? request.fixed.bytes[3 * i + k] : fit.upper[i][k] << 2 | static_cast<int>(low >> (2 * k) & 3);
      }
    }
    for (std::size_t c = 0; c < n; ++c) {
      if (column[c] == 0) continue;
      float* const known = &differences[c * 64];
      for (std::size_t low = 0; low < lows; ++low) {
        if (known[low] < 0) {
          if (!at[low]) {
            at[low] = lab_of_linear(linear[static_cast<std::size_t>(values[low][0])],
                                    linear[static_cast<std::size_t>(values[low][1])],
                                    linear[static_cast<std::size_t>(values[low][2])]);
          }
          known[low] = static_cast<float>(delta_e00(labs[c], *at[low]));
        }
        double sq = 0;
        for (std::size_t k = 0; k < 3; ++k) sq += (means[c][k] - values[low][k]) * (means[c][k] - values[low][k]);
        sums[low] += column[c] * (sq + weight * known[low]);
      }
    }
    const auto least = static_cast<std::size_t>(
        std::min_element(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(lows)) - sums.begin());
    shown = values[least];
    return sums[least];
  }

  // What best() gives, bytes and all, for less: each value's squared error
  // first, then the whole cost of the value of the least squared error and
  // of every other value whose squared error alone is not above that cost
  // (a whole cost is never below its squared part, term by term and so as
  // summed); only those get their CIEDE2000 differences worked out.
  double best_bounded(std::size_t i, const std::uint32_t* column, std::array<int, 3>& shown,
                      std::vector<float>& differences) {
    if (i < request.fixed_count) return best(i, column, shown, differences);
    const std::size_t n = means.size();
    if (differences.empty()) differences.assign(n * 64, -1);
    // A value's low bits: red in bits 0-1, green 2-3, blue 4-5.
    std::array<std::array<int, 4>, 3> value{};
    for (std::size_t k = 0; k < 3; ++k) {
      for (int j = 0; j < 4; ++j) value[k][static_cast<std::size_t>(j)] = fit.upper[i][k] << 2 | j;
    }
    // The colors the entry receives, few of many: looked for 16 counts at a
    // time; their rows of differences are fetched ahead, as they have mostly
    // left the cache since the entry was last judged.
    std::vector<std::size_t>& got = scratch_colors;
    got.clear();
    constexpr std::size_t kBlock = 16;
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t end = std::min(n, start + kBlock);
      std::uint32_t any = 0;
      for (std::size_t c = start; c < end; ++c) any |= column[c];
      if (any == 0) continue;
      for (std::size_t c = start; c < end; ++c) {
        if (column[c] == 0) continue;
        got.push_back(c);
        for (std::size_t line = 0; line < 64; line += 16) __builtin_prefetch(&differences[c * 64 + line]);
      }
    }
    // Each color's squared difference by channel and low bits, and the
    // squared part of each value's cost, summed in best()'s order.
    std::vector<std::array<double, 12>>& squares = scratch_squares;
    squares.resize(got.size());
    std::array<double, 64> square_sums{};
    for (std::size_t g = 0; g < got.size(); ++g) {
      const std::size_t c = got[g];
      std::array<double, 12>& d = squares[g];
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t j = 0; j < 4; ++j) d[4 * k + j] = (means[c][k] - value[k][j]) * (means[c][k] - value[k][j]);
      }
      const double count = column[c];
      for (std::size_t low = 0; low < 64; ++low) {
        const double sq = d[low & 3] + d[4 + (low >> 2 & 3)] + d[8 + (low >> 4)];
        square_sums[low] += count * sq;
      }
    }
    std::array<std::optional<Lab>, 64> at;  // worked out where a difference is not yet known
    const auto difference = [&](std::size_t c, std::size_t low) {
      float& known = differences[c * 64 + low];
      if (known < 0) {
        if (!at[low]) {
          at[low] = lab_of_linear(linear[static_cast<std::size_t>(value[0][low & 3])],
                                  linear[static_cast<std::size_t>(value[1][low >> 2 & 3])],
                                  linear[static_cast<std::size_t>(value[2][low >> 4])]);
        }
        known = static_cast<float>(delta_e00(labs[c], *at[low]));
      }
      return known;
    };
    const auto square = [&](std::size_t g, std::size_t low) {
      const std::array<double, 12>& d = squares[g];
      return d[low & 3] + d[4 + (low >> 2 & 3)] + d[8 + (low >> 4)];
    };
    // The value of the least squared part, summed whole, bounds the rest:
    // only those whose squared part is not above it are summed whole too,
    // color by color (a color's differences lie together).
    const auto first = static_cast<std::size_t>(std::min_element(square_sums.begin(), square_sums.end()) -
                                                square_sums.begin());
    std::array<double, 64> sums;
    sums.fill(std::numeric_limits<double>::infinity());
    double bound = 0;
    for (std::size_t g = 0; g < got.size(); ++g) {
      bound += column[got[g]] * (square(g, first) + weight * difference(got[g], first));
    }
    sums[first] = bound;
    std::array<std::size_t, 64> rest{};
    std::size_t others = 0;
    for (std::size_t low = 0; low < 64; ++low) {
      if (low != first && square_sums[low] <= bound) {
        rest[others++] = low;
        sums[low] = 0;
      }
    }
    for (std::size_t g = 0; g < got.size(); ++g) {
      for (std::size_t j = 0; j < others; ++j) {
        const std::size_t low = rest[j];
        sums[low] += column[got[g]] * (square(g, low) + weight * difference(got[g], low));
      }
    }
    const auto least = static_cast<std::size_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    shown = {value[0][least & 3], value[1][least >> 2 & 3], value[2][least >> 4]};
    return sums[least];
  }

  // Room for best_bounded(), kept from call to call.
  std::vector<std::size_t> scratch_colors;
  std::vector<std::array<double, 12>> scratch_squares;
};

// Steps an entry's place may take in the polish under the dither: by one on
// a channel, or on all three alike (a change of lightness).
constexpr std::array<Place, 8> kDitherSteps{
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {1, 1, 1}, {-1, -1, -1}}};
constexpr int kDitherPolishRounds = 2;
// The weight of a pixel's CIEDE2000 difference against its squared error
// (8-bit units, summed over the channels): on the benchmark's pictures of
// few colors, 8 left some above ImageMagick's palette in CIEDE2000 and 16
// cost PSNR for little more.
constexpr double kDeltaEWeight = 12;
// The pixels the polish may dither in all, about two seconds' work: a
// picture of 300,000 pixels and 250 colors goes through one round.
constexpr std::size_t kDitherPolishPixels = std::size_t{1} << 29;
static_assert(kDitherPolishPixels / kDitherSteps.size() <= UINT32_MAX);

// The dither's chain over the pictures in order, kept for the current
// places, so that a step is judged by dithering again only the stretches it
// can change: the chain is cut into stretches of at most kStretch pixels
// (none crossing a picture), each with the error carried into it and the
// entries its pixels went to. A step changes some keys' records, and a
// pixel whose key kept its record, under the same carried error, goes
// where it went; a key can only have changed its record if its pixels
// went to the stepped entry or to one that lost keys to it. So a stretch is
// the same where the error carried into it is the kept one and none of its
// pixels went to such an entry, since the error is the dither's whole state.
// Each polish says what a pixel adds to its judgement (a pair's count, an
// entry's sums), through keep() and judge().
class KeptChain {
 public:
  static constexpr std::size_t kStretch = 64;
  using Entries = EntrySet;

  explicit KeptChain(const std::vector<const FitPicture*>& order) {
    for (const FitPicture* p : order) {
      for (std::size_t at = 0; at < p->pixels; at += kStretch) {
        stretches_.push_back({p->words.get() + 2 * at, std::min(kStretch, p->pixels - at), pixels_, {}});
        pixels_ += stretches_.back().count;
      }
    }
    indices_.resize(pixels_);
    trial_.resize(pixels_);
    errors_.resize(stretches_.size() + 1);
    trial_errors_.resize(stretches_.size() + 1);
  }

  static bool holds(const Entries& set, std::size_t i) { return (set[i / 64] & bit(i)) != 0; }
  static void put(Entries& set, std::size_t i) { set[i / 64] |= bit(i); }

  // Dithers the whole chain with `table` and keeps it, calling
  // seen(entry, word) for each pixel.
  template <class Seen>
  void keep(const DitherTable& table, const InverseColorMap& map, Seen seen) {
    DitherError error;
    for (std::size_t s = 0; s < stretches_.size(); ++s) {
      Stretch& st = stretches_[s];
      errors_[s] = error;
      quantize_span(st.words, st.count, &indices_[st.start], map, table, false, error);
      for (std::size_t x = 0; x < st.count; ++x) seen(indices_[st.start + x], word(st, x));
      mark(st);
    }
    errors_.back() = error;
  }

  // Dithers the chain under `table` (from the kept chain's by one entry's
  // step, its changed records held before by the entries of `touched`)
  // where it can change, calling moved(was, is, word) for each pixel whose
  // entry changed; the trial is held until accept().
  template <class Moved>
  void judge(const Entries& touched, const DitherTable& table, const InverseColorMap& map, Moved moved) {
    dithered_.clear();
    DitherError error;
    for (std::size_t s = 0; s < stretches_.size(); ++s) {
      const Stretch& st = stretches_[s];
      bool meets = false;
      for (std::size_t w = 0; w < touched.size(); ++w) meets = meets || (touched[w] & st.entries[w]) != 0;
      if (!meets && same(error, errors_[s])) {
        error = errors_[s + 1];
        continue;
      }
      dithered_.push_back(s);
      trial_errors_[s] = error;
      quantize_span(st.words, st.count, &trial_[st.start], map, table, false, error);
      trial_errors_[s + 1] = error;
      // Most stretches dithered again come out as they were, and in the
      // others most pixels do: the indices are compared eight at a time,
      // and only the bytes that differ are visited.
      for (std::size_t x = 0; x < st.count; x += 8) {
        const std::size_t n = std::min<std::size_t>(8, st.count - x);
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, &indices_[st.start + x], n);
        std::memcpy(&b, &trial_[st.start + x], n);
        for (std::uint64_t differ = a ^ b; differ != 0;) {
          const std::size_t byte = first_byte(differ);
          moved(indices_[st.start + x + byte], trial_[st.start + x + byte], word(st, x + byte));
          differ &= ~(std::uint64_t{0xFF} << byte_shift(byte));
        }
      }
    }
  }

  // Keeps the chain of the last judge().
  void accept() {
    for (const std::size_t s : dithered_) {
      Stretch& st = stretches_[s];
      std::copy_n(&trial_[st.start], st.count, &indices_[st.start]);
      mark(st);
      errors_[s] = trial_errors_[s];
    }
    for (const std::size_t s : dithered_) errors_[s + 1] = trial_errors_[s + 1];
  }

 private:
  struct Stretch {
    const std::uint8_t* words;
    std::size_t count;
    std::size_t start;  // the first pixel's place in the chain
    Entries entries;    // those its pixels went to in the kept chain
  };

  static std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << (i % 64); }
  // The place, in the memory order of the bytes copied into it, of the first
  // nonzero byte of `v`, and where a byte at `place` sits in it.
  static std::size_t byte_shift(std::size_t place) {
    return std::endian::native == std::endian::little ? 8 * place : 56 - 8 * place;
  }
  static std::size_t first_byte(std::uint64_t v) {
    return static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(v) / 8
                                                                               : std::countl_zero(v) / 8);
  }
  static bool same(const DitherError& a, const DitherError& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
  static std::size_t word(const Stretch& st, std::size_t x) { return load_u16le(st.words + 2 * x) & 0x7FFFu; }

  void mark(Stretch& st) const {
    st.entries = {};
    for (std::size_t x = 0; x < st.count; ++x) put(st.entries, indices_[st.start + x]);
  }

  std::vector<Stretch> stretches_;
  std::size_t pixels_ = 0;
  std::vector<PaletteIndex> indices_, trial_;
  // The error carried into each stretch (the last: after all), kept and in
  // the last trial (valid at and after the stretches it dithered).
  std::vector<DitherError> errors_, trial_errors_;
  std::vector<std::size_t> dithered_;  // the stretches the last trial dithered
};

// Keeps a step's trial (entry moved by Fit::move, the colors it looked at
// in `visited`): the chain's, and the map's in `kept_map`.
void accept(KeptChain& chain, const InverseColorMap& map, const std::vector<std::uint16_t>& visited,
            InverseColorMap& kept_map) {
  chain.accept();
  for (const std::uint16_t c : visited) kept_map.entries[c] = map.entries[c];
}

// Takes a refused step of entry e back to `from` (Fit::restore), and with
// `kept_map` mends `table` back to the kept places.
void refuse(Fit& fit, std::size_t e, const Place& from, const InverseColorMap* kept_map,
            const std::vector<std::uint16_t>& visited, DitherTable& table) {
  fit.restore(e, from, kept_map, visited);
  if (kept_map == nullptr) return;
  KeptChain::Entries ignored{};
  mend_dither_table(fit.map, fit.working, visited.data(), visited.size(), table, ignored);
}

// Moves entries' places by kDitherSteps while the dithered cost of the
// pictures drops, for at most kDitherPolishRounds over the entries and
// kDitherPolishPixels dithered (counted as if every step dithered all the
// pictures, so the quick judgement tries the very steps the full one does);
// sets what each entry shows into `out`.
void polish_for_dither(Fit& fit, const std::vector<const FitPicture*>& order, const FitRequest& request,
                       OutputPalette& out) {
  const std::size_t n = fit.colors.size();
  std::vector<std::uint16_t> slot(kColorCount, 0);
  for (std::size_t c = 0; c < n; ++c) slot[fit.colors[c].word] = static_cast<std::uint16_t>(c);
  ShownJudge judge(fit, request, kDeltaEWeight);
  std::size_t pixels = 0;
  for (const FitPicture* p : order) pixels += p->pixels;
  // Pictures too large for one entry's steps within the budget are left as
  // they are; below that, every count of a pair fits 32 bits.
  if (pixels > kDitherPolishPixels / kDitherSteps.size()) return;
  std::size_t budget = kDitherPolishPixels;
  fit.build();
  KeptChain chain(order);
  // The dither table of the current places, mended for each step's trial
  // and back where it is refused.
  auto table = std::make_unique<DitherTable>();
  prepare_dither_table(fit.map, fit.working, *table);
  const auto kept_map = std::make_unique<InverseColorMap>(fit.map);  // the map of the current places
  std::vector<std::uint16_t> visited;
  std::vector<std::uint32_t> pairs;
  if (request.full_redither) {
    pairs = dither_pairs(fit, order, slot);
  } else {
    pairs.assign(n * kPaletteEntries, 0);
    chain.keep(*table, fit.map, [&](std::size_t entry, std::size_t word) { ++pairs[entry * n + slot[word]]; });
  }
  std::vector<double> costs(fit.count);
  std::vector<std::array<int, 3>> shown(fit.count);
  std::vector<std::vector<float>> differences(fit.count);
  std::vector<float> trial_differences;
  const auto best = [&](std::size_t i, const std::uint32_t* column, std::array<int, 3>& values,
                        std::vector<float>& known) {
    return request.full_redither ? judge.best(i, column, values, known)
                                 : judge.best_bounded(i, column, values, known);
  };
  for (std::size_t i = 0; i < fit.count; ++i) costs[i] = best(i, &pairs[i * n], shown[i], differences[i]);
  std::vector<double> trial_costs;
  std::vector<std::array<int, 3>> trial_shown;
  std::vector<std::uint32_t> trial;
  for (int round = 0; round < kDitherPolishRounds; ++round) {
    bool improved = false;
    for (std::size_t e = fit.fixed; e < fit.count; ++e) {
      for (const Place& step : kDitherSteps) {
        const Place from = fit.upper[e];
        Place to = from;
        for (std::size_t k = 0; k < 3; ++k) to[k] += step[k];
        if (std::min({to[0], to[1], to[2]}) < 0 || std::max({to[0], to[1], to[2]}) > 63) continue;
        if (budget < pixels) break;
        budget -= pixels;
        fit.upper[e] = to;
        KeptChain::Entries changed;
        if (request.full_redither) {
          fit.build();
          trial = dither_pairs(fit, order, slot);
          changed.fill(~std::uint64_t{0});
        } else {
          fit.move(e, visited);
          KeptChain::Entries touched{};
          mend_dither_table(fit.map, fit.working, visited.data(), visited.size(), *table, touched);
          trial = pairs;
          changed = {};
          chain.judge(touched, *table, fit.map, [&](std::size_t was, std::size_t is, std::size_t word) {
            --trial[was * n + slot[word]];
            ++trial[is * n + slot[word]];
            KeptChain::put(changed, was);
            KeptChain::put(changed, is);
          });
        }
        trial_costs = costs;
        trial_shown = shown;
        double before = 0, after = 0;
        for (std::size_t i = 0; i < fit.count; ++i) {
          if (i != e && (!KeptChain::holds(changed, i) || std::equal(&trial[i * n], &trial[i * n] + n, &pairs[i * n])))
            continue;
          before += costs[i];
          if (i == e) trial_differences.clear();
          trial_costs[i] = best(i, &trial[i * n], trial_shown[i], i == e ? trial_differences : differences[i]);
          after += trial_costs[i];
        }
        if (after < before) {
          pairs.swap(trial);
          costs = trial_costs;
          shown = trial_shown;
          differences[e].swap(trial_differences);
          if (!request.full_redither) accept(chain, fit.map, visited, *kept_map);
          improved = true;
        } else {
          refuse(fit, e, from, request.full_redither ? nullptr : kept_map.get(), visited, *table);
        }
      }
    }
    if (!improved) break;
  }
  fit.build();
  for (std::size_t i = 0; i < fit.count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) out.bytes[3 * i + k] = static_cast<std::uint8_t>(shown[i][k]);
  }
}

// ---- The polish of many colors under the dither ----
//
// A fit of more colors than the polish above takes is polished by squared
// error alone, which the entries' tallies give without counts per color:
// each entry in turn tries a step of its place toward the mean color of
// the pixels it receives, then a step by one on each channel, then by one
// on two channels at once, and keeps the first that lowers the dithered
// error of the pictures, simulated anew.

// Rounds over the entries at most: with the work below, 4 left the photos
// 0.01 dB lower, 12 as they were at 8.
constexpr int kManyPolishRounds = 8;
// The work the polish may take, counted as if each step dithered all the
// pictures and built the map anew (kMapWork pixels more): a picture of
// 262,144 pixels gets 16,384 steps, about three rounds, three to eight
// seconds on one core. On the benchmark's photos a quarter as much work
// left them 0.13 dB lower, half as much 0.05 dB; twice as much gained 0.05
// dB more for twice the time.
constexpr std::size_t kManyPolishWork = std::size_t{1} << 33;
constexpr std::size_t kMapWork = std::size_t{1} << 18;
// Pictures of more pixels in all are not polished, since few steps would
// fit in the work and each would cost them more than their conversion.
constexpr std::size_t kManyPolishPixels = std::size_t{1} << 20;

// The six steps of a place by one on a channel: the first six of
// kDitherSteps.
constexpr std::size_t kChannelSteps = 6;
// The twelve steps by one on two channels at once: within the work above
// they won where the steps on one channel had stopped gaining (without
// them the photos stayed 0.07 dB lower with the same work; in a quarter of
// it they cost the photos 0.01 dB, taking work from the steps that win
// more often).
constexpr std::array<Place, 12> kTwoChannelSteps{{{-1, -1, 0},
                                                  {-1, 0, -1},
                                                  {0, -1, -1},
                                                  {-1, 1, 0},
                                                  {-1, 0, 1},
                                                  {0, -1, 1},
                                                  {1, -1, 0},
                                                  {1, 0, -1},
                                                  {0, 1, -1},
                                                  {1, 1, 0},
                                                  {1, 0, 1},
                                                  {0, 1, 1}}};

// The step of entry i's place toward the mean color of the pixels it
// receives: on each channel by one where that mean lies more than half a
// step of places (two 8-bit values) off the middle of what the place can
// show; none where it receives nothing or lies within on all three.
Place toward_mean(const Fit& fit, const std::vector<Tally>& received, std::size_t i) {
  Place step{};
  const Tally& t = received[i];
  const auto n = static_cast<std::int64_t>(t.count);
  for (std::size_t k = 0; k < 3; ++k) {
    // Twice the mean less twice the middle of the place's four values.
    const std::int64_t off = 2 * static_cast<std::int64_t>(t.rgb[k]) - n * (8 * fit.upper[i][k] + 3);
    step[k] = off > 4 * n ? 1 : off < -4 * n ? -1 : 0;
  }
  return step;
}

// Polishes the places of a many-color fit under the dither (where the
// pictures allow, and the request asks for it) and returns the tallies the
// dither gives for the places it leaves, which no kept step made err more
// than the one before it.
std::vector<Tally> polish_many_for_dither(Fit& fit, const std::vector<const FitPicture*>& order,
                                          const FitRequest& request, TaskTeam* team) {
  std::size_t pixels = 0;
  for (const FitPicture* p : order) pixels += p->pixels;
  if (!request.polish_many || pixels > kManyPolishPixels) return dither_tallies(fit, order, team);
  KeptChain chain(order);
  const std::vector<Lanes> lanes = color_lanes(fit.colors);
  // The sums of lanes (as dither_tallies adds them) each entry receives in
  // the kept chain and in the last trial: integers, so those of a full
  // dither_tallies.
  std::vector<std::array<std::uint64_t, 4>> sums(kPaletteEntries), trial_sums;
  // The dither table of the current places, mended for each step's trial
  // and back where it is refused.
  auto table = std::make_unique<DitherTable>();
  prepare_dither_table(fit.map, fit.working, *table);
  const auto kept_map = std::make_unique<InverseColorMap>(fit.map);  // the map of the current places
  std::vector<std::uint16_t> visited;
  std::vector<Tally> received;
  if (request.full_redither) {
    received = dither_tallies(fit, order, team);
  } else {
    chain.keep(*table, fit.map, [&](std::size_t entry, std::size_t word) {
      for (std::size_t k = 0; k < 4; ++k) sums[entry][k] += lanes[word][k];
    });
    received = tallies_of(sums);
  }
  std::int64_t error = shown_error(fit, received, request);
  // The work is counted as if each step dithered all the pictures, so that
  // the quick judgement tries the very steps the full one does.
  std::size_t work = kManyPolishWork;
  const std::size_t step_work = pixels + kMapWork;
  for (int round = 0; round < kManyPolishRounds; ++round) {
    bool improved = false;
    for (std::size_t e = fit.fixed; e < fit.count && work >= step_work; ++e) {
      std::array<Place, 1 + kChannelSteps + kTwoChannelSteps.size()> steps{};
      std::size_t n = 0;
      const Place toward = toward_mean(fit, received, e);
      if (toward != Place{}) steps[n++] = toward;
      for (std::size_t s = 0; s < kChannelSteps; ++s) {
        if (kDitherSteps[s] != toward) steps[n++] = kDitherSteps[s];
      }
      for (const Place& step : kTwoChannelSteps) {
        if (step != toward) steps[n++] = step;
      }
      for (std::size_t s = 0; s < n && work >= step_work; ++s) {
        const Place from = fit.upper[e];
        Place to = from;
        for (std::size_t k = 0; k < 3; ++k) to[k] += steps[s][k];
        if (std::min({to[0], to[1], to[2]}) < 0 || std::max({to[0], to[1], to[2]}) > 63) continue;
        work -= step_work;
        fit.upper[e] = to;
        std::vector<Tally> trial;
        if (request.full_redither) {
          fit.build();
          trial = dither_tallies(fit, order, team);
        } else {
          fit.move(e, visited);
          KeptChain::Entries touched{};
          mend_dither_table(fit.map, fit.working, visited.data(), visited.size(), *table, touched);
          trial_sums = sums;
          chain.judge(touched, *table, fit.map, [&](std::size_t was, std::size_t is, std::size_t word) {
            for (std::size_t k = 0; k < 4; ++k) {
              trial_sums[was][k] -= lanes[word][k];
              trial_sums[is][k] += lanes[word][k];
            }
          });
          trial = tallies_of(trial_sums);
        }
        const std::int64_t trial_error = shown_error(fit, trial, request);
        if (trial_error < error) {
          error = trial_error;
          received.swap(trial);
          if (!request.full_redither) {
            accept(chain, fit.map, visited, *kept_map);
            sums.swap(trial_sums);
          }
          improved = true;
          break;
        }
        refuse(fit, e, from, request.full_redither ? nullptr : kept_map.get(), visited, *table);
      }
    }
    if (!improved) break;
  }
  fit.build();
  return received;
}

}  // namespace

void pad_palette(OutputPalette& palette, unsigned count) {
  assert(count >= 1 && count <= kPaletteEntries);
  for (std::size_t i = count; i < kPaletteEntries; ++i) {
    for (std::size_t k = 0; k < 3; ++k) palette.bytes[3 * i + k] = palette.bytes[k];
  }
}

FittedPalette fit_palette(const ColorSums& sums, const std::vector<FitPicture>& pictures, const FitRequest& request) {
  assert(sums.size() == kColorCount);
  assert(request.colors >= 1 && request.colors <= kPaletteEntries && request.fixed_count < request.colors);
  std::vector<Color> colors;
  for (std::size_t w = 0; w < kColorCount; ++w) {
    if (sums[w].count != 0) colors.push_back({w, place_of(w), sums[w].count, sums[w].rgb});
  }
  Fit fit{colors, request.fixed_count, request.fixed_count, {}, {}, {}};
  for (std::size_t i = 0; i < request.fixed_count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) fit.upper[i][k] = request.fixed.bytes[3 * i + k] >> 2;
  }
  const std::size_t room = request.colors - request.fixed_count;
  if (colors.size() <= room) {
    for (const Color& c : colors) fit.upper[fit.count++] = c.place;
    fit.build();
  } else {
    const std::vector<Color> split = request.no_dither ? colors : weighted_for_split(colors);
    std::vector<std::uint16_t> cell_box;
    const std::size_t boxes = wu_boxes(split, room, cell_box);
    std::vector<Tally> t(boxes);
    for (const Color& c : split) t[cell_box[c.word]].add(c);
    for (std::size_t b = 0; b < boxes; ++b) {
      if (t[b].count != 0) fit.upper[fit.count++] = mean_place(t[b]);
    }
    k_means(fit, kMeansRounds);  // leaves the map built
  }
  assert(fit.count > 0);  // every picture kept holds pixels
  if (request.no_dither) polish(fit, kPolishRounds);

  std::vector<Tally> received;
  std::vector<const FitPicture*> dither_order;
  if (request.no_dither) {
    received = fit.plain_tallies();
  } else {
    std::vector<const FitPicture*> order;
    for (const FitPicture& p : pictures) order.push_back(&p);
    // dorvex converts the files it finds in the byte order of their names.
    std::stable_sort(order.begin(), order.end(),
                     [](const FitPicture* a, const FitPicture* b) { return a->name < b->name; });
    // A team of threads where it was asked for, or where the pictures hold
    // enough pixels to repay starting it.
    std::size_t pixels = 0;
    for (const FitPicture& p : pictures) pixels += p.pixels;
    const unsigned threads = request.threads != kDefaultThreads ? request.threads
                             : pixels >= kThreadedFitPixels     ? affinity_thread_count()
                                                                : 1;
    std::optional<TaskTeam> team;
    ThreadStarts starts;
    if (threads > 1) team.emplace(2, kTeamSpin, starts);
    TaskTeam* const by = team ? &*team : nullptr;
    received = colors.size() > kDitherPolishColors ? polish_many_for_dither(fit, order, request, by)
                                                   : dither_tallies(fit, order, by);
    if (colors.size() <= room) {
      // One entry for each color. Below 32 the dither looks a component
      // up at its own level, so an entry's dark channels may instead take
      // the upper six bits of the color's mean and still be found, while
      // showing that mean; whether the dither then errs less depends on the
      // pictures, so both are simulated. (From 32 on, where the dither
      // looks one level up, the same move raised the error on every
      // picture tried.)
      Fit dark = fit;
      for (std::size_t i = fit.fixed; i < fit.count; ++i) {
        const Color& c = colors[i - fit.fixed];
        for (std::size_t k = 0; k < 3; ++k) {
          if (dark.upper[i][k] < 32) dark.upper[i][k] = static_cast<int>((2 * c.rgb[k] + c.count) / (2 * c.count)) >> 2;
        }
      }
      if (dark.upper != fit.upper) {
        dark.build();
        std::vector<Tally> dark_received = dither_tallies(dark, order, by);
        if (shown_error(dark, dark_received, request) < shown_error(fit, received, request)) {
          fit.upper = dark.upper;
          received = std::move(dark_received);
        }
      }
    }
    dither_order = order;
  }
  FittedPalette out;
  out.count = fit.count;
  for (std::size_t i = 0; i < fit.count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      out.palette.bytes[3 * i + k] = static_cast<std::uint8_t>(shown(fit, received, request, i, k));
    }
  }
  if (!request.no_dither && colors.size() <= kDitherPolishColors)
    polish_for_dither(fit, dither_order, request, out.palette);
  pad_palette(out.palette, out.count);
  return out;
}

}  // namespace dorvex
