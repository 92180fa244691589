#include "index_entries.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core::write {

SqlResult<std::optional<std::vector<Value>>> read_stored_row(ExecContext& ctx, const TableDef& def,
                                                             const std::string& key) {
  auto bytes = TARVIK_TRY(ctx.tx.get_data(key));
  if (!bytes) return std::optional<std::vector<Value>>{};
  auto row = decode_row(*bytes);
  if (!row) return std::unexpected(SqlError::from_json(row.error()));
  row->resize(std::max(row->size(), def.columns.size()));
  return std::optional<std::vector<Value>>(std::move(*row));
}

SqlResult<void> require_btree(const IndexDef& index) {
  if (index.method.kind == IndexMethod::Kind::Btree) return {};
  return std::unexpected(SqlError::make("0A000", "writing rows of a table with a vector or spatial index is not supported yet"));
}

}  // namespace tarvik::core::write
