// Where the AUTOINCREMENT counters of a SQLite file stand: SQLite keeps the largest key each
// such table ever handed out in its sqlite_sequence table, which exists once one is declared.
// A plain INTEGER PRIMARY KEY has no counter: it goes on after the largest key there is.

#include "sqlite/sqlite_source.hpp"

namespace tarvik::inline migrate {

SourceResult<std::vector<SequenceValue>> SqliteSource::read_sequences(const std::vector<SourceTable>& tables) {
  std::vector<SequenceValue> out;
  auto exists = reader_.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
  if (!exists) return std::unexpected(std::move(exists.error()));
  auto found = exists->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return out;
  for (const auto& t : tables) {
    const SourceColumn* serial = nullptr;
    for (const auto& c : t.columns)
      if (c.serial) serial = &c;
    if (!serial) continue;
    auto stmt = reader_.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    const SqliteParam name[] = {t.name};
    if (auto bound = stmt->bind_all(name); !bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row && stmt->column_type(0) == SQLITE_INTEGER) out.push_back({t.name, serial->name, stmt->column_int(0)});
  }
  return out;
}

}  // namespace tarvik::migrate
