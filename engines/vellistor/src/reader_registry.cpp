#include "reader_registry.hpp"

#include <algorithm>

namespace vellistor::detail {

namespace {

std::atomic<std::size_t> next_ordinal{0};

// The slot a thread tries first, the same for its whole life: threads that read one after
// the other on one processor keep finding their own line in their cache.
std::size_t thread_ordinal() {
  thread_local const std::size_t ordinal = next_ordinal.fetch_add(1, std::memory_order_relaxed);
  return ordinal;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::size_t ReaderRegistry::claim(std::uint64_t generation) {
  const std::size_t first = thread_ordinal() % kSlots;
  for (std::size_t n = 0; n < kSlots; ++n) {
    const std::size_t i = (first + n) % kSlots;
    std::uint64_t expected = kNoReader;
    if (slots_[i].generation.load(std::memory_order_relaxed) != kNoReader) continue;
    if (!slots_[i].generation.compare_exchange_strong(expected, generation)) continue;
    // Raised before the reader checks the sequence, so a writer that could miss the mark
    // cannot also miss the slot.
    std::size_t used = used_.load();
    while (used <= i && !used_.compare_exchange_weak(used, i + 1)) {
    }
    return i;
  }
  return kNoSlot;
}

std::optional<ReaderRegistry::Entry> ReaderRegistry::enter() {
  std::size_t slot = kNoSlot;
  for (;;) {
    const std::uint64_t before = seq_.load();
    if (before & 1) {
      cpu_relax();
      continue;
    }
    const std::uint64_t generation = generation_.load();
    const std::uint64_t root = directory_root_.load();
    if (slot == kNoSlot) {
      slot = claim(generation);
      if (slot == kNoSlot) return std::nullopt;
    } else {
      slots_[slot].generation.store(generation);
    }
    if (seq_.load() == before) return Entry{slot, generation, root};
  }
}

std::uint64_t ReaderRegistry::oldest() const {
  std::uint64_t low = kNoReader;
  const std::size_t used = used_.load();
  for (std::size_t i = 0; i < used; ++i) low = std::min(low, slots_[i].generation.load());
  return low;
}

}  // namespace vellistor::detail
