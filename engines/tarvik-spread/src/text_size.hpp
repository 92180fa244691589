// Upper bounds on the JSON text of a byte string, a check and a write, as the mesh writes them
// (a byte takes at most four characters): what sizes a staged part and the room of a record.
#pragma once

#include <cstddef>

#include "tarvik-storage/shard.hpp"

namespace tarvik::spread {

inline std::size_t bytes_text_size(std::size_t n) { return 4 * n + 2; }
inline std::size_t bound_text_size(const Bound& b) { return 16 + bytes_text_size(b.key.size()); }
inline std::size_t check_text_size(const Check& c) {
  if (const auto* k = std::get_if<KeyCheck>(&c)) return 96 + k->tree.size() + bytes_text_size(k->key.size());
  const auto& r = std::get<RangeCheck>(c);
  return 112 + r.tree.size() + bound_text_size(r.start) + bound_text_size(r.end);
}
inline std::size_t write_text_size(const Write& w) {
  return 12 + w.tree.size() + bytes_text_size(w.key.size()) + (w.value ? bytes_text_size(w.value->size()) : 4);
}

}  // namespace tarvik::spread
