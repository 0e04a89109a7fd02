/*
 * Gives fuzz targets a private working directory, whole-file I/O and an independent judgement of
 * TGA input and PCX output. A target enters the scratch directory first, since the process then
 * stays in it and plain relative names land there. judge_tga turns the input bytes into the
 * expected message, sizes and pixels, tga_pixel reads those in display order, and check_pcx
 * decodes what was really written so the two can be compared. Failed expectations end in check,
 * which aborts.
 */
#include "fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "run/driver.hpp"
#include "support/plain_support.hpp"

namespace dorvex::fuzz {

void check(bool ok, const char* what) {
  if (ok) return;
  // errno is whatever the last failing library call left, so it explains only checks made directly
  // after a system call.
  std::fprintf(stderr, "invariant broken: %s (errno: %s)\n", what, std::strerror(errno));
  std::abort();
}

namespace {
std::string scratch_path;  // removed at a normal exit; kept after a crash for inspection

// Runs from atexit, which abort skips; the error_code overload keeps a failed removal from
// throwing during exit.
void remove_scratch() {
  std::error_code ec;
  if (!scratch_path.empty()) std::filesystem::remove_all(scratch_path, ec);
}

// A tmpfs at `dir` that this process may write, with room to spare: a full
// one would fail the converter's writes, which a target would take for a
// finding.
bool roomy_tmpfs(const char* dir) {
  constexpr std::uint64_t kRoom = std::uint64_t{16} << 20;
  struct statfs fs {};
  // With 4,096-byte blocks, 4,096 available blocks just reach the 16 MiB; the product is taken in
  // 64 bits.
  return ::statfs(dir, &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
         std::uint64_t{fs.f_bavail} * static_cast<std::uint64_t>(fs.f_bsize) >= kRoom &&
         ::access(dir, W_OK | X_OK) == 0;
}

// A fresh scratch directory where enter_scratch_dir says, or "" if none could
// be made.
std::string make_scratch_dir() {
  const auto make = [](const std::string& base) {
    std::string templ = base + "/dorvex-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so templ itself becomes the new directory's name.
    return ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
  };
  const char* chosen = std::getenv("DORVEX_FUZZ_SCRATCH");
  // A directory named here is final: if mkdtemp fails in it, the empty result aborts the caller,
  // whereas a failure under /dev/shm falls through to the next choice.
  if (chosen && *chosen) return make(chosen);
  // The targets create, rename and remove files on every input, which on a
  // disk costs them most of their speed.
  if (roomy_tmpfs("/dev/shm")) {
    std::string dir = make("/dev/shm");
    if (!dir.empty()) return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  return make(tmp && *tmp ? tmp : "/tmp");
}
}  // namespace

const std::string& enter_scratch_dir() {
  // The stored path doubles as the "already entered" mark, so calls for later inputs only return
  // it.
  if (scratch_path.empty()) {
    scratch_path = make_scratch_dir();
    check(!scratch_path.empty(), "mkdtemp");
    check(::chdir(scratch_path.c_str()) == 0, "chdir into the scratch directory");
    std::fprintf(stderr, "fuzz scratch directory: %s\n", scratch_path.c_str());
    std::atexit(remove_scratch);
  }
  return scratch_path;
}

void write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "create a fixture file");
  std::size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop resumes after those done; a return of 0
    // aborts instead of looping forever. With size 0 the file is just created or emptied.
    const ssize_t n = ::write(fd, data + done, size - done);
    check(n > 0, "write a fixture file");
    done += static_cast<std::size_t>(n);
  }
  check(::close(fd) == 0, "close a fixture file");
}

Bytes read_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open a file to read it back");
  Bytes bytes;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    check(n >= 0, "read a file back");
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_names(const std::string& dir) {
  auto names = test::directory_names(dir);
  check(names.has_value(), "list a directory");
  return *names;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  check(!ec, "remove a scratch tree");
}

// The order of the tests matters: a file with several defects gets the message of the first one
// met. Fields filled before a refusal keep their values, so callers must look at accepted first.
TgaVerdict judge_tga(const std::uint8_t* data, std::size_t size, const std::string& name) {
  TgaVerdict v;
  // The first ".TGA" cuts the name, wherever it stands: "A.TGA.TGA" gives "A.pcx".
  const std::size_t ext = name.find(".TGA");
  if (ext == std::string::npos) {
    v.message = "Invalid extension: " + name + ".\n";
    return v;
  }
  v.output = name.substr(0, ext) + ".pcx";
  if (size < 18) {
    v.message = "File " + name + " is truncated.\n";
    return v;
  }
  const unsigned descriptor = data[17];
  if (descriptor != 0x00 && descriptor != 0x08 && descriptor != 0x20) {
    v.message = "Unknown header flags in " + name + "\n";
    return v;
  }
  if (data[16] != 15 && data[16] != 16) {
    v.message = "File " + name + " is not 15 bit per pixel.\n";
    return v;
  }
  v.width = static_cast<std::uint16_t>(data[12] | data[13] << 8);
  v.height = static_cast<std::uint16_t>(data[14] | data[15] << 8);
  // Clearing the lowest bit turns 5 into 4, and 1 into 0, which is refused below. The stated width
  // is kept because the file's rows still hold the odd pixel.
  v.even_width = static_cast<std::uint16_t>(v.width & 0xFFFE);
  if (v.even_width == 0 || v.height == 0) {
    v.message = "File " + name + " is too small to convert.\n";
    return v;
  }
  // The pixels follow the ID field, and the color map when a true-color file
  // (type 2, or 10 with run-length packets) carries one.
  const unsigned image_type = data[2];
  const bool true_color = image_type == 2 || image_type == 10;
  std::uint64_t pos = 18u + data[0];
  if (data[1] == 1 && true_color)
    pos += std::uint64_t{static_cast<unsigned>(data[5] | data[6] << 8)} * ((data[7] + 7u) / 8u);
  const std::uint64_t total = std::uint64_t{v.width} * v.height;
  const auto word = [&](std::uint64_t at) { return static_cast<Pixel15>((data[at] | data[at + 1] << 8) & 0x7FFF); };
  bool complete = true;
  if (image_type == 10) {
    // Packets: count byte c; c >= 0x80 repeats one pixel (c & 0x7F) + 1
    // times, else (c + 1) pixels follow. Only the pixels the image uses must
    // be present.
    while (v.pixels.size() < total) {
      if (pos >= size) {
        complete = false;
        break;
      }
      const unsigned c = data[pos++];
      // Packets may cross rows but are cut at the image's end: c = 0x85 stands for 6 pixels, yet
      // with 4 still wanted n is 4.
      const std::uint64_t n = std::min<std::uint64_t>((c & 0x7Fu) + 1u, total - v.pixels.size());
      if (c & 0x80u) {
        if (pos + 2 > size) {
          complete = false;
          break;
        }
        v.pixels.insert(v.pixels.end(), n, word(pos));
        pos += 2;
      } else {
        if (pos + 2 * n > size) {
          complete = false;
          break;
        }
        for (std::uint64_t i = 0; i < n; ++i, pos += 2) v.pixels.push_back(word(pos));
        // Nonzero only for a packet cut short above, after which the loop ends.
        pos += 2 * (((c & 0x7Fu) + 1u) - n);
      }
    }
  } else if (size < pos + 2 * total) {
    complete = false;
  } else {
    for (std::uint64_t i = 0; i < total; ++i) v.pixels.push_back(word(pos + 2 * i));
  }
  if (!complete) {
    v.pixels.clear();
    v.message = "File " + name + " is truncated.\n";
    return v;
  }
  v.bottom_up = descriptor != 0x20;
  v.accepted = true;
  return v;
}

Pixel15 tga_pixel(const TgaVerdict& v, std::size_t y, std::size_t x) {
  // For a bottom-up image of height 4, display row 0 is file row 3. The stride is the stated
  // width, not the even one.
  const std::size_t file_row = v.bottom_up ? v.height - 1u - y : y;
  return v.pixels[file_row * v.width + x];
}

std::vector<Bytes> check_pcx(const Bytes& file, std::uint16_t width, std::uint16_t height,
                             const OutputPalette& palette) {
  // 769 is the marker byte plus 768 palette bytes. This must come first, as the reads below index
  // without bounds checks.
  check(file.size() >= 128 + 769, "output holds a header and a trailer");
  const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(file[at] | file[at + 1] << 8); };
  check(file[0] == 10 && file[1] == 5 && file[2] == 1 && file[3] == 8, "header: PCX 5, run-length, 8 bits");
  check(u16(4) == 0 && u16(6) == 0, "header: origin 0,0");
  check(u16(8) == width - 1u && u16(10) == height - 1u, "header: xmax and ymax from the image size");
  check(file[65] == 1, "header: one plane");
  check(u16(66) == width, "header: bytes per line is the (even) width");
  const std::size_t data_end = file.size() - 769;
  check(file[data_end] == 12, "trailer marker byte");
  check(
      std::equal(palette.bytes.begin(), palette.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(data_end) + 1),
      "trailer holds the run's palette");
  std::string problem;
  auto rows = test::decode_pcx_rows(file, width, height, problem);
  if (!rows) std::fprintf(stderr, "%s\n", problem.c_str());
  check(rows.has_value(), "rows decode to the width each, no run crossing a row end, nothing left over");
  return *rows;
}

const RunState& default_run_state() {
  // Built on first use and never freed, so the reference stays valid until the process ends.
  static const RunState* state = [] {
    auto* s = new RunState();
    std::FILE* sink = std::fopen("/dev/null", "w");
    check(sink != nullptr, "open /dev/null");
    set_up_palette(s->setup, sink);
    std::fclose(sink);
    return s;
  }();
  return *state;
}

std::string upper_ascii(const std::string& name) {
  std::string s = name;
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool glob_matches(const char* pattern, const char* name) {
  // Plain recursion: the fuzzed names and patterns are short.
  if (*pattern == '\0') return *name == '\0';
  // The star either matches nothing more or swallows one byte and stays: for "*.tga" and "F.TGA"
  // it takes "F", then gives way. Standing before the end-of-name test, it lets "F*" match "F".
  if (*pattern == '*') return glob_matches(pattern + 1, name) || (*name != '\0' && glob_matches(pattern, name + 1));
  if (*name == '\0') return false;
  const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  if (*pattern != '?' && up(*pattern) != up(*name)) return false;
  return glob_matches(pattern + 1, name + 1);
}

}  // namespace dorvex::fuzz
