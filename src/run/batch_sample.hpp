// The sample of a batch's pixels that the default thread count is judged on
// before any thread starts (quantize/cycle_sample.hpp): a few stretches of
// pixel words, read where they lie in the files, as stored.
#pragma once

#include <cstdint>

#include "run/file_search.hpp"

namespace dorvex {

// Reads into `words` (2 x kSamplePixels bytes) kSampleStretches stretches of
// kSampleStretchPixels pixel words spread evenly over the files of `search`
// taken one after another, each file counting the same: the first stretch
// at the first file's first pixel, the last ending at the last file's last,
// a lone file's spread over it. The words are as stored (rows bottom up or
// with the column left out, which changes nothing the sample tells). False if
// a file a stretch falls in cannot be opened or read, or is not an
// uncompressed TGA file of 15 or 16 bits with a stretch's pixels or more
// (run-length files are left out: one whose runs repeat cheaply is small).
bool read_batch_sample(const SearchResult& search, std::uint8_t* words);

}  // namespace dorvex
