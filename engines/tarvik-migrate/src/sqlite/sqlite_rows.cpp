// Pages, counts and write-back of the SQLite source.

#include <algorithm>
#include <map>
#include <set>

#include "sqlite/sqlite_source.hpp"
#include "sqlite/sqlite_sql.hpp"
#include "tarvik-text/text_util.hpp"
#include "sql/held_values.hpp"
#include "sql/source_text.hpp"

namespace tarvik::inline migrate {
namespace {

// A cell as the text that value_from_source_text reads, by its storage class; INTEGER cells
// of int columns and REAL cells of float columns skip the text, which would give the same.
SourceResult<Value> cell_value(const SqliteStatement& s, int i, const SourceColumn& column, std::uint8_t flag) {
  std::optional<std::string> text;
  switch (s.column_type(i)) {
    case SQLITE_NULL: return Value::null();
    case SQLITE_INTEGER:
      if (column.target == Target::Int) return Value::integer(s.column_int(i));
      text = std::to_string(s.column_int(i));
      break;
    case SQLITE_FLOAT:
      if (column.target == Target::Float) return Value::real(s.column_double(i));
      text = float_plain_text(s.column_double(i));
      break;
    // A text column takes the bytes as they are: those that are not UTF-8 are named and
    // replaced when copied, and verification counts them.
    case SQLITE_BLOB:
      if (flag == kHexBlobColumn) text = backslash_hex_text(s.column_blob(i));
      else if (column.target == Target::Text) return Value::text(std::string(s.column_blob(i)));
      else text = sqlite_lossy_utf8(s.column_blob(i));
      break;
    default:
      if (column.target == Target::Text) return Value::text(std::string(s.column_text(i)));
      text = sqlite_lossy_utf8(s.column_text(i));
      break;
  }
  return source_cell_value(text, column.target);
}

// A cell exactly as SQLite holds it.
SqliteParam stored_cell(const SqliteStatement& s, int i) {
  switch (s.column_type(i)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return s.column_int(i);
    case SQLITE_FLOAT: return s.column_double(i);
    case SQLITE_BLOB: return SqliteBlob{std::string(s.column_blob(i))};
    default: return std::string(s.column_text(i));
  }
}

// A local value as a parameter for a column: times in the column's own spelling, every other
// value as decode_hex_text_value gives it.
SqliteParam param_of(const Value& v, std::uint8_t flag, const std::optional<TimeSpelling>& spelling) {
  if (spelling && v.kind() == Value::Kind::Timestamp) return spell_time(v.as_timestamp(), *spelling);
  return decode_hex_text_value(v, flag);
}

// Where each key column sits in the table's columns; empty when the key names a column the
// table lacks.
std::vector<std::size_t> key_positions(const SourceTable& table) {
  std::vector<std::size_t> out;
  for (const std::string& k : table.primaryKey) {
    auto it = std::ranges::find(table.columns, k, &SourceColumn::name);
    if (it == table.columns.end()) return {};
    out.push_back(static_cast<std::size_t>(it - table.columns.begin()));
  }
  return out;
}

}  // namespace

std::vector<std::optional<TimeSpelling>> SqliteSource::time_spellings(const SourceTable& table) {
  std::vector<std::optional<TimeSpelling>> out(table.columns.size());
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].target != Target::Timestamp) continue;
    out[i] = TimeSpelling{};
    const std::string column = sqlite_quote_ident(table.columns[i].name);
    auto stmt = reader_.prepare("SELECT " + column + " FROM " + sqlite_quote_ident(table.name) + " WHERE typeof(" +
                                column + ") = 'text' LIMIT 1");
    if (!stmt) continue;
    if (auto row = stmt->step(); row && *row) out[i] = time_spelling_of(stmt->column_text(0));
  }
  return out;
}

SourceResult<std::vector<std::vector<Value>>> SqliteSource::read_rows(const SourceTable& table,
                                                                      const std::optional<std::vector<Value>>& last_key,
                                                                      std::uint64_t copied, std::size_t page) {
  const std::vector<std::uint8_t> flags = column_kinds(table);
  const std::vector<std::string> columns = sqlite_quoted_columns(table);
  const std::vector<std::size_t> key_at = key_positions(table);
  std::string where, order, offset;
  std::vector<SqliteParam> params;
  if (!table.primaryKey.empty()) {
    std::vector<std::string> quoted_key;
    for (const std::string& k : table.primaryKey) quoted_key.push_back(sqlite_quote_ident(k));
    order = sqlite_join_comma(quoted_key);
    if (last_key) {
      const std::size_t n = table.primaryKey.size();
      if (key_at.size() != n) return std::unexpected(table.name + ": the primary key names a column the table lacks");
      if (last_key->size() < n)
        return std::unexpected(table.name + ": the last copied key has " + std::to_string(last_key->size()) +
                               " values, the primary key " + std::to_string(n) + " columns");
      std::vector<SqliteParam> after;
      if (page_end_ && page_end_->table == table.name &&
          std::equal(page_end_->key.begin(), page_end_->key.end(), last_key->begin(),
                     last_key->begin() + static_cast<std::ptrdiff_t>(n))) {
        after = page_end_->stored;
      } else {
        // A copy resumed on a fresh source: the key as the file would spell it.
        const std::vector<std::optional<TimeSpelling>> spellings = time_spellings(table);
        for (std::size_t j = 0; j < n; ++j) after.push_back(param_of((*last_key)[j], flags[key_at[j]], spellings[key_at[j]]));
      }
      where = " WHERE " + sqlite_keyset_condition_of_params(table.primaryKey, after, params);
    }
  } else {
    // Without a key the rows are taken in rowid order, skipping those already copied; the
    // operator has stopped the writes, so the order holds from page to page.
    order = "rowid";
    offset = " OFFSET " + std::to_string(copied);
  }
  const std::string sql = "SELECT " + sqlite_join_comma(columns) + " FROM " + sqlite_quote_ident(table.name) + where +
                          " ORDER BY " + order + " LIMIT " + std::to_string(page) + offset;
  auto stmt = reader_.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(std::move(b.error()));

  page_end_.reset();
  std::vector<SqliteParam> stored;

  std::vector<std::vector<Value>> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::vector<Value> row;
    row.reserve(table.columns.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      auto v = cell_value(*stmt, static_cast<int>(c), table.columns[c], flags[c]);
      if (!v) return std::unexpected(table.name + "." + table.columns[c].name + ": " + v.error());
      row.push_back(std::move(*v));
    }
    stored.clear();
    for (std::size_t at : key_at) stored.push_back(stored_cell(*stmt, static_cast<int>(at)));
    rows.push_back(std::move(row));
  }
  if (!rows.empty() && !key_at.empty()) {
    PageEnd end{table.name, {}, std::move(stored)};
    for (std::size_t at : key_at) end.key.push_back(rows.back()[at]);
    page_end_ = std::move(end);
  }
  return rows;
}

SourceResult<std::uint64_t> SqliteSource::count_rows(const std::string& table) {
  auto stmt = reader_.prepare("SELECT count(*) FROM " + sqlite_quote_ident(table));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::uint64_t{0};
  return static_cast<std::uint64_t>(stmt->column_int(0));
}

namespace {

struct ColumnWriting {
  std::uint8_t flag = 0;
  std::optional<TimeSpelling> spelling;
};

struct TableWriting {
  const SourceTable* table;
  std::vector<ColumnWriting> columns;
  std::vector<ColumnWriting> key;
};

std::vector<SqliteParam> params_of(const std::vector<Value>& values, const std::vector<ColumnWriting>& columns) {
  std::vector<SqliteParam> out;
  const std::size_t n = std::min(values.size(), columns.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(param_of(values[i], columns[i].flag, columns[i].spelling));
  return out;
}

SourceResult<void> write_change(SqliteDb& db, const TableWriting& w, const SourceChange& change) {
  const SourceTable& table = *w.table;
  const std::string name = sqlite_quote_ident(table.name);
  switch (change.kind) {
    case SourceChange::Kind::Upsert: {
      const std::vector<std::string> columns = sqlite_quoted_columns(table);
      if (std::ranges::find(change.kept, true) == change.kept.end()) {
        std::string marks;
        for (std::size_t i = 0; i < columns.size(); ++i) marks += i == 0 ? "?" : ", ?";
        return db.exec("INSERT OR REPLACE INTO " + name + " (" + sqlite_join_comma(columns) + ") VALUES (" + marks + ")",
                       params_of(change.values, w.columns));
      }
      // A kept column takes the value the row it replaces holds (none: NULL), read before the
      // replace removes that row.
      std::string key_where;
      for (const std::string& k : table.primaryKey) key_where += (key_where.empty() ? "" : " AND ") + sqlite_quote_ident(k) + " = ?";
      std::string marks;
      std::vector<SqliteParam> params;
      const std::size_t n = std::min(change.values.size(), w.columns.size());
      for (std::size_t i = 0; i < n; ++i) {
        marks += i == 0 ? "" : ", ";
        if (i >= change.kept.size() || !change.kept[i]) {
          marks += "?";
          params.push_back(param_of(change.values[i], w.columns[i].flag, w.columns[i].spelling));
          continue;
        }
        marks += "(SELECT " + columns[i] + " FROM " + name + " WHERE " + key_where + ")";
        for (std::size_t k = 0; k < table.primaryKey.size(); ++k) {
          const auto at = static_cast<std::size_t>(std::ranges::find(table.columns, table.primaryKey[k], &SourceColumn::name) -
                                                   table.columns.begin());
          params.push_back(param_of(at < change.values.size() ? change.values[at] : Value::null(), w.key[k].flag,
                                    w.key[k].spelling));
        }
      }
      return db.exec("INSERT OR REPLACE INTO " + name + " (" + sqlite_join_comma(columns) + ") VALUES (" + marks + ")",
                     params);
    }
    case SourceChange::Kind::Delete: {
      // A row of a keyless table is named by all its values; of equal twins one goes, picked
      // by its rowid (a table without a key always has one).
      if (table.primaryKey.empty()) {
        const std::vector<std::string> columns = sqlite_quoted_columns(table);
        if (change.values.size() != columns.size())
          return std::unexpected(table.name + ": a delete of " + std::to_string(change.values.size()) + " values for " +
                                 std::to_string(columns.size()) + " columns");
        std::string where;
        for (const std::string& c : columns) where += (where.empty() ? "" : " AND ") + c + " IS ?";
        return db.exec("DELETE FROM " + name + " WHERE rowid = (SELECT rowid FROM " + name + " WHERE " + where + " LIMIT 1)",
                       params_of(change.values, w.columns));
      }
      std::string where;
      for (const std::string& k : table.primaryKey) {
        if (!where.empty()) where += " AND ";
        where += sqlite_quote_ident(k) + " = ?";
      }
      return db.exec("DELETE FROM " + name + " WHERE " + where, params_of(change.values, w.key));
    }
    case SourceChange::Kind::Truncate: return db.exec("DELETE FROM " + name);
    case SourceChange::Kind::Unfollowed:
    case SourceChange::Kind::SchemaChanged: return std::unexpected(table.name + ": a change without its rows cannot be written back");
  }
  return {};
}

}  // namespace

SourceResult<std::uint64_t> SqliteSource::write_back(const std::vector<SourceTable>& tables,
                                                     const std::vector<SourceChange>& changes) {
  std::map<std::string, TableWriting, std::less<>> by_name;
  for (const SourceTable& t : tables) {
    if (by_name.contains(t.name)) continue;
    TableWriting w{&t, {}, {}};
    const std::vector<std::uint8_t> flags = column_kinds(t);
    const std::vector<std::optional<TimeSpelling>> spellings = time_spellings(t);
    for (std::size_t i = 0; i < t.columns.size(); ++i) w.columns.push_back({flags[i], spellings[i]});
    for (const std::string& k : t.primaryKey) {
      auto it = std::ranges::find(t.columns, k, &SourceColumn::name);
      w.key.push_back(it == t.columns.end() ? ColumnWriting{} : w.columns[static_cast<std::size_t>(it - t.columns.begin())]);
    }
    by_name.emplace(t.name, std::move(w));
  }

  // The only connection that may write, opened for this one transaction and closed after it.
  // SQLite's foreign-key enforcement stays off on it, as it is by default: an upsert is a
  // delete and an insert, which must not cascade into the child rows being written back too.
  auto db = SqliteDb::open(path_, SqliteDb::Access::ReadWrite);
  if (!db) return std::unexpected("cannot open " + path_ + ": " + db.error());

  auto fail = [&](std::string error) -> SourceResult<std::uint64_t> {
    if (db->in_transaction()) (void)db->exec("ROLLBACK");
    return std::unexpected(std::move(error));
  };
  if (auto begin = db->exec("BEGIN DEFERRED"); !begin) return fail(std::move(begin.error()));
  // The rows go back as Tarvik holds them: the file's triggers on the tables written must not
  // add to them or change them (a REPLACE fires the insert triggers again). They are dropped
  // inside the transaction and made again from their own text before the commit, so no other
  // connection ever sees them gone, and a failure rolls both back.
  std::vector<std::string> remake;
  std::set<std::string> quieted;
  for (const SourceChange& change : changes) {
    if (!by_name.contains(change.table) || !quieted.insert(change.table).second) continue;
    auto stmt = db->prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ? AND sql IS NOT NULL");
    if (!stmt) return fail(std::move(stmt.error()));
    const std::vector<SqliteParam> table{change.table};
    if (auto b = stmt->bind_all(table); !b) return fail(std::move(b.error()));
    std::vector<std::string> names;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      names.emplace_back(stmt->column_text(0));
      remake.emplace_back(stmt->column_text(1));
    }
    for (const std::string& name : names)
      if (auto r = db->exec("DROP TRIGGER " + sqlite_quote_ident(name)); !r) return fail(std::move(r.error()));
  }
  std::uint64_t written = 0;
  for (const SourceChange& change : changes) {
    auto it = by_name.find(change.table);
    if (it == by_name.end()) continue;
    if (auto r = write_change(*db, it->second, change); !r) return fail(std::move(r.error()));
    ++written;
  }
  for (const std::string& sql : remake)
    if (auto r = db->exec(sql); !r) return fail(std::move(r.error()));
  if (auto commit = db->exec("COMMIT"); !commit) return fail(std::move(commit.error()));
  return written;
}

}  // namespace tarvik::migrate
