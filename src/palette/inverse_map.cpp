/*
 * Computes the map for an imported palette, else copies the compiled-in one.
 */
#include "palette/inverse_map.hpp"

#include <algorithm>

#include "palette/default_inverse_map.hpp"
#include "palette/nearest_map.hpp"

namespace dorvex {

void build_inverse_map(const WorkingPalette& palette, bool imported, InverseColorMap& map) {
  if (imported) {
    build_inverse_map_fast(palette, map);
  } else {
    // `palette` is not read here: the copy fits only the built-in one.
    std::copy(kDefaultInverseMap.begin(), kDefaultInverseMap.end(), map.entries.begin());
  }
}

}  // namespace dorvex
