#include "tarvik-core/exec/dml.hpp"

namespace tarvik::core {

std::vector<std::pair<std::string, JsonValue>> row_json_pairs(const std::vector<ColumnDef>& columns,
                                                              std::span<const Value> row) {
  std::vector<std::pair<std::string, JsonValue>> out;
  std::size_t n = std::min(columns.size(), row.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(columns[i].name, row[i].to_json());
  return out;
}

JsonValue row_to_json_object(const std::vector<ColumnDef>& columns, std::span<const Value> row) {
  // Built straight into the members: every written row passes here for its change record.
  const std::size_t n = std::min(columns.size(), row.size());
  std::vector<JsonMember> members;
  members.reserve(n);
  for (std::size_t i = 0; i < n; ++i) members.push_back(JsonMember{columns[i].name, row[i].to_json()});
  return JsonValue(JsonObject::from_unsorted(std::move(members)));
}

void record_row_change(ExecContext& ctx, const TableDef& def, std::string_view op,
                       const std::vector<Value>* old_row, const std::vector<Value>* new_row) {
  ChangeItem item;
  item.table = def.name;
  item.op = std::string(op);
  if (old_row) item.old_row = row_to_json_object(def.columns, *old_row);
  if (new_row) item.new_row = row_to_json_object(def.columns, *new_row);
  ctx.changes.push_back(std::move(item));
}

}  // namespace tarvik::core
