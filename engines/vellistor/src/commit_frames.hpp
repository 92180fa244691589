#pragma once

// The frames a commit writes besides its tree pages: the free list, filled straight from the
// free runs, and the header.
//
// Every commit writes the whole free list again, a few hundred extents for a store worked
// over for long: building a decoded page of them only to encode it at once would copy each
// extent twice, so the commit writes the extents where the frame's bytes go and this seals
// them as the encoding of such a page would. Both are written into buffers the store keeps,
// whose bytes past what the last frame held are known zeros, so that a frame clears only
// what it does not fill of that.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "byte_io.hpp"
#include "free_set.hpp"
#include "vellistor/page.hpp"

namespace vellistor::detail {

// Where a free-list frame's extents begin: after the frame header, the next page and the count.
inline std::uint8_t* free_list_extents(EncodeBuffer& frame) { return frame.bytes.data() + kFrameHeader + 12; }

// Writes extent `i` of a free-list frame.
inline void put_free_extent(EncodeBuffer& frame, std::size_t i, std::uint64_t first, std::uint32_t run) {
  std::uint8_t* at = free_list_extents(frame) + 12 * i;
  store_u64(at, first);
  store_u32(at + 8, run);
}

// Writes runs as the extents of a free-list frame from extent `i` on, one extent a run; each
// run's length must fit an extent's count.
inline void put_free_extents(EncodeBuffer& frame, std::size_t i, std::span<const PageRun> runs) {
  std::uint8_t* at = free_list_extents(frame) + 12 * i;
  if constexpr (std::endian::native == std::endian::little && sizeof(PageRun) == 16) {
    // A run's bytes are its first page and its length, each as 8 little-endian bytes: for a
    // length that fits the count, the extent and then 4 zero bytes, which the next extent
    // writes over. Past the last one they land where the frame holds zeros anyway, and within
    // the page even after a full frame's last extent.
    static_assert(kFrameHeader + 12 + 12 * kFreeExtentsPerPage + 4 <= kPageSize);
    // Four at a time, in order: a frame holds a few hundred, and the loop's own count and
    // branch would cost as much as the copies.
    const PageRun* r = runs.data();
    const PageRun* const end = r + runs.size();
    for (; end - r >= 4; r += 4, at += 48) {
      std::memcpy(at, r, sizeof *r);
      std::memcpy(at + 12, r + 1, sizeof *r);
      std::memcpy(at + 24, r + 2, sizeof *r);
      std::memcpy(at + 36, r + 3, sizeof *r);
    }
    for (; r != end; ++r, at += 12) std::memcpy(at, r, sizeof *r);
  } else {
    for (const PageRun& r : runs) {
      store_u64(at, r.first);
      store_u32(at + 8, static_cast<std::uint32_t>(r.len));
      at += 12;
    }
  }
}

// Completes the frame of free-list page `number`, whose first `extents` extents are written
// and which names `next` as the list's next page: the same bytes Page::encode_into() writes
// for that page. The frame's bytes past its end become zeros.
void seal_free_list_frame(EncodeBuffer& frame, std::uint64_t number, std::uint64_t next, std::size_t extents);

// Encodes the header into `frame`: the bytes Header::encode() gives.
void encode_header_frame(const Header& h, EncodeBuffer& frame);

}  // namespace vellistor::detail
