#include "tarvik-storage/audit_trim.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::inline storage {

std::expected<std::uint64_t, SqlError> trim_audit(Database& db, std::uint64_t keep, std::optional<std::int64_t> before_micros,
                                                  std::chrono::milliseconds turn, std::chrono::milliseconds budget) {
  const DatabaseParts& parts = db.parts();
  return contain_faults([&]() -> std::expected<std::uint64_t, SqlError> {
    std::uint64_t newest = 0;
    {
      StorageTx tx = TARVIK_TRY(db.begin_snapshot());
      auto last = TARVIK_TRY(tx.last_entry("audit"));
      if (!last || last->first.size() != 8) return std::uint64_t{0};
      newest = read_be64(last->first);
    }
    // Entries up to this sequence number go whatever their age. The newest entry always
    // stays: the next one's number follows the last one kept, and readers count on it rising.
    keep = std::max<std::uint64_t>(keep, 1);
    const std::uint64_t over_count = newest > keep ? newest - keep : 0;
    if (over_count == 0 && !before_micros) return std::uint64_t{0};
    // Entries are appended in time order, so the first one young enough ends the pass; only
    // entries within the count are opened to read their time.
    constexpr std::size_t kBatch = 10000;
    const auto until = std::chrono::steady_clock::now() + budget;
    std::uint64_t deleted = 0;
    for (;;) {
      auto w = parts.store.begin_write_until(turn);
      if (!w) return std::unexpected(sql_error_from_store(w.error()));
      if (!*w) return deleted;  // the writer stayed busy: the rest next time
      StorageTx tx = StorageTx::direct(std::move(**w), parts.cipher);
      std::vector<KeyValue> pairs;
      TARVIK_TRY(tx.visit("audit", Bound::unbounded(), Bound::unbounded(), false,
                          [&](const std::string& k, const std::string& v) {
                            pairs.emplace_back(k, v);
                            return pairs.size() < kBatch;
                          }));
      std::size_t batch = 0;
      bool reached = pairs.size() < kBatch;
      for (auto& [k, v] : pairs) {
        const std::uint64_t seq = k.size() == 8 ? read_be64(k) : 0;
        if (seq > over_count) {
          bool old = false;
          if (before_micros && seq < newest) {
            std::string text = parts.cipher ? TARVIK_TRY(parts.cipher->open(v, k)) : std::move(v);
            auto e = decode_audit_entry(text);
            if (!e) return std::unexpected(SqlError::from_json(e.error()));
            auto at = parse_timestamp(e->at);
            old = at && *at < *before_micros;
          }
          if (!old) {
            reached = true;
            break;
          }
        }
        TARVIK_TRY(tx.del("audit", k));
        ++batch;
      }
      TARVIK_TRY(std::move(tx).commit());
      deleted += batch;
      if (reached || batch == 0 || std::chrono::steady_clock::now() >= until) return deleted;
    }
  });
}

}  // namespace tarvik::storage
