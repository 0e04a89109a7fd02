// The sample of a lone file's pixels that the default thread count is judged
// on before any thread starts (quantize/cycle_sample.hpp): a few stretches of
// pixel words, read where they lie in the file, as stored.
#pragma once

#include <cstdint>
#include <string>

namespace dorvex {

// Reads into `words` (2 x kSamplePixels bytes) kSampleStretches stretches of
// kSampleStretchPixels pixel words spread evenly over the pixels of the file
// `name` (relative to the directory `directory_fd`), the first at its first
// pixel and the last ending at its last. The words are as stored (rows
// bottom up, or with the column that is not converted), which changes
// nothing the sample tells. False if the file cannot be opened or read, or is
// not an uncompressed TGA file of 15 or 16 bits with a stretch's pixels or
// more (a run-length file is left out: one whose runs repeat cheaply is
// small).
bool read_file_sample(int directory_fd, const std::string& name, std::uint8_t* words);

}  // namespace dorvex
