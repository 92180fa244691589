/*
 * Serves lookups from the outermost scope open on the thread. An inner scope finds current set and
 * never becomes owner, so its end leaves the cache in place.
 */
#include "referencing_cache.hpp"

namespace tarvik::core::write {

namespace {
thread_local ReferencingCache* current = nullptr;
}

ReferencingCache::ReferencingCache() {
  if (!current) {
    current = this;
    owner_ = true;
  }
}

ReferencingCache::~ReferencingCache() {
  if (owner_) current = nullptr;
}

const ReferencingCache::Entries* ReferencingCache::find(std::string_view table) {
  if (!current) return nullptr;
  auto it = current->entries_.find(table);
  // The pointer leads into the map: storing other tables leaves it valid, while storing the same
  // table again replaces the list it points to.
  return it == current->entries_.end() ? nullptr : &it->second;
}

void ReferencingCache::store(std::string_view table, const Entries& entries) {
  if (current) current->entries_.insert_or_assign(std::string(table), entries);
}

}  // namespace tarvik::core::write
