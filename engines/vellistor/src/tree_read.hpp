#pragma once

// Reads of copy-on-write B-trees through a PageSource. No locks, no state between calls.

#include <cstdint>
#include <optional>

#include "vellistor/store.hpp"

namespace vellistor::detail {

inline constexpr int kMaxDepth = 64;

// Number of separators <= key: the child to descend into.
std::size_t child_index(const std::vector<BytesView>& separators, BytesView key);

// A found entry's value; it points into `page`, which the result keeps alive.
struct Found {
  PageRef page;
  ValueRef value;
};
Result<std::optional<Found>> tree_get(PageSource& src, std::uint64_t root, BytesView key);
Result<Bytes> read_value(PageSource& src, const ValueRef& v);
// True when the scan ran to its end, false when the visitor stopped it.
Result<bool> tree_scan(PageSource& src, std::uint64_t page, const KeyBound& lower, const KeyBound& upper,
                       std::optional<BytesView> prefix, bool reverse, const ScanVisitor& visit, int depth);
Result<bool> tree_scan_from_root(PageSource& src, std::uint64_t root, const KeyBound& lower,
                                 const KeyBound& upper, std::optional<BytesView> prefix, bool reverse,
                                 const ScanVisitor& visit);
// Root of the named tree, 0 when the directory has no entry for it.
Result<std::uint64_t> tree_root(PageSource& src, std::uint64_t directory_root, BytesView name);

}  // namespace vellistor::detail
