/*
 * Checks a row before it is written and finds the rows its foreign keys point at.
 * check_row_constraints casts each value to its column's type in place, applies the per-column
 * limits and then evaluates the table's CHECK expressions, so insert_row builds keys and stores
 * bytes from the row as cast here. check_foreign_keys takes each key's values from the row, turns
 * them into the storage key of the referenced primary key or unique entry, and asks the
 * transaction whether that key exists. An empty optional from the two value helpers means "does
 * not apply", while an error ends the write.
 */
#include <set>

#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-core/expr/json_nesting.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// The upper-case type name of an EWKB geometry, from the type word after the byte-order byte.
std::optional<std::string_view> geometry_type_name(const GeoValue& g) {
  // One byte-order byte and a four-byte type word are needed; anything shorter has no type to
  // name.
  if (g.ewkb.size() < 5) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(g.ewkb[i])); };
  // A first byte of 1 means the word is little-endian; any other value is read as big-endian.
  std::uint32_t type = g.ewkb[0] == 1 ? (b(1) | b(2) << 8 | b(3) << 16 | b(4) << 24)
                                      : (b(4) | b(3) << 8 | b(2) << 16 | b(1) << 24);
  // The high bits flag Z, M and an embedded SRID; ISO codes add 1000s for the dimensions.
  switch ((type & 0x0FFFFFFF) % 1000) {
    // A polygon with an embedded SRID has the word 0x20000003: the mask drops the flag and leaves
    // 3. An ISO polygon with Z has 1003, and the remainder by 1000 leaves 3 as well.
    case 1: return "POINT";
    case 2: return "LINESTRING";
    case 3: return "POLYGON";
    case 4: return "MULTIPOINT";
    case 5: return "MULTILINESTRING";
    case 6: return "MULTIPOLYGON";
    case 7: return "GEOMETRYCOLLECTION";
    default: return std::nullopt;
  }
}

SqlResult<void> check_geometry(const ColumnDef& col, const Value& v) {
  if (!col.geo || v.kind() != Value::Kind::Geometry) return {};
  const GeoValue& g = v.as_geometry();
  // The SRID is compared only where the column declares one; a column without it takes a geometry
  // of any SRID.
  if (col.geo->srid && g.srid != *col.geo->srid)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "Geometry SRID (" + std::to_string(g.srid) +
                                                       ") does not match column SRID (" +
                                                       std::to_string(*col.geo->srid) + ") (column \"" +
                                                       col.name + "\")"));
  // A geometry whose type cannot be named is compared as UNKNOWN, so it is refused by a column
  // declared POINT rather than let through. The comparison is exact, and the names are upper case.
  if (col.geo->kind) {
    std::string name(geometry_type_name(g).value_or("UNKNOWN"));
    if (name != *col.geo->kind)
      return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "Geometry type (" + name + ") does not match column type (" +
                                                         *col.geo->kind + ") (column \"" + col.name + "\")"));
  }
  return {};
}

// A stored row is an array of tagged cells, so a json cell's outermost container is opened
// two levels inside the row, and the row reader holds at most 127 open: a deeper value would
// be written and then fail every read of its row and of its change record.
constexpr int kMaxStoredJsonDepth = 125;

SqlResult<void> check_json_depth(const ColumnDef& col, const Value& v) {
  if (v.kind() != Value::Kind::Json || !json_nested_deeper_than(v.as_json(), kMaxStoredJsonDepth)) return {};
  return std::unexpected(SqlError::make(sqlstate::program_limit_exceeded,
                                        "column \"" + col.name + "\": a json value nested more than " +
                                            std::to_string(kMaxStoredJsonDepth) + " levels deep cannot be stored"));
}

}  // namespace

// Changes `row` in place, matching values to columns by position. On an error the columns before
// the failing one may already be cast, so the row is fit for use only after success.
SqlResult<void> check_row_constraints(ExecContext& ctx, const CompiledTable& table, std::vector<Value>& row) {
  const TableDef& def = table.def;
  for (std::size_t i = 0; i < def.columns.size() && i < row.size(); ++i) {
    const ColumnDef& col = def.columns[i];
    // An int or a text for a column of its own kind is what the cast would give back.
    const Value::Kind kind = row[i].kind();
    if (!((kind == Value::Kind::Int && col.type == DataType::Int) ||
          (kind == Value::Kind::Text && col.type == DataType::Text))) {
      auto cast = row[i].cast(col.type);
      if (!cast) return std::unexpected(SqlError::make(cast.error().code, "column \"" + col.name + "\": " + cast.error().message));
      row[i] = std::move(*cast);
    }
    // Tested after the cast, so NOT NULL judges the value that would be stored. A null skips the
    // geometry, json and dimension checks but is still seen by the CHECK expressions.
    if (row[i].is_null()) {
      if (col.not_null) return std::unexpected(not_null_violation(col.name, def.name));
      continue;
    }
    TARVIK_TRY(check_geometry(col, row[i]));
    TARVIK_TRY(check_json_depth(col, row[i]));
    if (col.dims && row[i].kind() == Value::Kind::Vector && row[i].as_vector().size() != *col.dims)
      return std::unexpected(SqlError::make(sqlstate::data_exception, "expected " + std::to_string(*col.dims) + " dimensions, not " +
                                                         std::to_string(row[i].as_vector().size()) + " (column \"" +
                                                         col.name + "\")"));
  }
  // Runs once every column is cast, so an expression sees the column types and not those the
  // statement supplied.
  for (const auto& [name, expr] : table.checks) {
    Value v = TARVIK_TRY(eval_expr(expr, std::span<const Value>(row), ctx.params));
    // Only False refuses the row: with a null `a`, CHECK (a > 0) is unknown and passes, as SQL has
    // it.
    if (TARVIK_TRY(value_truth(v)) == Truth::False)
      return std::unexpected(SqlError::make(sqlstate::check_violation, "new row for relation \"" + def.name +
                                                         "\" violates check constraint \"" + name + "\""));
  }
  return {};
}

// Puts the values in the order of `key_columns`, since the encoded key depends on it: for a key
// (a, b) referenced as (b, a) with b = 2 and a = 1, the result is [1, 2]. Empty when the columns
// are not the same set or one has no value.
SqlResult<std::optional<std::vector<Value>>> foreign_key_lookup_values(
    const std::vector<std::string>& key_columns, const std::vector<std::string>& ref_columns,
    const std::map<std::string, Value>& values, const TableDef& referenced) {
  std::set<std::string> key_set(key_columns.begin(), key_columns.end());
  std::set<std::string> ref_set(ref_columns.begin(), ref_columns.end());
  if (key_set != ref_set) return std::optional<std::vector<Value>>{};
  std::vector<Value> out;
  out.reserve(key_columns.size());
  for (const auto& name : key_columns) {
    auto it = values.find(name);
    if (it == values.end()) return std::optional<std::vector<Value>>{};
    std::size_t pos = TARVIK_TRY(referenced.column_index(name));
    // Both sides of a reference meet in the referenced key's encoding, so the referencing
    // value takes the referenced column's type first (an int 5 finds a stored numeric 5).
    out.push_back(TARVIK_TRY(it->second.cast(referenced.columns[pos].type)));
  }
  return std::optional<std::vector<Value>>(std::move(out));
}

SqlResult<std::string> referenced_row_key(const TableDef& referenced, const std::vector<std::string>& columns,
                                          std::span<const Value> values) {
  std::map<std::string, Value> by_name;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) by_name.emplace(columns[i], values[i]);
  // The primary key is tried first, then the unique constraints in turn. The bytes must equal
  // those the row or its entry was stored under, or the lookup misses a row that is there.
  if (auto pk = TARVIK_TRY(foreign_key_lookup_values(referenced.primary_key, columns, by_name, referenced))) {
    std::string key = table_rows_prefix(referenced.id);
    TARVIK_TRY(encode_key_values(*pk, key));
    return key;
  }
  for (const auto& u : referenced.uniques) {
    // A unique constraint over expressions or with a predicate cannot be looked up from plain
    // column values alone, so it never serves a reference.
    if (!u.exprs.empty() || u.predicate) continue;
    if (auto vals = TARVIK_TRY(foreign_key_lookup_values(u.columns, columns, by_name, referenced))) {
      std::string key = unique_index_prefix(referenced.id, u.id);
      TARVIK_TRY(encode_key_values(*vals, key));
      return key;
    }
  }
  return std::unexpected(SqlError::make(sqlstate::invalid_foreign_key, "no unique constraint on " + referenced.name +
                                                     " matches the foreign key columns"));
}

SqlResult<bool> referenced_row_exists(ExecContext& ctx, const TableDef& referenced,
                                      const std::vector<std::string>& columns, std::span<const Value> values) {
  auto key = TARVIK_TRY(referenced_row_key(referenced, columns, values));
  // A unique entry that exists is proof enough; the row it leads to is not read.
  return TARVIK_TRY(ctx.tx.get_data(key)).has_value();
}

SqlResult<std::optional<std::vector<Value>>> foreign_key_values(const TableDef& def, const ForeignKeyDef& fk,
                                                                std::span<const Value> row,
                                                                const std::vector<Value>* old_row) {
  std::vector<Value> values;
  bool has_null = false;
  // Without an old row, as on insert, the values count as changed and are looked up.
  bool changed = old_row == nullptr;
  for (const auto& c : fk.columns) {
    std::size_t pos = TARVIK_TRY(def.column_index(c));
    if (row[pos].is_null()) has_null = true;
    if (old_row && value_key_text((*old_row)[pos]) != value_key_text(row[pos])) changed = true;
    values.push_back(row[pos]);
  }
  // One null among the columns exempts the whole reference: (5, null) is not looked up, even if no
  // parent has 5. An update that leaves all the columns alike needs no lookup either.
  if (has_null || !changed) return std::optional<std::vector<Value>>{};
  return std::optional(std::move(values));
}

SqlResult<void> check_foreign_keys(ExecContext& ctx, const TableDef& def, std::span<const Value> row,
                                   const std::vector<Value>* old_row) {
  // The delete and update actions likewise refuse nothing over a reference under this flag.
  if (ctx.principal.applies_source_changes) return {};
  for (const auto& fk : def.foreign_keys) {
    auto values = TARVIK_TRY(foreign_key_values(def, fk, row, old_row));
    if (!values) continue;
    // Declared outside the branch because `ref` may point into it until the lookup below. A table
    // that references itself uses `def` and loads nothing.
    std::optional<TableDef> loaded;
    const TableDef* ref = &def;
    if (fk.ref_table != def.name) {
      loaded = TARVIK_TRY(load_table_def(ctx.tx, fk.ref_table));
      if (!loaded) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + fk.ref_table + "\" does not exist"));
      ref = &*loaded;
    }
    if (!TARVIK_TRY(referenced_row_exists(ctx, *ref, fk.ref_columns, *values)))
      return std::unexpected(SqlError::make(sqlstate::foreign_key_violation, "insert or update on table \"" + def.name +
                                                         "\" violates foreign key constraint \"" + fk.name + "\""));
  }
  return {};
}

}  // namespace tarvik::core
