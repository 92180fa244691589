#pragma once

// Decoded HNSW nodes shared by every reader of one committed state of an index, whatever else
// the store's later generations changed. The state is named by the index's meta record:
// every change of the graph rewrites it, an insert with `next` grown and a removal with
// `count` smaller (TRUNCATE keeps `next`), so along a store's committed history no two states
// of one index have the same meta. Readers look a node up by its id without a lock, and the
// first to decode one publishes it. Each index keeps the image of the newest state asked for;
// a reader of an older one gets an image of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {

class HnswNodeImage {
 public:
  // Ids below the meta's next are held; the others are looked up afresh each time.
  explicit HnswNodeImage(const HnswMeta& meta);
  HnswNodeImage(const HnswNodeImage&) = delete;
  HnswNodeImage& operator=(const HnswNodeImage&) = delete;
  ~HnswNodeImage();

  const HnswMeta& meta() const { return meta_; }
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

  // The image of the index under `prefix` of the database in the committed state `meta`
  // names, made when none is kept for it.
  static std::shared_ptr<HnswNodeImage> for_state(std::uint64_t database, const std::string& prefix,
                                                  const HnswMeta& meta);

 private:
  static const HnswNode* absent();
  HnswMeta meta_;
  std::vector<std::atomic<const HnswNode*>> slots_;
};

}  // namespace tarvik::core
