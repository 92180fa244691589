#include "statement_cache.hpp"

namespace tarvik::core {

StatementCache::Entry StatementCache::find(std::string_view text) {
  if (!keeps(text)) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = index_.find(text);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->statements;
}

void StatementCache::insert(std::string_view text, Entry statements) {
  if (!keeps(text) || !statements) return;
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(text); it != index_.end()) {
    it->second->statements = std::move(statements);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    index_.erase(order_.back().text);
    order_.pop_back();
  }
  order_.push_front(Slot{std::string(text), std::move(statements)});
  // The key views the slot's own copy of the text, which a list node never moves.
  index_.emplace(order_.front().text, order_.begin());
}

std::size_t StatementCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

StatementCache& StatementCache::shared() {
  // Enough for the distinct texts of a busy application; a few megabytes at most.
  static StatementCache* cache = new StatementCache(1024, 4096);  // lives until the process ends
  return *cache;
}

}  // namespace tarvik::core
