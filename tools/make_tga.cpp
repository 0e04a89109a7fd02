// make_tga: writes a photo-like 15/16-bit true-color TGA test image (soft
// gradients, a few blurred round shapes and a little noise), or with --scene
// a small ray-traced picture, the same bytes on every machine for the same
// arguments.
//
//   make_tga OUTPUT WIDTH HEIGHT [--depth 15|16] [--bottom-up] [--seed N]
//            [--rle] [--scene day|dusk|close] [--noise PERCENT]
//
// With --depth 16 the attribute bit (bit 15) of some pixels is set (of every
// pixel of a scene), as real 16-bit files do; converters must ignore it.
// With --rle the file is run-length compressed (image type 10), with packets
// that end at row ends. With --noise the image is computed finer than the
// file's 5-bit levels and carries sensor noise of about PERCENT % of full
// scale per channel, as camera pictures do, before it is rounded to levels;
// without it, the levels carry a noise of one level.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/tga_writer.hpp"

namespace {

struct Shape {
  std::int64_t cx, cy, radius;
  int dr, dg, db;  // color added at the centre, fading to 0 at the edge
};

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

int clamp_level(std::int64_t v) { return v < 0 ? 0 : (v > 31 ? 31 : static_cast<int>(v)); }

int usage() {
  std::fputs(
      "usage: make_tga OUTPUT WIDTH HEIGHT [--depth 15|16] [--bottom-up] [--seed N] [--rle] [--scene "
      "day|dusk|close] [--noise PERCENT]\n",
      stderr);
  return 2;
}

// Fixed-point levels: 256 steps to one level of the file.
constexpr std::int64_t kFine = 256;

// A normal-like deviate with a standard deviation of `deviation`, from the
// sum of four uniform draws (integers only, so every machine gives the same).
std::int64_t sensor_deviate(std::uint32_t& state, std::int64_t deviation) {
  std::int64_t sum = 0;
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t draw = next_random(state);
    sum += static_cast<std::int64_t>(draw & 0xFFFFu) + static_cast<std::int64_t>(draw >> 16);
  }
  // Four uniform draws of 0..65535 have a standard deviation of 37,837.
  return (sum - 2 * 65535) * deviation / 37837;
}

// The pixel word at (x, y) of the image (its gradients and shapes as the
// plain image has them, but in fine steps) with sensor noise of `percent` % of
// full scale in each channel.
unsigned noisy_pixel(std::int64_t x, std::int64_t y, long width, long height, const std::vector<Shape>& shapes,
                     double percent, std::uint32_t& state) {
  std::int64_t r = 4 * kFine + (x * 20 * kFine) / width;
  std::int64_t g = 6 * kFine + (y * 18 * kFine) / height;
  std::int64_t b = 24 * kFine - ((x + y) * 16 * kFine) / (width + height);
  for (const Shape& s : shapes) {
    const std::int64_t dx = x - s.cx, dy = y - s.cy;
    const std::int64_t d2 = dx * dx + dy * dy, r2 = s.radius * s.radius;
    if (d2 < r2) {
      const std::int64_t weight = r2 - d2;
      r += s.dr * kFine * weight / r2;
      g += s.dg * kFine * weight / r2;
      b += s.db * kFine * weight / r2;
    }
  }
  const auto deviation = static_cast<std::int64_t>(percent / 100.0 * 31.0 * static_cast<double>(kFine));
  const auto level = [&](std::int64_t fine) {
    const std::int64_t v = fine + sensor_deviate(state, deviation) + kFine / 2;
    return clamp_level(v < 0 ? -1 : v / kFine);
  };
  const int lr = level(r), lg = level(g), lb = level(b);
  return static_cast<unsigned>(lr << 10 | lg << 5 | lb);
}

// A TGA file being written, row by row in file order.
class TgaOut {
 public:
  // Opens `path` and writes the header of a `width` x `height` file of
  // `depth` bits, rows bottom first if `bottom_up`, run-length with `rle`.
  TgaOut(const std::string& path, long width, long height, int depth, bool bottom_up, bool rle)
      : path_(path),
        file_(std::fopen(path.c_str(), "wb")),
        width_(static_cast<std::size_t>(width)),
        rle_(rle),
        coded_(dorvex::tga_row_bound(width_)) {
    if (!file_) return;
    const auto header = dorvex::tga_file_header(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                                static_cast<std::uint8_t>(depth), rle, !bottom_up);
    written_ = std::fwrite(header.data(), 1, header.size(), file_) == header.size();
  }
  TgaOut(const TgaOut&) = delete;
  TgaOut& operator=(const TgaOut&) = delete;
  ~TgaOut() {
    if (file_) std::fclose(file_);
  }

  // True if the file is open.
  explicit operator bool() const { return file_ != nullptr; }

  // Writes the next row of `width` pixel words in file order, `mark` set in
  // each.
  void row(const std::uint16_t* words, std::uint16_t mark) {
    const std::size_t n = dorvex::encode_tga_row(words, width_, mark, rle_, coded_.data());
    written_ = written_ && std::fwrite(coded_.data(), 1, n, file_) == n;
  }

  // Closes the file; returns the exit status: 0, or 1 after saying why if a
  // write or the close failed.
  int finish() {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (closed && written_) return 0;
    std::perror(path_.c_str());
    return 1;
  }

 private:
  std::string path_;
  std::FILE* file_;
  std::size_t width_;
  bool rle_;
  bool written_ = false;
  std::vector<std::uint8_t> coded_;
};

// ---------------------------------------------------------------------------
// The ray-traced scenes (--scene): shaded spheres over a checkered floor
// under a sky gradient, lit by a round light that casts soft shadows, with
// mirror reflections. Every number is a double computed with +, -, *, / and
// sqrt only, which IEEE 754 rounds exactly, and the build keeps the compiler
// from fusing them (-ffp-contract=off): the same bytes on every machine.

struct Vec {
  double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
Vec tint(Vec a, Vec b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec unit(Vec a) { return a * (1.0 / std::sqrt(dot(a, a))); }
Vec mix(Vec a, Vec b, double t) { return a * (1.0 - t) + b * t; }

struct Ball {
  Vec centre;
  double radius;
  Vec colour;
  double mirror;  // share of the colour that is reflection
};

struct Scene {
  Vec eye, target;
  Vec sky_top, sky_horizon;
  Vec light;  // centre of a round, horizontal light
  double light_radius;
  Vec light_colour, ambient;
  Vec floor_dark, floor_light;
  double floor_mirror;
  std::vector<Ball> balls;
};

std::optional<Scene> scene_named(const std::string& name) {
  // The same five balls in every scene: red, a mirror, blue, green, gold.
  const std::vector<Ball> balls = {
      {{-1.5, 0.8, 0.6}, 0.8, {0.85, 0.18, 0.12}, 0.1}, {{0.5, 1.1, 1.6}, 1.1, {0.92, 0.92, 0.95}, 0.85},
      {{1.55, 0.5, -0.7}, 0.5, {0.15, 0.35, 0.9}, 0.2}, {{-0.45, 0.35, -1.3}, 0.35, {0.2, 0.75, 0.25}, 0.05},
      {{2.9, 0.7, 2.4}, 0.7, {0.95, 0.75, 0.15}, 0.3},
  };
  Scene scene{.eye = {0.0, 1.7, -6.0},
              .target = {0.2, 0.8, 0.5},
              .sky_top = {0.18, 0.36, 0.85},
              .sky_horizon = {0.75, 0.85, 0.97},
              .light = {-5.0, 6.5, 3.5},
              .light_radius = 1.3,
              .light_colour = {0.95, 0.9, 0.8},
              .ambient = {0.12, 0.14, 0.2},
              .floor_dark = {0.1, 0.1, 0.12},
              .floor_light = {0.85, 0.85, 0.8},
              .floor_mirror = 0.25,
              .balls = balls};
  if (name == "day") return scene;
  if (name == "dusk") {
    // A low, warm light ahead, seen from the left.
    scene.eye = {-4.5, 2.2, -4.5};
    scene.target = {0.4, 0.6, 0.8};
    scene.sky_top = {0.08, 0.1, 0.35};
    scene.sky_horizon = {0.98, 0.55, 0.25};
    scene.light = {6.0, 2.6, 5.0};
    scene.light_radius = 0.9;
    scene.light_colour = {1.0, 0.7, 0.45};
    scene.ambient = {0.1, 0.07, 0.12};
    scene.floor_dark = {0.18, 0.1, 0.08};
    scene.floor_light = {0.8, 0.62, 0.45};
    scene.floor_mirror = 0.3;
    return scene;
  }
  if (name == "close") {
    // Close to the mirror ball, on a green and white floor.
    scene.eye = {1.2, 1.0, -2.2};
    scene.target = {0.3, 0.9, 1.4};
    scene.light = {-4.0, 5.0, 5.0};
    scene.light_radius = 1.6;
    scene.floor_dark = {0.05, 0.2, 0.1};
    scene.floor_mirror = 0.15;
    return scene;
  }
  return std::nullopt;
}

struct Hit {
  double t = 1e30;
  int ball = -1;  // -1: the floor (if t was set)
};

// The nearest thing the ray from `origin` along unit `dir` meets, if any.
std::optional<Hit> nearest(const Scene& scene, Vec origin, Vec dir) {
  Hit hit;
  bool found = false;
  if (dir.y < -1e-9) {
    hit.t = -origin.y / dir.y;
    found = hit.t > 1e-6;
    if (!found) hit.t = 1e30;
  }
  for (std::size_t i = 0; i < scene.balls.size(); ++i) {
    const Ball& b = scene.balls[i];
    const Vec oc = origin - b.centre;
    const double half_b = dot(oc, dir), c = dot(oc, oc) - b.radius * b.radius;
    const double disc = half_b * half_b - c;
    if (disc <= 0) continue;
    double t = -half_b - std::sqrt(disc);
    if (t <= 1e-6) t = -half_b + std::sqrt(disc);
    if (t > 1e-6 && t < hit.t) {
      hit = {t, static_cast<int>(i)};
      found = true;
    }
  }
  return found ? std::optional<Hit>(hit) : std::nullopt;
}

// x to the power 2^n.
double square_times(double x, int n) {
  for (int i = 0; i < n; ++i) x *= x;
  return x;
}

Vec sky(const Scene& scene, Vec dir) {
  const double up = dir.y > 0 ? dir.y : 0.0;
  const Vec towards_light = unit(scene.light - scene.eye);
  const double glow = dot(dir, towards_light) > 0 ? square_times(dot(dir, towards_light), 7) : 0.0;
  return mix(scene.sky_horizon, scene.sky_top, std::sqrt(up)) + scene.light_colour * (0.6 * glow);
}

// The share of the light (sampled on a 5 by 5 grid over its disc, shifted
// by `jitter`) that `point` sees.
double light_seen(const Scene& scene, Vec point, double jitter_u, double jitter_v) {
  int seen = 0, samples = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      const double u = (i - 2 + jitter_u) / 2.5, v = (j - 2 + jitter_v) / 2.5;
      if (u * u + v * v > 1.0) continue;
      ++samples;
      const Vec target = scene.light + Vec{u * scene.light_radius, 0.0, v * scene.light_radius};
      const Vec to = target - point;
      const double distance = std::sqrt(dot(to, to));
      const auto blocker = nearest(scene, point, to * (1.0 / distance));
      if (!blocker || blocker->ball < 0 || blocker->t > distance) ++seen;
    }
  }
  return samples ? static_cast<double>(seen) / samples : 1.0;
}

// The colour the ray from `origin` along unit `dir` brings back.
Vec trace(const Scene& scene, Vec origin, Vec dir, int bounces, double jitter_u, double jitter_v) {
  const auto hit = nearest(scene, origin, dir);
  if (!hit) return sky(scene, dir);
  const Vec point = origin + dir * hit->t;
  Vec normal{0.0, 1.0, 0.0}, colour;
  double mirror = scene.floor_mirror;
  if (hit->ball >= 0) {
    const Ball& b = scene.balls[static_cast<std::size_t>(hit->ball)];
    normal = (point - b.centre) * (1.0 / b.radius);
    colour = b.colour;
    mirror = b.mirror;
  } else {
    const bool dark = (static_cast<long>(std::floor(point.x)) + static_cast<long>(std::floor(point.z))) % 2 != 0;
    colour = dark ? scene.floor_dark : scene.floor_light;
  }
  const Vec to_light = unit(scene.light - point);
  const double facing = dot(normal, to_light) > 0 ? dot(normal, to_light) : 0.0;
  const double seen = facing > 0 ? light_seen(scene, point, jitter_u, jitter_v) : 0.0;
  const Vec reflected = dir - normal * (2.0 * dot(dir, normal));
  const double shine = dot(reflected, to_light) > 0 ? square_times(dot(reflected, to_light), 6) : 0.0;
  Vec result = tint(colour, scene.ambient + scene.light_colour * (facing * seen));
  if (hit->ball >= 0) result = result + scene.light_colour * (0.7 * shine * seen);
  if (mirror > 0 && bounces > 0) {
    result = mix(result, trace(scene, point, reflected, bounces - 1, jitter_u, jitter_v), mirror);
  }
  if (hit->ball < 0) result = mix(result, scene.sky_horizon, hit->t / (hit->t + 30.0));  // haze
  return result;
}

// A level 0..31 of a linear light value, gamma 2 (square root).
unsigned scene_level(double linear) {
  const double v = linear <= 0 ? 0.0 : (linear >= 1 ? 1.0 : std::sqrt(linear));
  return static_cast<unsigned>(v * 31.0 + 0.5);
}

// The scene as 15-bit pixel words, top row first, each pixel the mean of 3 by
// 3 rays.
std::vector<std::uint16_t> render_scene(const Scene& scene, long width, long height) {
  const Vec forward = unit(scene.target - scene.eye);
  const Vec right = unit(cross({0.0, 1.0, 0.0}, forward));
  const Vec up = cross(forward, right);
  const double half_height = 0.62, half_width = half_height * static_cast<double>(width) / static_cast<double>(height);
  std::vector<std::uint16_t> words;
  words.reserve(static_cast<std::size_t>(width * height));
  std::uint32_t state = 2463534242u;
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      Vec sum{0.0, 0.0, 0.0};
      for (int sy = 0; sy < 3; ++sy) {
        for (int sx = 0; sx < 3; ++sx) {
          // Shifting the light grid a little for each ray blurs the steps
          // between its samples into a smooth penumbra.
          const double jitter_u = static_cast<double>(next_random(state) % 1024) / 1024.0 - 0.5;
          const double jitter_v = static_cast<double>(next_random(state) % 1024) / 1024.0 - 0.5;
          const double u = ((static_cast<double>(x) + (sx + 0.5) / 3.0) / static_cast<double>(width) * 2.0 - 1.0);
          const double v = (1.0 - (static_cast<double>(y) + (sy + 0.5) / 3.0) / static_cast<double>(height) * 2.0);
          const Vec dir = unit(forward + right * (u * half_width) + up * (v * half_height));
          sum = sum + trace(scene, scene.eye, dir, 3, jitter_u, jitter_v);
        }
      }
      sum = sum * (1.0 / 9.0);
      words.push_back(
          static_cast<std::uint16_t>(scene_level(sum.x) << 10 | scene_level(sum.y) << 5 | scene_level(sum.z)));
    }
  }
  return words;
}

// Writes the scene `name` as a TGA file; returns the exit status.
int write_scene(const std::string& output, const std::string& name, long width, long height, int depth, bool bottom_up,
                bool rle) {
  const auto scene = scene_named(name);
  if (!scene) return usage();
  const std::vector<std::uint16_t> words = render_scene(*scene, width, height);
  TgaOut out(output, width, height, depth, bottom_up, rle);
  if (!out) {
    std::perror(output.c_str());
    return 1;
  }
  // A 16-bit writer marks every pixel opaque in bit 15.
  const std::uint16_t mark = dorvex::tga_opaque_mark(static_cast<std::uint8_t>(depth));
  for (long file_row = 0; file_row < height; ++file_row) {
    const long y = bottom_up ? height - 1 - file_row : file_row;
    out.row(words.data() + static_cast<std::size_t>(y * width), mark);
  }
  return out.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string output = argv[1];
  const long width = std::strtol(argv[2], nullptr, 10);
  const long height = std::strtol(argv[3], nullptr, 10);
  int depth = 16;
  bool bottom_up = false;
  std::uint32_t seed = 12345;
  bool rle = false;
  std::string scene;
  double noise_percent = 0.0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--depth") == 0 && i + 1 < argc) {
      depth = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--bottom-up") == 0) {
      bottom_up = true;
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)) | 1u;
    } else if (std::strcmp(argv[i], "--rle") == 0) {
      rle = true;
    } else if (std::strcmp(argv[i], "--scene") == 0 && i + 1 < argc) {
      scene = argv[++i];
    } else if (std::strcmp(argv[i], "--noise") == 0 && i + 1 < argc) {
      noise_percent = std::strtod(argv[++i], nullptr);
      if (!(noise_percent > 0.0 && noise_percent <= 100.0)) return usage();
    } else {
      return usage();
    }
  }
  if (width < 1 || width > 65535 || height < 1 || height > 65535 || (depth != 15 && depth != 16)) return usage();
  if (!scene.empty()) return write_scene(output, scene, width, height, depth, bottom_up, rle);

  std::uint32_t state = seed;
  std::vector<Shape> shapes;
  for (int s = 0; s < 6; ++s) {
    const std::int64_t extent = width > height ? width : height;
    shapes.push_back(
        {static_cast<std::int64_t>(next_random(state) % static_cast<std::uint32_t>(width)),
         static_cast<std::int64_t>(next_random(state) % static_cast<std::uint32_t>(height)),
         extent / 8 + static_cast<std::int64_t>(next_random(state) % static_cast<std::uint32_t>(extent / 3 + 1)) + 1,
         static_cast<int>(next_random(state) % 31) - 12, static_cast<int>(next_random(state) % 31) - 12,
         static_cast<int>(next_random(state) % 31) - 12});
  }

  TgaOut out(output, width, height, depth, bottom_up, rle);
  if (!out) {
    std::perror(output.c_str());
    return 1;
  }
  std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
  for (long file_row = 0; file_row < height; ++file_row) {
    const std::int64_t y = bottom_up ? height - 1 - file_row : file_row;
    for (std::int64_t x = 0; x < width; ++x) {
      if (noise_percent > 0.0) {
        unsigned word = noisy_pixel(x, y, width, height, shapes, noise_percent, state);
        if (depth == 16 && (next_random(state) >> 24) % 5 == 0) word |= dorvex::kTgaAttributeBit;
        row[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(word);
        continue;
      }
      std::int64_t r = 4 + (x * 20) / width;
      std::int64_t g = 6 + (y * 18) / height;
      std::int64_t b = 24 - ((x + y) * 16) / (width + height);
      for (const Shape& s : shapes) {
        const std::int64_t dx = x - s.cx, dy = y - s.cy;
        const std::int64_t d2 = dx * dx + dy * dy, r2 = s.radius * s.radius;
        if (d2 < r2) {
          const std::int64_t weight = r2 - d2;  // soft edge: fades out quadratically
          r += s.dr * weight / r2;
          g += s.dg * weight / r2;
          b += s.db * weight / r2;
        }
      }
      const std::uint32_t noise = next_random(state);
      r += static_cast<std::int64_t>(noise % 3) - 1;
      g += static_cast<std::int64_t>((noise >> 8) % 3) - 1;
      b += static_cast<std::int64_t>((noise >> 16) % 3) - 1;
      unsigned word = static_cast<unsigned>(clamp_level(r) << 10 | clamp_level(g) << 5 | clamp_level(b));
      if (depth == 16 && (noise >> 24) % 5 == 0) word |= dorvex::kTgaAttributeBit;
      row[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(word);
    }
    // Bit 15 is set in some pixels only, as the words have it.
    out.row(row.data(), 0);
  }
  return out.finish();
}
