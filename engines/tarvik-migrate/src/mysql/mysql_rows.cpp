// Pages of a MySQL table in key order, and the write-back of local changes.

#include "mysql/mysql_source.hpp"
#include "mysql/mysql_values.hpp"

namespace tarvik::inline migrate {
namespace {

// The separator goes in once the text is non-empty, not by position, so an empty first part would
// get none after it. An empty list gives an empty string; {"a", "b"} with ", " gives "a, b".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Names are compared exactly, case included. No match gives nullopt, which the callers here turn
// into an error rather than leave a key column out of the SQL.
std::optional<std::size_t> column_index(const SourceTable& t, const std::string& name) {
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (t.columns[i].name == name) return i;
  return std::nullopt;
}

// How each column of the table is read: its form, and its expression in the select list.
struct ReadColumns {
  // Both vectors run in the order of table.columns, so one index serves a column, its form, its
  // select expression and its cell in a result row.
  std::vector<MysqlColumnForm> forms;
  std::vector<std::string> select;
};
ReadColumns read_columns(const SourceTable& table) {
  ReadColumns out;
  for (const SourceColumn& c : table.columns) {
    out.forms.push_back(mysql_column_form(c.sourceType));
    // BIT values are bytes on the wire; as a number they read like any integer.
    out.select.push_back(out.forms.back().carry == MysqlCarry::Bit
                             ? "CAST(" + mysql_quote_ident(c.name) + " AS UNSIGNED)"
                             : mysql_quote_ident(c.name));
  }
  return out;
}

}  // namespace

SourceResult<std::vector<std::vector<Value>>> MysqlSource::read_rows(const SourceTable& table,
                                                                     const std::optional<std::vector<Value>>& last_key,
                                                                     std::uint64_t copied, std::size_t page) {
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  const auto [forms, select] = read_columns(table);
  std::string sql = "SELECT " + joined(select, ", ") + " FROM " + mysql_quote_ident(table.name);
  std::vector<MysqlParam> params;
  std::vector<std::string> order;
  if (!table.primaryKey.empty()) {
    // Positions in table.columns of the key columns, in key order. last_key is in key order while
    // forms is in column order, so forms[key[j]] is the form of last_key's value j.
    std::vector<std::size_t> key;
    for (const std::string& k : table.primaryKey) {
      auto i = column_index(table, k);
      if (!i) return std::unexpected(table.name + ": the key column " + k + " is not a column of the table");
      key.push_back(*i);
      order.push_back(mysql_quote_ident(k));
    }
    if (last_key) {
      if (last_key->size() < key.size())
        return std::unexpected(table.name + ": the last key has " + std::to_string(last_key->size()) + " values for " +
                               std::to_string(key.size()) + " key columns");
      // (k1 > ?) OR (k1 = ? AND k2 > ?) ..., led by k1 >= ? so that the server scans a range.
      std::vector<std::string> groups;
      // Placeholders are bound in the order they stand in the text, so the value for the leading
      // >= goes in before those of the groups. For the key (a, b) after (5, 9) the condition is a
      // >= ? AND ((a > ?) OR (a = ? AND b > ?)), with the parameters 5, 5, 5, 9.
      if (key.size() > 1) params.push_back(mysql_param_of((*last_key)[0], forms[key[0]]));
      for (std::size_t g = 0; g < key.size(); ++g) {
        std::vector<std::string> terms;
        for (std::size_t j = 0; j <= g; ++j) {
          terms.push_back(order[j] + (j == g ? " > ?" : " = ?"));
          params.push_back(mysql_param_of((*last_key)[j], forms[key[j]]));
        }
        groups.push_back("(" + joined(terms, " AND ") + ")");
      }
      // A one-column key needs no leading bound, as its single group (id > ?) is a range already;
      // no extra parameter was pushed for it either.
      sql += key.size() > 1 ? " WHERE " + order[0] + " >= ? AND (" + joined(groups, " OR ") + ")"
                            : " WHERE " + joined(groups, " OR ");
    }
    // The order has to be that of the key comparison above, or the next page would skip or repeat
    // rows. The first page has no last_key and so no WHERE; copied plays no part for a table with
    // a key.
    sql += " ORDER BY " + joined(order, ", ") + " LIMIT " + std::to_string(page);
  } else {
    // Without a key the whole row is the order, so pages stay stable between statements.
    for (const std::string& s : select) order.push_back(s);
    // With 300 rows copied and a page of 100 this reads LIMIT 100 OFFSET 300. Rows equal in all
    // columns may change places without harm, but a row added or removed between two pages would
    // shift the offset unless both read the same snapshot.
    sql += " ORDER BY " + joined(order, ", ") + " LIMIT " + std::to_string(page) + " OFFSET " + std::to_string(copied);
  }
  auto rows = conn_.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::vector<Value>> out;
  out.reserve(rows->size());
  for (MysqlRow& r : *rows) {
    std::vector<Value> row;
    row.reserve(r.size());
    for (std::size_t i = 0; i < r.size() && i < table.columns.size(); ++i) {
      // One value that cannot be converted fails the whole page, so the caller never gets a page
      // with rows missing.
      auto v = mysql_column_value(table.name, table.columns[i], forms[i], std::move(r[i]));
      if (!v) return std::unexpected(v.error());
      row.push_back(std::move(*v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

SourceResult<std::optional<std::vector<std::vector<Value>>>> MysqlSource::read_keys(
    const SourceTable& table, const std::vector<std::vector<Value>>& keys) {
  // An empty optional says that the table has no key to look rows up by; an empty list, as
  // returned below, says that no rows were found or asked for.
  if (table.primaryKey.empty()) return std::optional<std::vector<std::vector<Value>>>{};
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  const auto [forms, select] = read_columns(table);
  std::vector<std::size_t> key;
  std::vector<std::string> names;
  for (const std::string& k : table.primaryKey) {
    auto i = column_index(table, k);
    if (!i) return std::unexpected(table.name + ": the key column " + k + " is not a column of the table");
    key.push_back(*i);
    names.push_back(mysql_quote_ident(k));
  }
  std::vector<std::vector<Value>> out;
  // IN () is not valid SQL, so no keys means no statement.
  if (keys.empty()) return std::optional(std::move(out));
  std::vector<MysqlParam> params;
  std::vector<std::string> tuples;
  // One tuple of placeholders for each key: (?, ?) for a key of two columns. The server takes at
  // most 65535 placeholders in a statement, which bounds the number of keys in one call.
  const std::string marks = "(" + joined(std::vector<std::string>(key.size(), "?"), ", ") + ")";
  for (const auto& k : keys) {
    if (k.size() != key.size())
      return std::unexpected(table.name + ": a key of " + std::to_string(k.size()) + " values for " +
                             std::to_string(key.size()) + " key columns");
    for (std::size_t j = 0; j < key.size(); ++j) params.push_back(mysql_param_of(k[j], forms[key[j]]));
    tuples.push_back(marks);
  }
  // No ORDER BY: rows come in the server's order, a key without a row gives nothing, and a key
  // given twice gives its row once. Match the result to the keys by value, not by position.
  const std::string sql = "SELECT " + joined(select, ", ") + " FROM " + mysql_quote_ident(table.name) + " WHERE (" +
                          joined(names, ", ") + ") IN (" + joined(tuples, ", ") + ")";
  auto rows = conn_.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  for (MysqlRow& r : *rows) {
    std::vector<Value> row;
    for (std::size_t i = 0; i < r.size() && i < table.columns.size(); ++i) {
      auto v = mysql_column_value(table.name, table.columns[i], forms[i], std::move(r[i]));
      if (!v) return std::unexpected(v.error());
      row.push_back(std::move(*v));
    }
    out.push_back(std::move(row));
  }
  return std::optional(std::move(out));
}

// Applies the changes in their given order in one transaction, so either all of them take effect
// or none. The result counts the statements run, not the rows they touched.
SourceResult<std::uint64_t> MysqlSource::write_back(const std::vector<SourceTable>& tables,
                                                    const std::vector<SourceChange>& changes) {
  end_snapshot();
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  if (auto known = know_tables(tables); !known) return std::unexpected(known.error());
  std::map<std::string, const SourceTable*> by_name;
  for (const SourceTable& t : tables) by_name.emplace(t.name, &t);

  // A fenced MySQL server's super_read_only stops this account too. While writing back,
  // read_only alone keeps the application's accounts out; the fence is whole again after.
  struct SuperReadOnly {
    // The destructor runs on every return below, after the COMMIT or ROLLBACK in that return's
    // path. That order matters: the server refuses to turn super_read_only on while the session
    // has a transaction open.
    MysqlConnection& conn;
    bool lifted = false;
    ~SuperReadOnly() {
      if (lifted) (void)conn.exec("SET GLOBAL super_read_only = ON");
    }
  } super{conn_};
  // A server without the variable fails this query, which leaves lifted false, so nothing is
  // switched on again at the end. The same holds where it was off to begin with.
  if (auto r = conn_.query("SELECT @@global.super_read_only"); r && !r->empty() && r->front()[0] == "1")
    super.lifted = conn_.exec("SET GLOBAL super_read_only = OFF").has_value();

  if (auto r = conn_.exec("START TRANSACTION"); !r) return std::unexpected(r.error());
  // The message is taken by value before the ROLLBACK runs, so the caller sees the first failure
  // and not the outcome of the rollback.
  auto abort = [&](std::string e) -> SourceResult<std::uint64_t> {
    (void)conn_.exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  std::uint64_t written = 0;
  for (const SourceChange& ch : changes) {
    const auto found = by_name.find(ch.table);
    // A change to a table outside the given list is passed over and not counted.
    if (found == by_name.end()) continue;
    const SourceTable& t = *found->second;
    const std::string table = mysql_quote_ident(t.name);
    std::string sql;
    std::vector<MysqlParam> params;
    switch (ch.kind) {
      case SourceChange::Kind::Upsert: {
        // Generated columns are the server's to compute; every other column is written.
        std::vector<std::string> cols, marks, updates;
        for (std::size_t i = 0; i < t.columns.size() && i < ch.values.size(); ++i) {
          if (generated(t.name, i)) continue;
          const std::string c = mysql_quote_ident(t.columns[i].name);
          cols.push_back(c);
          marks.push_back("?");
          // A kept column is still in the INSERT list but not in the update: a new row takes the
          // given value, an existing row holds on to its own. With columns id, a, b and b kept,
          // the update sets id and a only. A kept list that is too short counts as not kept.
          if (i >= ch.kept.size() || !ch.kept[i]) updates.push_back(c + " = VALUES(" + c + ")");
          params.push_back(mysql_param_of(ch.values[i], mysql_column_form(t.columns[i].sourceType)));
        }
        // This continues the loop over the changes, not the switch, so nothing is run or counted.
        if (cols.empty()) continue;
        if (updates.empty()) updates.push_back(cols.front() + " = " + cols.front());  // the row keeps all it has
        sql = "INSERT INTO " + table + " (" + joined(cols, ", ") + ") VALUES (" + joined(marks, ", ") +
              ") ON DUPLICATE KEY UPDATE " + joined(updates, ", ");
        break;
      }
      case SourceChange::Kind::Delete: {
        if (t.primaryKey.empty()) {
          // All of the row names it; of equal twins one goes.
          if (ch.values.size() != t.columns.size())
            return abort(t.name + ": a delete gives " + std::to_string(ch.values.size()) + " values for " +
                         std::to_string(t.columns.size()) + " columns");
          std::vector<std::string> terms;
          for (std::size_t i = 0; i < t.columns.size(); ++i) {
            // <=> also matches NULL with NULL, where = would give NULL and the row would not be
            // found.
            terms.push_back(mysql_quote_ident(t.columns[i].name) + " <=> ?");
            params.push_back(mysql_param_of(ch.values[i], mysql_column_form(t.columns[i].sourceType)));
          }
          sql = "DELETE FROM " + table + " WHERE " + joined(terms, " AND ") + " LIMIT 1";
          break;
        }
        // With a primary key, values holds the key alone, in the order of primaryKey and not of
        // the columns. For a key (b, a), values[0] is b.
        if (ch.values.size() < t.primaryKey.size())
          return abort(t.name + ": a delete gives " + std::to_string(ch.values.size()) + " key values for " +
                       std::to_string(t.primaryKey.size()) + " key columns");
        std::vector<std::string> terms;
        for (std::size_t k = 0; k < t.primaryKey.size(); ++k) {
          const auto i = column_index(t, t.primaryKey[k]);
          if (!i) return abort(t.name + ": the key column " + t.primaryKey[k] + " is not a column of the table");
          terms.push_back(mysql_quote_ident(t.primaryKey[k]) + " = ?");
          params.push_back(mysql_param_of(ch.values[k], mysql_column_form(t.columns[*i].sourceType)));
        }
        sql = "DELETE FROM " + table + " WHERE " + joined(terms, " AND ");
        break;
      }
      case SourceChange::Kind::Truncate:
        // TRUNCATE would commit the transaction; DELETE stays inside it.
        sql = "DELETE FROM " + table;
        break;
      // One such change undoes the whole batch, including the changes already applied before it.
      case SourceChange::Kind::Unfollowed:
      case SourceChange::Kind::SchemaChanged: return abort(t.name + ": a change without its rows cannot be written back");
    }
    if (auto r = conn_.query(sql, params); !r) return abort(t.name + ": " + r.error());
    // A delete that matched no row counts too, as the statement succeeded.
    ++written;
  }
  if (auto r = conn_.exec("COMMIT"); !r) return abort(r.error());
  return written;
}

}  // namespace tarvik::migrate
