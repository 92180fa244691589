#pragma once

// Reads of copy-on-write B-trees through a PageSource. No locks, no state between calls.

#include <bit>
#include <cstdint>
#include <optional>

#include "vellistor/store.hpp"

namespace vellistor::detail {

inline constexpr int kMaxDepth = 64;

// Byte-wise key order (unsigned bytes, the shorter first on a common prefix), inlined: it is
// the innermost operation of every lookup.
inline bool key_less(BytesView a, BytesView b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t u, v;
    __builtin_memcpy(&u, x + i, 8);
    __builtin_memcpy(&v, y + i, 8);
    if (u != v) {
      if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(u) < __builtin_bswap64(v);
      return u < v;
    }
  }
  for (; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i];
  return a.size() < b.size();
}

// Number of separators <= key: the child to descend into.
std::size_t child_index(const std::vector<BytesView>& separators, BytesView key);
// The same for a branch page, through its search index when it has one.
std::size_t child_index(const Page& branch, BytesView key);
// Position of the first entry of a leaf page whose key is not below `key`.
std::size_t leaf_lower_bound(const Page& leaf, BytesView key);

// A found entry's value; it points into `page`, which the result keeps alive, or, with no
// page, into a leaf read in place, whose bytes last as long as the transaction.
struct Found {
  PageRef page;
  ValueRef value;
  const std::uint8_t* entry = nullptr;  // where the entry begins in a leaf read in place
};
Result<std::optional<Found>> tree_get(PageSource& src, std::uint64_t root, BytesView key);
Result<Bytes> read_value(PageSource& src, const ValueRef& v);
// True when the scan ran to its end, false when the visitor stopped it.
Result<bool> tree_scan(PageSource& src, std::uint64_t page, const KeyBound& lower, const KeyBound& upper,
                       std::optional<BytesView> prefix, bool reverse, const ScanVisitor& visit, int depth);
Result<bool> tree_scan_from_root(PageSource& src, std::uint64_t root, const KeyBound& lower,
                                 const KeyBound& upper, std::optional<BytesView> prefix, bool reverse,
                                 const ScanVisitor& visit);
// Entries between the bounds, counted without visiting those of leaves that lie wholly inside.
Result<std::uint64_t> tree_count(PageSource& src, std::uint64_t page, const KeyBound& lower, const KeyBound& upper,
                                 int depth = 0);
// Root of the named tree, 0 when the directory has no entry for it.
Result<std::uint64_t> tree_root(PageSource& src, std::uint64_t directory_root, BytesView name);

}  // namespace vellistor::detail
