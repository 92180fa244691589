// Pages, counts and write-back of the SQLite source.

#include <algorithm>
#include <map>

#include "sqlite/sqlite_source.hpp"
#include "sqlite/sqlite_sql.hpp"
#include "tarvik-text/text_util.hpp"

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
    case SQLITE_BLOB:
      text = flag == kHexBlobColumn ? hex_text(s.column_blob(i)) : lossy_utf8(s.column_blob(i));
      break;
    default: text = lossy_utf8(s.column_text(i)); break;
  }
  return value_from_source_text(text, column.target);
}

}  // namespace

SourceResult<std::vector<std::vector<Value>>> SqliteSource::read_rows(const SourceTable& table,
                                                                      const std::optional<std::vector<Value>>& last_key,
                                                                      std::uint64_t copied, std::size_t page) {
  const std::vector<std::uint8_t> flags = column_kinds(table);
  const std::vector<std::string> columns = sqlite_quoted_columns(table);
  std::string where, order, offset;
  std::vector<SqliteParam> params;
  if (!table.primaryKey.empty()) {
    std::vector<std::string> quoted_key;
    for (const std::string& k : table.primaryKey) quoted_key.push_back(sqlite_quote_ident(k));
    order = join_comma(quoted_key);
    if (last_key) {
      if (last_key->size() < table.primaryKey.size())
        return std::unexpected(table.name + ": the last copied key has " + std::to_string(last_key->size()) +
                               " values, the primary key " + std::to_string(table.primaryKey.size()) + " columns");
      where = " WHERE " + sqlite_keyset_condition(table.primaryKey, *last_key, key_kinds(table), params);
    }
  } else {
    // Without a key the rows are taken in rowid order, skipping those already copied; the
    // operator has stopped the writes, so the order holds from page to page.
    order = "rowid";
    offset = " OFFSET " + std::to_string(copied);
  }
  const std::string sql = "SELECT " + join_comma(columns) + " FROM " + sqlite_quote_ident(table.name) + where +
                          " ORDER BY " + order + " LIMIT " + std::to_string(page) + offset;
  auto stmt = reader_.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(std::move(b.error()));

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
    rows.push_back(std::move(row));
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

struct TableWriting {
  const SourceTable* table;
  std::vector<std::uint8_t> column_flags;
  std::vector<std::uint8_t> key_flags;
};

std::vector<SqliteParam> params_of(const std::vector<Value>& values, const std::vector<std::uint8_t>& flags) {
  std::vector<SqliteParam> out;
  const std::size_t n = std::min(values.size(), flags.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(decode_hex_text_value(values[i], flags[i]));
  return out;
}

SourceResult<void> write_change(SqliteDb& db, const TableWriting& w, const SourceChange& change) {
  const SourceTable& table = *w.table;
  const std::string name = sqlite_quote_ident(table.name);
  switch (change.kind) {
    case SourceChange::Kind::Upsert: {
      const std::vector<std::string> columns = sqlite_quoted_columns(table);
      std::string marks;
      for (std::size_t i = 0; i < columns.size(); ++i) marks += i == 0 ? "?" : ", ?";
      return db.exec("INSERT OR REPLACE INTO " + name + " (" + join_comma(columns) + ") VALUES (" + marks + ")",
                     params_of(change.values, w.column_flags));
    }
    case SourceChange::Kind::Delete: {
      // A row of a keyless table has nothing that names it alone; deleting by all its values
      // could remove its twins too, so the write-back stops instead.
      if (table.primaryKey.empty())
        return std::unexpected(table.name + ": a row of a table without a primary key cannot be deleted by key");
      std::string where;
      for (const std::string& k : table.primaryKey) {
        if (!where.empty()) where += " AND ";
        where += sqlite_quote_ident(k) + " = ?";
      }
      return db.exec("DELETE FROM " + name + " WHERE " + where, params_of(change.values, w.key_flags));
    }
    case SourceChange::Kind::Truncate: return db.exec("DELETE FROM " + name);
  }
  return {};
}

}  // namespace

SourceResult<std::uint64_t> SqliteSource::write_back(const std::vector<SourceTable>& tables,
                                                     const std::vector<SourceChange>& changes) {
  std::map<std::string, TableWriting, std::less<>> by_name;
  for (const SourceTable& t : tables) by_name.try_emplace(t.name, TableWriting{&t, column_kinds(t), key_kinds(t)});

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
  std::uint64_t written = 0;
  for (const SourceChange& change : changes) {
    auto it = by_name.find(change.table);
    if (it == by_name.end()) continue;
    if (auto r = write_change(*db, it->second, change); !r) return fail(std::move(r.error()));
    ++written;
  }
  if (auto commit = db->exec("COMMIT"); !commit) return fail(std::move(commit.error()));
  return written;
}

}  // namespace tarvik::migrate
