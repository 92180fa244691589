#pragma once

// Decoded table definitions by the exact catalog record they were read from. Every statement
// loads the definitions of the tables it touches, and reading the JSON record costs more than
// a point query does otherwise. Keyed by the whole stored text, an entry can never be stale:
// a changed definition is a different record and so a different key. Bounded, least recently
// used first out; safe to use from every thread.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::core {

class TableDefCache {
 public:
  explicit TableDefCache(std::size_t capacity) : capacity_(capacity) {}

  // The definition stored as `record`, decoded once.
  SqlResult<std::shared_ptr<const TableDef>> decode(std::string_view record);

  static TableDefCache& shared();

 private:
  struct Slot {
    std::string record;
    std::shared_ptr<const TableDef> def;
  };
  using Order = std::list<Slot>;  // most recently used first

  std::size_t capacity_;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;  // views into order_'s records
};

}  // namespace tarvik::core
