// Outputs begun on unnamed files made ahead: OutputFile::open with a spare
// gives what the plain open gives (bytes, permission bits, what is left in
// the directory), and a threaded batch whose outputs' files a thread of its
// own makes ahead (forced on, forced off, and as the batch decides) gives
// the bytes and text of one thread, with failing files among them, files that
// vanish or change after the search, and under a low open-file limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/output_file.hpp"
#include "convert/tga_convert.hpp"
#include "run/driver.hpp"
#include "run/file_report.hpp"
#include "run/file_search.hpp"
#include "run/pipeline.hpp"
#include "support/in_process_run.hpp"
#include "support/photo.hpp"
#include "support/stopped_runs.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;
using test::SignalCase;

// Runs `body` with `dir` as the current directory (where spares are made).
void in_directory(const std::string& dir, const std::function<void()>& body) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(cwd);
}

// Each name in `dir` with its bytes and permission bits; a directory with no
// bytes and a trailing '/', then what it holds under its name.
struct Entry {
  Bytes bytes;
  unsigned mode = 0;
  bool operator==(const Entry&) const = default;
};
std::map<std::string, Entry> snapshot(const std::string& dir) {
  std::map<std::string, Entry> entries;
  for (const auto& [name, path, st] : test::stat_dir(dir)) {
    const unsigned mode = static_cast<unsigned>(st.st_mode) & 07777u;
    if (S_ISDIR(st.st_mode)) {
      entries[name + "/"] = {{}, mode};
      for (auto& [inner, entry] : snapshot(path)) entries[name + "/" + inner] = std::move(entry);
    } else if (S_ISREG(st.st_mode)) {
      entries[name] = {test::read_file(path), mode};
    } else {
      entries[name + "@"] = {{}, mode};
    }
  }
  return entries;
}

struct SpareCase {
  const char* label;
  const char* name;               // the output's name, as open() gets it
  std::function<void()> prepare;  // in the directory, before the open
  bool opens;                     // open() succeeds
  bool takes_spare;               // ... on the spare
  unsigned umask_bits = 022;
};
void PrintTo(const SpareCase& c, std::ostream* os) { *os << c.label; }

const SpareCase kSpareCases[] = {
    {"new_name", "A.pcx", [] {}, true, true},
    {"new_name_other_umask", "A.pcx", [] {}, true, true, 077},
    {"replaces_a_file_keeping_its_bits", "A.pcx",
     [] {
       test::write_file("A.pcx", Bytes(5000, 9));
       ASSERT_EQ(::chmod("A.pcx", 0640), 0);
     },
     true, true},
    {"replaces_a_symbolic_link", "A.pcx", [] { ASSERT_EQ(::symlink("nowhere", "A.pcx"), 0); }, true, true},
    {"in_a_subdirectory", "sub/A.pcx", [] { ASSERT_EQ(::mkdir("sub", 0755), 0); }, true, false},
    {"name_is_a_directory", "A.pcx", [] { ASSERT_EQ(::mkdir("A.pcx", 0755), 0); }, false, false},
};

class SpareOpen : public ::testing::TestWithParam<SpareCase> {};

// Written, put in place and settled, with a spare offered or without: the
// same entries, bytes and bits; the spare taken only where the file goes to
// the current directory; a spare never seen in the directory.
TEST_P(SpareOpen, GivesWhatThePlainOpenGives) {
  const SpareCase& c = GetParam();
  const mode_t old_mask = ::umask(static_cast<mode_t>(c.umask_bits));
  const Bytes content(3000, 0x5A);
  std::map<std::string, Entry> results[2];
  for (const bool with_spare : {false, true}) {
    ScratchDir dir;
    in_directory(dir.path(), [&] {
      c.prepare();
      OutputFile out(4096);
      const std::map<std::string, Entry> before = snapshot(".");
      UniqueFd spare = with_spare ? OutputFile::make_spare(out.new_file_mode()) : UniqueFd();
      EXPECT_EQ(spare.valid(), with_spare);
      EXPECT_TRUE(snapshot(".") == before) << "a spare is never named";
      const bool opened = with_spare ? out.open(c.name, spare) : out.open(c.name);
      ASSERT_EQ(opened, c.opens);
      if (with_spare) {
        EXPECT_EQ(!spare.valid(), c.takes_spare);
      }
      if (opened) {
        out.write(content.data(), content.size());
        ASSERT_TRUE(out.finish());
      }
    });
    results[with_spare] = snapshot(dir.path());
  }
  ::umask(old_mask);
  EXPECT_TRUE(results[1] == results[0]);
  if (c.opens) {
    const std::string placed = c.name;
    const std::map<std::string, Entry>& got = results[1];
    const auto it = got.find(placed);
    ASSERT_NE(it, got.end());
    EXPECT_TRUE(it->second.bytes == content);
  }
}

std::string spare_label(const ::testing::TestParamInfo<SpareCase>& info) { return info.param.label; }
INSTANTIATE_TEST_SUITE_P(Cases, SpareOpen, ::testing::ValuesIn(kSpareCases), spare_label);

// A TGA file of a photo-like picture (plain rows).
Bytes photo_tga(std::uint16_t width, std::uint16_t height, std::uint32_t seed, std::uint8_t descriptor = 0x20,
                std::uint8_t depth = 16) {
  test::TgaFields fields;
  fields.width = width;
  fields.height = height;
  fields.depth = depth;
  fields.descriptor = descriptor;
  fields.words = test::photo_words(width, height, seed);
  return test::make_tga(fields);
}

// More small files than the namer's threshold (so that, as the batch
// decides, spares are made), with failures of every kind among them:
// truncated, bad header, wrong depth, wrong extension, a directory in the way
// of an output, two inputs with one output name, a link, and (late in the
// batch) an output that replaces a file. Whatever the changes after the search
// (`after_search`) do to some of them.
std::map<std::string, Bytes> faulty_batch() {
  std::map<std::string, Bytes> files;
  for (unsigned i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%03u.tga", i);
    if (i % 17 == 4) {
      Bytes file = photo_tga(64, 48, i);
      file.resize(file.size() / 2);
      files[name] = file;
    } else if (i % 23 == 7) {
      files[name] = photo_tga(8, 8, i, 0x10);
    } else if (i % 29 == 9) {
      files[name] = photo_tga(8, 8, i, 0x20, 24);
    } else {
      files[name] = photo_tga(static_cast<std::uint16_t>(62 + i % 5), 48, i);
    }
  }
  files["c050.bmp"] = photo_tga(8, 8, 500);
  files["C070.TGA"] = photo_tga(40, 30, 501);  // the output name of c070.tga
  files["C130.pcx"] = Bytes(2000, 3);          // replaced by c130.tga's output
  return files;
}

// Changes made after the search listed the files, before the run opens them.
void after_search(const std::string& dir) {
  ASSERT_EQ(::unlink((dir + "/c020.tga").c_str()), 0);  // vanished
  ASSERT_EQ(::unlink((dir + "/c030.tga").c_str()), 0);  // now a FIFO, not a plain file
  ASSERT_EQ(::mkfifo((dir + "/c030.tga").c_str(), 0644), 0);
  ASSERT_EQ(::unlink((dir + "/c060.tga").c_str()), 0);  // now a directory
  ASSERT_EQ(::mkdir((dir + "/c060.tga").c_str(), 0755), 0);
  ASSERT_EQ(::truncate((dir + "/c090.tga").c_str(), 1000), 0);  // shrunk: truncated
}

struct BatchRun {
  std::string console;
  std::map<std::string, Entry> directory;
  std::size_t begun_ahead = 0;
};

// One run of the batch in a fresh directory: the one-thread path's loop
// with `threads` 1, otherwise the pipeline; with `open_files`, under that
// open-file limit.
BatchRun run_batch_in(const std::map<std::string, Bytes>& files, unsigned threads, OutputsAhead choice,
                      std::optional<rlim_t> open_files, bool no_dither) {
  test::InProcessRun batch(files);
  EXPECT_EQ(::mkdir(batch.dir.file("C040.pcx").c_str(), 0755), 0);
  EXPECT_EQ(::symlink("c100.tga", batch.dir.file("l100.tga").c_str()), 0);
  std::FILE* console = batch.console.file();
  RunState& run = *batch.run;
  run.carried.outputs_ahead = choice;
  run.setup.settings.no_dither = no_dither;
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  in_directory(batch.dir.path(), [&] {
    set_up_palette(run.setup, console);
    const SearchResult search = search_files("*");
    after_search(".");
    if (open_files) {
      rlimit low = saved;
      low.rlim_cur = *open_files;
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    if (threads == 1 || !run_pipeline(search, "", run.setup, run.carried, threads, console)) {
      for (const FoundFile& file : search.files) {
        report_found(console, file.name);
        convert_and_report(search.directory.get(), file.name, upper_case_ascii(file.name), "", run.setup, run.carried,
                           *batch.scratch, console);
      }
    }
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  });
  return {batch.console.text(), snapshot(batch.dir.path()), run.carried.outputs_begun_ahead};
}

struct AheadCase {
  const char* label;
  OutputsAhead choice;
  std::optional<rlim_t> open_files;
  std::optional<bool> begun_ahead;  // whether outputs are begun on spares, where that is certain
  bool no_dither = false;
};
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.label; }

const AheadCase kAheadCases[] = {
    {"by_batch", OutputsAhead::by_batch, std::nullopt, true},
    {"always", OutputsAhead::always, std::nullopt, true},
    {"never", OutputsAhead::never, std::nullopt, false},
    {"always_plain", OutputsAhead::always, std::nullopt, true, true},
    // So few descriptors that spares take what the files in flight need: the
    // reader drops them and tries again.
    {"always_open_file_limit_16", OutputsAhead::always, 16, std::nullopt},
    {"always_open_file_limit_24", OutputsAhead::always, 24, std::nullopt},
    // The batch decides against spares under a low limit.
    {"by_batch_open_file_limit_16", OutputsAhead::by_batch, 16, false},
    {"never_open_file_limit_16", OutputsAhead::never, 16, false},
};

class OutputsMadeAhead : public ::testing::TestWithParam<AheadCase> {};

// The AddressSanitizer build's runtimes need descriptors of their own
// (UndefinedBehaviorSanitizer checks memory through a pipe) that a low
// limit leaves them none of; ThreadSanitizer's do not.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLowLimits = false;
#else
constexpr bool kLowLimits = true;
#endif

TEST_P(OutputsMadeAhead, GiveTheBytesAndTextOfOneThread) {
  const AheadCase& c = GetParam();
  if (c.open_files && !kLowLimits) GTEST_SKIP() << "the sanitizer's runtime needs more descriptors";
  const std::map<std::string, Bytes> files = faulty_batch();
  // As the batch decides, spares need room beside 128 files in flight.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const bool roomy = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 7 + 2 * (128 + 16);
  const bool check_begun = c.begun_ahead && (c.choice != OutputsAhead::by_batch || c.open_files || roomy);
  const BatchRun reference = run_batch_in(files, 1, OutputsAhead::never, c.open_files, c.no_dither);
  for (const char* line :
       {"Cannot open C020.TGA.", "Cannot open C030.TGA.", "Cannot open C060.TGA.", "File C090.TGA is truncated.",
        "File C004.TGA is truncated.", "Unknown header flags in C007.TGA", "File C009.TGA is not 15 bit per pixel.",
        "Invalid extension: C050.BMP.", "Cannot create C040.pcx.", "Cannot create C070.pcx."}) {
    EXPECT_NE(reference.console.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  std::size_t outputs = 0;
  for (const auto& [name, entry] : reference.directory) outputs += name.ends_with(".pcx") && !entry.bytes.empty();
  EXPECT_GT(outputs, 100u);
  EXPECT_EQ(reference.begun_ahead, 0u);

  for (const unsigned threads : {2u, 3u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const BatchRun got = run_batch_in(files, threads, c.choice, c.open_files, c.no_dither);
    EXPECT_EQ(got.console, reference.console);
    EXPECT_TRUE(got.directory == reference.directory);
    if (check_begun) {
      EXPECT_EQ(got.begun_ahead > 0, *c.begun_ahead) << got.begun_ahead;
    }
  }
}

std::string ahead_label(const ::testing::TestParamInfo<AheadCase>& info) { return info.param.label; }
INSTANTIATE_TEST_SUITE_P(Batches, OutputsMadeAhead, ::testing::ValuesIn(kAheadCases), ahead_label);

// A batch of small files (so that, as the batch decides, outputs' files are
// made ahead) stopped by a signal once a few outputs are in place: the run
// dies of the signal, its log (a file, or a pipe read as the run goes) names
// exactly the outputs in place, which come first in found order and are
// whole, and nothing else is left in the directory.
class SmallFilesInterrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SmallFilesInterrupted, LogNamesExactlyTheOutputsInPlace) {
  const SignalCase& c = GetParam();
  ScratchDir dir;
  const test::NumberedBatch batch{6000, 4, "S", ".TGA", "S", 8};
  for (unsigned i = 0; i < batch.files; ++i) test::write_file(dir.file(batch.input(i)), photo_tga(8, 8, i));
  std::string log;
  ASSERT_NO_FATAL_FAILURE(test::run_until_then_signal(dir, batch, c, {4, "the fifth file's line or output"}, log));
  unsigned complete = 0;
  ASSERT_NO_FATAL_FAILURE(test::expect_log_names_outputs_in_place(log, dir, batch, 5, complete));
  EXPECT_EQ(test::list_dir(dir.path()).size(), batch.files + complete + (c.console_is_pipe ? 0 : 1));
}

const SignalCase kSignalCases[] = {
    {SIGTERM, "4", false}, {SIGTERM, "4", true}, {SIGINT, "4", false}, {SIGHUP, "4", true}};

std::string signal_label(const ::testing::TestParamInfo<SignalCase>& info) {
  return std::string(::sigabbrev_np(info.param.signal)) + (info.param.console_is_pipe ? "_pipe" : "_file");
}
INSTANTIATE_TEST_SUITE_P(Signals, SmallFilesInterrupted, ::testing::ValuesIn(kSignalCases), signal_label);

}  // namespace
}  // namespace dorvex
