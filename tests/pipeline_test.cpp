// The threaded conversion gives exactly what one thread gives: the program
// runs as a process with DORVEX_THREADS=1 (the one-thread path, the
// reference) and again at 2, 3, 8 and 15 threads and at the default count,
// each time on a fresh copy of the same directory. The console text, the exit
// status and every file left in the directory must be the same, byte for
// byte. The images are big enough to fill several spans of the pipeline and
// many segments of the parallel dither, and the batches carry the dither's
// error from file to file, through refusals and failures.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "convert/tga_convert.hpp"
#include "run/driver.hpp"
#include "run/thread_setting.hpp"
#include "support/in_process_run.hpp"
#include "support/stopped_runs.hpp"
#include "support/test_support.hpp"
#include "support/tga_fixtures.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;
using test::SignalCase;
using test::Words;

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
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

// The name of the `i`th flat file of a batch.
std::string flat_name(unsigned i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%u.tga", i);
  return name;
}

// A smooth ramp without noise.
Words gradient_words(unsigned width, unsigned height) {
  test::PhotoLook ramps;
  ramps.noise = 0;
  ramps.shapes = false;
  return test::photo_words(width, height, 1, ramps);
}

// A TGA file of `words` (file order): plain rows, or run-length packets.
Bytes tga_file(unsigned width, unsigned height, const Words& words, std::uint8_t descriptor = 0x20,
               bool run_length = false) {
  return test::make_tga_file(test::tga_parts(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 16,
                                             descriptor, words, run_length));
}

// A photo-like image with sensor noise of 2 % of full scale, on which the
// parallel dither's guessed chains often meet the true one.
Bytes photo(unsigned width, unsigned height, std::uint32_t seed) {
  return tga_file(width, height, test::photo_words(width, height, seed));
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
  std::vector<std::string> directories;                         // made beside the files, in the way of outputs
  std::optional<std::uint64_t> file_size_limit;                 // for the whole run
  std::vector<std::string> expected_in_console;                 // lines the reference run must print
  std::optional<std::uint64_t> open_file_limit = {};            // for the whole run
  std::vector<std::pair<std::string, std::string>> links = {};  // symbolic links made: name, target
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

// Twelve files of 320x320, more than a low open-file limit lets the pipeline
// keep open ahead.
std::map<std::string, Bytes> twelve_files() {
  std::map<std::string, Bytes> files;
  for (unsigned i = 0; i < 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%u.tga", 10 + i);
    files[name] = photo(320, 320, 40 + i);
  }
  return files;
}

// More files than the pipeline keeps in flight: conversions, refusals,
// truncated files, output names that files of the run share (P.TGA, p.tga,
// p.tga.old), and outputs already on disk that the run replaces (large old
// files among them).
std::map<std::string, Bytes> crowded_batch() {
  std::map<std::string, Bytes> files = {{"P.TGA", photo(64, 48, 60)},
                                        {"p.tga", photo(64, 48, 61)},
                                        {"p.tga.old", photo(64, 48, 62)},
                                        {"P.pcx", Bytes(70000, 7)}};
  for (unsigned i = 0; i < 90; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "q%03u.tga", i);
    if (i % 9 == 4) {
      files[name] = truncated(photo(64, 48, 70 + i));
    } else if (i % 11 == 6) {
      files[name] = tga_file(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0x10);
    } else {
      files[name] = photo(64 + i % 5, 48, 70 + i);
    }
    if (i % 3 == 0) {
      std::snprintf(name, sizeof name, "Q%03u.pcx", i);
      files[name] = Bytes(i % 2 ? 300000 : 100, static_cast<std::uint8_t>(i));
    }
  }
  return files;
}

// Small files on average, so the spans are short ones, with files among
// them that take several spans each: one of 640x480 and one of the widest
// rows, two to a span.
std::map<std::string, Bytes> small_files_and_large_ones() {
  std::map<std::string, Bytes> files = {{"l050.tga", photo(640, 480, 80)}, {"l120.tga", photo(65535, 5, 81)}};
  for (unsigned i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "l%03u.tga", i);
    if (files.count(name) == 0) files[name] = photo(64 + i % 3, 48, 82 + i);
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
    // Without the dither the quantizing stage's team has time to code rows
    // for the writer: runs that reach every row's end (one color, 1000 wide:
    // fifteen runs of 63 and one of 55), runs of 63 then 64, rows of two
    // pixels (an odd width of three), between photo rows.
    {"plain_rows_coded_in_chunks",
     [] {
       Words bands(std::size_t{127} * 1000);
       for (std::size_t i = 0; i < bands.size(); ++i) bands[i] = i % 127 < 63 ? 0x1234 : 0x4321;
       Words stripes(std::size_t{3} * 30000);
       for (std::size_t i = 0; i < stripes.size(); ++i)
         stripes[i] = static_cast<std::uint16_t>((i / 21 % 32) << 5 | 0x10);
       return std::map<std::string, Bytes>{{"a.tga", tga_file(1000, 700, flat_words(1000, 700, 0x4210))},
                                           {"b.tga", tga_file(127, 1000, bands)},
                                           {"c.tga", tga_file(3, 30000, stripes)},
                                           {"d.tga", photo(2000, 600, 28)}};
     },
     {"*.tga", "-nd"},
     {},
     {},
     {"d.tga"}},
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
    // A ramp without noise: its runs are shorter than the dither's cycles.
    {"gradient",
     [] {
       return std::map<std::string, Bytes>{{"g.tga", tga_file(1000, 700, gradient_words(1000, 700))}};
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
                                           {"c.tga", tga_file(5000, 1, test::photo_words(5000, 1, 3))},
                                           {"d.tga", photo(64, 64, 4)},
                                           {"e.tga", tga_file(2, 1, {0x0421, 0x7C00})}};
     },
     {"*.tga"},
     {},
     {},
     {"a.tga", "e.tga"}},
    {"run_length_and_bottom_up",
     [] {
       return std::map<std::string, Bytes>{{"a.tga", tga_file(700, 900, test::photo_words(700, 900, 5), 0x20, true)},
                                           {"b.tga", tga_file(640, 900, test::photo_words(640, 900, 6), 0x00)},
                                           {"c.tga", tga_file(600, 500, test::photo_words(600, 500, 7), 0x08, true)},
                                           {"d.tga", tga_file(999, 3, test::photo_words(999, 3, 8), 0x00, true)}};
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
    {"short_spans_through_large_files", small_files_and_large_ones, {"*.tga"}, {}, {}, {"l050.tga", "l120.tga"}},
    {"short_spans_plain", small_files_and_large_ones, {"*.tga", "-nd"}, {}, {}, {"l149.tga"}},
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
    {"crowded_batch_replacing_outputs",
     crowded_batch,
     {"*.tga"},
     {},
     {},
     {"Cannot create P.pcx.", "File Q004.TGA is truncated.", "Unknown header flags in Q006.TGA"}},
    // Open-file limits under which one thread converts every file, but the
    // files read ahead would run out of descriptors.
    {"open_file_limit_6", twelve_files, {"*.tga"}, {}, {}, {"t21.tga"}, 6},
    {"open_file_limit_8", twelve_files, {"*.tga"}, {}, {}, {"t21.tga"}, 8},
    {"open_file_limit_10", twelve_files, {"*.tga"}, {}, {}, {"t21.tga"}, 10},
    {"open_file_limit_13", twelve_files, {"*.tga"}, {}, {}, {"t21.tga"}, 13},
    // b.tga leads to A.pcx, which a.tga's conversion replaces before b.tga
    // is read: one thread reads the new A.pcx.
    {"linked_input_to_an_earlier_output",
     [] {
       return std::map<std::string, Bytes>{{"a.tga", photo(320, 200, 26)}, {"A.pcx", photo(640, 480, 27)}};
     },
     {"*.tga"},
     {},
     {},
     {"File B.TGA is not 15 bit per pixel."},
     {},
     {{"b.tga", "A.pcx"}}},
};

// Everything in `dir` after a run: each name with its bytes (a directory
// with no bytes and a trailing '/').
std::map<std::string, Bytes> snapshot(const std::string& dir) {
  std::map<std::string, Bytes> entries;
  for (const auto& [name, path, st] : test::stat_dir(dir)) {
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
  for (const auto& [name, target] : c.links) EXPECT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0);
  test::RunOptions options = test::in_dir(dir.path());
  options.file_size_limit = c.file_size_limit;
  options.open_file_limit = c.open_file_limit;
  options.environment.emplace_back("DORVEX_THREADS", std::move(threads));
  Outcome o{test::run_dorvex(c.args, options), {}};
  o.directory = snapshot(dir.path());
  return o;
}

class ThreadCounts : public ::testing::TestWithParam<BatchCase> {};

// The sanitizers' runtimes open descriptors of their own (UndefinedBehavior-
// Sanitizer checks memory through a pipe), which a run that uses every
// descriptor a low limit allows leaves them none of: the open-file limits are
// left to the plain and the ThreadSanitizer builds, the lowest to the plain
// one.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kLowestLimit = ~std::uint64_t{0};
#elif defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kLowestLimit = 8;
#else
constexpr std::uint64_t kLowestLimit = 0;
#endif

TEST_P(ThreadCounts, GiveTheBytesAndTextOfOneThread) {
  const BatchCase& c = GetParam();
  if (c.open_file_limit && *c.open_file_limit < kLowestLimit) {
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors that ulimit -n " << *c.open_file_limit
                 << " leaves none of";
  }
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

// A failed thread start, whichever thread it was to be (a finisher, the
// signal watcher, the namer, the writer, the reader, a worker of the dither
// team), costs the run nothing but speed: the same console text and files as one thread. The run
// is made in this process, with the start numbered `failing_start` refused
// through the run's records.
struct StartRun {
  std::string console;
  std::map<std::string, Bytes> directory;
  unsigned starts_tried = 0;
};

StartRun run_in_process(const std::map<std::string, Bytes>& files, unsigned threads, unsigned failing_start) {
  test::InProcessRun batch(files);
  std::FILE* console = batch.console.file();
  RunState& run = *batch.run;
  run.carried.thread_starts.failing_start = failing_start;
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(batch.dir.path());
  set_up_palette(run.setup, console);
  run_batch("*", run.setup, run.carried, *batch.scratch, threads, console);
  std::filesystem::current_path(cwd);
  return {batch.console.text(), snapshot(batch.dir.path()), run.carried.thread_starts.tried};
}

// A clean-up signal that the program's host handles itself (as a fuzzing
// engine does with its SIGALRM timer) is the host's: sent again and again
// while the pipeline runs, it neither ends the process nor changes a byte,
// and the host's handler gets it once the pipeline is done.
std::atomic<int> host_signals{0};
extern "C" void count_host_signal(int) { host_signals.fetch_add(1); }

TEST(PipelineSignals, AHandlerOfTheHostKeepsItsSignal) {
  const std::map<std::string, Bytes> files = {{"a.tga", photo(1100, 1000, 50)},
                                              {"b.tga", photo(640, 480, 51)},
                                              {"c.tga", tga_file(600, 500, noise_words(600, 500, 52))}};
  const auto body = [&files] {
    const StartRun reference = run_in_process(files, 1, 0);
    struct sigaction action {};
    action.sa_handler = count_host_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    std::atomic<bool> done{false};
    // The sender blocks the signal itself, so that only the run's threads can
    // take it.
    std::thread sender([&done] {
      sigset_t own;
      ::sigemptyset(&own);
      ::sigaddset(&own, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &own, nullptr);
      while (!done.load()) {
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const StartRun got = run_in_process(files, 4, 0);
    done.store(true);
    sender.join();
    const bool same = got.console == reference.console && got.directory == reference.directory;
    std::exit(same && host_signals.load() > 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadStarts, AFailedStartGivesTheTextAndFilesOfOneThread) {
  const std::map<std::string, Bytes> few = {{"a.tga", photo(1100, 1000, 30)},
                                            {"b.tga", truncated(photo(320, 200, 31))},
                                            {"c.bmp", photo(8, 8, 32)},
                                            {"d.tga", tga_file(600, 500, noise_words(600, 500, 33))},
                                            {"e.tga", photo(320, 200, 34)}};
  // Enough files for a namer, small enough on average for the looker: the
  // same, and 150 small ones.
  std::map<std::string, Bytes> many = few;
  for (unsigned i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%03u.tga", i);
    many[name] = photo(24, 16, 40 + i);
  }
  for (const bool with_namer : {false, true}) {
    const std::map<std::string, Bytes>& files = with_namer ? many : few;
    const StartRun reference = run_in_process(files, 1, 0);
    EXPECT_EQ(reference.starts_tried, 0u);
    EXPECT_NE(reference.console.find("File B.TGA is truncated.\n"), std::string::npos);
    // The looker of the outputs' names starts with the namer here, and so
    // does the maker of the outputs' files where the open-file limit leaves
    // room for them beside 128 files in flight.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const bool roomy = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 7 + 2 * (128 + 16);
    const unsigned looker = with_namer ? 1 : 0;
    const unsigned maker = with_namer && roomy ? 1 : 0;
    for (const unsigned threads : {2u, 4u, 8u}) {
      // Two finishers, the looker and the maker where there are ones, the
      // signal watcher,
      // the namer where there is one, the writer and the reader, then the team's
      // workers (all but the caller, the reader and the writer; on two cores
      // one, sharing the reader's and the writer's core).
      const unsigned workers = threads > 2 ? threads - 2 : 1;
      const unsigned stages = with_namer ? 4 : 3;
      const unsigned starts = 2 + looker + maker + stages + workers;
      for (unsigned failing = 0; failing <= starts; ++failing) {
        char trace[80];
        std::snprintf(trace, sizeof trace, "%s files, threads %u, start %u fails", with_namer ? "many" : "few", threads,
                      failing);
        SCOPED_TRACE(trace);
        const StartRun got = run_in_process(files, threads, failing);
        // A finisher that fails ends the finishers' starts, a worker the
        // team's; a looker that fails leaves the reader to look up names
        // uncached, a maker to make every output's file; a stage that fails
        // ends the pipeline's starts.
        const unsigned tried = failing == 0                    ? starts
                               : failing <= 2                  ? failing + looker + maker + stages + workers
                               : failing <= 2 + looker + maker ? starts
                                                               : failing;
        EXPECT_EQ(got.starts_tried, tried);
        EXPECT_EQ(got.console, reference.console);
        ASSERT_EQ(got.directory.size(), reference.directory.size());
        for (const auto& [name, bytes] : reference.directory) {
          const auto it = got.directory.find(name);
          ASSERT_NE(it, got.directory.end()) << name;
          EXPECT_TRUE(it->second == bytes) << name << " differs from the one-thread output";
        }
      }
    }
  }
}

// At the default thread count the run settles its path before any thread
// starts: a lone file that one thread dithers mostly from cycles (a flat
// one) starts none; a photo, a ramp, noise or a batch of flat files starts
// the pipeline where the processors allow more than one thread. The bytes
// are one thread's either way.
TEST(ThreadStarts, TheDefaultStartsNoThreadForFilesThatRepeatCheaply) {
  struct Kind {
    const char* label;
    std::map<std::string, Bytes> files;
    bool threads;
  };
  std::map<std::string, Bytes> flat_files;
  for (unsigned i = 0; i < 9; ++i) flat_files[flat_name(i)] = tga_file(400, 300, flat_words(400, 300, 0x4210));
  const Kind kinds[] = {
      {"flat", {{"f.tga", tga_file(1000, 700, flat_words(1000, 700, 0x4210))}}, false},
      {"flat batch", flat_files, true},
      {"photo", {{"p.tga", photo(1000, 700, 5)}}, true},
      {"gradient", {{"g.tga", tga_file(1000, 700, gradient_words(1000, 700))}}, true},
      {"noise", {{"n.tga", tga_file(1000, 700, noise_words(1000, 700, 6))}}, true},
  };
  const bool processors = affinity_thread_count() > 1;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    const StartRun reference = run_in_process(kind.files, 1, 0);
    const StartRun got = run_in_process(kind.files, kDefaultThreads, 0);
    EXPECT_EQ(got.starts_tried > 0, kind.threads && processors);
    EXPECT_EQ(got.console, reference.console);
    EXPECT_TRUE(got.directory == reference.directory);
  }
}

// A run stopped by an interrupting signal once two outputs are complete: it
// dies of that signal, its log (a file, or a pipe read as the run goes)
// names exactly the files whose outputs are in place, in found order, every
// such output is whole, and no temporary file is left.
class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, LogNamesExactlyTheOutputsInPlace) {
  const SignalCase& c = GetParam();
  ScratchDir dir;
  // The outputs' names are the inputs' in capitals.
  const test::NumberedBatch batch{12, 2, "big", ".tga", "BIG", 2048};
  for (unsigned i = 0; i < batch.files; ++i) {
    test::write_file(dir.file(batch.input(i)), tga_file(2048, 2048, noise_words(2048, 2048, 50 + i)));
  }
  std::string log;
  ASSERT_NO_FATAL_FAILURE(test::run_until_then_signal(
      dir, batch, c, {1, "the second file's line or output", std::chrono::microseconds(200)}, log));
  unsigned complete = 0;
  ASSERT_NO_FATAL_FAILURE(test::expect_log_names_outputs_in_place(log, dir, batch, 2, complete));
  for (const std::string& name : test::list_dir(dir.path())) {
    EXPECT_FALSE(name.starts_with(".dorvex-")) << name << " left behind";
  }
}

std::vector<SignalCase> interrupt_cases() {
  std::vector<SignalCase> cases;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (const char* threads : {"1", "6"}) {
      for (const bool pipe : {false, true}) cases.push_back({sig, threads, pipe});
    }
  }
  return cases;
}

std::string interrupt_label(const ::testing::TestParamInfo<SignalCase>& info) {
  const SignalCase& c = info.param;
  return std::string(::sigabbrev_np(c.signal)) + "_" + c.threads + "_threads_" + (c.console_is_pipe ? "pipe" : "file");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::ValuesIn(interrupt_cases()), interrupt_label);

}  // namespace
}  // namespace dorvex
