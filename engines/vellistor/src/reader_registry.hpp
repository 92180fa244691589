#pragma once

// Where snapshot readers begin and say which generation they read, without a lock.
//
// The committed generation and its directory root are published as a pair under a sequence
// count (odd while a commit changes them), so that a reader takes both of one commit. A reader
// marks a slot of its own with the generation it is about to read and then checks that the
// sequence has not moved since it read the pair; a writer about to release pending pages reads
// the slots after the commit that made them pending has moved the sequence. All of these are
// sequentially consistent operations, so either the writer sees the reader's mark, or the
// reader sees the moved sequence and starts again on the newer generation: no reader ever
// reads a page that a writer has already taken back.
//
// Each slot sits on a cache line of its own, and a thread looks first at the slot of its own
// ordinal, so readers on different threads never write to the same line. When every slot is
// taken, begin_read falls back to the store's state lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace vellistor::detail {

class ReaderRegistry {
 public:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
  static constexpr std::uint64_t kNoReader = std::numeric_limits<std::uint64_t>::max();

  struct Entry {
    std::size_t slot;
    std::uint64_t generation;
    std::uint64_t directory_root;
  };

  ReaderRegistry(std::uint64_t generation, std::uint64_t directory_root)
      : generation_(generation), directory_root_(directory_root) {}

  // Makes a commit's generation the one new readers see. One publisher at a time.
  void publish(std::uint64_t generation, std::uint64_t directory_root) {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1);
    generation_.store(generation);
    directory_root_.store(directory_root);
    seq_.store(s + 2);
  }

  // A reader registered on the latest published generation; nullopt when no slot is free.
  std::optional<Entry> enter();

  void leave(std::size_t slot) { slots_[slot].generation.store(kNoReader, std::memory_order_release); }

  // The lowest generation a registered reader may read, kNoReader with none. A reader that
  // registers after this returns reads a generation no older than the latest published.
  std::uint64_t oldest() const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> generation{kNoReader};
  };

  std::size_t claim(std::uint64_t generation);

  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> generation_;
  std::atomic<std::uint64_t> directory_root_;
  // One past the highest slot ever claimed, so that oldest() reads only the lines in use.
  alignas(64) std::atomic<std::size_t> used_{0};
  Slot slots_[kSlots];
};

}  // namespace vellistor::detail
