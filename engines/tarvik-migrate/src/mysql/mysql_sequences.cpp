// Where the AUTO_INCREMENT counters of a MySQL or MariaDB source stand.

#include <cstdlib>

#include "mysql/mysql_source.hpp"

namespace tarvik::inline migrate {

SourceResult<std::vector<SequenceValue>> MysqlSource::read_sequences(const std::vector<SourceTable>& tables) {
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  // MySQL 8 answers information_schema from statistics it keeps for a day unless told not to;
  // MariaDB has no such setting and reads the counter itself.
  if (!mariadb_) (void)conn_.exec("SET SESSION information_schema_stats_expiry = 0");
  std::vector<SequenceValue> out;
  for (const auto& t : tables) {
    const SourceColumn* serial = nullptr;
    for (const auto& c : t.columns)
      if (c.serial) serial = &c;
    if (!serial) continue;
    const std::vector<MysqlParam> params{MysqlParam::of_text(url_.database), MysqlParam::of_text(t.name)};
    auto rows = conn_.query("SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                            params);
    if (!rows) return std::unexpected(t.name + "." + serial->name + ": " + rows.error());
    if (rows->empty() || !rows->front()[0]) continue;
    // The counter is the next value the table hands out.
    out.push_back({t.name, serial->name, std::strtoll(rows->front()[0]->c_str(), nullptr, 10) - 1});
  }
  return out;
}

}  // namespace tarvik::migrate
