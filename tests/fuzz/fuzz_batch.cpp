// Fuzz target: the whole program over a directory of arbitrary entries. The
// input describes the command line and the directory:
//   byte 0: bit 0 "-nd", bit 1 "-view", bits 2-3 the "-f" switch (none, the
//           first entry, a missing file, the directory itself), bits 4-6 the
//           pattern (one of kPatterns), bit 7 a threaded run with 2 + (the
//           last input byte mod 15) threads (else one thread);
//   then up to 8 entries, each a byte (bits 6-7 the kind: file, file,
//   directory, FIFO or link to a device; bits 0-4 the name length - 1), the
//   name (any bytes; '/' and NUL become '_'), and for a file a 16-bit
//   little-endian length and that many content bytes.
// The run's console text and the directory afterwards must be exactly what
// the files call for: each found file's name, then its one message or
// nothing; every refused file without output; every output a complete PCX
// image of its input's size with the run's palette, made by the first found
// file of that output name; every other entry as it was; no temporary file
// left; and exit status 1. A threaded run must moreover print the console
// text and leave the bytes of a one-thread run of the same directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "run/driver.hpp"
#include "support/capture.hpp"

using namespace dorvex;

namespace {

constexpr const char* kPatterns[8] = {"*", "*.tga", "*.TGA", "?*.t?a", "*a*", "./*", "./*.Tga", "missing/*"};

enum class Kind { file, directory, fifo, device_link, output };

struct Entry {
  Kind kind = Kind::file;
  fuzz::Bytes content;       // file content, or the input of an output
  fuzz::TgaVerdict verdict;  // for an output: its input's verdict
};

struct Input {
  bool no_dither = false;
  bool view = false;
  unsigned threads = 1;
  unsigned palette = 0;
  const char* pattern = "*";
  std::vector<std::pair<std::string, Entry>> entries;  // in the order made
};

Input parse(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size == 0) return in;
  in.no_dither = (data[0] & 1u) != 0;
  in.view = (data[0] & 2u) != 0;
  in.palette = (data[0] >> 2) & 3u;
  in.pattern = kPatterns[(data[0] >> 4) & 7u];
  if ((data[0] & 0x80u) != 0) in.threads = 2u + data[size - 1] % 15u;
  std::size_t pos = 1;
  while (pos < size && in.entries.size() < 8) {
    const unsigned kind_bits = data[pos] >> 6;
    const std::size_t length = (data[pos] & 31u) + 1u;
    ++pos;
    std::string name(reinterpret_cast<const char*>(data + pos), std::min(length, size - pos));
    pos += name.size();
    if (name.empty()) break;
    for (char& c : name) {
      if (c == '/' || c == '\0') c = '_';
    }
    Entry e;
    e.kind = kind_bits < 2    ? Kind::file
             : kind_bits == 2 ? Kind::directory
             : (name[0] & 1)  ? Kind::device_link
                              : Kind::fifo;
    if (e.kind == Kind::file && pos + 2 <= size) {
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(data[pos] | data[pos + 1] << 8), size - pos - 2);
      e.content.assign(data + pos + 2, data + pos + 2 + n);
      pos += 2 + n;
    }
    if (name == "." || name == "..") continue;
    bool taken = false;
    for (const auto& [other, ignored] : in.entries) taken = taken || other == name;
    if (!taken) in.entries.emplace_back(std::move(name), std::move(e));
  }
  return in;
}

void make_entry(const std::string& name, const Entry& e) {
  switch (e.kind) {
    case Kind::file:
      fuzz::write_bytes(name, e.content.data(), e.content.size());
      break;
    case Kind::directory:
      fuzz::check(::mkdir(name.c_str(), 0755) == 0, "mkdir");
      break;
    case Kind::fifo:
      fuzz::check(::mkfifo(name.c_str(), 0644) == 0, "mkfifo");
      break;
    case Kind::device_link:
      fuzz::check(::symlink("/dev/zero", name.c_str()) == 0, "symlink");
      break;
    case Kind::output:
      break;
  }
}

bool is_kind(const std::string& name, Kind kind) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return false;
  switch (kind) {
    case Kind::file:
    case Kind::output:
      return S_ISREG(st.st_mode);
    case Kind::directory:
      return S_ISDIR(st.st_mode);
    case Kind::fifo:
      return S_ISFIFO(st.st_mode);
    case Kind::device_link:
      return S_ISLNK(st.st_mode);
  }
  return false;
}

// Makes `dir` afresh in the current directory with `entries` in it, and
// changes into it.
void enter_fresh_dir(const char* dir, const std::vector<std::pair<std::string, Entry>>& entries) {
  fuzz::remove_tree(dir);
  fuzz::check(::mkdir(dir, 0755) == 0, "mkdir");
  fuzz::check(::chdir(dir) == 0, "chdir");
  for (const auto& [name, e] : entries) make_entry(name, e);
}

// Every name in the current directory with the bytes of the regular files.
std::map<std::string, fuzz::Bytes> directory_bytes() {
  std::map<std::string, fuzz::Bytes> all;
  for (const std::string& name : fuzz::list_names(".")) {
    struct stat st {};
    const bool regular = ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    all[name] = regular ? fuzz::read_bytes(name) : fuzz::Bytes();
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::enter_scratch_dir();
  const Input in = parse(data, size);

  enter_fresh_dir("run", in.entries);
  std::map<std::string, Entry> state;
  for (const auto& [name, e] : in.entries) state[name] = e;

  // The command line, in the order the switches' messages will come.
  std::vector<std::string> args = {"dorvex", in.pattern};
  std::string expected;
  if (in.no_dither) {
    args.push_back("-nd");
    expected += "mode: no dithering\n";
  }
  if (in.view) {
    args.push_back("-view");
    expected += "mode: view color pair's (ESC stops)\n";
  }
  OutputPalette palette = fuzz::default_run_state().setup.output_palette;
  bool imported = false;
  if (in.palette != 0) {
    const std::string file = in.palette == 1   ? (in.entries.empty() ? std::string() : in.entries[0].first)
                             : in.palette == 2 ? std::string("missing.pcx")
                                               : std::string(".");
    args.push_back("-f" + file);
    const auto it = state.find(file);
    if (it == state.end() || it->second.kind != Kind::file) {
      expected += "Cannot read palette from " + file + ".\n";
    } else {
      const fuzz::Bytes& c = it->second.content;
      if (c.size() < 4 || c[0] != 10 || c[1] != 5 || c[2] != 1 || c[3] != 8) {
        expected += "Unknown PCX file " + file + ".\n";
      } else if (c.size() < kPaletteBytes) {
        expected += "Cannot read palette from " + file + ".\n";
      } else {
        std::memcpy(palette.bytes.data(), c.data() + c.size() - kPaletteBytes, kPaletteBytes);
        imported = true;
      }
    }
  }
  if (imported) expected += "Using palette from PCX file.\n";
  expected += "\nGenerating palette " + std::string(1024, '.') + " done\n";

  // The files the search must find, in byte order of their names.
  const std::string pattern = in.pattern;
  std::vector<std::string> found;
  if (pattern != "missing/*") {
    const std::string wildcards = pattern.substr(pattern.rfind('/') + 1);
    for (const auto& [name, e] : state) {
      if (name[0] != '.' && e.kind == Kind::file && fuzz::glob_matches(wildcards.c_str(), name.c_str())) {
        found.push_back(name);
      }
    }
  }
  for (const std::string& name : found) {
    expected += name + "\n";
    const Entry input = state[name];
    fuzz::TgaVerdict v = fuzz::judge_tga(input.content.data(), input.content.size(), fuzz::upper_ascii(name));
    // A directory is in the way, or an earlier file of this run made that
    // output (a pre-existing file of the name is replaced).
    if (v.accepted && state.count(v.output) != 0 &&
        (state[v.output].kind == Kind::directory || state[v.output].kind == Kind::output)) {
      v.message = "Cannot create " + v.output + ".\n";
      v.accepted = false;
    }
    expected += v.message;
    if (v.accepted) state[v.output] = Entry{Kind::output, input.content, v};
  }

  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  test::Capture console;
  const int status = run_program(static_cast<int>(argv.size()), argv.data(), in.threads, console.file());
  fuzz::check(status == 1, "a batch ends with status 1");
  fuzz::check(console.text() == expected, "console text is the switches, the set-up and one line per file");

  std::vector<std::string> names;
  for (const auto& [name, e] : state) names.push_back(name);
  fuzz::check(fuzz::list_names(".") == names, "the directory holds the entries and the outputs, nothing else");
  const RunState& plain = fuzz::default_run_state();
  for (const auto& [name, e] : state) {
    fuzz::check(is_kind(name, e.kind), "every entry keeps its kind");
    if (e.kind == Kind::file) {
      fuzz::check(fuzz::read_bytes(name) == e.content, "a file that is no output is left unchanged");
    } else if (e.kind == Kind::output) {
      const auto rows = fuzz::check_pcx(fuzz::read_bytes(name), e.verdict.even_width, e.verdict.height, palette);
      if (in.no_dither && !imported) {
        for (std::size_t y = 0; y < rows.size(); ++y) {
          for (std::size_t x = 0; x < e.verdict.even_width; ++x) {
            fuzz::check(rows[y][x] == plain.setup.map.entries[fuzz::tga_pixel(e.verdict, y, x)],
                        "plain match gives the map's entry for each pixel");
          }
        }
      }
    }
  }
  std::map<std::string, fuzz::Bytes> threaded;
  if (in.threads > 1) threaded = directory_bytes();
  fuzz::check(::chdir("..") == 0, "chdir back");

  if (in.threads > 1) {
    enter_fresh_dir("one", in.entries);
    test::Capture one_console;
    run_program(static_cast<int>(argv.size()), argv.data(), 1, one_console.file());
    fuzz::check(one_console.text() == console.text(), "the threaded run prints what one thread prints");
    fuzz::check(directory_bytes() == threaded, "the threaded run leaves the bytes one thread leaves");
    fuzz::check(::chdir("..") == 0, "chdir back");
  }
  return 0;
}
