/*
 * Builds the SQL text and parameters for copying, changing, deleting and paging rows, and runs
 * none of it. The page copy, the one-row text and followed upserts share insert_head and
 * upsert_tail, so all three treat a conflicting key alike. Whole rows follow the order of
 * `table.columns` and keys the order of `table.primaryKey`; names and placeholders are paired with
 * values by position alone. key_json and key_from_json carry a page's last key through saved
 * state, and select_page goes on after such a key.
 */
#include "sql/local_rows.hpp"

#include <algorithm>

#include "sql/local_schema.hpp"

namespace tarvik::inline migrate {
namespace {

// Parameters of one statement at most: a page goes into several statements of one
// transaction when its rows are wide.
constexpr std::size_t kParamsPerStatement = 4000;
// The longest statement text the local database keeps parsed. A page's inserts are cut to
// fit, so that each is one text seen before and skips the grammar: parsing a long text
// anew for every page costs more than running several short ones.
constexpr std::size_t kKeptText = 4000;

std::size_t column_index(const SourceTable& table, const std::string& name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    if (table.columns[i].name == name) return i;
  // A name that is not found gives the column count, one past the last index, which callers test
  // for.
  return table.columns.size();
}

// The placeholder is numbered by the parameters gathered so far, so calls must be made in the
// order in which the text is put together.
std::string param(std::vector<Value>& params, Value v) {
  params.push_back(std::move(v));
  return "$" + std::to_string(params.size());
}

std::string insert_head(const SourceTable& table, const std::string& local) {
  std::vector<std::string> names;
  for (const auto& c : table.columns) names.push_back(c.name);
  return "INSERT INTO " + quote_ident(local) + " (" + quoted_list(names) + ") VALUES ";
}

// For a key "a" with one more column "b" this gives ON CONFLICT ("a") DO UPDATE SET "b" =
// excluded."b". Without a key there is nothing to conflict with, so the insert stays plain.
std::string upsert_tail(const SourceTable& table) {
  if (table.primaryKey.empty()) return "";
  std::string set;
  for (const auto& c : table.columns) {
    if (std::ranges::find(table.primaryKey, c.name) != table.primaryKey.end()) continue;
    if (!set.empty()) set += ", ";
    set += quote_ident(c.name) + " = excluded." + quote_ident(c.name);
  }
  std::string tail = " ON CONFLICT (" + quoted_list(table.primaryKey) + ") DO ";
  // When every column belongs to the key there is nothing left to set, and an empty SET list would
  // not parse.
  tail += set.empty() ? "NOTHING" : "UPDATE SET " + set;
  return tail;
}

// Writes all rows into one VALUES list, with placeholders counting on from row to row: two rows of
// two columns end at $4. Each row must hold as many values as `head` names columns.
StatementInput insert_of(const std::string& head, const std::string& tail,
                               std::span<const std::vector<Value>> rows) {
  StatementInput st;
  st.sql = head;
  bool first_row = true;
  for (const auto& row : rows) {
    st.sql += first_row ? "(" : ", (";
    first_row = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) st.sql += ", ";
      st.sql += param(st.params, row[i]);
    }
    st.sql += ")";
  }
  st.sql += tail;
  return st;
}

// "a" = $1 AND "b" IS NULL ...
std::string equal_terms(const std::vector<std::string>& names, const std::vector<Value>& values,
                        std::vector<Value>& params) {
  // NULL takes no parameter, because "= NULL" matches no row in SQL. The values (1, NULL, 3)
  // therefore give "a" = $1 AND "b" IS NULL AND "c" = $2. Surplus names are dropped, which would
  // widen the match, so the deletes compare sizes before they call this.
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (i) out += " AND ";
    if (values[i].is_null())
      out += quote_ident(names[i]) + " IS NULL";
    else
      out += quote_ident(names[i]) + " = " + param(params, values[i]);
  }
  return out;
}

}  // namespace

SourceResult<Value> value_from_json(const JsonValue& json, Target target) {
  switch (json.kind()) {
    case JsonValue::Kind::Null: return Value::null();
    case JsonValue::Kind::String:
      // For a JSON column the string is itself the document; for other targets its content is read
      // as the source's text.
      if (target == Target::Json) return Value::json(json);
      return value_from_source_text(json.as_string(), target);
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      if (target == Target::Json) return Value::json(json);
      if (target == Target::Text) return Value::text(json.dump());
      return std::unexpected("a JSON " + std::string(json.is_array() ? "array" : "object") + " is not a " +
                             std::string(json_enum_name(target)) + " value");
    default:
      if (target == Target::Json) return Value::json(json);
      // Numbers and booleans go through their printed form, so they follow the same conversion as
      // text from the source.
      return value_from_source_text(json.dump(), target);
  }
}

std::vector<Value> key_of_row(const SourceTable& table, const std::vector<Value>& row) {
  std::vector<Value> key;
  for (const auto& name : table.primaryKey) {
    const std::size_t i = column_index(table, name);
    // A key column that the table does not list has an index past the row's end and becomes NULL,
    // which keeps the key at its full width.
    key.push_back(i < row.size() ? row[i] : Value::null());
  }
  return key;
}

std::vector<JsonValue> key_json(const SourceTable& table, const std::vector<Value>& row) {
  std::vector<JsonValue> out;
  for (const Value& v : key_of_row(table, row)) out.push_back(v.to_json());
  return out;
}

SourceResult<std::vector<Value>> key_from_json(const SourceTable& table, const std::vector<JsonValue>& key) {
  // A key of another width cannot be lined up with the key columns, so it is refused rather than
  // used to page on from a wrong place.
  if (key.size() != table.primaryKey.size())
    return std::unexpected("the saved last key of " + table.name + " has " + std::to_string(key.size()) +
                           " values for a key of " + std::to_string(table.primaryKey.size()) + " columns");
  std::vector<Value> out;
  for (std::size_t k = 0; k < key.size(); ++k) {
    const std::size_t i = column_index(table, table.primaryKey[k]);
    if (i == table.columns.size()) return std::unexpected("the key column " + table.primaryKey[k] + " is not in " + table.name);
    auto v = value_from_json(key[k], table.columns[i].target);
    // A key the local column cannot hold was kept as the source's text, for paging on.
    if (!v && key[k].is_string()) v = Value::text(key[k].as_string());
    if (!v) return std::unexpected(table.name + "." + table.primaryKey[k] + ": " + v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<StatementInput> insert_statements(const SourceTable& table, const std::string& local,
                                                    const std::vector<std::vector<Value>>& rows) {
  std::vector<StatementInput> out;
  // No rows would leave VALUES without a list, and no columns would make the division below one by
  // zero.
  if (rows.empty() || table.columns.empty()) return out;
  const std::string head = insert_head(table, local);
  const std::string tail = upsert_tail(table);
  // Three columns allow 4000 / 3 = 1333 rows. Above 4000 columns the division gives 0, and the
  // lower bound of 1 still sends one row at a time.
  std::size_t per = std::max<std::size_t>(1, kParamsPerStatement / table.columns.size());
  // As many rows as fit in a kept text: "($1, $2), ($3, $4)" grows by the rows' marks.
  std::size_t length = head.size() + tail.size(), fit = 0, mark = 0;
  while (fit < per) {
    std::size_t row = 2;  // "(" and ")", with ", " before every row but the first
    // Adds up the placeholders of one row: "$", the digits and ", " after the first. With two
    // columns the first row "($1, $2)" takes 8 characters; the second takes 10 with the ", "
    // before it. Marks from $10 on are longer, so the sum runs mark by mark.
    for (std::size_t c = 0; c < table.columns.size(); ++c) row += std::to_string(++mark).size() + 1 + (c ? 2 : 0);
    if (length + row + (fit ? 2 : 0) > kKeptText) break;
    length += row + (fit ? 2 : 0);
    ++fit;
  }
  // A single row can be longer than the limit by itself, leaving `fit` at 0; it is then sent alone
  // instead of looping without progress.
  per = std::max<std::size_t>(1, fit);
  const std::span<const std::vector<Value>> all(rows);
  // Seven rows at three per statement become groups of 3, 3 and 1. Full groups share the same
  // text, and only a shorter last one differs.
  for (std::size_t at = 0; at < rows.size(); at += per)
    out.push_back(insert_of(head, tail, all.subspan(at, std::min(per, rows.size() - at))));
  return out;
}

// Has to match what insert_statements produces for one row: placeholders count from $1 in column
// order, followed by the same conflict clause.
std::string insert_row_text(const SourceTable& table, const std::string& local) {
  std::string sql = insert_head(table, local) + "(";
  for (std::size_t i = 0; i < table.columns.size(); ++i) sql += (i ? ", $" : "$") + std::to_string(i + 1);
  return sql + ")" + upsert_tail(table);
}

// Translates one change without knowing the table's state, so a keyless delete here removes every
// equal row. Taking just one needs a count first and then delete_one_row.
SourceResult<std::vector<StatementInput>> change_statements(const SourceTable& table, const std::string& local,
                                                                  const SourceChange& change) {
  std::vector<StatementInput> out;
  switch (change.kind) {
    case SourceChange::Kind::Truncate: out.push_back({"DELETE FROM " + quote_ident(local), {}}); break;
    case SourceChange::Kind::Upsert:
      // Values are matched to columns by position, so a wrong count is refused before any text is
      // built.
      if (change.values.size() != table.columns.size())
        return std::unexpected("a change of " + table.name + " has " + std::to_string(change.values.size()) +
                               " values for " + std::to_string(table.columns.size()) + " columns");
      out.push_back(insert_of(insert_head(table, local), upsert_tail(table), std::span(&change.values, 1)));
      break;
    case SourceChange::Kind::Delete: {
      // The key columns pick out the row; without a key all columns do, and the change must then
      // carry the whole row.
      std::vector<std::string> names = table.primaryKey;
      if (names.empty())
        for (const auto& c : table.columns) names.push_back(c.name);
      if (change.values.size() != names.size())
        return std::unexpected("a delete of " + table.name + " has " + std::to_string(change.values.size()) +
                               " values for " + std::to_string(names.size()) + " key columns");
      StatementInput st;
      st.sql = "DELETE FROM " + quote_ident(local) + " WHERE " + equal_terms(names, change.values, st.params);
      out.push_back(std::move(st));
      break;
    }
    case SourceChange::Kind::Unfollowed:
    case SourceChange::Kind::SchemaChanged: return std::unexpected("a change of " + table.name + " came without its rows");
  }
  return out;
}

namespace {

std::vector<std::string> column_names(const SourceTable& table) {
  std::vector<std::string> names;
  for (const auto& c : table.columns) names.push_back(c.name);
  return names;
}

}  // namespace

StatementInput count_equal_rows(const SourceTable& table, const std::string& local, const std::vector<Value>& row) {
  StatementInput st;
  st.sql = "SELECT count(*) FROM " + quote_ident(local) + " WHERE " + equal_terms(column_names(table), row, st.params);
  return st;
}

// With three equal rows the DELETE removes all three and the inserts put two back. The count must
// be the one that holds when the DELETE runs: a lower one loses copies and a higher one adds some.
// The statements belong in one transaction, in this order.
std::vector<StatementInput> delete_one_row(const SourceTable& table, const std::string& local,
                                                 const std::vector<Value>& row, std::uint64_t equal_rows) {
  std::vector<StatementInput> out;
  // A count of 0 leaves nothing to remove, and would also make `equal_rows - 1` below wrap around.
  if (equal_rows == 0 || row.size() != table.columns.size()) return out;
  StatementInput del;
  del.sql = "DELETE FROM " + quote_ident(local) + " WHERE " + equal_terms(column_names(table), row, del.params);
  out.push_back(std::move(del));
  if (equal_rows > 1) {
    const std::vector<std::vector<Value>> copies(equal_rows - 1, row);
    for (auto& st : insert_statements(table, local, copies)) out.push_back(std::move(st));
  }
  return out;
}

StatementInput select_page(const SourceTable& table, const std::string& local,
                                 const std::optional<std::vector<Value>>& after, std::size_t limit) {
  std::vector<std::string> names;
  for (const auto& c : table.columns) names.push_back(c.name);
  StatementInput st;
  st.sql = "SELECT " + quoted_list(names) + " FROM " + quote_ident(local);
  // Without a key there is no order to resume from, so `after` and `limit` are both ignored.
  if (table.primaryKey.empty()) return st;
  if (after && after->size() == table.primaryKey.size()) {
    // (k1 > $1) OR (k1 = $2 AND k2 > $3) ...
    std::string cond;
    // Each group stands for a tie on the earlier key columns. After the key (5, 7) the condition
    // is (k1 > 5) OR (k1 = 5 AND k2 > 7), with the parameters 5, 5, 7, as a value is bound again
    // wherever it is used.
    for (std::size_t g = 0; g < table.primaryKey.size(); ++g) {
      if (g) cond += " OR ";
      cond += "(";
      for (std::size_t k = 0; k <= g; ++k) {
        if (k) cond += " AND ";
        cond += quote_ident(table.primaryKey[k]) + (k == g ? " > " : " = ") + param(st.params, (*after)[k]);
      }
      cond += ")";
    }
    st.sql += " WHERE " + cond;
  }
  // The order must be that of the condition above, so that the last row of a page is the right
  // place to go on from.
  st.sql += " ORDER BY " + quoted_list(table.primaryKey) + " LIMIT " + std::to_string(limit);
  return st;
}

}  // namespace tarvik::migrate
