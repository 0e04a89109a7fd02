#include "palette/parallel_quantizer.hpp"

namespace dorvex {

// One thread: the span goes through quantize_row as it stands.
struct ParallelQuantizer::Team {
  unsigned threads = 1;
  SpeculationStats stats;
};

ParallelQuantizer::ParallelQuantizer(unsigned /*threads*/) : team_(std::make_unique<Team>()) {}

ParallelQuantizer::~ParallelQuantizer() = default;

unsigned ParallelQuantizer::threads() const { return team_->threads; }

void ParallelQuantizer::quantize(const std::uint8_t* words, std::size_t count, PaletteIndex* indices,
                                 const InverseColorMap& map, const DitherTable& table, bool no_dither,
                                 DitherError& error) {
  if (!no_dither) team_->stats.pixels += count;
  quantize_row(words, count, indices, map, table, no_dither, error);
}

SpeculationStats ParallelQuantizer::stats() const { return team_->stats; }

}  // namespace dorvex
