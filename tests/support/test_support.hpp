// Helpers shared by the tests: scratch directories, whole-file I/O, TGA and
// PCX byte builders, a PCX decoder, and running the dorvex program as a child
// process.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/run_records.hpp"
#include "support/plain_support.hpp"

namespace dorvex::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
// Names in `dir` (hidden ones included), sorted.
std::vector<std::string> list_dir(const std::string& dir);
// A name in a directory, its path and what lstat says of it.
struct DirEntry {
  std::string name;
  std::string path;
  struct stat st;
};
// The names in `dir` as `list_dir` gives them, each with its lstat; a name
// gone before its lstat is left out.
std::vector<DirEntry> stat_dir(const std::string& dir);

// A TGA file: the 18-byte header, `id_length` ID bytes, then `words` as
// 16-bit little-endian pixel words in the order given.
struct TgaFields {
  std::uint16_t width = 2;
  std::uint16_t height = 1;
  std::uint8_t depth = 16;
  std::uint8_t descriptor = 0x20;
  std::uint8_t id_length = 0;
  std::uint8_t image_type = 2;
  std::vector<std::uint16_t> words;  // file order
};
Bytes make_tga(const TgaFields& fields);

// Decoded content of a PCX file written by dorvex.
struct DecodedPcx {
  Bytes header;              // 128 bytes
  std::uint16_t width = 0;   // xmax + 1
  std::uint16_t height = 0;  // ymax + 1
  std::vector<Bytes> rows;   // palette indices, one vector per row
  Bytes trailer;             // marker byte and palette, 769 bytes
};
// Decodes `file`; nullopt (with a test failure recorded) if it is malformed:
// a run crossing a row, a row not of the stated width, data left over.
std::optional<DecodedPcx> decode_pcx(const Bytes& file);

// The 768 bytes of an output palette as the run with the built-in palette
// produces it.
OutputPalette default_output_palette();
// The same 768 bytes as a byte vector.
Bytes default_palette_bytes();

struct RunResult {
  int exit_status = -1;  // -1 if the child did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};
struct RunOptions {
  std::string cwd;                               // directory to run in
  std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE for the child, SIGXFSZ ignored
  std::optional<std::uint64_t> open_file_limit;  // RLIMIT_NOFILE for the child, which inherits no other descriptors
  int timeout_seconds = 60;
  // Variables set in the child's environment, or removed from it where no
  // value is given.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};
// Options for a plain run in `cwd`.
inline RunOptions in_dir(const std::string& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return o;
}
// In a forked child: replaces the process with the built dorvex binary (or
// the copy of it at `program`) and `args` (argument 1 onward); exits with 127
// if that fails.
[[noreturn]] void exec_dorvex(const std::vector<std::string>& args, const std::string& program = DORVEX_BINARY);

// Runs the built dorvex binary with `args` (argument 1 onward).
RunResult run_dorvex(const std::vector<std::string>& args, const RunOptions& options);

}  // namespace dorvex::test
