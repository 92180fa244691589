#pragma once

// Little-endian loads and stores; the file format is little-endian whatever the host is.

#include <bit>
#include <cstdint>
#include <cstring>

namespace vellistor {

template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const std::uint8_t* p) { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) { return load_le<std::uint64_t>(p); }
inline void store_u16(std::uint8_t* p, std::uint16_t v) { store_le(p, v); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) { store_le(p, v); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) { store_le(p, v); }

// Up to 8 bytes as a big-endian number, zero-padded on the right: numbers compare as the
// byte strings do, except that a shorter string ties with its zero-padded longer forms.
inline std::uint64_t load_be_padded(const void* p, std::size_t n) {
  std::uint64_t v;
  if (n >= 8) {
    std::memcpy(&v, p, 8);  // the usual key: one load, not a copy of a length known only now
  } else {
    std::uint8_t b[8] = {};
    std::memcpy(b, p, n);
    std::memcpy(&v, b, 8);
  }
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace vellistor
