/*
 * Decodes catalog records through a least-recently-used list and a hash index over it, both
 * guarded by one mutex.
 */
#include "table_def_cache.hpp"

namespace tarvik::core {

SqlResult<std::shared_ptr<const TableDef>> TableDefCache::decode(std::string_view record) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(record); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->def;
    }
  }
  // Decoding runs outside the lock, so two threads may decode one record at once; the later one
  // returns its own result uncached.
  auto decoded = decode_table_def(record);
  if (!decoded) return std::unexpected(SqlError::from_json(decoded.error()));
  auto def = std::make_shared<const TableDef>(std::move(*decoded));
  if (capacity_ == 0) return def;
  std::lock_guard lock(mutex_);
  if (index_.contains(record)) return def;  // another thread decoded it meanwhile
  if (order_.size() >= capacity_) {
    // The index key views the slot's record, so it must go before the slot does.
    index_.erase(order_.back().record);
    order_.pop_back();
  }
  order_.push_front(Slot{std::string(record), def});
  index_.emplace(order_.front().record, order_.begin());
  return def;
}

TableDefCache& TableDefCache::shared() {
  static TableDefCache* cache = new TableDefCache(512);  // lives until the process ends
  return *cache;
}

}  // namespace tarvik::core
