#pragma once

// The foreign keys that reference each table, gathered once per statement. Finding them
// reads every table definition of the catalog; a statement that deletes many rows asks for
// the same table again and again, and no definition changes while it writes rows.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"

namespace tarvik::core::write {

class ReferencingCache {
 public:
  using Entries = std::vector<std::pair<TableDef, ForeignKeyDef>>;

  // Opens the cache for the running statement on this thread; nested scopes share the outer one.
  ReferencingCache();
  ~ReferencingCache();
  ReferencingCache(const ReferencingCache&) = delete;
  ReferencingCache& operator=(const ReferencingCache&) = delete;

  // Null when no statement scope is open or the table was not asked for yet.
  static const Entries* find(std::string_view table);
  static void store(std::string_view table, const Entries& entries);

 private:
  std::map<std::string, Entries, std::less<>> entries_;
  bool owner_ = false;
};

}  // namespace tarvik::core::write
