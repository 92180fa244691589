#pragma once

// Leaves whose bytes in the file mapping have passed check_leaf(), so that lookups reading a
// leaf where it lies pay its checksum once rather than on every visit.
//
// One slot per page number modulo the slot count, holding the number last verified there: a
// page shares its slot with others only in files larger than the table, and then the one
// verified last keeps it. The table costs 8 bytes a slot whatever the file, which is why it
// can remember far more pages than the cache of decoded ones.
//
// A page's bytes change only when a writer allocates it again, and no reader reaches it from
// then until the commit that wrote it publishes its header; the commit forgets the pages it
// wrote before that, so a slot never vouches for bytes it did not check. A reader that meets a
// forgotten page verifies it again.

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

namespace vellistor::detail {

class VerifiedPages {
 public:
  explicit VerifiedPages(std::uint64_t slots)
      : mask_(std::bit_ceil(slots < 64 ? std::uint64_t{64} : slots) - 1),
        slots_(new std::atomic<std::uint64_t>[mask_ + 1]()) {}

  // Page numbers 0 and 1 are headers, never looked up here, so 0 marks an empty slot.
  bool contains(std::uint64_t page) const { return slots_[page & mask_].load(std::memory_order_relaxed) == page; }
  void add(std::uint64_t page) { slots_[page & mask_].store(page, std::memory_order_relaxed); }
  void forget(std::uint64_t page) {
    std::uint64_t was = page;
    slots_[page & mask_].compare_exchange_strong(was, 0, std::memory_order_relaxed);
  }

 private:
  std::uint64_t mask_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};

}  // namespace vellistor::detail
