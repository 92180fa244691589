// Keys of a row: its row key, its unique-constraint entries and its index entries.

#include <algorithm>
#include <cmath>

#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

// Different definitions never share an entry: the parts and the predicate are separated by
// bytes that SQL text of a stored definition cannot hold.
std::string key_parts_cache_key(const TableDef& def, const KeyParts& parts) {
  // A table with id 7, parts a and lower(b) and predicate c > 0 gives key-parts, 7, a, lower(b), c
  // > 0, each set off by its control byte. The byte before the predicate is written even when
  // there is none.
  std::string key = "key-parts\x1f" + std::to_string(def.id);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    key += '\x1e';
    key += parts.part(i);
  }
  key += '\x1d';
  if (parts.predicate) key += *parts.predicate;
  return key;
}

// The columns enter the scope in definition order, under the table's own name, so a column's place
// in the scope is its position in a stored row and the result can be evaluated on the row
// directly.
SqlResult<Expr> compile_stored_expr(ExecContext& ctx, const TableDef& def, std::string_view text) {
  auto tree = TARVIK_TRY(parse_expr_text(text));
  std::vector<ScopeColumn> columns;
  columns.reserve(def.columns.size());
  for (const auto& c : def.columns) columns.push_back(ScopeColumn{def.name, c.name});
  return compile_expr_ungrouped(statement_scope(ctx, std::move(columns)), tree);
}

// The entry's two lists run in parallel, one slot per key part, and exactly one of the two slots
// is filled. With a at position 0, the parts (a, lower(b)) give columns {0, none} and exprs {none,
// compiled lower(b)}. Readers tell the kinds apart by the columns slot.
SqlResult<std::shared_ptr<const CompiledExprEntry>> compiled_key_parts(ExecContext& ctx, const TableDef& def,
                                                                      const KeyParts& parts) {
  std::string cache_key = key_parts_cache_key(def, parts);
  if (auto it = ctx.compiled.find(cache_key); it != ctx.compiled.end()) return it->second;
  auto entry = std::make_shared<CompiledExprEntry>();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts.part(i);
    // The text is tried as a column name first, and only text that names no column is parsed as an
    // expression.
    if (auto pos = def.find_column(part)) {
      entry->columns.push_back(*pos);
      entry->exprs.emplace_back();
    } else {
      entry->columns.emplace_back();
      entry->exprs.push_back(TARVIK_TRY(compile_stored_expr(ctx, def, part)));
    }
  }
  if (parts.predicate) entry->predicate = TARVIK_TRY(compile_stored_expr(ctx, def, *parts.predicate));
  std::shared_ptr<const CompiledExprEntry> shared = std::move(entry);
  // Reached only when every part and the predicate compiled; an error returns earlier, so no
  // half-built entry is ever cached.
  ctx.compiled.emplace(std::move(cache_key), shared);
  return shared;
}

SqlResult<std::string> encoded_key(std::string prefix, const std::vector<Value>& values) {
  TARVIK_TRY(encode_key_values(values, prefix));
  return prefix;
}

}  // namespace

// Values are encoded in the order the primary key lists its columns, not in table order. Both
// branches must produce the same bytes for the same key, since lookups build this key again from
// the prefix and the values.
SqlResult<std::string> row_key(const TableDef& def, std::span<const Value> row) {
  // The usual key of one column is encoded from the row's own value, without a copy.
  if (def.primary_key.size() == 1) {
    std::size_t pos = TARVIK_TRY(def.column_index(def.primary_key[0]));
    std::string key = table_rows_prefix(def.id);
    // The span below holds only an address, so the null needs a named object that outlives the
    // encoding call.
    const Value null = Value::null();
    TARVIK_TRY(encode_key_values(std::span<const Value>(pos < row.size() ? &row[pos] : &null, 1), key));
    return key;
  }
  std::string key = table_rows_prefix(def.id);
  std::vector<Value> values;
  values.reserve(def.primary_key.size());
  for (const auto& name : def.primary_key) {
    std::size_t pos = TARVIK_TRY(def.column_index(name));
    values.push_back(pos < row.size() ? row[pos] : Value::null());
  }
  TARVIK_TRY(encode_key_values(values, key));
  return key;
}

namespace {

// The key values of the row, nulls included; none when the predicate excludes the row.
SqlResult<std::optional<std::vector<Value>>> key_values_with_nulls(ExecContext& ctx, const TableDef& def,
                                                                   const KeyParts& parts,
                                                                   std::span<const Value> row) {
  // A row may be shorter than the table's current column list; the positions it lacks count as
  // null.
  auto at = [&](std::size_t pos) { return pos < row.size() ? row[pos] : Value::null(); };
  std::vector<Value> values;
  values.reserve(parts.size());
  if (parts.exprs.empty() && !parts.predicate) {
    for (const auto& name : parts.columns) values.push_back(at(TARVIK_TRY(def.column_index(name))));
  } else {
    auto compiled = TARVIK_TRY(compiled_key_parts(ctx, def, parts));
    if (compiled->predicate) {
      // The predicate is tested before any key expression is run. With the part 1 / b and the
      // predicate b <> 0, a row with b = 0 leaves here and the division never gets to fail the
      // statement.
      bool holds = TARVIK_TRY(eval_condition(*compiled->predicate, EvalInput{row, ctx.params, {}}));
      if (!holds) return std::optional<std::vector<Value>>{};
    }
    for (std::size_t i = 0; i < compiled->columns.size(); ++i) {
      if (compiled->columns[i]) {
        values.push_back(at(*compiled->columns[i]));
      } else {
        Value v = TARVIK_TRY(eval_expr(*compiled->exprs[i], row, ctx.params));
        // Only computed parts are promoted; plain columns keep their stored kind. Results of Int 2
        // and Float 2.0 thus both go into the key as numerics.
        values.push_back(promote_to_numeric(std::move(v)));
      }
    }
  }
  return std::optional<std::vector<Value>>{std::move(values)};
}

}  // namespace

// One null anywhere means no key at all, so (3, NULL) yields none here, while index_entry_key
// still keeps the 3. A caller cannot tell a null from a row the predicate excluded.
SqlResult<std::optional<std::vector<Value>>> index_key_values(ExecContext& ctx, const TableDef& def,
                                                              const KeyParts& parts,
                                                              std::span<const Value> row) {
  auto values = TARVIK_TRY(key_values_with_nulls(ctx, def, parts, row));
  if (values)
    for (const auto& v : *values)
      if (v.is_null()) return std::optional<std::vector<Value>>{};
  return values;
}

SqlResult<std::optional<std::string>> unique_index_key(ExecContext& ctx, const TableDef& def,
                                                       const UniqueDef& unique, std::span<const Value> row) {
  auto values = TARVIK_TRY(index_key_values(ctx, def, KeyParts::of(unique), row));
  if (!values) return std::optional<std::string>{};
  // No row key is appended, so two rows with equal values arrive at the same entry key, and a full
  // set of values finds the entry with a single get.
  return std::optional<std::string>{TARVIK_TRY(encoded_key(unique_index_prefix(def.id, unique.id), *values))};
}

SqlResult<std::optional<std::string>> index_entry_key(ExecContext& ctx, const TableDef& def,
                                                      const IndexDef& index, std::span<const Value> row,
                                                      std::string_view row_key) {
  // The entry holds the values before the first null. A row with (3, NULL) is then still
  // found by a lookup of the leading part a = 3, which no equality on the null part can
  // reach: the row key right after the values sorts past every encoded value. A null first
  // part leaves nothing any lookup could find, so such a row has no entry.
  auto values = TARVIK_TRY(key_values_with_nulls(ctx, def, KeyParts::of(index), row));
  if (!values) return std::optional<std::string>{};
  auto first_null = std::find_if(values->begin(), values->end(), [](const Value& v) { return v.is_null(); });
  // Everything from the first null on is dropped, later values included: (3, NULL, 5) keeps only
  // 3, as a 5 encoded right after it would read as the second part.
  values->erase(first_null, values->end());
  if (values->empty()) return std::optional<std::string>{};
  std::string key = TARVIK_TRY(encoded_key(index_prefix(def.id, index.id), *values));
  // The row key keeps entries with equal values apart and sorts them by primary key.
  key.append(row_key);
  return std::optional<std::string>{std::move(key)};
}

// Ints always convert. Infinities, NaN and floats that from_f64 declines stay floats, and every
// other kind, null included, passes through unchanged.
Value promote_to_numeric(Value v) {
  if (v.kind() == Value::Kind::Int) return Value::numeric(Numeric::from_int(v.as_int()));
  if (v.kind() == Value::Kind::Float) {
    double d = v.as_float();
    if (!std::isfinite(d)) return v;
    auto n = Numeric::from_f64(d);
    if (!n) return v;
    return Value::numeric(*n);
  }
  return v;
}

// Only the first listed column is read. None means there is no vector to index: no column listed,
// a row too short, or a null. A value of another kind is converted, and a failed conversion is
// returned as an error, not as none.
SqlResult<std::optional<std::vector<float>>> indexed_vector_of_row(const TableDef& def,
                                                                   const std::vector<std::string>& columns,
                                                                   std::span<const Value> row) {
  if (columns.empty()) return std::optional<std::vector<float>>{};
  std::size_t pos = TARVIK_TRY(def.column_index(columns.front()));
  if (pos >= row.size() || row[pos].is_null()) return std::optional<std::vector<float>>{};
  if (row[pos].kind() == Value::Kind::Vector) return std::optional<std::vector<float>>{row[pos].as_vector()};
  return std::optional<std::vector<float>>{TARVIK_TRY(row[pos].to_vector())};
}

}  // namespace tarvik::core
