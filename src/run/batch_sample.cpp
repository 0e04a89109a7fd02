#include "run/batch_sample.hpp"

#include <algorithm>
#include <cstddef>

#include "common/byte_source.hpp"
#include "common/posix_file.hpp"
#include "image/tga_reader.hpp"
#include "quantize/cycle_sample.hpp"

namespace dorvex {

namespace {

// A file of the batch opened for its stretches.
struct SampledFile {
  SizedFile file;
  TgaLayout tga;
  std::uint64_t pixels = 0;  // stored pixel words
};

// Opens `name` as a sampled file; false where it cannot give a stretch.
bool open_sampled(const SearchResult& search, const std::string& name, SampledFile& out) {
  out.file.fd = open_regular_file_at(search.directory.get(), name, out.file.size);
  if (!out.file.fd.valid()) return false;
  if (read_tga_header(file_source(out.file), out.tga) != TgaHeaderCheck::ok || out.tga.run_length) return false;
  out.pixels = std::uint64_t{out.tga.width} * out.tga.height;
  return out.pixels >= kSampleStretchPixels;
}

}  // namespace

bool read_batch_sample(const SearchResult& search, std::uint8_t* words) {
  const std::size_t files = search.files.size();
  if (files == 0) return false;
  // Stretch k lies k / kLast of the way through the batch: in file
  // k x files / kLast, `within` / kLast of the way through its pixels.
  constexpr std::size_t kLast = kSampleStretches - 1;
  constexpr std::size_t kStretchBytes = 2 * kSampleStretchPixels;
  SampledFile sampled;
  std::size_t open = files;  // none yet
  for (std::size_t k = 0; k < kSampleStretches; ++k) {
    const std::size_t place = k * files;
    const std::size_t f = std::min(place / kLast, files - 1);
    const std::size_t within = place - f * kLast;
    if (f != open) {
      sampled = SampledFile();
      if (!open_sampled(search, search.files[f].name, sampled)) return false;
      open = f;
    }
    const std::uint64_t first = (sampled.pixels - kSampleStretchPixels) * within / kLast;
    const auto at = static_cast<std::int64_t>(sampled.tga.pixel_offset + 2 * first);
    if (read_at(sampled.file.fd.get(), words + k * kStretchBytes, kStretchBytes, at) != kStretchBytes) return false;
  }
  return true;
}

}  // namespace dorvex
