// dorvex-prep --fit-palette: the fitted palette through dorvex itself. Each
// entry must show the mean color of the pixels dorvex gives it (dithered
// across files in dorvex's order, or by plain match), a picture of few
// colors must come back with one entry each, --fixed and --colors must hold,
// the palette must beat the built-in one, and the same bytes must come on
// every run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "palette/inverse_map.hpp"
#include "prep/palette_fit.hpp"
#include "quantize/quantizer.hpp"
#include "support/image_tools.hpp"
#include "support/photo.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;

const test::ExternalTool& prep_tool() {
  static const test::ExternalTool tool{{DORVEX_PREP_DIR "/dorvex-prep"}, ""};
  return tool;
}

// Runs dorvex-prep with `args` (with DORVEX_THREADS set to `threads` where
// given); its exit status and standard error.
test::ToolResult run_prep(const std::vector<std::string>& args, const std::string& threads = "") {
  if (threads.empty()) return test::run_tool(prep_tool(), args);
  const test::ExternalTool with{{"/usr/bin/env", "DORVEX_THREADS=" + threads, DORVEX_PREP_DIR "/dorvex-prep"}, ""};
  return test::run_tool(with, args);
}

// An 8-bit RGB picture.
struct Picture {
  unsigned width = 0, height = 0;
  std::vector<std::array<std::uint8_t, 3>> rgb;
};

Bytes ppm(const Picture& p) {
  const std::string head = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  Bytes b(head.begin(), head.end());
  for (const auto& c : p.rgb) b.insert(b.end(), c.begin(), c.end());
  return b;
}

// The 8-bit value at the middle of level `level`'s values, round(255 L / 31):
// the nearest level of it is `level` again.
std::uint8_t level_value(unsigned level) { return static_cast<std::uint8_t>((255 * level + 15) / 31); }

// The photo-like picture, each 5-bit level at its middle 8-bit value, plus
// `spread` (0..2, staying within the level) varying from pixel to pixel, so
// that the pixels of one 15-bit color need not share one 8-bit color.
Picture photo(unsigned width, unsigned height, std::uint32_t seed, unsigned spread) {
  const test::Words words = test::photo_words(width, height, seed);
  Picture p{width, height, {}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::array<std::uint8_t, 3> c{};
    for (unsigned k = 0; k < 3; ++k) {
      const unsigned level = (words[i] >> (10 - 5 * k)) & 31u;
      const int jitter =
          spread == 0 ? 0 : static_cast<int>((i * 7 + k * 3) % (2 * spread + 1)) - static_cast<int>(spread);
      c[k] = static_cast<std::uint8_t>(std::clamp(level_value(level) + jitter, 0, 255));
    }
    p.rgb.push_back(c);
  }
  return p;
}

// The value an entry whose upper six bits are those of `entry` shows for
// pixels of mean `sum` / `count`: the mean rounded, halves up, kept within
// the four values those bits allow.
unsigned expected_shown(std::uint64_t sum, std::uint64_t count, unsigned entry) {
  const unsigned low = entry & ~3u;
  const auto mean = static_cast<unsigned>((2 * sum + count) / (2 * count));
  return std::clamp(mean, low, low + 3);
}

// What dorvex made of one picture: its PCX output decoded.
struct Output {
  test::DecodedPcx pcx;
  Picture source;
};

// Per entry: the pixels dorvex gave it over all `outputs`, and the sums of
// their original colors.
struct Receipt {
  std::uint64_t count = 0;
  std::array<std::uint64_t, 3> sum{};
};
std::map<unsigned, Receipt> receipts(const std::vector<Output>& outputs) {
  std::map<unsigned, Receipt> r;
  for (const Output& o : outputs) {
    for (unsigned y = 0; y < o.pcx.height; ++y) {
      for (unsigned x = 0; x < o.pcx.width; ++x) {
        Receipt& e = r[o.pcx.rows[y][x]];
        ++e.count;
        const auto& c = o.source.rgb[std::size_t{y} * o.source.width + x];
        for (std::size_t k = 0; k < 3; ++k) e.sum[k] += c[k];
      }
    }
  }
  return r;
}

// The palette (768 bytes) of the palette file `path`.
Bytes palette_of(const std::string& path) {
  const auto pcx = test::decode_pcx(test::read_file(path));
  if (!pcx || pcx->trailer.size() != 769) {
    ADD_FAILURE() << path << " is no palette file";
    return Bytes(768);
  }
  return Bytes(pcx->trailer.begin() + 1, pcx->trailer.end());
}

// Writes `pictures` as PPM files `names` in `dir`, fits a palette to them
// with `options`, converts their TGA files with dorvex (`dorvex_options`
// added) and returns the outputs, in the order of `names`.
std::vector<Output> fit_and_convert(const ScratchDir& dir, const std::vector<std::string>& names,
                                    const std::vector<Picture>& pictures, const std::vector<std::string>& options,
                                    const std::vector<std::string>& dorvex_options, const std::string& threads = "") {
  std::vector<std::string> args = {"-o", dir.file("tga"), "--fit-palette", dir.file("fit.pcx")};
  args.insert(args.end(), options.begin(), options.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    test::write_file(dir.file(names[i] + ".ppm"), ppm(pictures[i]));
    args.push_back(dir.file(names[i] + ".ppm"));
  }
  const test::ToolResult r = run_prep(args, threads);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ::mkdir(dir.file("pcx").c_str(), 0777);
  std::vector<std::string> dorvex_args = {"../tga/*.tga", "-f" + dir.file("fit.pcx")};
  dorvex_args.insert(dorvex_args.end(), dorvex_options.begin(), dorvex_options.end());
  test::run_dorvex(dorvex_args, test::in_dir(dir.file("pcx")));
  std::vector<Output> outputs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string upper = names[i];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto pcx = test::decode_pcx(test::read_file(dir.file("pcx/" + upper + ".pcx")));
    if (!pcx) {
      ADD_FAILURE() << "no output for " << names[i];
      return {};
    }
    outputs.push_back({*pcx, pictures[i]});
  }
  return outputs;
}

// Sum of squared differences of the outputs' colors from the originals.
double squared_error(const std::vector<Output>& outputs) {
  double e = 0;
  for (const Output& o : outputs) {
    for (unsigned y = 0; y < o.pcx.height; ++y) {
      for (unsigned x = 0; x < o.pcx.width; ++x) {
        const unsigned index = o.pcx.rows[y][x];
        const auto& c = o.source.rgb[std::size_t{y} * o.source.width + x];
        for (unsigned k = 0; k < 3; ++k) {
          const double d = static_cast<double>(o.pcx.trailer[1 + 3 * index + k]) - c[k];
          e += d * d;
        }
      }
    }
  }
  return e;
}

// Every entry dorvex gave pixels to shows their mean color, as nearly as its
// upper bits allow: the fit saw the very pixels dorvex converted, in its
// order, with its dither carried from file to file (or its plain match).
// Each 15-bit color has one 8-bit color here, so that this is exact. The
// command line's order is not the names' byte order, and one picture has an
// odd width, whose last column dorvex drops.
TEST(PrepFit, EachEntryShowsTheMeanOfThePixelsDorvexGivesIt) {
  const std::vector<std::string> names = {"zeta", "Beta", "alpha"};
  const std::vector<Picture> pictures = {photo(61, 40, 1, 0), photo(48, 30, 2, 0), photo(40, 50, 3, 0)};
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "--nd" : "dithered");
    ScratchDir dir;
    const std::vector<Output> outputs =
        fit_and_convert(dir, names, pictures, plain ? std::vector<std::string>{"--nd"} : std::vector<std::string>{},
                        plain ? std::vector<std::string>{"-nd"} : std::vector<std::string>{});
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].pcx.width, 60u);
    const Bytes palette = palette_of(dir.file("fit.pcx"));
    const auto got = receipts(outputs);
    EXPECT_GT(got.size(), 200u);  // the fit has colors enough to use most entries
    for (const auto& [index, r] : got) {
      for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(palette[3 * index + k], expected_shown(r.sum[k], r.count, palette[3 * index + k]))
            << "entry " << index << " channel " << k << " of " << r.count << " pixels";
      }
    }
  }
}

// The same through the dither's simulation in spans: pictures of more pixels
// than a span, ending part-way through one, on one thread and on two (one
// dithering a span while the other tallies the one before); the same bytes
// on both.
TEST(PrepFit, EntriesShowTheirMeansOverManySpansAtAnyThreadCount) {
  const std::vector<std::string> names = {"mid", "last", "first"};
  const std::vector<Picture> pictures = {photo(161, 120, 4, 0), photo(128, 150, 5, 0), photo(90, 40, 6, 0)};
  Bytes first;
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("DORVEX_THREADS=") + threads);
    ScratchDir dir;
    const std::vector<Output> outputs = fit_and_convert(dir, names, pictures, {}, {}, threads);
    ASSERT_EQ(outputs.size(), 3u);
    const Bytes palette = palette_of(dir.file("fit.pcx"));
    for (const auto& [index, r] : receipts(outputs)) {
      for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(palette[3 * index + k], expected_shown(r.sum[k], r.count, palette[3 * index + k]))
            << "entry " << index << " channel " << k << " of " << r.count << " pixels";
      }
    }
    if (first.empty()) first = palette;
    EXPECT_EQ(palette, first);
  }
}

// A picture refused part-way through its pixels leaves nothing in the fit
// and spoils none of the words kept around it: the palette is that of the
// batch without it.
TEST(PrepFit, PictureRefusedPartWayLeavesNothing) {
  ScratchDir dir;
  test::write_file(dir.file("a.ppm"), ppm(photo(50, 40, 21, 1)));
  test::write_file(dir.file("c.ppm"), ppm(photo(60, 30, 23, 1)));
  Bytes cut = ppm(photo(70, 50, 22, 1));
  cut.erase(cut.end() - 3 * 70 * 20, cut.end());  // its last 20 rows missing
  test::write_file(dir.file("b.ppm"), cut);
  for (const char* mode : {"", "--nd"}) {
    SCOPED_TRACE(mode);
    std::array<Bytes, 2> palettes;
    for (std::size_t with_cut = 0; with_cut < 2; ++with_cut) {
      std::vector<std::string> args = {"-o", dir.file("out"), "--fit-palette", dir.file("fit.pcx")};
      if (*mode != '\0') args.emplace_back(mode);
      args.push_back(dir.file("a.ppm"));
      if (with_cut == 1) args.push_back(dir.file("b.ppm"));
      args.push_back(dir.file("c.ppm"));
      EXPECT_EQ(run_prep(args).exit_status, with_cut == 1 ? 1 : 0);
      palettes[with_cut] = test::read_file(dir.file("fit.pcx"));
    }
    EXPECT_EQ(palettes[1], palettes[0]);
  }
}

// A picture of at most 256 15-bit colors, fitted for plain match, comes back
// through dorvex -nd with one entry for each color, each showing the mean
// original color of its pixels as nearly as its upper bits allow; the entries
// after them repeat entry 0.
TEST(PrepFit, FewColorsGetAnEntryEach) {
  // 37 colors: the levels of color n.
  const auto levels_of = [](unsigned n) {
    return std::array<unsigned, 3>{n % 32, (n * 7 + 3) % 32, n / 32 * 16 + (n * 13) % 16};
  };
  Picture p{30, 20, {}};
  std::map<std::array<unsigned, 3>, Receipt> by_color;  // levels -> pixels and original sums
  for (unsigned i = 0; i < p.width * p.height; ++i) {
    const std::array<unsigned, 3> levels = levels_of(i % 37);
    std::array<std::uint8_t, 3> c{};
    for (std::size_t k = 0; k < 3; ++k) {
      // Within the level: its middle value, up to 2 below or above.
      const int jitter = static_cast<int>((i / 37 + k) % 5) - 2;
      c[k] = static_cast<std::uint8_t>(std::clamp(level_value(levels[k]) + jitter, 0, 255));
      if (levels[k] == 0) c[k] = static_cast<std::uint8_t>(i % 3);
      if (levels[k] == 31) c[k] = static_cast<std::uint8_t>(253 + i % 3);
    }
    p.rgb.push_back(c);
    Receipt& r = by_color[levels];
    ++r.count;
    for (std::size_t k = 0; k < 3; ++k) r.sum[k] += c[k];
  }
  ASSERT_EQ(by_color.size(), 37u);
  ScratchDir dir;
  const std::vector<Output> outputs = fit_and_convert(dir, {"few"}, {p}, {"--nd"}, {"-nd"});
  ASSERT_EQ(outputs.size(), 1u);
  const Bytes palette = palette_of(dir.file("fit.pcx"));
  // Which entry each color's pixels got: one for all of them, another for
  // every color.
  std::map<std::array<unsigned, 3>, std::set<unsigned>> entries;
  for (unsigned i = 0; i < p.width * p.height; ++i) {
    entries[levels_of(i % 37)].insert(outputs[0].pcx.rows[i / p.width][i % p.width]);
  }
  std::set<unsigned> used;
  for (const auto& [levels, got] : entries) {
    ASSERT_EQ(got.size(), 1u);
    const unsigned index = *got.begin();
    EXPECT_TRUE(used.insert(index).second) << "entry " << index << " serves two colors";
    const Receipt& r = by_color[levels];
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(palette[3 * index + k], expected_shown(r.sum[k], r.count, palette[3 * index + k]))
          << "entry " << index << " channel " << k;
    }
  }
  EXPECT_EQ(*used.rbegin(), 36u);  // the first 37 entries
  for (std::size_t i = 37; i < 256; ++i) {
    EXPECT_EQ(Bytes(palette.begin() + 3 * i, palette.begin() + 3 * i + 3), Bytes(palette.begin(), palette.begin() + 3));
  }
}

// --fixed keeps its colors as entries 0 to K-1 byte for byte (low bits and
// all), --colors bounds the entries in all, the rest repeat entry 0, and
// dorvex uses no entry beyond them.
TEST(PrepFit, FixedEntriesAndAtMostNColors) {
  ScratchDir dir;
  test::write_file(dir.file("game.gpl"), [] {
    const std::string s = "GIMP Palette\n0 0 0\n255 255 255\n13 201 99\n250 3 7\n";
    return Bytes(s.begin(), s.end());
  }());
  const Bytes fixed = {0, 0, 0, 255, 255, 255, 13, 201, 99, 250, 3, 7};
  struct Case {
    std::vector<std::string> options;
    unsigned colors;
    std::size_t fixed_bytes;
  };
  for (const Case& c : {Case{{"--fixed", dir.file("game.gpl")}, 256, 12}, Case{{"--colors", "16"}, 16, 0},
                        Case{{"--colors", "12", "--fixed", dir.file("game.gpl")}, 12, 12}}) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    ScratchDir run;
    const std::vector<Output> outputs = fit_and_convert(run, {"shot"}, {photo(64, 48, 5, 2)}, c.options, {});
    ASSERT_EQ(outputs.size(), 1u);
    const Bytes palette = palette_of(run.file("fit.pcx"));
    EXPECT_EQ(Bytes(palette.begin(), palette.begin() + static_cast<std::ptrdiff_t>(c.fixed_bytes)),
              Bytes(fixed.begin(), fixed.begin() + static_cast<std::ptrdiff_t>(c.fixed_bytes)));
    std::set<std::array<std::uint8_t, 3>> distinct;
    for (std::size_t i = 0; i < c.colors; ++i)
      distinct.insert({palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]});
    EXPECT_EQ(distinct.size(), c.colors);
    for (std::size_t i = c.colors; i < 256; ++i) {
      ASSERT_EQ(Bytes(palette.begin() + 3 * i, palette.begin() + 3 * i + 3),
                Bytes(palette.begin(), palette.begin() + 3));
    }
    for (const auto& [index, r] : receipts(outputs)) EXPECT_LT(index, c.colors);
  }
}

// The fitted palette, taken by dorvex -f, is much nearer the originals than
// the built-in palette, dithered and with -nd, each fitted for its mode.
TEST(PrepFit, BeatsTheBuiltInPalette) {
  const Picture p = photo(96, 64, 7, 2);
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "--nd" : "dithered");
    const std::vector<std::string> dorvex_options =
        plain ? std::vector<std::string>{"-nd"} : std::vector<std::string>{};
    ScratchDir dir;
    const std::vector<Output> fitted = fit_and_convert(
        dir, {"photo"}, {p}, plain ? std::vector<std::string>{"--nd"} : std::vector<std::string>{}, dorvex_options);
    ASSERT_EQ(fitted.size(), 1u);
    std::vector<std::string> args = {"photo.tga"};
    args.insert(args.end(), dorvex_options.begin(), dorvex_options.end());
    test::run_dorvex(args, test::in_dir(dir.file("tga")));
    const auto builtin = test::decode_pcx(test::read_file(dir.file("tga/PHOTO.pcx")));
    ASSERT_TRUE(builtin);
    // A quarter of the error is 6 dB; the fit gains far more on this picture.
    EXPECT_LT(squared_error(fitted), squared_error({{*builtin, p}}) / 4);
  }
}

// A dithered picture of two dark colors, each with one channel above the
// values its level's place can show (28 on level 3, whose place shows 24 to
// 27; 53 on level 6, 48 to 51): the entries take the upper bits of those
// values, which the dither still finds below level 16, and every pixel comes
// back as it was, where entries at the places would show none of them.
TEST(PrepFit, FewDarkColorsComeBackAsTheyWere) {
  const std::array<std::array<std::uint8_t, 3>, 2> bands = {{{48, 48, 28}, {120, 120, 53}}};
  Picture p{40, 40, {}};
  for (unsigned y = 0; y < p.height; ++y) {
    for (unsigned x = 0; x < p.width; ++x) p.rgb.push_back(bands[y / 20]);
  }
  ScratchDir dir;
  const std::vector<Output> outputs = fit_and_convert(dir, {"dark"}, {p}, {}, {});
  ASSERT_EQ(outputs.size(), 1u);
  const Bytes palette = palette_of(dir.file("fit.pcx"));
  std::size_t exact = 0;
  for (unsigned y = 0; y < p.height; ++y) {
    for (unsigned x = 0; x < p.width; ++x) {
      const unsigned index = outputs[0].pcx.rows[y][x];
      exact += Bytes(palette.begin() + 3 * index, palette.begin() + 3 * index + 3) ==
               Bytes(bands[y / 20].begin(), bands[y / 20].end());
    }
  }
  EXPECT_EQ(exact, p.rgb.size());
}

// CIEDE2000 between two 8-bit sRGB colors (D65), for judging outputs.
double delta_e00(const std::array<double, 3>& x, const std::array<double, 3>& y) {
  const auto lab = [](const std::array<double, 3>& c) {
    std::array<double, 3> lin{};
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = c[k] / 255;
      lin[k] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    const double fx = f((0.412453 * lin[0] + 0.357580 * lin[1] + 0.180423 * lin[2]) / 0.95047);
    const double fy = f(0.212671 * lin[0] + 0.715160 * lin[1] + 0.072169 * lin[2]);
    const double fz = f((0.019334 * lin[0] + 0.119193 * lin[1] + 0.950227 * lin[2]) / 1.08883);
    return std::array<double, 3>{116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
  };
  constexpr double kPi = 3.14159265358979323846, kDeg = kPi / 180, k25 = 6103515625.0;
  const auto p = lab(x), q = lab(y);
  const double c7 = std::pow((std::hypot(p[1], p[2]) + std::hypot(q[1], q[2])) / 2, 7);
  const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + k25)));
  const double a1 = (1 + g) * p[1], a2 = (1 + g) * q[1];
  const double c1 = std::hypot(a1, p[2]), c2 = std::hypot(a2, q[2]);
  const auto hue = [&](double b, double a) {
    const double h = (a == 0 && b == 0) ? 0 : std::atan2(b, a);
    return h < 0 ? h + 2 * kPi : h;
  };
  const double h1 = hue(p[2], a1), h2 = hue(q[2], a2);
  double dh = 0, hm = h1 + h2;
  if (c1 * c2 != 0) {
    dh = h2 - h1 > kPi ? h2 - h1 - 2 * kPi : h2 - h1 < -kPi ? h2 - h1 + 2 * kPi : h2 - h1;
    hm = std::abs(h1 - h2) <= kPi ? (h1 + h2) / 2 : (h1 + h2 + (h1 + h2 < 2 * kPi ? 2 * kPi : -2 * kPi)) / 2;
  }
  const double cm = (c1 + c2) / 2, lm = (p[0] + q[0]) / 2 - 50;
  const double t = 1 - 0.17 * std::cos(hm - 30 * kDeg) + 0.24 * std::cos(2 * hm) + 0.32 * std::cos(3 * hm + 6 * kDeg) -
                   0.20 * std::cos(4 * hm - 63 * kDeg);
  const double rt = -std::sin(60 * kDeg * std::exp(-std::pow((hm - 275 * kDeg) / (25 * kDeg), 2))) * 2 *
                    std::sqrt(std::pow(cm, 7) / (std::pow(cm, 7) + k25));
  const double dl = (q[0] - p[0]) / (1 + 0.015 * lm * lm / std::sqrt(20 + lm * lm));
  const double dc = (c2 - c1) / (1 + 0.045 * cm);
  const double dhh = 2 * std::sqrt(c1 * c2) * std::sin(dh / 2) / (1 + 0.015 * cm * t);
  return std::sqrt(dl * dl + dc * dc + dhh * dhh + rt * dc * dhh);
}

// A dithered picture of few colors, half a flat dark blue whose green lies
// above what its level's place can show (53 on level 6, whose place shows 48
// to 51), half a gradient away from it: entries at their colors' places,
// showing the mean of what they receive, come back at a mean CIEDE2000 of
// 1.2 and 45.5 dB; entries moved off their places by the dither's own
// outcome come back at about 0.5 and 47.4 dB.
TEST(PrepFit, FewColorsDitheredKeepTheirHue) {
  constexpr unsigned kWidth = 128, kHeight = 96;
  const std::array<double, 3> flat = {42, 53, 76}, far = {60, 70, 100};
  Picture p{kWidth, kHeight, {}};
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) {
      const double t = x < kWidth / 2 ? 0 : (x - kWidth / 2.0) / (kWidth / 2.0 - 1);
      std::array<std::uint8_t, 3> c{};
      for (std::size_t k = 0; k < 3; ++k)
        c[k] = static_cast<std::uint8_t>(std::lround(flat[k] + (far[k] - flat[k]) * t));
      p.rgb.push_back(c);
    }
  }
  ScratchDir dir;
  const std::vector<Output> outputs = fit_and_convert(dir, {"blues"}, {p}, {}, {});
  ASSERT_EQ(outputs.size(), 1u);
  const test::DecodedPcx& pcx = outputs[0].pcx;
  double difference = 0;
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) {
      const unsigned index = pcx.rows[y][x];
      const auto& c = p.rgb[std::size_t{y} * kWidth + x];
      difference += delta_e00(
          {double(c[0]), double(c[1]), double(c[2])},
          {double(pcx.trailer[1 + 3 * index]), double(pcx.trailer[2 + 3 * index]), double(pcx.trailer[3 + 3 * index])});
    }
  }
  EXPECT_LT(difference / (kWidth * kHeight), 0.8);
  // No squared error given up for it: at least 46.5 dB.
  EXPECT_LT(squared_error(outputs) / (3.0 * kWidth * kHeight), 255.0 * 255.0 / std::pow(10.0, 4.65));
}

// `p` as the fit takes it, named `name`, its pixels added to `sums`.
FitPicture fit_picture(const Picture& p, const std::string& name, ColorSums& sums) {
  FitPicture f{name, std::make_unique<std::uint8_t[]>(2 * p.rgb.size()), p.rgb.size()};
  for (std::size_t x = 0; x < p.rgb.size(); ++x) {
    unsigned word = 0;
    for (std::size_t k = 0; k < 3; ++k) word = word << 5 | (31u * p.rgb[x][k] + 127u) / 255u;
    f.words[2 * x] = static_cast<std::uint8_t>(word & 0xFF);
    f.words[2 * x + 1] = static_cast<std::uint8_t>(word >> 8);
    ++sums[word].count;
    for (std::size_t k = 0; k < 3; ++k) sums[word].rgb[k] += p.rgb[x][k];
  }
  return f;
}

// A fit's test case: its pictures and the entries it asks for.
struct FitCase {
  const char* name;
  std::vector<Picture> pictures;
  unsigned colors;
  unsigned fixed;  // fixed entries, the bytes of which run 17, 57, 97 and on
};

// `c`'s pictures as the fit takes them, their pixels added to `sums`:
// picture i is named "p<d>.tga", the digit d `first` + `step` * i.
std::vector<FitPicture> fit_pictures(const FitCase& c, char first, int step, ColorSums& sums) {
  std::vector<FitPicture> pictures;
  for (std::size_t i = 0; i < c.pictures.size(); ++i) {
    std::string name = "p0.tga";
    name[1] = static_cast<char>(first + step * static_cast<int>(i));
    pictures.push_back(fit_picture(c.pictures[i], name, sums));
  }
  return pictures;
}

// Calls `check(c, sums, pictures)` for each case `c` of `cases`, traced by
// its name: `pictures` are its pictures as the fit takes them, named as
// `fit_pictures` names them from `first` and `step`, and `sums` their
// colors' sums. A fatal failure ends the loop.
template <class Check>
void for_each_fit_case(std::span<const FitCase> cases, char first, int step, Check check) {
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ColorSums sums(kColorCount);
    const std::vector<FitPicture> pictures = fit_pictures(c, first, step, sums);
    check(c, sums, pictures);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The request of `c`, on one thread.
FitRequest one_thread_request(const FitCase& c) {
  FitRequest request;
  request.colors = c.colors;
  request.fixed_count = c.fixed;
  for (std::size_t i = 0; i < 3 * c.fixed; ++i) request.fixed.bytes[i] = static_cast<std::uint8_t>(40 * i + 17);
  request.threads = 1;
  return request;
}

// The polish under the dither judges a step by dithering again only the
// stretches of the kept chain the step can change; its judgement must be
// that of dithering every picture in full, or the palette differs. Cases:
// one entry per color (the blues above, whose entries the polish moves),
// more colors than entries through the split, two pictures whose chain runs
// from one to the next, fixed entries with few to fit, and the polish of
// many colors, by the entries' tallies.
TEST(PrepFit, QuickDitherJudgementIsTheFullOne) {
  const auto blues = [] {
    Picture p{128, 96, {}};
    for (unsigned y = 0; y < p.height; ++y) {
      for (unsigned x = 0; x < p.width; ++x) {
        const double t = x < 64 ? 0 : (x - 64) / 63.0;
        p.rgb.push_back({static_cast<std::uint8_t>(std::lround(42 + 18 * t)),
                         static_cast<std::uint8_t>(std::lround(53 + 17 * t)),
                         static_cast<std::uint8_t>(std::lround(76 + 24 * t))});
      }
    }
    return p;
  };
  // Bands of `bands` colors across, each row shifted, so that the chain
  // crosses every color many times.
  const auto bands = [](unsigned width, unsigned height, unsigned count, unsigned seed) {
    Picture p{width, height, {}};
    for (unsigned y = 0; y < height; ++y) {
      for (unsigned x = 0; x < width; ++x) {
        const unsigned b = (x / 3 + y * seed) % count;
        p.rgb.push_back({static_cast<std::uint8_t>(8 + (b * 37 + seed) % 240),
                         static_cast<std::uint8_t>(8 + (b * 11) % 240),
                         static_cast<std::uint8_t>(8 + (b * 53 + 7 * y / height) % 240)});
      }
    }
    return p;
  };
  const FitCase cases[] = {
      {"blues", {blues()}, 256, 0},
      {"split", {bands(120, 60, 300, 3)}, 48, 0},
      {"two pictures", {bands(90, 60, 40, 5), bands(70, 50, 60, 7)}, 256, 0},
      {"fixed", {bands(100, 64, 30, 2)}, 12, 3},
      {"many colors", {photo(96, 64, 36, 0), photo(40, 30, 37, 0)}, 16, 0},
      {"many colors, fixed", {photo(80, 50, 38, 0)}, 12, 5},
  };
  for_each_fit_case(cases, '0', 1, [](const FitCase& c, const auto& sums, const auto& pictures) {
    FitRequest request = one_thread_request(c);
    const FittedPalette quick = fit_palette(sums, pictures, request);
    request.full_redither = true;
    const FittedPalette full = fit_palette(sums, pictures, request);
    EXPECT_EQ(quick.count, full.count);
    EXPECT_EQ(quick.palette.bytes, full.palette.bytes);
  });
}

// A fit of more colors than the few-color polish takes is polished under the
// dither by squared error: no kept step may make the dithered pictures err
// more, so the polished palette errs less than the one k-means left (each
// 15-bit color has one 8-bit color here, so the fit's measure is dorvex's
// exact error), and the polish, judged on a team of two threads or on one,
// gives the same bytes. Cases: one picture, two whose chain runs from one
// to the next, and fixed entries with few entries to fit.
TEST(PrepFit, ManyColorPolishLowersTheDitheredError) {
  const FitCase cases[] = {
      {"one picture", {photo(96, 64, 31, 0)}, 64, 0},
      {"two pictures", {photo(64, 40, 32, 0), photo(50, 48, 33, 0)}, 64, 0},
      {"fixed", {photo(80, 50, 34, 0)}, 40, 5},
  };
  // Names given against their byte order, which the dither follows.
  for_each_fit_case(cases, '9', -1, [](const FitCase& c, const auto& sums, const auto& pictures) {
    std::size_t held = 0;
    for (const ColorSum& s : sums) held += s.count != 0;
    ASSERT_GT(held, 512u);  // past the few-color polish
    // dorvex's dithered error of the pictures with `palette`, in the byte
    // order of their names, the error carried from one to the next.
    const auto dithered_error = [&](const OutputPalette& palette) {
      WorkingPalette working;
      for (std::size_t i = 0; i < kPaletteBytes; ++i)
        working.bytes[i] = static_cast<std::uint8_t>(palette.bytes[i] >> 2);
      InverseColorMap map;
      build_inverse_map(working, true, map);
      DitherError error;
      double e = 0;
      for (std::size_t i = pictures.size(); i-- > 0;) {
        for (std::size_t x = 0; x < pictures[i].pixels; ++x) {
          const auto word = static_cast<Pixel15>(pictures[i].words[2 * x] | pictures[i].words[2 * x + 1] << 8);
          const PaletteIndex index = quantize_pixel(word, map, working, false, error);
          for (std::size_t k = 0; k < 3; ++k) {
            const double d = static_cast<double>(palette.bytes[3 * index + k]) - c.pictures[i].rgb[x][k];
            e += d * d;
          }
        }
      }
      return e;
    };
    FitRequest request = one_thread_request(c);
    request.polish_many = false;
    const FittedPalette left = fit_palette(sums, pictures, request);
    request.polish_many = true;
    const FittedPalette polished = fit_palette(sums, pictures, request);
    EXPECT_EQ(polished.count, left.count);
    EXPECT_LT(dithered_error(polished.palette), dithered_error(left.palette));
    for (std::size_t i = 0; i < 3 * c.fixed; ++i) EXPECT_EQ(polished.palette.bytes[i], request.fixed.bytes[i]);
    request.threads = 2;
    EXPECT_EQ(fit_palette(sums, pictures, request).palette.bytes, polished.palette.bytes);
  });
}

// A TGA picture stored bottom row first is fitted as the same picture top
// row first: the fit dithers its rows in display order, as dorvex does, not
// in the order they are stored.
TEST(PrepFit, BottomFirstInputFitsAsItsPicture) {
  constexpr unsigned kWidth = 40, kHeight = 30;
  const Picture p = photo(kWidth, kHeight, 21, 0);
  // The same levels as a 16-bit TGA file, rows bottom first (descriptor 0).
  Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, kWidth, 0, kHeight, 0, 16, 0};
  for (unsigned y = kHeight; y-- > 0;) {
    for (unsigned x = 0; x < kWidth; ++x) {
      unsigned word = 0;
      for (unsigned k = 0; k < 3; ++k) word = word << 5 | (31u * p.rgb[std::size_t{y} * kWidth + x][k] + 127u) / 255u;
      tga.push_back(static_cast<std::uint8_t>(word & 0xFF));
      tga.push_back(static_cast<std::uint8_t>(word >> 8));
    }
  }
  ScratchDir dir;
  test::write_file(dir.file("top.ppm"), ppm(p));
  test::write_file(dir.file("bottom.tga"), tga);
  for (const char* mode : {"", "--nd"}) {
    SCOPED_TRACE(mode);
    Bytes palettes[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"-o", dir.file(i == 0 ? "a" : "b"), "--fit-palette", dir.file("fit.pcx")};
      if (*mode != '\0') args.emplace_back(mode);
      args.push_back(dir.file(i == 0 ? "top.ppm" : "bottom.tga"));
      const test::ToolResult r = run_prep(args);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      palettes[i] = test::read_file(dir.file("fit.pcx"));
    }
    EXPECT_EQ(palettes[1], palettes[0]);
  }
}

// The same palette bytes on every run, whatever DORVEX_THREADS says.
TEST(PrepFit, SameBytesOnEveryRun) {
  ScratchDir dir;
  test::write_file(dir.file("a.ppm"), ppm(photo(50, 40, 11, 2)));
  test::write_file(dir.file("b.ppm"), ppm(photo(40, 30, 12, 1)));
  for (const char* mode : {"", "--nd"}) {
    SCOPED_TRACE(mode);
    Bytes first;
    for (const char* threads : {"1", "1", "7"}) {
      std::vector<std::string> args = {"-o", dir.file("out"), "--fit-palette", dir.file("fit.pcx")};
      if (*mode != '\0') args.emplace_back(mode);
      args.insert(args.end(), {dir.file("a.ppm"), dir.file("b.ppm")});
      ASSERT_EQ(run_prep(args, threads).exit_status, 0);
      const Bytes got = test::read_file(dir.file("fit.pcx"));
      if (first.empty()) first = got;
      EXPECT_EQ(got, first) << "DORVEX_THREADS=" << threads;
    }
  }
}

// Command lines the fit refuses, each with its line and status, and nothing
// written.
TEST(PrepFit, RefusedCommandLines) {
  ScratchDir dir;
  test::write_file(dir.file("a.ppm"), ppm(photo(8, 4, 1, 0)));
  test::write_file(dir.file("four.gpl"), [] {
    const std::string s = "GIMP Palette\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n";
    return Bytes(s.begin(), s.end());
  }());
  test::write_file(dir.file("bad.gpl"), [] {
    const std::string s = "GIMP Palette\n1 2\n";
    return Bytes(s.begin(), s.end());
  }());
  const std::string a = dir.file("a.ppm"), fit = dir.file("out/fit.pcx"), out = dir.file("out");
  const std::string pre = "dorvex-prep: ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--fit-palette"}, 2, pre + "option --fit-palette needs a value\n"},
      {{"--fit-palette", a, a}, 2, pre + "--fit-palette needs a name ending in .pcx, not '" + a + "'\n"},
      {{"--nd", a}, 2, pre + "--nd, --colors and --fixed go with --fit-palette NAME.pcx\n"},
      {{"--colors", "16", a}, 2, pre + "--nd, --colors and --fixed go with --fit-palette NAME.pcx\n"},
      {{"--fit-palette", fit, "--colors", "0", a}, 2, pre + "bad color count '0' (a whole number from 1 to 256)\n"},
      {{"--fit-palette", fit, "--colors", "257", a}, 2, pre + "bad color count '257' (a whole number from 1 to 256)\n"},
      {{"--fit-palette", fit, "--colors", "1x", a}, 2, pre + "bad color count '1x' (a whole number from 1 to 256)\n"},
      {{"--palette", "--fit-palette", fit, dir.file("four.gpl")},
       2,
       pre + "--fit-palette is for images, not --palette\n"},
      {{"--fit-palette", fit, "--colors", "4", "--fixed", dir.file("four.gpl"), a},
       1,
       pre + dir.file("four.gpl") + ": 4 fixed colors leave no entry to fit among 4 (see --colors)\n"},
      {{"--fit-palette", fit, "--fixed", dir.file("bad.gpl"), a},
       1,
       pre + dir.file("bad.gpl") + ": damaged palette: line 2\n"},
      {{"--fit-palette", fit, "--fixed", dir.file("none.gpl"), a},
       1,
       pre + dir.file("none.gpl") + ": cannot open: No such file or directory\n"},
      {{"-o", out, "--fit-palette", fit, dir.file("four.gpl")},
       1,
       pre + dir.file("four.gpl") + ": note: 4 colors; entries 4 to 255 repeat entry 0\n" + pre + fit +
           ": not written: no image was converted to fit it to\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const test::ToolResult r = run_prep(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(test::file_exists(fit));
  }
}

}  // namespace
}  // namespace dorvex
