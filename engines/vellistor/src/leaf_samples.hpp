#pragma once

// Where some entries of an encoded leaf begin, and how their keys begin, so that a lookup in
// the leaf where it lies can choose the few entries to walk without touching the rest of the
// page. A leaf's entries have no table of their places in the page (their lengths vary), so
// without these a lookup would have to walk every entry before the key.
//
// Entry i * stride(count) begins at offsets[i - 1] (payload offsets), for i = 1 .. used; the
// first entry begins at 0. Every key of the leaf begins with its first `shared` bytes, and
// heads[i - 1] holds the four bytes after them of sample i's key, big-endian and zero-padded:
// comparing heads orders two keys of the leaf whenever they differ, so only a tie reads the
// key itself. They are gathered while the leaf is checked, and only for bytes that passed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vellistor/page.hpp"

namespace vellistor::detail {

struct LeafSamples {
  static constexpr std::size_t kCount = 18;
  std::uint16_t count = 0;  // entries of the leaf
  std::uint8_t shared = 0;  // at most 255
  std::uint8_t used = 0;    // samples; none for a leaf whose keys are out of order
  // `used` of a leaf whose commit vouched for its bytes without walking them: the first
  // lookup gathers its samples, with the walk but not the checksum. When the commit knew where
  // the leaf's last entry begins, `count` is nonzero and offsets[0] is that place: a lookup of
  // a key at or past that entry, as a check that a growing key is new is, then walks nothing.
  static constexpr std::uint8_t kNotGathered = 0xff;
  std::uint16_t offsets[kCount] = {};
  std::uint32_t heads[kCount] = {};

  static std::size_t stride(std::size_t count) { return count / (kCount + 1) + 1; }
};

// check_leaf(), gathering the samples of the leaf it passes.
Result<void> check_leaf_sampled(std::span<const std::uint8_t> bytes, std::uint64_t number, LeafSamples& out);
// The same walk without the checksum, for a leaf the caller has just written itself: the
// frame's checksum is the one computed over those bytes as they were sealed.
Result<void> sample_written_leaf(std::span<const std::uint8_t> bytes, std::uint64_t number, LeafSamples& out);
// Where the entries of a leaf end and its last one begins, in payload bytes.
struct LeafLayout {
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};  // no last entry
  std::uint32_t used = 0;
  std::uint32_t last = kNone;
};
// The layout of a leaf found by the samples its verification left (walking from the last
// sample to the end); nothing when they do not tell it: samples not gathered for a leaf whose
// last entry's place its commit did not know, or samples of another count of entries.
std::optional<LeafLayout> sampled_leaf_layout(const std::uint8_t* page, const LeafSamples& samples);
// Whether `key` sorts at or after the last entry of a leaf vouched for without its samples
// but with that entry's place, so that find_in_sampled_leaf() answers it from these samples.
bool answered_by_last_entry(const std::uint8_t* page, BytesView key, const LeafSamples& samples);
// find_in_leaf() for a leaf that check_leaf_sampled() passed with these samples, or, for a key
// answered_by_last_entry(), that its commit vouched for.
std::optional<ValueRef> find_in_sampled_leaf(const std::uint8_t* page, BytesView key, const LeafSamples& samples);
// The same, giving where the entry holding `key` begins; null when there is none.
const std::uint8_t* find_entry_in_sampled_leaf(const std::uint8_t* page, BytesView key, const LeafSamples& samples);

// Vouched leaves in which the writer lately looked a key up without gathering their samples.
// A leaf the writer looks into once is mostly one it changes right after, whose new bytes get
// samples of their own; walking to the key costs half of walking the whole leaf to gather
// them, and the copy for the change needs only where the entries end, which the commit that
// vouched for the leaf told with the place of its last entry. A leaf the writer comes back to
// while it is still the same is gathered then.
class WalkedLeaves {
 public:
  // True when `page` was not met lately (it is remembered now), false when it was.
  bool first_walk(std::uint64_t page) {
    for (auto& p : pages_)
      if (p == page) {
        p = 0;
        return false;
      }
    pages_[next_++ % kCount] = page;
    return true;
  }

 private:
  static constexpr std::size_t kCount = 8;
  std::uint64_t pages_[kCount] = {};
  std::size_t next_ = 0;
};

}  // namespace vellistor::detail
