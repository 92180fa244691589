#include "search/readable_rows.hpp"

#include <map>
#include <string>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::server {

namespace {

// SELECT 1 FROM "t" WHERE "k1" = $1 AND ... AND "kn" = $n
std::string row_lookup(const search::IndexConfig& config) {
  std::string sql = "SELECT 1 FROM " + sql::quote_ident_always(config.table) + " WHERE ";
  for (std::size_t i = 0; i < config.key_columns.size(); ++i) {
    if (i) sql += " AND ";
    sql += sql::quote_ident_always(config.key_columns[i]) + " = $" + std::to_string(i + 1);
  }
  return sql;
}

bool schema_moved_or_refused(const values::SqlError& e) {
  return e.code == sqlstate::insufficient_privilege || e.code == sqlstate::undefined_table ||
         e.code == sqlstate::undefined_column;
}

}  // namespace

search::HitVisibility readable_rows(const DatabaseRef& db, const Principal& principal,
                                    std::vector<search::IndexConfig> indexes) {
  struct Lookup {
    std::string sql;
    std::size_t keys = 0;
    bool passed_over = false;
  };
  std::map<std::string, Lookup, std::less<>> lookups;
  for (const auto& c : indexes)
    if (!c.key_columns.empty()) lookups.emplace(c.table, Lookup{row_lookup(c), c.key_columns.size()});
  return [&db, &principal, lookups = std::move(lookups)](
             std::string_view table, const std::vector<json::JsonValue>& key) mutable -> search::SearchResult<bool> {
    auto it = lookups.find(table);
    // A document of an index defined after the definitions were read, or made under another
    // key: nothing says how to look its row up, so it is not shown.
    if (it == lookups.end() || it->second.passed_over || key.size() != it->second.keys) return false;
    std::vector<values::Value> params;
    params.reserve(key.size());
    for (const auto& v : key) params.push_back(values::Value::from_json(v));
    auto found = db.run_sql(principal, it->second.sql, params);
    if (!found) {
      if (!schema_moved_or_refused(found.error())) return std::unexpected(found.error().message);
      it->second.passed_over = true;
      return false;
    }
    return !found->rows.empty();
  };
}

}  // namespace tarvik::server
