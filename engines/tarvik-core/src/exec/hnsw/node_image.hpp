#pragma once

// Decoded HNSW nodes shared by every reader of one committed state of an index. A snapshot
// never changes, so a node decoded for one query is right for every later query on the same
// generation: readers look a node up by its id without a lock, and the first to decode one
// publishes it. Each index keeps the image of the newest generation asked for; a reader of an
// older snapshot gets an image of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-core/storage/storage_tx.hpp"

namespace tarvik::core {

class HnswNodeImage {
 public:
  // Ids from 0 to slots - 1 are held; the others are looked up afresh each time.
  HnswNodeImage(std::uint64_t generation, std::uint64_t slots);
  HnswNodeImage(const HnswNodeImage&) = delete;
  HnswNodeImage& operator=(const HnswNodeImage&) = delete;
  ~HnswNodeImage();

  std::uint64_t generation() const { return generation_; }
  bool holds(std::uint64_t id) const { return id < slots_.size(); }
  // Whether the id was looked up, and the node (null for none) when it was.
  bool find(std::uint64_t id, const HnswNode*& node) const {
    const HnswNode* p = slots_[id].load(std::memory_order_acquire);
    if (!p) return false;
    node = p == absent() ? nullptr : p;
    return true;
  }
  // Keeps what was found for the id (none: the node does not exist) and answers the node
  // kept, another reader's when it came first.
  const HnswNode* publish(std::uint64_t id, std::unique_ptr<HnswNode> node);

  // The image for the snapshot, made when none is kept for its generation.
  static std::shared_ptr<HnswNodeImage> for_snapshot(const StorageTx::SnapshotIdentity& snapshot,
                                                     const std::string& prefix, std::uint64_t slots);

 private:
  static const HnswNode* absent();
  std::uint64_t generation_;
  std::vector<std::atomic<const HnswNode*>> slots_;
};

}  // namespace tarvik::core
