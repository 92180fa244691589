/*
 * Builds a JSON record of the accepted version, the trimmed and lowercased email and the current
 * time, then writes it to the system database in a transaction of its own.
 */
#include "tarvik-values/datetime.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/text_util.hpp"
#include "vellistor/try.hpp"

namespace tarvik::inline storage {

std::expected<void, SqlError> record_terms_acceptance(Engine& engine, std::string_view email,
                                                      std::string_view version) {
  JsonWriter w;
  w.begin_object();
  w.key("version");
  w.string(version);
  w.key("email");
  w.string(unicode_lower(trim_white(email)));
  w.key("acceptedAt");
  w.string(format_timestamp(now_micros()));
  w.end_object();
  Database& system = engine.system();
  StorageTx tx = TARVIK_TRY(begin_store_write(system.store(), system.cipher()));
  // One fixed key holds the record, so a later acceptance replaces the earlier one.
  TARVIK_TRY(tx.put_meta("terms_acceptance", std::move(w).take()));
  return std::move(tx).commit();
}

}  // namespace tarvik::storage
