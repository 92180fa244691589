#pragma once

// Where some entries of an encoded leaf begin, so that a lookup in the leaf where it lies can
// search among them and then walk only the few entries between two of them. A leaf's entries
// have no table of their places in the page (their lengths vary), so without these a lookup
// would have to walk every entry before the key.
//
// Entry i * stride(count) begins at offsets[i - 1] (payload offsets), for i = 1, 2, ... while
// i * stride < count and i <= kCount; the first entry begins at 0, which marks the unused
// places. They are gathered while the leaf is checked, and only for bytes that passed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vellistor/page.hpp"

namespace vellistor::detail {

struct LeafSamples {
  static constexpr std::size_t kCount = 24;
  std::uint16_t offsets[kCount] = {};

  static std::size_t stride(std::size_t count) { return count / (kCount + 1) + 1; }
};

// check_leaf(), gathering the samples of the leaf it passes.
Result<void> check_leaf_sampled(std::span<const std::uint8_t> bytes, std::uint64_t number, LeafSamples& out);
// find_in_leaf() for a leaf that check_leaf_sampled() passed with these samples.
std::optional<ValueRef> find_in_sampled_leaf(const std::uint8_t* page, BytesView key, const LeafSamples& samples);

}  // namespace vellistor::detail
