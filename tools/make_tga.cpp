// make_tga: writes a photo-like 15/16-bit true-color TGA test image (soft
// gradients, a few blurred round shapes and a little noise), the same bytes on
// every machine for the same arguments.
//
//   make_tga OUTPUT WIDTH HEIGHT [--depth 15|16] [--bottom-up] [--seed N] [--noise PERCENT]
//
// With --depth 16 the attribute bit (bit 15) of some pixels is set, as real
// 16-bit files do; converters must ignore it. With --noise the scene is
// computed finer than the file's 5-bit levels and carries sensor noise of
// about PERCENT % of full scale per channel, as camera pictures do, before
// it is rounded to levels; without it, the levels carry a noise of one level.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  std::fputs("usage: make_tga OUTPUT WIDTH HEIGHT [--depth 15|16] [--bottom-up] [--seed N] [--noise PERCENT]\n",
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

// The pixel word at (x, y) of the scene (its gradients and shapes as the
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string output = argv[1];
  const long width = std::strtol(argv[2], nullptr, 10);
  const long height = std::strtol(argv[3], nullptr, 10);
  int depth = 16;
  bool bottom_up = false;
  std::uint32_t seed = 12345;
  double noise_percent = 0.0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--depth") == 0 && i + 1 < argc) {
      depth = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--bottom-up") == 0) {
      bottom_up = true;
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)) | 1u;
    } else if (std::strcmp(argv[i], "--noise") == 0 && i + 1 < argc) {
      noise_percent = std::strtod(argv[++i], nullptr);
      if (!(noise_percent > 0.0 && noise_percent <= 100.0)) return usage();
    } else {
      return usage();
    }
  }
  if (width < 1 || width > 65535 || height < 1 || height > 65535 || (depth != 15 && depth != 16)) return usage();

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

  std::FILE* out = std::fopen(output.c_str(), "wb");
  if (!out) {
    std::perror(output.c_str());
    return 1;
  }
  std::uint8_t header[18] = {};
  header[2] = 2;  // uncompressed true-color
  header[12] = static_cast<std::uint8_t>(width & 0xFF);
  header[13] = static_cast<std::uint8_t>(width >> 8);
  header[14] = static_cast<std::uint8_t>(height & 0xFF);
  header[15] = static_cast<std::uint8_t>(height >> 8);
  header[16] = static_cast<std::uint8_t>(depth);
  header[17] = bottom_up ? 0x00 : 0x20;
  std::fwrite(header, 1, sizeof header, out);

  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 2);
  for (long file_row = 0; file_row < height; ++file_row) {
    const std::int64_t y = bottom_up ? height - 1 - file_row : file_row;
    for (std::int64_t x = 0; x < width; ++x) {
      if (noise_percent > 0.0) {
        unsigned word = noisy_pixel(x, y, width, height, shapes, noise_percent, state);
        if (depth == 16 && (next_random(state) >> 24) % 5 == 0) word |= 0x8000u;
        row[static_cast<std::size_t>(2 * x)] = static_cast<std::uint8_t>(word & 0xFF);
        row[static_cast<std::size_t>(2 * x + 1)] = static_cast<std::uint8_t>(word >> 8);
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
      if (depth == 16 && (noise >> 24) % 5 == 0) word |= 0x8000u;
      row[static_cast<std::size_t>(2 * x)] = static_cast<std::uint8_t>(word & 0xFF);
      row[static_cast<std::size_t>(2 * x + 1)] = static_cast<std::uint8_t>(word >> 8);
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  if (std::fclose(out) != 0) {
    std::perror(output.c_str());
    return 1;
  }
  return 0;
}
