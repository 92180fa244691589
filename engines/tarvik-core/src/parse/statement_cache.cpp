#include "statement_cache.hpp"

namespace tarvik::core {

StatementCache& StatementCache::shared() {
  // Enough for the distinct texts of a busy application; a few megabytes at most.
  static StatementCache* cache = new StatementCache(1024, 4096);  // lives until the process ends
  return *cache;
}

ShapeCache& ShapeCache::shared() {
  static ShapeCache* cache = new ShapeCache(1024, 4096);  // lives until the process ends
  return *cache;
}

}  // namespace tarvik::core
