#include "node_image.hpp"

#include <mutex>
#include <unordered_map>

namespace tarvik::core {

namespace {

// Above this many nodes an image is not kept: its slots alone would be a large allocation
// for every new generation.
constexpr std::uint64_t kMaxImageSlots = std::uint64_t{1} << 26;
// Images of indexes no reader holds are let go once this many are kept.
constexpr std::size_t kKeptIndexes = 64;

struct Images {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<HnswNodeImage>> by_index;
};

Images& images() {
  static Images* kept = new Images;  // never destroyed: readers may outlive static teardown
  return *kept;
}

}  // namespace

HnswNodeImage::HnswNodeImage(std::uint64_t generation, std::uint64_t slots)
    : generation_(generation), slots_(std::min(slots, kMaxImageSlots)) {}

HnswNodeImage::~HnswNodeImage() {
  for (auto& slot : slots_) {
    const HnswNode* p = slot.load(std::memory_order_relaxed);
    if (p && p != absent()) delete p;
  }
}

const HnswNode* HnswNodeImage::absent() {
  static const HnswNode none;
  return &none;
}

const HnswNode* HnswNodeImage::publish(std::uint64_t id, std::unique_ptr<HnswNode> node) {
  const HnswNode* mine = node ? node.get() : absent();
  const HnswNode* expected = nullptr;
  if (slots_[id].compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    node.release();
    return mine == absent() ? nullptr : mine;
  }
  return expected == absent() ? nullptr : expected;
}

std::shared_ptr<HnswNodeImage> HnswNodeImage::for_snapshot(const StorageTx::SnapshotIdentity& snapshot,
                                                           const std::string& prefix, std::uint64_t slots) {
  std::string key(reinterpret_cast<const char*>(&snapshot.database), sizeof snapshot.database);
  key += prefix;
  auto& kept = images();
  std::lock_guard lock(kept.mutex);
  auto it = kept.by_index.find(key);
  if (it != kept.by_index.end()) {
    if (it->second->generation() == snapshot.generation) return it->second;
    // An older snapshot than the image kept: its own image, for this reader alone.
    if (it->second->generation() > snapshot.generation)
      return std::make_shared<HnswNodeImage>(snapshot.generation, slots);
  }
  if (it == kept.by_index.end() && kept.by_index.size() >= kKeptIndexes)
    std::erase_if(kept.by_index, [](const auto& e) { return e.second.use_count() == 1; });
  auto image = std::make_shared<HnswNodeImage>(snapshot.generation, slots);
  kept.by_index[key] = image;
  return image;
}

}  // namespace tarvik::core
