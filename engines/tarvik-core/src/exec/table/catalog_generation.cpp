/*
 * Writes and reads the catalog's generation mark, eight random bytes under one meta key. The write
 * belongs to the caller's transaction, and a read that finds no mark is an empty optional, not an
 * error.
 */
#include "catalog_generation.hpp"

#include <cstdint>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::core {

SqlResult<void> bump_catalog_generation(StorageTx& tx) {
  if (tx.is_spread()) return {};
  std::uint64_t fresh = 0;
  random_bytes(&fresh, sizeof fresh);
  return tx.put_meta(std::string(kCatalogGenerationKey), be64(fresh));
}

SqlResult<std::optional<std::string>> catalog_generation(StorageTx& tx) {
  if (!tx.is_direct() && !tx.is_pre_exec()) return std::optional<std::string>();
  static const std::string key(kCatalogGenerationKey);
  return tx.get_meta_kept(key);
}

}  // namespace tarvik::core
