/*
 * Keeps script bodies in memory by namespace and digest, limited both by scripts per namespace and
 * by total bytes. Each namespace pairs a digest map with a list running from least to most
 * recently used; lookups move a digest to the back and eviction takes the front. The byte and
 * script counts change together with those two structures, so eviction can rely on them.
 */
#include "tarvik-cache/script_cache.hpp"

#include <algorithm>

namespace tarvik::cache {

const std::string* ScriptCache::find(const std::string& ns, const std::string& digest) {
  auto space = spaces_.find(ns);
  if (space == spaces_.end()) return nullptr;
  auto it = space->second.by_digest.find(digest);
  if (it == space->second.by_digest.end()) return nullptr;
  auto& order = space->second.order;
  // splice relinks the node without copying it, so the iterator stored in the entry stays valid.
  order.splice(order.end(), order, it->second.at);
  return &it->second.body;
}

bool ScriptCache::contains(const std::string& ns, const std::string& digest) const {
  auto space = spaces_.find(ns);
  return space != spaces_.end() && space->second.by_digest.contains(digest);
}

void ScriptCache::evict_one(const std::string& ns, Space& space) {
  const std::string digest = space.order.front();
  auto it = space.by_digest.find(digest);
  bytes_ -= it->second.body.size();
  space.bytes -= it->second.body.size();
  --count_;
  space.by_digest.erase(it);
  space.order.pop_front();
  if (space.order.empty()) spaces_.erase(ns);
}

void ScriptCache::add(const std::string& ns, const std::string& digest, std::string body) {
  // Adding a known digest keeps the stored body but counts as a use, because find moves it to the
  // back.
  if (find(ns, digest)) return;
  // A body larger than the whole bound is run but not kept.
  if (body.size() > kBytes) return;
  {
    auto& space = spaces_[ns];
    while (space.by_digest.size() >= kScriptsPerNamespace) evict_one(ns, space);
  }
  while (bytes_ + body.size() > kBytes && count_ > 0) {
    // The namespace that holds the most bytes gives up its least recently used script.
    auto largest = spaces_.end();
    std::uint64_t most = 0;
    for (auto it = spaces_.begin(); it != spaces_.end(); ++it)
      if (!it->second.order.empty() && (largest == spaces_.end() || it->second.bytes > most))
        largest = it, most = it->second.bytes;
    if (largest == spaces_.end()) break;
    // Copied because evict_one may erase the namespace, and with it the key that largest refers
    // to.
    const std::string name = largest->first;
    evict_one(name, largest->second);
  }
  // Looked up afresh, since the loop above may have erased this very namespace.
  auto& space = spaces_[ns];
  bytes_ += body.size();
  space.bytes += body.size();
  ++count_;
  auto at = space.order.insert(space.order.end(), digest);
  space.by_digest.emplace(digest, Space::Entry{std::move(body), at});
}

void ScriptCache::clear() {
  spaces_.clear();
  count_ = 0;
  bytes_ = 0;
}

std::vector<ScriptCache::Item> ScriptCache::items() const {
  std::vector<Item> out;
  out.reserve(count_);
  std::vector<const std::string*> names;
  for (const auto& [ns, space] : spaces_) names.push_back(&ns);
  // In namespace order, so equal caches give equal snapshot records.
  std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });
  for (const std::string* ns : names) {
    const Space& space = spaces_.at(*ns);
    for (const std::string& digest : space.order) out.push_back({*ns, space.by_digest.at(digest).body});
  }
  return out;
}

}  // namespace tarvik::cache
