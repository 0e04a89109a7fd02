/*
 * Finds external image programs, runs them on a file and turns their output into pixels the tests
 * can compare. The finders return an ExternalTool that is looked up once and kept for the process,
 * including the reason when nothing was found. The decoders hand that tool to run_tool, have the
 * image written as PPM into the caller's work directory, and read it back through parse_ppm. A
 * failed decode is recorded as a test failure and returned as nullopt, so callers need only stop.
 */
#include "support/image_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

// POSIX leaves this declaration to the program; run_tool passes it on so that tools inherit the
// tests' environment.
extern char** environ;

namespace dorvex::test {

namespace {

bool is_executable(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts. The regular-file test is needed because
  // directories usually carry execute permission too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Full paths of `name` in the PATH directories, in PATH order.
std::vector<std::string> on_path(const std::string& name) {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH element traditionally means the current directory; it is skipped here.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (is_executable(candidate)) found.push_back(candidate);
  }
  return found;
}

// True if the file begins with "#!".
bool is_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[2] = {};
  // A file shorter than two bytes fails the read and so is no script.
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

std::string slurp(const std::string& path) {
  // A missing file reads as empty text, which covers the error file of a tool that never started.
  if (!file_exists(path)) return "";
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The tool must have been found: with an empty command the first argument would take the program's
// place. Standard error goes to a file rather than a pipe, so a tool that writes a lot cannot
// block while this function waits for it.
ToolResult run_tool(const ExternalTool& tool, const std::vector<std::string>& args, const std::string& stdout_path) {
  ScratchDir err_dir;
  const std::string err_path = err_dir.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words = tool.command;
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must not change until the spawn is done.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolResult result;
  // posix_spawn does not search PATH, so the command has to begin with a path, as the finders
  // provide. If the start fails, exit_status keeps its -1, the same value a tool ended by a signal
  // gets.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.err = slurp(err_path);
  return result;
}

const ExternalTool& netpbm(const std::string& name) {
  // References to map elements stay valid when others are added, so a returned tool can be held
  // across later lookups.
  static std::map<std::string, ExternalTool> tools;
  auto it = tools.find(name);
  if (it == tools.end()) {
    ExternalTool t;
    const auto paths = on_path(name);
    if (paths.empty()) {
      t.missing = "netpbm's " + name + " is not on PATH";
    } else {
      t.command = {paths.front()};
    }
    it = tools.emplace(name, t).first;
  }
  return it->second;
}

const ExternalTool& imagemagick() {
  static const ExternalTool tool = [] {
    ExternalTool t;
    // A program called "convert" may be something else altogether, or a
    // script in front of one: only a program (not a script) that names
    // itself ImageMagick counts. Debian's own copy is tried first.
    std::vector<std::string> candidates = {"/usr/bin/magick", "/usr/bin/convert"};
    for (const char* name : {"magick", "convert"}) {
      for (const std::string& path : on_path(name)) candidates.push_back(path);
    }
    for (const std::string& path : candidates) {
      if (!is_executable(path) || is_script(path)) continue;
      ExternalTool candidate;
      candidate.command = {path};
      ScratchDir dir;
      // run_tool can keep standard output only in a file, so the version text takes that way.
      const ToolResult r = run_tool(candidate, {"-version"}, dir.file("version"));
      if (r.exit_status == 0 && slurp(dir.file("version")).find("ImageMagick") != std::string::npos) return candidate;
    }
    t.missing = "ImageMagick (a magick or convert program that reports ImageMagick) is not installed";
    return t;
  }();
  return tool;
}

const ExternalTool& pillow() {
  static const ExternalTool tool = [] {
    ExternalTool t;
    // A fixed path, not a PATH search, so an active virtual environment's interpreter is not
    // picked up in its place.
    const std::string python = "/usr/bin/python3";
    if (!is_executable(python)) {
      t.missing = python + " is missing";
      return t;
    }
    ExternalTool candidate;
    candidate.command = {python};
    if (run_tool(candidate, {"-c", "import PIL.Image"}).exit_status != 0) {
      t.missing = "Pillow cannot be imported by " + python;
      return t;
    }
    return candidate;
  }();
  return tool;
}

std::optional<RgbImage> parse_ppm(const Bytes& file) {
  std::size_t pos = 0;
  // Reads the next header number, skipping whitespace and comments from # to the end of the line.
  // It stops on the byte after the last digit and gives nullopt at the end of the file or on a
  // non-digit.
  auto token = [&]() -> std::optional<unsigned long> {
    while (pos < file.size()) {
      if (file[pos] == '#') {
        while (pos < file.size() && file[pos] != '\n') ++pos;
      } else if (std::isspace(file[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    if (pos >= file.size() || !std::isdigit(file[pos])) return std::nullopt;
    unsigned long v = 0;
    while (pos < file.size() && std::isdigit(file[pos])) v = v * 10 + (file[pos++] - '0');
    return v;
  };
  if (file.size() < 2 || file[0] != 'P' || file[1] != '6') {
    ADD_FAILURE() << "not a binary PPM file (" << file.size() << " bytes)";
    return std::nullopt;
  }
  pos = 2;
  // Declarators are initialized from left to right, so the three calls read width, height and
  // maxval in file order.
  const auto w = token(), h = token(), m = token();
  if (!w || !h || !m || *m == 0 || *m > 65535 || pos >= file.size()) {
    ADD_FAILURE() << "bad PPM header";
    return std::nullopt;
  }
  ++pos;  // the one whitespace byte after maxval
  RgbImage img;
  img.width = static_cast<unsigned>(*w);
  img.height = static_cast<unsigned>(*h);
  img.maxval = static_cast<unsigned>(*m);
  const std::size_t bytes_per_sample = img.maxval > 255 ? 2 : 1;
  const std::size_t count = 3 * std::size_t{img.width} * img.height;
  // The length is checked before the samples are allocated. Bytes beyond the first image are
  // ignored.
  if (file.size() - pos < count * bytes_per_sample) {
    ADD_FAILURE() << "PPM data short";
    return std::nullopt;
  }
  img.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Two-byte samples are stored high byte first: 0x01 0x02 becomes 258.
    img.samples[i] = bytes_per_sample == 1 ? file[pos + i]
                                           : static_cast<std::uint16_t>(file[pos + 2 * i] << 8 | file[pos + 2 * i + 1]);
  }
  return img;
}

// Adding half of maxval rounds to the nearest level. With maxval 255, sample 4 gives (124 + 127) /
// 255 = 0 and sample 5 gives (155 + 127) / 255 = 1. maxval must not be 0, which parse_ppm already
// rejects.
unsigned to_level(unsigned sample, unsigned maxval) { return (sample * 31u + maxval / 2u) / maxval; }

std::optional<PillowImage> decode_with_pillow(const std::string& path, const std::string& work_dir) {
  static const char* const script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "im.load()\n"
      "print(im.mode)\n"
      "im.convert('RGB').save(sys.argv[2], 'PPM')\n"
      "if im.mode == 'P':\n"
      "    open(sys.argv[3], 'wb').write(bytes(im.getpalette()))\n"
      "    open(sys.argv[4], 'wb').write(im.tobytes())\n";
  const std::string ppm = work_dir + "/pillow.ppm", pal = work_dir + "/pillow.pal", idx = work_dir + "/pillow.idx";
  const std::string mode_file = work_dir + "/pillow.mode";
  // With -c, Python puts "-c" in sys.argv[0], so path is argv[1] and the output files follow. The
  // printed mode is captured through standard output.
  const ToolResult r = run_tool(pillow(), {"-c", script, path, ppm, pal, idx}, mode_file);
  if (r.exit_status != 0) {
    ADD_FAILURE() << "Pillow could not read " << path << ": " << r.err;
    return std::nullopt;
  }
  PillowImage out;
  // print ends the mode with a newline, which has to go before the comparison with "P" below.
  out.mode = slurp(mode_file);
  while (!out.mode.empty() && std::isspace(static_cast<unsigned char>(out.mode.back()))) out.mode.pop_back();
  auto rgb = parse_ppm(read_file(ppm));
  if (!rgb) return std::nullopt;
  out.rgb = std::move(*rgb);
  // The script writes these two files for mode P alone; reading them for another mode could pick
  // up leftovers in work_dir.
  if (out.mode == "P") {
    out.palette = read_file(pal);
    out.indices = read_file(idx);
  }
  return out;
}

std::optional<RgbImage> decode_with_imagemagick(const std::string& path, const std::string& work_dir) {
  const std::string ppm = work_dir + "/magick.ppm";
  // The ppm: prefix sets the format regardless of the file name, and the image goes to that file,
  // so standard output is discarded.
  const ToolResult r = run_tool(imagemagick(), {path, "-auto-orient", "-depth", "8", "ppm:" + ppm});
  if (r.exit_status != 0) {
    ADD_FAILURE() << "ImageMagick could not read " << path << ": " << r.err;
    return std::nullopt;
  }
  return parse_ppm(read_file(ppm));
}

std::optional<Bytes> imagemagick_colormap(const std::string& path) {
  ScratchDir dir;
  const std::string info = dir.file("info");
  const ToolResult r = run_tool(imagemagick(), {path, "-verbose", "info:" + info});
  if (r.exit_status != 0) {
    ADD_FAILURE() << "ImageMagick could not describe " << path << ": " << r.err;
    return std::nullopt;
  }
  // Lines after "Colormap:" look like "    12: (  0, 12,168) #000CA8 ...".
  std::stringstream lines(slurp(info));
  Bytes map;
  bool in_map = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Colormap:") != std::string::npos) {
      in_map = true;
      continue;
    }
    if (!in_map) continue;
    unsigned n = 0;
    double red = 0, green = 0, blue = 0;
    // The first line after the heading that is not an entry ends the map. Output without a
    // "Colormap:" line therefore gives an empty map, not nullopt.
    if (std::sscanf(line.c_str(), " %u: ( %lf , %lf , %lf )", &n, &red, &green, &blue) != 4) break;
    // Three bytes are stored per entry, so with 36 bytes in the map the next index must be 12.
    if (n != map.size() / 3) {
      ADD_FAILURE() << "colormap entry " << n << " out of order";
      return std::nullopt;
    }
    // Components are read as doubles, and adding 0.5 before the cast rounds them: 167.6 becomes
    // 168.
    for (double v : {red, green, blue}) map.push_back(static_cast<std::uint8_t>(v + 0.5));
  }
  return map;
}

std::optional<RgbImage> decode_with_netpbm(const std::string& program, const std::string& path,
                                           const std::string& work_dir) {
  // Named after the program, so the results of two converters can share one work directory. The
  // converter writes its image to standard output, which run_tool sends to this file.
  const std::string ppm = work_dir + "/" + program + ".ppm";
  const ToolResult r = run_tool(netpbm(program), {path}, ppm);
  if (r.exit_status != 0) {
    ADD_FAILURE() << program << " could not read " << path << ": " << r.err;
    return std::nullopt;
  }
  return parse_ppm(read_file(ppm));
}

}  // namespace dorvex::test
