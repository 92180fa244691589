#pragma once

// Leaves whose bytes in the file mapping have passed check_leaf(), so that lookups reading a
// leaf where it lies pay its checksum once rather than on every visit, with the places of some
// of their entries (LeafSamples), so that they search the leaf instead of walking it.
//
// One slot per page number modulo the slot count, holding the number last verified there: a
// page shares its slot with others only in files larger than the table, and then the one
// verified last keeps it. A slot is two cache lines; the table is an anonymous mapping, whose
// pages the kernel supplies zeroed when they are first touched, so a store that reads few
// leaves in place pays only for those. (calloc promises no such thing: an allocator that
// hands back memory it had before clears all of it at once, and every open store, however
// small, would then hold the whole table.)
//
// A page's bytes change only when a writer allocates it again, and no reader reaches it from
// then until the commit that wrote it publishes its header. Before that, once the header is
// durable, the commit settles the slot of every page the new generation uses that it wrote:
// a leaf whose bytes in the mapping still carry the checksum it sealed them with last is
// vouched for (the commit wrote them, so checking their checksum again would only find what it
// computed) with samples marked not gathered, which the first lookup in it walks from those
// bytes and stores, and every other page is forgotten, so a slot never vouches for bytes that
// were neither checked nor written as they are. A page written and freed again in the same
// transaction stays unreachable until a later commit writes it and settles its slot; a failed
// commit settles nothing and publishes nothing. A reader that meets a forgotten page verifies
// it again. Damage done to the file behind an open store after a leaf was verified or written
// is found by the integrity check and by the next open, not by lookups.
//
// Readers on several threads fill slots at once, so a slot is written under a sequence count
// of its own (odd while written): a reader takes what it read only when the count was even and
// unchanged around its reads, and a writer that finds a slot being written leaves it be.

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>

#include <sys/mman.h>

#include "leaf_samples.hpp"

namespace vellistor::detail {

class VerifiedPages {
 public:
  explicit VerifiedPages(std::uint64_t slots)
      : mask_(std::bit_ceil(slots < 64 ? std::uint64_t{64} : slots) - 1),
        bytes_((mask_ + 1) * kWords * sizeof(std::uint64_t)) {
    // Page-aligned, so every slot sits on cache lines of its own.
    void* m = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    words_ = static_cast<std::uint64_t*>(m);
  }
  ~VerifiedPages() { ::munmap(words_, bytes_); }
  VerifiedPages(const VerifiedPages&) = delete;
  VerifiedPages& operator=(const VerifiedPages&) = delete;

  // Page numbers 0 and 1 are headers, never looked up here, so 0 marks an empty slot.
  bool contains(std::uint64_t page) const {
    std::uint64_t* w = slot(page);
    const std::uint64_t before = ref(w[0]).load(std::memory_order_acquire);
    if (before & 1) return false;
    const bool here = ref(w[1]).load(std::memory_order_relaxed) == page;
    std::atomic_thread_fence(std::memory_order_acquire);
    return here && ref(w[0]).load(std::memory_order_relaxed) == before;
  }
  // True, with the samples gathered when it was checked, when the page is verified.
  bool find(std::uint64_t page, LeafSamples& out) const {
    std::uint64_t* w = slot(page);
    const std::uint64_t before = ref(w[0]).load(std::memory_order_acquire);
    if (before & 1) return false;
    if (ref(w[1]).load(std::memory_order_relaxed) != page) return false;
    std::uint64_t copy[kSampleWords];
    for (std::size_t i = 0; i < kSampleWords; ++i) copy[i] = ref(w[2 + i]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (ref(w[0]).load(std::memory_order_relaxed) != before) return false;
    std::memcpy(&out, copy, sizeof out);
    return true;
  }
  void add(std::uint64_t page, const LeafSamples& samples) {
    std::uint64_t* w = slot(page);
    std::uint64_t seq = ref(w[0]).load(std::memory_order_relaxed);
    // Another reader is filling the slot: this page is simply checked again when next met.
    if ((seq & 1) || !ref(w[0]).compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
    fill_taken(w, seq, page, samples);
  }
  // add(), for a writer vouching for bytes it has just written: it waits for a reader filling
  // the slot, perhaps with older bytes of the same page, rather than leave those in place.
  void vouch(std::uint64_t page, const LeafSamples& samples) {
    std::uint64_t* w = slot(page);
    for (;;) {
      std::uint64_t seq = settled(w);
      if (!ref(w[0]).compare_exchange_weak(seq, seq + 1, std::memory_order_relaxed)) continue;
      fill_taken(w, seq, page, samples);
      return;
    }
  }
  void forget(std::uint64_t page) {
    std::uint64_t* w = slot(page);
    for (;;) {
      // A reader filling the slot may be filling it with this page as an older snapshot
      // showed it: it is forgotten once the reader is done.
      std::uint64_t seq = settled(w);
      if (ref(w[1]).load(std::memory_order_relaxed) != page) {
        if (ref(w[0]).load(std::memory_order_acquire) == seq) return;
        continue;
      }
      if (!ref(w[0]).compare_exchange_weak(seq, seq + 1, std::memory_order_relaxed)) continue;
      std::atomic_thread_fence(std::memory_order_release);
      ref(w[1]).store(0, std::memory_order_relaxed);
      ref(w[0]).store(seq + 2, std::memory_order_release);
      return;
    }
  }

 private:
  // The slot's sequence count once no reader is filling the slot (even).
  static std::uint64_t settled(std::uint64_t* w) {
    for (unsigned spins = 0;; ++spins) {
      const std::uint64_t seq = ref(w[0]).load(std::memory_order_acquire);
      if (!(seq & 1)) return seq;
      if (spins > 64) std::this_thread::yield();
    }
  }
  // Writes a slot whose sequence count this thread has just raised from `seq` to odd, and
  // makes it even again.
  static void fill_taken(std::uint64_t* w, std::uint64_t seq, std::uint64_t page, const LeafSamples& samples) {
    std::atomic_thread_fence(std::memory_order_release);
    std::uint64_t copy[kSampleWords];
    std::memcpy(copy, &samples, sizeof copy);
    ref(w[1]).store(page, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kSampleWords; ++i) ref(w[2 + i]).store(copy[i], std::memory_order_relaxed);
    ref(w[0]).store(seq + 2, std::memory_order_release);
  }

  static constexpr std::size_t kSampleWords = sizeof(LeafSamples) / 8;
  static constexpr std::size_t kWords = 2 + kSampleWords;  // sequence, page, samples
  static_assert(sizeof(LeafSamples) % 8 == 0 && std::is_trivially_copyable_v<LeafSamples>);
  static_assert(kWords * sizeof(std::uint64_t) == 128, "a slot is two cache lines");

  static std::atomic_ref<std::uint64_t> ref(std::uint64_t& w) { return std::atomic_ref<std::uint64_t>(w); }
  std::uint64_t* slot(std::uint64_t page) const { return words_ + (page & mask_) * kWords; }

  std::uint64_t mask_;
  std::size_t bytes_;
  std::uint64_t* words_ = nullptr;
};

}  // namespace vellistor::detail
