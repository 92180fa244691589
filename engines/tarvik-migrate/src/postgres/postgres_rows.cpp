// Pages of rows, counts and the write-back of a PostgreSQL source.

#include <algorithm>
#include <set>

#include "postgres/postgres_source.hpp"
#include "sql/held_values.hpp"

namespace tarvik::inline migrate::pg {
namespace {

// The select list: money is read as numeric, since its text form follows the locale.
std::string select_list(const SourceTable& table) {
  std::string out;
  for (const auto& c : table.columns) {
    if (!out.empty()) out += ", ";
    out += quote_ident(c.name);
    if (c.sourceType == "money") out += "::numeric";
  }
  return out;
}

const SourceColumn* column_named(const SourceTable& table, const std::string& name) {
  for (const auto& c : table.columns)
    if (c.name == name) return &c;
  return nullptr;
}

// "column IS NOT DISTINCT FROM $n" in the column's own type. Types without an equality
// (json, xml, the geometric ones, whose = compares areas) are compared in a normal form.
std::string row_equal_term(const SourceColumn& c, std::size_t n) {
  const std::string p = "$" + std::to_string(n);
  const std::string col = quote_ident(c.name);
  const std::string& type = c.sourceType;
  if (type == "json") return col + "::jsonb IS NOT DISTINCT FROM " + p + "::jsonb";
  for (std::string_view textual : {"xml", "point", "line", "lseg", "box", "path", "polygon", "circle"})
    if (type == textual) return col + "::text IS NOT DISTINCT FROM (" + p + "::" + type + ")::text";
  if (type.empty()) return col + " IS NOT DISTINCT FROM " + p;
  return col + " IS NOT DISTINCT FROM " + p + "::" + type;
}

}  // namespace

TableFacts PostgresSource::facts_of(const std::string& name) const {
  if (auto it = facts_.find(name); it != facts_.end()) return it->second;
  TableFacts f;
  if (auto dot = name.find('.'); dot != std::string::npos) {
    f.schema = name.substr(0, dot);
    f.relation = name.substr(dot + 1);
  } else {
    f.schema = "public";
    f.relation = name;
  }
  return f;
}

SourceResult<void> PostgresSource::know_tables() {
  if (facts_read_) return {};
  if (auto schema = read_schema(); !schema) return std::unexpected("reading the source's tables: " + schema.error());
  return {};
}

SourceResult<std::vector<std::vector<Value>>> PostgresSource::read_rows(const SourceTable& table,
                                                                        const std::optional<std::vector<Value>>& last_key,
                                                                        std::uint64_t copied, std::size_t page) {
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  const TableFacts f = facts_of(table.name);
  std::string sql = "SELECT " + select_list(table) + " FROM " + own_rows_of(f);
  Params params;
  if (!table.primaryKey.empty()) {
    std::string keys;
    for (const auto& k : table.primaryKey) keys += (keys.empty() ? "" : ", ") + quote_ident(k);
    if (last_key) {
      if (last_key->size() < table.primaryKey.size())
        return std::unexpected(table.name + ": the last copied key has " + std::to_string(last_key->size()) +
                               " values for a key of " + std::to_string(table.primaryKey.size()) + " columns");
      // One row comparison walks the key's index from the last key on.
      std::string after;
      for (std::size_t i = 0; i < table.primaryKey.size(); ++i) {
        const SourceColumn* col = column_named(table, table.primaryKey[i]);
        after += (i ? ", $" : "$") + std::to_string(i + 1);
        if (col && !col->sourceType.empty()) after += "::" + col->sourceType;
        params.push_back(value_to_text((*last_key)[i]));
      }
      sql += " WHERE (" + keys + ") > (" + after + ")";
    }
    sql += " ORDER BY " + keys + " LIMIT " + std::to_string(page);
  } else {
    // Without a key, position is all there is; the copy's snapshot keeps it stable. The next
    // page goes on from the last row's ctid (a range scan) when the caller is where the last
    // page left it, else it skips `copied` rows. The partitions of a partitioned table each
    // number their rows from the start, so there a row's place is its partition and its ctid.
    const std::string place = f.partitioned ? "tableoid, ctid" : "ctid";
    sql = "SELECT " + select_list(table) + ", " + place + " FROM " + own_rows_of(f);
    auto at = keyless_at_.find(table.name);
    if (copied > 0 && at != keyless_at_.end() && at->second.first == copied) {
      if (f.partitioned) {
        const std::string& last = at->second.second;
        const auto blank = last.find(' ');
        sql += " WHERE (tableoid, ctid) > ($1::oid, $2::tid)";
        params.push_back(last.substr(0, blank));
        params.push_back(blank == std::string::npos ? std::string() : last.substr(blank + 1));
      } else {
        sql += " WHERE ctid > $1::tid";
        params.push_back(at->second.second);
      }
      sql += " ORDER BY " + place + " LIMIT " + std::to_string(page);
    } else {
      sql += " ORDER BY " + place + " LIMIT " + std::to_string(page) + " OFFSET " + std::to_string(copied);
    }
  }
  auto r = conn_.exec(sql, params);
  if (!r) {
    snapshot_failed();
    return std::unexpected(r.error());
  }
  const PGresult* res = r->get();
  std::vector<std::vector<Value>> rows;
  rows.reserve(static_cast<std::size_t>(PQntuples(res)));
  const int width = std::min<int>(PQnfields(res), static_cast<int>(table.columns.size()));
  for (int i = 0; i < PQntuples(res); ++i) {
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(width));
    for (int c = 0; c < width; ++c) {
      const SourceColumn& col = table.columns[static_cast<std::size_t>(c)];
      row.push_back(source_cell_value(cell(res, i, c), col.target));
    }
    rows.push_back(std::move(row));
  }
  if (table.primaryKey.empty() && !rows.empty())
    keyless_at_[table.name] = {copied + rows.size(),
                               f.partitioned ? cell_text(res, PQntuples(res) - 1, PQnfields(res) - 2) + " " +
                                                   cell_text(res, PQntuples(res) - 1, PQnfields(res) - 1)
                                             : cell_text(res, PQntuples(res) - 1, PQnfields(res) - 1)};
  return rows;
}

SourceResult<std::uint64_t> PostgresSource::count_rows(const std::string& table) {
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  const TableFacts f = facts_of(table);
  auto n = conn_.scalar("SELECT count(*) FROM " + own_rows_of(f));
  if (!n) {
    snapshot_failed();
    return std::unexpected(n.error());
  }
  return std::strtoull(n->value_or("0").c_str(), nullptr, 10);
}

SourceResult<std::uint64_t> PostgresSource::write_back(const std::vector<SourceTable>& tables,
                                                       const std::vector<SourceChange>& changes) {
  end_snapshot();
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  if (auto known = know_tables(); !known) return std::unexpected(known.error());
  // READ WRITE: a fenced database defaults its sessions to read-only, and a rollback writes
  // back before it lifts the fence.
  if (auto r = conn_.exec("BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE"); !r) return std::unexpected(r.error());
  const auto fail = [&](std::string text) -> SourceResult<std::uint64_t> {
    (void)conn_.exec("ROLLBACK");
    return std::unexpected(std::move(text));
  };
  // The rows go back as Tarvik holds them: the source's own triggers must not change them on
  // the way. Each trigger that would fire is disabled inside this transaction, whose lock on
  // the table keeps every other session from seeing it so, and set back as it was before the
  // commit; a failure rolls both back.
  std::vector<std::string> restore;
  std::set<std::string> quieted;
  for (const auto& change : changes) {
    auto t = std::ranges::find(tables, change.table, &SourceTable::name);
    if (t == tables.end() || !quieted.insert(t->name).second) continue;
    const TableFacts f = facts_of(t->name);
    auto triggers = conn_.exec("SELECT tgname, tgenabled FROM pg_trigger WHERE tgrelid = $1::regclass AND NOT tgisinternal"
                               " AND tgenabled IN ('O', 'A') ORDER BY tgname",
                               {quote_qualified(f.schema, f.relation)});
    if (!triggers) return fail(triggers.error());
    for (int i = 0; i < PQntuples(triggers->get()); ++i) {
      const std::string alter = "ALTER TABLE " + own_rows_of(f) + " ";
      const std::string name = quote_ident(cell_text(triggers->get(), i, 0));
      if (auto r = conn_.exec(alter + "DISABLE TRIGGER " + name); !r)
        return fail("keeping the trigger " + cell_text(triggers->get(), i, 0) + " of " + t->name +
                    " from changing the rows written back: " + r.error());
      restore.push_back(alter + (cell_text(triggers->get(), i, 1) == "A" ? "ENABLE ALWAYS TRIGGER " : "ENABLE TRIGGER ") +
                        name);
    }
  }
  std::uint64_t written = 0;
  for (const auto& change : changes) {
    auto t = std::ranges::find(tables, change.table, &SourceTable::name);
    if (t == tables.end()) continue;
    const TableFacts f = facts_of(t->name);
    const std::string target = quote_qualified(f.schema, f.relation), own = own_rows_of(f);
    std::string sql;
    Params params;
    switch (change.kind) {
      case SourceChange::Kind::Upsert: {
        if (change.values.size() < t->columns.size())
          return fail(t->name + ": a row of " + std::to_string(change.values.size()) + " values for " +
                      std::to_string(t->columns.size()) + " columns");
        std::string cols, vals, sets;
        for (std::size_t i = 0; i < t->columns.size(); ++i) {
          if (i < f.generated.size() && f.generated[i]) continue;  // computed by the source itself
          const std::string name = quote_ident(t->columns[i].name);
          params.push_back(value_to_text(change.values[i]));
          cols += (cols.empty() ? "" : ", ") + name;
          vals += (vals.empty() ? "$" : ", $") + std::to_string(params.size());
          const bool kept = i < change.kept.size() && change.kept[i];
          if (!kept && std::ranges::find(t->primaryKey, t->columns[i].name) == t->primaryKey.end())
            sets += (sets.empty() ? "" : ", ") + name + " = EXCLUDED." + name;
        }
        sql = "INSERT INTO " + target + " (" + cols + ")" + (f.identity_always ? " OVERRIDING SYSTEM VALUE" : "") +
              " VALUES (" + vals + ")";
        if (!t->primaryKey.empty()) {
          std::string keys;
          for (const auto& k : t->primaryKey) keys += (keys.empty() ? "" : ", ") + quote_ident(k);
          sql += " ON CONFLICT (" + keys + ")" + (sets.empty() ? " DO NOTHING" : " DO UPDATE SET " + sets);
        }
        break;
      }
      case SourceChange::Kind::Delete: {
        if (t->primaryKey.empty()) {
          // All of the row names it; of equal twins one goes, picked by its place.
          if (change.values.size() != t->columns.size())
            return fail(t->name + ": a delete of " + std::to_string(change.values.size()) + " values for " +
                        std::to_string(t->columns.size()) + " columns");
          std::string where;
          for (std::size_t i = 0; i < t->columns.size(); ++i) {
            params.push_back(value_to_text(change.values[i]));
            where += (i ? " AND " : "") + row_equal_term(t->columns[i], params.size());
          }
          sql = "DELETE FROM " + own + " WHERE ctid = (SELECT ctid FROM " + own + " WHERE " + where + " LIMIT 1)";
          break;
        }
        if (change.values.size() < t->primaryKey.size())
          return fail(t->name + ": a delete of " + std::to_string(change.values.size()) + " values for a key of " +
                      std::to_string(t->primaryKey.size()) + " columns");
        std::string where;
        for (std::size_t i = 0; i < t->primaryKey.size(); ++i) {
          params.push_back(value_to_text(change.values[i]));
          where += (i ? " AND " : "") + quote_ident(t->primaryKey[i]) + " = $" + std::to_string(i + 1);
        }
        sql = "DELETE FROM " + own + " WHERE " + where;
        break;
      }
      case SourceChange::Kind::Truncate:
        // Row by row, so that foreign keys into the table are checked as for any delete.
        sql = "DELETE FROM " + own;
        break;
      case SourceChange::Kind::Unfollowed:
      case SourceChange::Kind::SchemaChanged: return fail(t->name + ": a change without its rows cannot be written back");
    }
    if (auto r = conn_.exec(sql, params); !r) return fail(r.error());
    ++written;
  }
  for (const std::string& sql : restore)
    if (auto r = conn_.exec(sql); !r) return fail(r.error());
  if (auto r = conn_.exec("COMMIT"); !r) return fail(r.error());
  return written;
}

}  // namespace tarvik::migrate::pg

namespace tarvik::inline migrate::pg {

SourceResult<std::optional<std::vector<std::vector<Value>>>> PostgresSource::read_keys(
    const SourceTable& table, const std::vector<std::vector<Value>>& keys) {
  if (table.primaryKey.empty()) return std::optional<std::vector<std::vector<Value>>>{};
  // The rows as they are now, not as the copy's snapshot saw them.
  end_snapshot();
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  const TableFacts f = facts_of(table.name);
  std::string keys_list;
  for (const auto& k : table.primaryKey) keys_list += (keys_list.empty() ? "" : ", ") + quote_ident(k);
  std::string sql = "SELECT " + select_list(table) + " FROM " + own_rows_of(f) + " WHERE (" +
                    keys_list + ") IN (";
  Params params;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (keys[r].size() != table.primaryKey.size())
      return std::unexpected(table.name + ": a key of " + std::to_string(keys[r].size()) + " values for " +
                             std::to_string(table.primaryKey.size()) + " key columns");
    sql += r ? ", (" : "(";
    for (std::size_t i = 0; i < table.primaryKey.size(); ++i) {
      const SourceColumn* col = column_named(table, table.primaryKey[i]);
      sql += (i ? ", $" : "$") + std::to_string(params.size() + 1);
      if (col && !col->sourceType.empty()) sql += "::" + col->sourceType;
      params.push_back(value_to_text(keys[r][i]));
    }
    sql += ")";
  }
  sql += ")";
  std::vector<std::vector<Value>> rows;
  if (keys.empty()) return std::optional(std::move(rows));
  auto r = conn_.exec(sql, params);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  const int width = std::min<int>(PQnfields(res), static_cast<int>(table.columns.size()));
  for (int i = 0; i < PQntuples(res); ++i) {
    std::vector<Value> row;
    for (int c = 0; c < width; ++c)
      row.push_back(source_cell_value(cell(res, i, c), table.columns[static_cast<std::size_t>(c)].target));
    rows.push_back(std::move(row));
  }
  return std::optional(std::move(rows));
}

}  // namespace tarvik::migrate::pg
