#pragma once

// Small helpers between the share's record types and the page store's own.

#include <cstdint>
#include <string>

#include "tarvik-storage/key_range.hpp"
#include "vellistor/store.hpp"

namespace tarvik::spread {

inline vellistor::KeyBound store_bound(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return vellistor::KeyBound::included(b.key);
    case Bound::Kind::Excluded: return vellistor::KeyBound::excluded(b.key);
    case Bound::Kind::Unbounded: break;
  }
  return vellistor::KeyBound::unbounded();
}

inline vellistor::ScanOptions scan_order(bool reverse) {
  vellistor::ScanOptions o;
  o.reverse = reverse;
  return o;
}

// Sequence keys of append-ordered trees: 8 bytes, big-endian.
inline std::string sequence_key(std::uint64_t n) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(n >> (56 - 8 * i));
  return k;
}
inline std::uint64_t sequence_of(std::string_view key) {
  std::uint64_t n = 0;
  for (char c : key) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

}  // namespace tarvik::spread
