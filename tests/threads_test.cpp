// The threaded conversion gives exactly what one thread gives: the program
// runs as a process with DORVEX_THREADS=1 (the one-thread path, the
// reference) and again at 2, 3, 8 and 15 threads and at the default count,
// each time on a fresh copy of the same directory. The console text, the exit
// status and every file left in the directory must be the same, byte for
// byte. The images are big enough to fill several spans of the pipeline and
// many segments of the parallel dither, and the batches carry the dither's
// error from file to file, through refusals and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "support/tga_fixtures.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;
using test::Words;

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// A photo-like image: soft gradients and a round highlight, with sensor noise
// of about 2 % of full scale on each channel (a normal-like deviate) before
// the rounding to 5-bit levels; bit 15 set on some words.
Words photo_words(unsigned width, unsigned height, std::uint32_t seed) {
  std::uint32_t state = seed * 2654435761u | 1u;
  const double cx = width * 0.6, cy = height * 0.4, radius = 0.35 * (width + height);
  Words words;
  words.reserve(std::size_t{width} * height);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const double d = std::hypot(x - cx, y - cy) / radius;
      const double glow = d < 1 ? 9 * (1 - d * d) : 0;
      const double levels[3] = {4 + 20.0 * x / width + glow, 6 + 18.0 * y / height + glow,
                                24 - 16.0 * (x + y) / (width + height) + glow / 2};
      unsigned word = 0;
      for (const double level : levels) {
        double deviate = 0;
        for (int i = 0; i < 4; ++i) deviate += (next_random(state) & 0xFFFF) / 65536.0 - 0.5;
        const long v = std::lround(level + deviate / 0.577 * 0.02 * 31);
        word = word << 5 | static_cast<unsigned>(v < 0 ? 0 : v > 31 ? 31 : v);
      }
      if (next_random(state) % 7 == 0) word |= 0x8000u;
      words.push_back(static_cast<std::uint16_t>(word));
    }
  }
  return words;
}

// Uniform noise over every word.
Words noise_words(unsigned width, unsigned height, std::uint32_t seed) {
  std::uint32_t state = seed * 2654435761u | 1u;
  Words words(std::size_t{width} * height);
  for (auto& w : words) w = static_cast<std::uint16_t>(next_random(state));
  return words;
}

Words flat_words(unsigned width, unsigned height, std::uint16_t word) {
  return Words(std::size_t{width} * height, word);
}

// A TGA file of `words` (file order): plain rows, or run-length packets.
Bytes tga_file(unsigned width, unsigned height, const Words& words, std::uint8_t descriptor = 0x20,
               bool run_length = false) {
  return test::make_tga_file(test::tga_parts(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 16,
                                             descriptor, words, run_length));
}

Bytes photo(unsigned width, unsigned height, std::uint32_t seed) {
  return tga_file(width, height, photo_words(width, height, seed));
}

// A palette file with 256 colors drawn at random.
Bytes palette_file(std::uint32_t seed) {
  Bytes file(128, 0);
  file[0] = 10;
  file[1] = 5;
  file[2] = 1;
  file[3] = 8;
  file.push_back(12);
  std::uint32_t state = seed | 1u;
  for (std::size_t i = 0; i < 768; ++i) file.push_back(static_cast<std::uint8_t>(next_random(state)));
  return file;
}

// A file whose header states more rows than it holds.
Bytes truncated(Bytes file) {
  file.resize(file.size() / 2);
  return file;
}

struct BatchCase {
  const char* label;
  std::function<std::map<std::string, Bytes>()> files;
  std::vector<std::string> args;
  std::vector<std::string> directories;          // made beside the files, in the way of outputs
  std::optional<std::uint64_t> file_size_limit;  // for the whole run
  std::vector<std::string> expected_in_console;  // lines the reference run must print
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.label; }

std::map<std::string, Bytes> many_small_files() {
  std::map<std::string, Bytes> files;
  for (unsigned i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%u.tga", 100 + i);
    if (i % 10 == 3) {
      files[name] = tga_file(2, 1, {0x4210, 0x2108});
    } else if (i % 10 == 7) {
      files[name] = tga_file(16, 3, flat_words(16, 3, 0x2108));
    } else {
      files[name] = photo(320, 200, i);
    }
  }
  return files;
}

// More refusals in a row than the pipeline keeps files in flight, between
// two conversions.
std::map<std::string, Bytes> many_refusals() {
  std::map<std::string, Bytes> files = {{"a.tga", photo(640, 480, 22)}, {"z.tga", photo(640, 480, 23)}};
  for (unsigned i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%u.%s", 100 + i, i % 2 ? "bmp" : "tga");
    files[name] = i % 2 ? photo(4, 4, i) : truncated(photo(40, 40, i));
  }
  return files;
}

const BatchCase kCases[] = {
    {"photo",
     [] {
       return std::map<std::string, Bytes>{{"p.tga", photo(1100, 1000, 1)}};
     },
     {"*.tga"},
     {},
     {},
     {}},
    // An odd width: the rows' converted pixels do not follow one another in
    // the file.
    {"photo_odd_width",
     [] {
       return std::map<std::string, Bytes>{{"o.tga", photo(1101, 999, 25)}};
     },
     {"*.tga"},
     {},
     {},
     {}},
    {"photo_plain",
     [] {
       return std::map<std::string, Bytes>{{"p.tga", photo(1100, 1000, 1)}};
     },
     {"*.tga", "-nd"},
     {},
     {},
     {"mode: no dithering"}},
    // A flat grey falls into cycles of the dither that chains started apart
    // never leave.
    {"flat",
     [] {
       return std::map<std::string, Bytes>{{"f.tga", tga_file(1000, 700, flat_words(1000, 700, 0x4210))}};
     },
     {"*.tga"},
     {},
     {},
     {}},
    {"noise",
     [] {
       return std::map<std::string, Bytes>{{"n.tga", tga_file(800, 800, noise_words(800, 800, 2))}};
     },
     {"*.tga"},
     {},
     {},
     {}},
    {"tiny_single_row_and_small",
     [] {
       return std::map<std::string, Bytes>{{"a.tga", tga_file(2, 1, {0x4210, 0x7FFF})},
                                           {"b.tga", tga_file(3, 1, {0x2108, 0x2108, 0x1234})},
                                           {"c.tga", tga_file(5000, 1, photo_words(5000, 1, 3))},
                                           {"d.tga", photo(64, 64, 4)},
                                           {"e.tga", tga_file(2, 1, {0x0421, 0x7C00})}};
     },
     {"*.tga"},
     {},
     {},
     {"a.tga", "e.tga"}},
    {"run_length_and_bottom_up",
     [] {
       return std::map<std::string, Bytes>{{"a.tga", tga_file(700, 900, photo_words(700, 900, 5), 0x20, true)},
                                           {"b.tga", tga_file(640, 900, photo_words(640, 900, 6), 0x00)},
                                           {"c.tga", tga_file(600, 500, photo_words(600, 500, 7), 0x08, true)},
                                           {"d.tga", tga_file(999, 3, photo_words(999, 3, 8), 0x00, true)}};
     },
     {"*.tga"},
     {},
     {},
     {"d.tga"}},
    // The widest rows there can be: a span holds only a few of them.
    {"widest_rows",
     [] {
       return std::map<std::string, Bytes>{{"w.tga", photo(65535, 40, 24)}};
     },
     {"*.tga"},
     {},
     {},
     {}},
    {"many_refusals", many_refusals, {"*"}, {}, {}, {"Invalid extension: M101.BMP.", "File M138.TGA is truncated."}},
    {"batch_carries_the_error", many_small_files, {"*.tga"}, {}, {}, {"f100.tga", "f159.tga"}},
    {"batch_plain", many_small_files, {"*.tga", "-nd"}, {}, {}, {"f159.tga"}},
    {"imported_palette",
     [] {
       return std::map<std::string, Bytes>{{"a.tga", photo(900, 700, 9)},
                                           {"b.tga", tga_file(300, 400, flat_words(300, 400, 0x3DEF))},
                                           {"c.tga", photo(320, 200, 10)},
                                           {"pal.pcx", palette_file(11)}};
     },
     {"*.tga", "-fpal.pcx"},
     {},
     {},
     {"Using palette from PCX file."}},
    {"imported_palette_plain",
     [] {
       return std::map<std::string, Bytes>{{"a.tga", photo(900, 700, 9)}, {"pal.pcx", palette_file(12)}};
     },
     {"*.tga", "-fpal.pcx", "-nd"},
     {},
     {},
     {"Using palette from PCX file."}},
    // Refusals between conversions, and one output that outgrows the file
    // size limit half-way through the batch.
    {"faults_mid_batch_size_limit",
     [] {
       return std::map<std::string, Bytes>{{"a.tga", photo(320, 200, 13)},
                                           {"b.tga", tga_file(700, 800, noise_words(700, 800, 14))},
                                           {"c.tga", truncated(photo(320, 200, 15))},
                                           {"d.txt", photo(8, 8, 16)},
                                           {"e.tga", photo(400, 300, 17)},
                                           {"f.tga", tga_file(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0x10)},
                                           {"g.tga", photo(320, 200, 18)}};
     },
     {"*"},
     {},
     256 * 1024,
     {"Cannot write B.pcx.", "File C.TGA is truncated.", "Invalid extension: D.TXT."}},
    {"directory_in_the_way",
     [] {
       return std::map<std::string, Bytes>{
           {"a.tga", photo(320, 200, 19)}, {"b.tga", photo(900, 900, 20)}, {"c.tga", photo(640, 480, 21)}};
     },
     {"*.tga"},
     {"B.pcx"},
     {},
     {"Cannot create B.pcx."}},
};

// Everything in `dir` after a run: each name with its bytes (a directory
// with no bytes and a trailing '/').
std::map<std::string, Bytes> snapshot(const std::string& dir) {
  std::map<std::string, Bytes> entries;
  for (const std::string& name : test::list_dir(dir)) {
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      entries[name + "/"] = {};
    } else {
      entries[name] = test::read_file(path);
    }
  }
  return entries;
}

struct Outcome {
  test::RunResult result;
  std::map<std::string, Bytes> directory;
};

Outcome run_case(const BatchCase& c, const std::map<std::string, Bytes>& files, std::optional<std::string> threads) {
  ScratchDir dir;
  for (const auto& [name, bytes] : files) test::write_file(dir.file(name), bytes);
  for (const std::string& d : c.directories) EXPECT_EQ(::mkdir(dir.file(d).c_str(), 0755), 0);
  test::RunOptions options = test::in_dir(dir.path());
  options.file_size_limit = c.file_size_limit;
  options.environment.emplace_back("DORVEX_THREADS", std::move(threads));
  Outcome o{test::run_dorvex(c.args, options), {}};
  o.directory = snapshot(dir.path());
  return o;
}

class ThreadCounts : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ThreadCounts, GiveTheBytesAndTextOfOneThread) {
  const BatchCase& c = GetParam();
  const auto files = c.files();
  const Outcome reference = run_case(c, files, "1");
  ASSERT_EQ(reference.result.exit_status, 1);
  for (const std::string& line : c.expected_in_console) {
    std::string needle = "\n";
    needle.append(line).push_back('\n');
    EXPECT_NE(("\n" + reference.result.out).find(needle), std::string::npos) << line;
  }
  std::size_t outputs = 0;
  for (const auto& [name, bytes] : reference.directory) outputs += name.size() > 4 && name.ends_with(".pcx");
  EXPECT_GT(outputs, 0u);

  const std::optional<std::string> counts[] = {"2", "3", "8", "15", std::nullopt};
  for (const auto& threads : counts) {
    SCOPED_TRACE("DORVEX_THREADS=" + threads.value_or("(unset)"));
    const Outcome got = run_case(c, files, threads);
    EXPECT_EQ(got.result.exit_status, reference.result.exit_status);
    EXPECT_EQ(got.result.out, reference.result.out);
    EXPECT_EQ(got.result.err, reference.result.err);
    ASSERT_EQ(got.directory.size(), reference.directory.size());
    for (const auto& [name, bytes] : reference.directory) {
      const auto it = got.directory.find(name);
      ASSERT_NE(it, got.directory.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " differs from the one-thread output";
    }
  }
}

std::string label_of(const ::testing::TestParamInfo<BatchCase>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Batches, ThreadCounts, ::testing::ValuesIn(kCases), label_of);

}  // namespace
}  // namespace dorvex
