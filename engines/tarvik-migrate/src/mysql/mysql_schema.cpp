// Inspection of a MySQL or MariaDB database through information_schema.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "mysql/mysql_source.hpp"
#include "mysql/mysql_types.hpp"

namespace tarvik::inline migrate {
namespace {

// SQL NULL and an empty string both come out as "". Where the difference matters, as for
// COLUMN_NAME, SUB_PART and COLUMN_DEFAULT, read_schema uses the optional itself.
std::string text_of(const std::optional<std::string>& v) { return v.value_or(""); }

// NULL, empty, non-numeric and out-of-range text all count as 0, so an odd catalogue value never
// throws out of the inspection. Parsing stops at the first non-digit: "12abc" gives 12.
std::uint64_t number_of(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 0;
  try {
    return std::stoull(*v);
  } catch (...) {
    return 0;
  }
}

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A CHECK clause with its backquoted names double-quoted, the form the local SQL reads.
std::string check_expression(std::string_view clause) {
  // Walks the clause once in one of three states: inside a string, inside a backquoted name, or
  // outside both. For example `a``b` > 'x`y' becomes "a`b" > 'x`y': the name changes its quotes,
  // the string is copied untouched.
  std::string out;
  bool in_name = false;
  char quote = 0;
  for (std::size_t i = 0; i < clause.size(); ++i) {
    const char c = clause[i];
    if (quote) {
      out += c;
      if (c == quote) {
        // A doubled quote belongs to the string and does not end it: in 'it''s' both are copied
        // and the state stays, otherwise the rest would be scanned as if outside the string.
        if (i + 1 < clause.size() && clause[i + 1] == quote) out += clause[++i];
        else quote = 0;
      }
      continue;
    }
    if (in_name) {
      if (c == '`') {
        if (i + 1 < clause.size() && clause[i + 1] == '`') {
          out += '`';
          ++i;
        } else {
          out += '"';
          in_name = false;
        }
      } else if (c == '"') {
        // A double quote is ordinary inside backquotes but would end the rewritten name early, so
        // it is doubled.
        out += "\"\"";
      } else {
        out += c;
      }
      continue;
    }
    if (c == '`') {
      in_name = true;
      out += '"';
    } else {
      if (c == '\'') quote = c;
      out += c;
    }
  }
  return out;
}

// MariaDB spells JSON as LONGTEXT with the check json_valid(`name`).
bool is_json_check(std::string_view clause, std::string_view column) {
  // The clause loses its whitespace and both sides are lower-cased, so JSON_VALID( `Doc` ) matches
  // the column doc. A clause that holds anything more, such as a further AND, does not match and
  // stays an ordinary check.
  std::string c(clause);
  c.erase(std::remove_if(c.begin(), c.end(), [](unsigned char ch) { return std::isspace(ch); }), c.end());
  std::ranges::transform(c, c.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::string col(column);
  std::ranges::transform(col, col.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return c == "json_valid(`" + col + "`)";
}

// ER_TABLEACCESS_DENIED_ERROR and ER_COLUMNACCESS_DENIED_ERROR.
constexpr unsigned kTableAccessDenied = 1142;
constexpr unsigned kColumnAccessDenied = 1143;
// Codes from here on are the client's own (a lost connection, a time-out).
constexpr unsigned kFirstClientError = 2000;

std::optional<std::string> action_of(const std::string& rule) {
  if (rule == "CASCADE" || rule == "SET NULL" || rule == "RESTRICT") return rule;
  return std::nullopt;
}

}  // namespace

// Reads each listing for the whole database in one query, then assembles the tables one at a time
// from the grouped rows. What cannot be carried over for a single object becomes an entry in
// schema.issues instead of an error. Besides returning the schema it refills extra_, which
// binlog_columns and generated depend on.
SourceResult<SourceSchema> MysqlSource::read_schema() {
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  SourceSchema schema;
  schema.kind = mariadb_ ? "mariadb" : "mysql";
  const std::vector<MysqlParam> db{MysqlParam::of_text(url_.database)};
  auto fail = [&](const std::string& e) -> SourceResult<SourceSchema> { return std::unexpected(url_.address() + ": " + e); };

  auto version = conn_.query("SELECT VERSION()");
  if (!version) return fail(version.error());
  schema.version = version->empty() ? "" : text_of(version->front()[0]);

  auto tables = conn_.query(
      "SELECT TABLE_NAME, COALESCE(TABLE_ROWS, 0), COALESCE(ENGINE, '') FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME",
      db);
  if (!tables) return fail(tables.error());
  auto columns = conn_.query(
      "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, "
      "COALESCE(CHARACTER_SET_NAME, ''), COALESCE(CHARACTER_MAXIMUM_LENGTH, 0), COALESCE(NUMERIC_PRECISION, 0), "
      "COALESCE(NUMERIC_SCALE, 0) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? "
      "ORDER BY TABLE_NAME, ORDINAL_POSITION",
      db);
  if (!columns) return fail(columns.error());
  auto stats = conn_.query(
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, INDEX_TYPE FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX",
      db);
  if (!stats) return fail(stats.error());
  auto fks = conn_.query(
      "SELECT k.TABLE_NAME, k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_SCHEMA, k.REFERENCED_TABLE_NAME, "
      "k.REFERENCED_COLUMN_NAME, r.UPDATE_RULE, r.DELETE_RULE FROM information_schema.KEY_COLUMN_USAGE k "
      "JOIN information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA "
      "AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = k.TABLE_NAME "
      "WHERE k.TABLE_SCHEMA = ? AND k.REFERENCED_TABLE_NAME IS NOT NULL "
      "ORDER BY k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION",
      db);
  if (!fks) return fail(fks.error());
  // MariaDB lists checks with their table; MySQL only through TABLE_CONSTRAINTS. A server
  // with neither has no checks to read.
  auto checks = conn_.query(
      "SELECT TABLE_NAME, CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
      "WHERE CONSTRAINT_SCHEMA = ? ORDER BY TABLE_NAME, CONSTRAINT_NAME",
      db);
  // MySQL's CHECK_CONSTRAINTS has no TABLE_NAME, so the first form fails there and the join
  // supplies it. Both forms return table, name and clause in that order, so the code below reads
  // either.
  if (!checks)
    checks = conn_.query(
        "SELECT t.TABLE_NAME, c.CONSTRAINT_NAME, c.CHECK_CLAUSE FROM information_schema.TABLE_CONSTRAINTS t "
        "JOIN information_schema.CHECK_CONSTRAINTS c ON c.CONSTRAINT_SCHEMA = t.CONSTRAINT_SCHEMA "
        "AND c.CONSTRAINT_NAME = t.CONSTRAINT_NAME WHERE t.CONSTRAINT_TYPE = 'CHECK' AND t.TABLE_SCHEMA = ? "
        "ORDER BY t.TABLE_NAME, c.CONSTRAINT_NAME",
        db);
  if (!checks) checks = std::vector<MysqlRow>{};

  // Each listing ordered by table, grouped once so a table reads only its own rows.
  using Group = std::map<std::string, std::vector<const MysqlRow*>>;
  // The groups hold pointers into the query results, so those vectors must stay unchanged while
  // the groups are in use. The table name has to be column 0 of each listing. Rows keep their
  // query order within a group, which multi-column keys and indexes rely on.
  auto group = [](const std::vector<MysqlRow>& rows) {
    Group g;
    for (const MysqlRow& r : rows) g[text_of(r[0])].push_back(&r);
    return g;
  };
  const Group stats_of = group(*stats), checks_of = group(*checks), columns_of = group(*columns), fks_of = group(*fks);
  auto rows_of = [](const Group& g, const std::string& name) -> const std::vector<const MysqlRow*>& {
    static const std::vector<const MysqlRow*> none;
    const auto it = g.find(name);
    return it == g.end() ? none : it->second;
  };

  // Collected apart from extra_ and moved in only after the loop, so an inspection that fails
  // midway leaves the previous record intact.
  std::map<std::string, TableExtra> extra;
  for (const MysqlRow& t : *tables) {
    const std::string name = text_of(t[0]);
    // information_schema lists a table, and of its columns only those, that this user holds
    // any right on: a copy of the columns it may read would pass verification, which reads the
    // same ones, as the whole table.
    if (auto readable = conn_.exec("SELECT * FROM " + mysql_quote_ident(name) + " LIMIT 0"); !readable) {
      const unsigned code = conn_.error_code();
      // A lost connection would fail the remaining tables too, so it ends the inspection. Another
      // failure costs only this table, which is reported and left out of both schema.tables and
      // extra.
      if (code >= kFirstClientError) return fail(readable.error());  // the connection, not the table
      schema.issues.push_back(
          {Level::Error, name,
           code == kTableAccessDenied || code == kColumnAccessDenied
               ? url_.user + " may not read all of this table: grant it SELECT on the table to copy it"
               : "the table cannot be read: " + readable.error()});
      continue;
    }
    SourceTable table;
    table.name = name;
    table.estimatedRows = static_cast<std::int64_t>(number_of(t[1]));
    const std::string engine = upper(text_of(t[2]));
    if (!engine.empty() && engine != "INNODB" && engine != "XTRADB" && engine != "ARIA")
      schema.issues.push_back({Level::Warning, name, engine + " table: a failed write-back to it cannot be rolled back"});

    // Keys and indexes first: nullability and auto-increment depend on the primary key.
    std::map<std::string, Named> indexes;
    std::map<std::string, bool> unique;
    // An index arrives as one row per column. Once one part cannot be copied its name stays here,
    // so later rows neither rebuild half an index nor repeat the warning.
    std::set<std::string> skipped;
    for (const MysqlRow* row : rows_of(stats_of, name)) {
      const MysqlRow& s = *row;
      const std::string index = text_of(s[1]);
      if (index == "PRIMARY") {
        table.primaryKey.push_back(text_of(s[3]));
        continue;
      }
      const std::string type = upper(text_of(s[5]));
      if (skipped.contains(index)) continue;
      // COLUMN_NAME is NULL for a part that is an expression, and SUB_PART is set when only a
      // prefix is indexed. For an index on (a, b(10)), a is gathered first, then b has SUB_PART 10
      // and the erase below removes the started index whole.
      if (!s[3] || s[4] || type == "FULLTEXT" || type == "SPATIAL") {
        const std::string why = type == "FULLTEXT" || type == "SPATIAL" ? type + " index is not copied"
                                : s[4]                                  ? "prefix index is not copied"
                                                                        : "expression or partial index is not copied";
        schema.issues.push_back({Level::Warning, name + "." + index, why});
        skipped.insert(index);
        indexes.erase(index);
        continue;
      }
      indexes[index].name = index;
      indexes[index].columns.push_back(text_of(s[3]));
      unique[index] = text_of(s[2]) == "0";
    }
    for (auto& [index, named] : indexes) (unique[index] ? table.uniques : table.indexes).push_back(std::move(named));

    std::map<std::string, std::string> json_checks;  // column → the check that marks it JSON
    for (const MysqlRow* row : rows_of(checks_of, name)) {
      const MysqlRow& c = *row;
      bool json = false;
      // A check that only marks a column as JSON is kept out of table.checks, because the column
      // gets a JSON target below. The LONGTEXT test leaves json_valid on another column type an
      // ordinary check.
      for (const MysqlRow* col_row : rows_of(columns_of, name))
        if (const MysqlRow& col = *col_row;
            upper(text_of(col[2])) == "LONGTEXT" && is_json_check(text_of(c[2]), text_of(col[1]))) {
          json_checks[text_of(col[1])] = text_of(c[1]);
          json = true;
        }
      if (!json) table.checks.push_back({text_of(c[1]), check_expression(text_of(c[2]))});
    }

    // Both vectors of this entry grow by one element per column, in step with table.columns.
    // binlog_columns and generated look them up by that position, so a column must not be added to
    // one without the others.
    TableExtra& ex = extra[name];
    for (const MysqlRow* row : rows_of(columns_of, name)) {
      const MysqlRow& c = *row;
      SourceColumn col;
      col.name = text_of(c[1]);
      col.sourceType = text_of(c[3]);
      const std::string data_type = text_of(c[2]);
      const std::string object = name + "." + col.name;
      MysqlTypeMapping m = json_checks.contains(col.name)
                               ? MysqlTypeMapping{Target::Json, "JSONB", std::nullopt}
                               : map_mysql_type(data_type, col.sourceType, number_of(c[9]), number_of(c[10]), number_of(c[8]));
      col.target = m.target;
      col.declared = m.declared;
      if (m.issue) schema.issues.push_back({m.issue->level, object, m.issue->message});
      // A row event holds an ENUM value as its number, so binlog_columns later hands these labels
      // on with the column.
      if (upper(data_type) == "ENUM") col.values = mysql_type_labels(col.sourceType);
      const bool in_key = std::ranges::find(table.primaryKey, col.name) != table.primaryKey.end();
      // A primary key column cannot hold NULL, so membership in the key overrides IS_NULLABLE.
      col.nullable = text_of(c[4]) == "YES" && !in_key;
      const std::string extra_text = upper(text_of(c[6]));
      // DEFAULT_GENERATED contains GENERATED but marks an ordinary column whose default is an
      // expression. "STORED GENERATED" gives true, "DEFAULT_GENERATED on update CURRENT_TIMESTAMP"
      // gives false.
      const bool is_generated = extra_text.find("GENERATED") != std::string::npos &&
                                extra_text.find("DEFAULT_GENERATED") == std::string::npos;
      const bool persistent = extra_text.find("PERSISTENT") != std::string::npos;
      if (extra_text.find("AUTO_INCREMENT") != std::string::npos) {
        // read_sequences finds the counter's column by this mark, so a column that does not map to
        // an integer gets a warning and no counter.
        if (col.target == Target::Int) col.serial = true;
        else
          schema.issues.push_back({Level::Warning, object, "AUTO_INCREMENT on a " + col.declared + " column is not carried over"});
      } else if (is_generated || persistent) {
        schema.issues.push_back({Level::Warning, object, "generated column: copied as plain values"});
      } else {
        // The default goes in as the optional, which keeps NULL apart from an empty string.
        // Auto-increment and generated columns never reach this branch, so no default is set for
        // them.
        const MysqlDefault d = translate_mysql_default(c[5], col.target, mariadb_,
                                                        extra_text.find("DEFAULT_GENERATED") != std::string::npos);
        col.default_ = d.value;
        if (d.not_carried) schema.issues.push_back({Level::Warning, object, "default " + d.shown + " is not carried over"});
      }
      const MysqlCharset cs = mysql_charset_of(text_of(c[7]));
      if (cs == MysqlCharset::Other)
        schema.issues.push_back({Level::Warning, object,
                                 "character set " + text_of(c[7]) + " is read when copying but not from the binary log"});
      ex.charsets.push_back(cs);
      ex.generated.push_back(is_generated || persistent);
      table.columns.push_back(std::move(col));
    }

    std::map<std::string, ForeignKey> by_name;
    std::vector<std::string> fk_order;
    for (const MysqlRow* row : rows_of(fks_of, name)) {
      const MysqlRow& f = *row;
      const std::string fk = text_of(f[1]);
      if (text_of(f[3]) != url_.database) {
        // A foreign key also arrives one row per column. Its name goes into fk_order even when the
        // key is skipped, so a two-column key to another database warns on its first row and not
        // on its second.
        if (!by_name.contains(fk) && std::ranges::find(fk_order, fk) == fk_order.end())
          schema.issues.push_back({Level::Warning, name + "." + fk, "foreign key to another database is not copied"});
        fk_order.push_back(fk);
        continue;
      }
      auto [it, fresh] = by_name.try_emplace(fk);
      if (fresh) {
        fk_order.push_back(fk);
        it->second.name = fk;
        it->second.table = text_of(f[4]);
        it->second.onUpdate = action_of(text_of(f[6]));
        it->second.onDelete = action_of(text_of(f[7]));
      }
      // Both lists grow by one for each row, so position i of columns refers to position i of
      // refColumns.
      it->second.columns.push_back(text_of(f[2]));
      it->second.refColumns.push_back(text_of(f[5]));
    }
    for (const std::string& fk : fk_order)
      if (auto it = by_name.find(fk); it != by_name.end()) {
        table.foreignKeys.push_back(std::move(it->second));
        by_name.erase(it);
      }

    if (table.primaryKey.empty())
      schema.issues.push_back({Level::Info, name, "no primary key: copied by position, followed by its whole rows"});
    schema.tables.push_back(std::move(table));
  }
  extra_ = std::move(extra);

  const std::vector<MysqlParam> db2{MysqlParam::of_text(url_.database), MysqlParam::of_text(url_.database)};
  // This count and the next only inform: if a query fails, its warning is left out and the
  // inspection still succeeds.
  if (auto n = conn_.query("SELECT (SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ?) + "
                           "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?)",
                           db2);
      n && !n->empty() && number_of(n->front()[0]) > 0)
    schema.issues.push_back({Level::Warning, "", std::to_string(number_of(n->front()[0])) + " triggers and views are not copied"});
  if (auto n = conn_.query("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?", db);
      n && !n->empty() && number_of(n->front()[0]) > 0)
    schema.issues.push_back({Level::Warning, "", std::to_string(number_of(n->front()[0])) + " stored routines are not copied"});

  // Following needs the binary log in whole-row form and the right to read it as a replica.
  std::map<std::string, std::string> vars;
  // Values are upper-cased for the comparisons below. A variable the server does not have yields
  // no row, as with log_bin_compress, which is MariaDB's own.
  if (auto v = conn_.query("SHOW GLOBAL VARIABLES WHERE Variable_name IN "
                           "('log_bin', 'binlog_format', 'binlog_row_image', 'log_bin_compress')");
      v)
    for (const MysqlRow& r : *v) vars[text_of(r[0])] = upper(text_of(r[1]));
  bool may_replicate = false, may_monitor = false;
  if (auto grants = conn_.query("SHOW GRANTS FOR CURRENT_USER()"); grants)
    for (const MysqlRow& g : *grants) {
      const std::string text = upper(text_of(g[0]));
      // Reading the binary log is a server-wide right, so grants on one database or table are
      // passed over. Rights add up over the lines: REPLICATION SLAVE in one and REPLICATION CLIENT
      // in another set both flags.
      if (text.find(" ON *.*") == std::string::npos) continue;
      const bool all = text.find("ALL PRIVILEGES") != std::string::npos;
      may_replicate |= all || text.find("REPLICATION SLAVE") != std::string::npos ||
                       text.find("REPLICATION REPLICA") != std::string::npos;
      // The same right goes by two names: newer MariaDB servers list REPLICATION CLIENT as BINLOG
      // MONITOR.
      may_monitor |= all || text.find("BINLOG MONITOR") != std::string::npos ||
                     text.find("REPLICATION CLIENT") != std::string::npos || (!mariadb_ && text.find("SUPER") != std::string::npos);
    }
  // The tests stop at the first unmet condition, so the note names one obstacle at a time. With
  // log_bin ON, binlog_format MIXED and binlog_row_image MINIMAL it speaks only of the format.
  // changeCapture is set only when all of them pass.
  if (vars["log_bin"] != "ON" && vars["log_bin"] != "1") {
    schema.changeCaptureNote = "the binary log is off: start the server with log_bin and binlog_format=ROW to follow changes";
  } else if (vars["binlog_format"] != "ROW") {
    schema.changeCaptureNote = "binlog_format is " + vars["binlog_format"] + ": set it to ROW to follow changes";
  } else if (vars.contains("binlog_row_image") && vars["binlog_row_image"] != "FULL") {
    schema.changeCaptureNote = "binlog_row_image is " + vars["binlog_row_image"] + ": set it to FULL to follow changes";
  } else if (vars["log_bin_compress"] == "ON") {
    schema.changeCaptureNote = "log_bin_compress is ON: compressed row events cannot be read; turn it off to follow changes";
  } else if (!may_replicate || !may_monitor) {
    schema.changeCaptureNote = "the user " + url_.user +
                               " may not read the binary log: grant it REPLICATION SLAVE and " +
                               (mariadb_ ? "BINLOG MONITOR" : "REPLICATION CLIENT") + " to follow changes";
  } else {
    schema.changeCapture = true;
    schema.changeCaptureNote = "changes are read from the binary log as a replica with server id " + std::to_string(server_id_);
  }
  return schema;
}

}  // namespace tarvik::migrate
