#include "sqlite/sqlite_source.hpp"

#include <algorithm>
#include <filesystem>

#include "sql/source_openers.hpp"
#include "sqlite/sqlite_sql.hpp"
#include "sqlite/sqlite_types.hpp"

namespace tarvik::inline migrate {
namespace {

// The inspection uses this to tell INTEGER from its near relatives: "Integer" matches "integer"
// while "INT" does not, and SQLite makes a single key column the rowid only when its type is
// exactly INTEGER.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sqlite_ascii_upper(a) == sqlite_ascii_upper(b);
}

// Copies the text, because what SQLite hands out for a column is valid only until the statement
// steps again or is finalized.
std::string text_of(const SqliteStatement& s, int i) { return std::string(s.column_text(i)); }

// Keeps NULL apart from empty text, which matters where NULL carries a meaning: a column without a
// default, or an index entry that is an expression. The type is asked for before the text is read,
// as SQLite leaves the type undefined once a read has converted the value.
std::optional<std::string> optional_text_of(const SqliteStatement& s, int i) {
  if (s.column_type(i) == SQLITE_NULL) return std::nullopt;
  return text_of(s, i);
}

// The action of a foreign key as the local table states it; the default action (NO ACTION)
// and SET DEFAULT are left out.
std::optional<std::string> foreign_key_action(std::string_view action) {
  if (action == "SET NULL" || action == "RESTRICT" || action == "CASCADE") return std::string(action);
  return std::nullopt;
}

// Runs a statement that gives one integer in its first row.
SourceResult<std::int64_t> single_integer(SqliteDb& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row is an error of its own, so that callers can tell it from a count of 0.
  if (!*row) return std::unexpected(std::string("the statement gave no row: ") + sql);
  return stmt->column_int(0);
}

}  // namespace

SourceResult<std::unique_ptr<SqliteSource>> SqliteSource::open(std::string_view url) {
  std::string path = sqlite_path_of_url(url);
  if (path.empty()) return std::unexpected(std::string("the source URL names no SQLite file: use sqlite:///path/to/file.db"));
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A path that cannot be examined and one that does not exist give the same message; ec is tested
  // first because the status means nothing after a failure.
  if (ec || !std::filesystem::exists(status)) return std::unexpected("no SQLite file at " + path);
  if (std::filesystem::is_directory(status))
    return std::unexpected("cannot open " + path + ": it is a directory, not a SQLite file");
  auto db = SqliteDb::open(path, SqliteDb::Access::ReadOnly);
  if (!db) return std::unexpected("cannot open " + path + ": " + db.error());
  // SQLite reads the file only at the first statement: a file that is no database is told
  // here, at the open, rather than as a failed inspection.
  if (auto probe = single_integer(*db, "SELECT count(*) FROM sqlite_master"); !probe)
    return std::unexpected("cannot open " + path + ": " + probe.error());
  // The constructor is private, which std::make_unique cannot reach, hence the plain new. The path
  // moves into the source only here, after the last message that needs it.
  return std::unique_ptr<SqliteSource>(new SqliteSource(std::move(path), std::move(*db)));
}

SourceResult<std::unique_ptr<SqlSource>> open_sqlite_source(std::string_view url) {
  auto source = SqliteSource::open(url);
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<SqlSource>(std::move(*source));
}

SourceResult<SourceSchema> SqliteSource::read_schema() {
  SourceSchema schema;
  schema.kind = "sqlite";
  {
    auto stmt = reader_.prepare("SELECT sqlite_version()");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) schema.version = text_of(*stmt, 0);
  }

  std::vector<std::pair<std::string, std::string>> listed;
  {
    // SQLite's own tables, such as sqlite_sequence, are left out of the listing. COALESCE turns a
    // missing CREATE text into an empty one, in which the keyword searches of inspect_table find
    // nothing.
    auto stmt = reader_.prepare(
        "SELECT name, COALESCE(sql, '') FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      listed.emplace_back(text_of(*stmt, 0), text_of(*stmt, 1));
    }
  }
  for (const auto& [name, create_sql] : listed) {
    // The issues of all tables gather in one list, in table order. A table that cannot be
    // inspected ends the whole inspection with its error.
    auto table = inspect_table(name, create_sql, schema.issues);
    if (!table) return std::unexpected(std::move(table.error()));
    schema.tables.push_back(std::move(*table));
  }

  // This only feeds a warning, so a failed count is passed over and the schema is still returned.
  if (auto others = single_integer(reader_, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')");
      others && *others > 0)
    schema.issues.push_back({Level::Warning, "", std::to_string(*others) + " triggers and views are not copied"});

  schema.changeCapture = false;
  schema.changeCaptureNote =
      "SQLite keeps no change log: stop the application's writes to " + path_ + ", then copy and switch";
  return schema;
}

SourceResult<SourceTable> SqliteSource::inspect_table(const std::string& name, const std::string& create_sql,
                                                      std::vector<Issue>& issues) {
  SourceTable table;
  table.name = name;
  const std::string quoted = sqlite_quote_ident(name);
  const std::string create_upper = sqlite_ascii_upper(create_sql);
  if (create_upper.find("WITHOUT ROWID") != std::string::npos)
    issues.push_back({Level::Info, name, "WITHOUT ROWID table: copied as an ordinary table"});

  struct RawColumn {
    std::string name, type;
    bool not_null;
    std::optional<std::string> dflt;
    std::int64_t pk;
  };
  std::vector<RawColumn> raw;
  {
    auto stmt = reader_.prepare("PRAGMA table_info(" + quoted + ")");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      // The fields used from table_info are 1 name, 2 type, 3 not-null, 4 default and 5 the
      // column's place in the primary key, counted from 1, with 0 for columns outside it.
      raw.push_back({text_of(*stmt, 1), text_of(*stmt, 2), stmt->column_int(3) != 0, optional_text_of(*stmt, 4),
                     stmt->column_int(5)});
    }
  }

  // table_info leaves out generated columns; table_xinfo marks them hidden (2 virtual, 3
  // stored). SQLite computes them, so they are not copied, nor written back.
  if (auto stmt = reader_.prepare("PRAGMA table_xinfo(" + quoted + ")")) {
    for (;;) {
      auto row = stmt->step();
      // An error here only ends the search for generated columns, so the cost is a lost warning
      // and not a failed inspection.
      if (!row || !*row) break;
      if (const std::int64_t hidden = stmt->column_int(6); hidden == 2 || hidden == 3)
        issues.push_back({Level::Warning, name + "." + text_of(*stmt, 1),
                          "generated column: not copied; add it in Tarvik if the application reads it"});
    }
  }

  // These pointers refer into raw, which must not grow or be reordered while they are in use.
  std::vector<const RawColumn*> key;
  for (const RawColumn& c : raw)
    if (c.pk > 0) key.push_back(&c);
  // The rows come in table order, not key order. For columns (a, b) with PRIMARY KEY (b, a), a has
  // pk 2 and b has pk 1, so the sort gives b, a; paging and the key flags rely on that order.
  std::ranges::stable_sort(key, [](const RawColumn* a, const RawColumn* b) {
    return a->pk != b->pk ? a->pk < b->pk : a->name < b->name;
  });
  for (const RawColumn* c : key) table.primaryKey.push_back(c->name);

  std::vector<std::uint8_t> flags;
  for (const RawColumn& c : raw) {
    const std::string object = name + "." + c.name;
    SqliteTypeMapping mapping = map_sqlite_type(c.type);
    if (mapping.issue) {
      // The type mapping sees only the declared type, so the column's name is filled in here.
      mapping.issue->object = object;
      issues.push_back(std::move(*mapping.issue));
    }
    // The default is translated for the mapped type rather than the declared one, as the same text
    // can be valid for one target and refused for another.
    SqliteDefault dflt = translate_sqlite_default(c.dflt, mapping.target);
    if (dflt.refused) issues.push_back({Level::Warning, object, "default " + *dflt.refused + " is not carried over"});

    const bool in_key = std::ranges::find(table.primaryKey, c.name) != table.primaryKey.end();
    SourceColumn col;
    col.name = c.name;
    col.sourceType = c.type;
    col.target = mapping.target;
    col.declared = std::move(mapping.declared);
    // A key column becomes non-nullable even if SQLite declares it without NOT NULL; rows that
    // break this are counted further down.
    col.nullable = !c.not_null && !in_key;
    col.default_ = std::move(dflt.expression);
    // Only the one column of an INTEGER PRIMARY KEY is the rowid, which SQLite numbers itself.
    col.serial = table.primaryKey.size() == 1 && table.primaryKey[0] == c.name && equals_ignoring_ascii_case(c.type, "integer");
    table.columns.push_back(std::move(col));
    // Pushed once per column together with table.columns, because column_kinds matches flags to
    // columns by index alone.
    flags.push_back(mapping.flag);
  }
  // Inspecting a table again replaces its earlier flags.
  column_flags_.insert_or_assign(name, std::move(flags));

  {
    auto stmt = reader_.prepare("PRAGMA foreign_key_list(" + quoted + ")");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const std::string fk_name = "fk" + std::to_string(stmt->column_int(0));
      auto it = std::ranges::find(table.foreignKeys, fk_name, &ForeignKey::name);
      if (it == table.foreignKeys.end()) {
        ForeignKey fk;
        fk.name = fk_name;
        fk.table = text_of(*stmt, 2);
        fk.onUpdate = foreign_key_action(stmt->column_text(5));
        fk.onDelete = foreign_key_action(stmt->column_text(6));
        table.foreignKeys.push_back(std::move(fk));
        // The push_back may have moved the elements, and the search had returned end, so the
        // iterator is taken afresh.
        it = std::prev(table.foreignKeys.end());
      }
      it->columns.push_back(text_of(*stmt, 3));
      // A reference without columns names the parent's key, which SQLite leaves NULL here.
      it->refColumns.push_back(optional_text_of(*stmt, 4).value_or("id"));
    }
  }

  {
    struct RawIndex {
      std::string name;
      bool unique, partial;
    };
    std::vector<RawIndex> listed;
    auto stmt = reader_.prepare("PRAGMA index_list(" + quoted + ")");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      // The index behind the primary key is skipped, since table.primaryKey already holds those
      // columns. Indexes made by UNIQUE constraints stay and end up in uniques.
      if (stmt->column_text(3) == "pk") continue;
      listed.push_back({text_of(*stmt, 1), stmt->column_int(2) != 0, stmt->column_int(4) != 0});
    }
    for (const RawIndex& index : listed) {
      auto info = reader_.prepare("PRAGMA index_info(" + sqlite_quote_ident(index.name) + ")");
      if (!info) return std::unexpected(std::move(info.error()));
      Named named{index.name, {}};
      bool expression = false;
      for (;;) {
        auto row = info->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // index_info gives no name for an indexed expression. One such entry is enough to drop the
        // whole index, because an index over the remaining columns would be a different one.
        if (auto column = optional_text_of(*info, 2)) named.columns.push_back(std::move(*column));
        else expression = true;
      }
      if (index.partial || expression) {
        issues.push_back({Level::Warning, name + "." + index.name, "expression or partial index is not copied"});
        continue;
      }
      (index.unique ? table.uniques : table.indexes).push_back(std::move(named));
    }
  }

  if (create_upper.find("CHECK") != std::string::npos)
    issues.push_back({Level::Warning, name,
                      "CHECK constraints are not read from SQLite; add them in Tarvik if the application relies on them"});
  if (table.primaryKey.empty()) issues.push_back({Level::Info, name, "no primary key: copied by position"});

  // An ordinary SQLite table lets NULL into a key column that is not its rowid; a local key
  // never holds one, so the copy stops at the first such row. Said before it starts.
  if (!table.primaryKey.empty()) {
    std::string any_null;
    // For a key (a, b) this builds "a" IS NULL OR "b" IS NULL, so a row counts once however many
    // of its key columns are NULL.
    for (const std::string& k : table.primaryKey) any_null += (any_null.empty() ? "" : " OR ") + sqlite_quote_ident(k) + " IS NULL";
    if (const std::int64_t nulls = single_integer(reader_, "SELECT count(*) FROM " + quoted + " WHERE " + any_null).value_or(0); nulls > 0)
      issues.push_back({Level::Warning, name,
                        std::to_string(nulls) + " rows hold NULL in the primary key, which a local key cannot hold: the "
                                                "copy stops at the first; give them keys or remove them at the source"});
  }

  // An exact count at the time of inspection; if it fails the table is still returned, with 0.
  table.estimatedRows = single_integer(reader_, "SELECT count(*) FROM " + quoted).value_or(0);
  return table;
}

SourceResult<std::string> SqliteSource::start_capture() {
  return std::unexpected(std::string(
      "SQLite keeps no change log to follow: run the migration without following, with the application's writes stopped"));
}

// Gives no changes and hands the caller's position back unchanged.
SourceResult<ChangeBatch> SqliteSource::read_changes(const std::vector<SourceTable>&, const std::string& position) {
  return ChangeBatch{{}, position};
}

SourceResult<std::string> SqliteSource::set_read_only(bool) {
  return std::unexpected(
      std::string("a SQLite file cannot refuse writes by itself: stop the application before the cutover"));
}

// The result has exactly one flag per column, so callers can index it by column. A table that was
// never inspected on this object gets zeros throughout, and its hex text would then not be turned
// back into BLOBs.
std::vector<std::uint8_t> SqliteSource::column_kinds(const SourceTable& table) const {
  std::vector<std::uint8_t> flags;
  if (auto it = column_flags_.find(table.name); it != column_flags_.end()) flags = it->second;
  flags.resize(table.columns.size(), 0);
  return flags;
}

std::vector<std::uint8_t> SqliteSource::key_kinds(const SourceTable& table) const {
  return column_kinds_by_name(table, column_kinds(table), table.primaryKey);
}

}  // namespace tarvik::migrate
