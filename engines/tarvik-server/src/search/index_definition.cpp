// The check of an index definition against its table in the schema listing.

#include <set>

#include "search/search_service.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

// The pointer refers into `schema`, which must outlive it. Null covers both a missing table and a
// listing without a "tables" array.
const json::JsonValue* schema_table(const json::JsonValue& schema, std::string_view name) {
  if (const auto* tables = schema.find("tables"); tables && tables->is_array())
    for (const auto& t : tables->as_array())
      if (const auto* n = t.find("name"); n && n->is_string() && n->as_string() == name) return &t;
  return nullptr;
}

// Entries without a text name are skipped, so a malformed listing yields fewer columns rather than
// an error.
std::set<std::string, std::less<>> schema_columns(const json::JsonValue& table) {
  std::set<std::string, std::less<>> columns;
  if (const auto* cols = table.find("columns"); cols && cols->is_array())
    for (const auto& c : cols->as_array())
      if (const auto* n = c.find("name"); n && n->is_string()) columns.insert(n->as_string());
  return columns;
}

// Checks a requested definition and returns it completed with the table's key. The first failure
// decides the error: no fields, no such table, no primary key, then an unknown column.
std::expected<search::IndexConfig, ErrorNote> index_definition(const json::JsonValue& schema,
                                                               search::IndexConfig asked) {
  if (asked.fields.empty())
    return std::unexpected(ErrorNote{"an index needs at least one field to search", sqlstate::invalid_parameter_value});
  const json::JsonValue* table = schema_table(schema, asked.table);
  if (!table) return std::unexpected(ErrorNote{"table \"" + asked.table + "\" does not exist", sqlstate::undefined_table});
  std::vector<std::string> keys;
  if (const auto* pk = table->find("primaryKey"); pk && pk->is_array())
    for (const auto& k : pk->as_array())
      if (k.is_string()) keys.push_back(k.as_string());
  if (keys.empty()) return std::unexpected(ErrorNote{"a searched table needs a primary key", sqlstate::invalid_parameter_value});
  const auto columns = schema_columns(*table);
  std::vector<std::string> named = asked.fields;
  // The tenant column must exist just as the fields do, but it is added to a copy so that it does
  // not become a searched field.
  if (asked.tenant_column) named.push_back(*asked.tenant_column);
  for (const auto& n : named)
    if (!columns.contains(n)) return std::unexpected(ErrorNote{"column \"" + n + "\" does not exist", sqlstate::undefined_column});
  // Whatever key columns the caller passed are replaced by the schema's, in the primary key's
  // order.
  asked.key_columns = std::move(keys);
  return asked;
}

}  // namespace tarvik::server
