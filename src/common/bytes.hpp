// Little-endian field access for the file formats. Fields are assembled byte
// by byte so that the code does not depend on the host's layout or alignment.
#pragma once

#include <cstdint>

namespace dorvex {

// 16-bit little-endian value stored at `p`.
inline std::uint16_t load_u16le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Stores `value` at `p` as 16-bit little-endian.
inline void store_u16le(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value & 0xFFu);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace dorvex
