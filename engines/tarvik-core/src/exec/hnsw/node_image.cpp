#include "node_image.hpp"

#include <mutex>
#include <unordered_map>

namespace tarvik::core {

namespace {

// Ids past this many are not kept: the slots alone would be a large allocation for every
// new state of the index.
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

// Whether state `a` came after state `b` of one index: nodes are only ever added (next grows)
// or removed (count drops).
bool later_state(const HnswMeta& a, const HnswMeta& b) {
  return a.next != b.next ? a.next > b.next : a.count < b.count;
}

}  // namespace

HnswNodeImage::HnswNodeImage(const HnswMeta& meta) : meta_(meta), slots_(std::min(meta.next, kMaxImageSlots)) {}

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

std::shared_ptr<HnswNodeImage> HnswNodeImage::for_state(std::uint64_t database, const std::string& prefix,
                                                        const HnswMeta& meta) {
  std::string key(reinterpret_cast<const char*>(&database), sizeof database);
  key += prefix;
  auto& kept = images();
  std::lock_guard lock(kept.mutex);
  auto it = kept.by_index.find(key);
  if (it != kept.by_index.end()) {
    if (it->second->meta() == meta) return it->second;
    // An older state than the image kept: an image of its own, for this reader alone.
    if (later_state(it->second->meta(), meta)) return std::make_shared<HnswNodeImage>(meta);
  }
  if (it == kept.by_index.end() && kept.by_index.size() >= kKeptIndexes)
    std::erase_if(kept.by_index, [](const auto& e) { return e.second.use_count() == 1; });
  auto image = std::make_shared<HnswNodeImage>(meta);
  kept.by_index[key] = image;
  return image;
}

}  // namespace tarvik::core
