/*
 * Loads table definitions from the "catalog" tree and holds the small checks and builders that
 * statement execution shares: privileges, the refusal of tables in use, DDL records and the
 * compile scope. Each definition read here is decoded through the process-wide TableDefCache;
 * require_shared_table asks the thread's snapshot entries before that. Saving puts the record and
 * then replaces the catalog generation in the same transaction, so the two commit or roll back
 * together. The names of tables being written are per-thread state, held by TableBeingWritten
 * objects and consulted by refuse_if_being_written.
 */
#include "tarvik-core/exec/table.hpp"

#include <algorithm>
#include <cstring>

#include "tarvik-core/exec/outer_frame.hpp"
#include "table/catalog_generation.hpp"
#include "table/snapshot_tables.hpp"
#include "table/table_def_cache.hpp"

#include "tarvik-json/value.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Counted in bytes, not characters; the ellipsis that marks a cut comes on top of it.
constexpr std::size_t kRecordedTextLimit = 4000;

// UTF-8 continuation bytes have the form 10xxxxxx, so the mask keeps the top two bits: 0xA9 & 0xC0
// is 0x80, while an ASCII byte gives 0x00 or 0x40.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

SqlResult<void> require_admin(const ExecContext& ctx, std::string_view what) {
  if (ctx.principal.admin) return {};
  return std::unexpected(SqlError::make(sqlstate::insufficient_privilege, std::string(what) + " needs an admin key"));
}

// A missing table is an empty optional, not an error; require_table turns it into undefined_table.
SqlResult<std::optional<TableDef>> load_table_def(StorageTx& tx, std::string_view name) {
  auto bytes = TARVIK_TRY(tx.get("catalog", std::string(name)));
  if (!bytes) return std::optional<TableDef>{};
  auto def = TARVIK_TRY(TableDefCache::shared().decode(*bytes));
  // The cached definition is shared and const, so the caller gets a copy it may change.
  return std::optional<TableDef>(*def);
}

SqlResult<void> save_table_def(StorageTx& tx, const TableDef& def) {
  TARVIK_TRY(tx.put("catalog", def.name, encode_table_def(def)));
  // Without a new mark, a thread's WritableTables would go on finding the definition kept under
  // the old one.
  return bump_catalog_generation(tx);
}

SqlResult<std::vector<TableDef>> load_all_table_defs(StorageTx& tx) {
  auto entries = TARVIK_TRY(tx.scan_tree("catalog"));
  std::vector<TableDef> out;
  out.reserve(entries.size());
  // One record that does not decode fails the whole load, so no caller works on a partial catalog.
  for (const auto& [key, value] : entries) out.push_back(*TARVIK_TRY(TableDefCache::shared().decode(value)));
  return out;
}

// The name as it stands inside a JSON record, quotes included, or nothing when JSON might write it
// escaped: orders gives an eight-byte needle, while a name with a slash or a non-ASCII letter
// gives nullopt.
std::optional<std::string> quoted_in_records(std::string_view name) {
  const bool verbatim = std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/';
  });
  if (!verbatim) return std::nullopt;
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.append(1, '"').append(name).append(1, '"');
  return quoted;
}

// A cheap filter before decoding. False means the quoted name occurs nowhere in the record; true
// is only a maybe, since a column may bear the same name. Without a needle every record passes.
bool may_name(std::string_view record, const std::optional<std::string>& quoted) {
  return !quoted || ::memmem(record.data(), record.size(), quoted->data(), quoted->size()) != nullptr;
}

// The result may hold tables that merely contain the name somewhere, the table itself among them,
// so callers must still compare the field they care about.
SqlResult<std::vector<TableDef>> load_table_defs_naming(StorageTx& tx, std::string_view name) {
  const auto quoted = quoted_in_records(name);
  std::vector<TableDef> out;
  // The visitor can only say go on or stop, so a decoding error is carried out through this
  // variable and returned after the scan.
  std::optional<SqlError> failed;
  TARVIK_TRY(tx.visit("catalog", Bound::unbounded(), Bound::unbounded(), false,
                      [&](const std::string&, const std::string& record) {
                        if (!may_name(record, quoted)) return true;
                        auto def = TableDefCache::shared().decode(record);
                        if (!def) {
                          failed = std::move(def.error());
                          return false;
                        }
                        out.push_back(**def);
                        return true;
                      }));
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

SqlResult<std::vector<std::pair<TableDef, ForeignKeyDef>>> referencing_foreign_keys(StorageTx& tx,
                                                                                    std::string_view name) {
  std::vector<std::pair<TableDef, ForeignKeyDef>> out;
  // The exact comparison of ref_table drops what the text filter let through. A table with two
  // foreign keys to the name yields two pairs, and one that references itself is included.
  for (auto& def : TARVIK_TRY(load_table_defs_naming(tx, name))) {
    for (const auto& fk : def.foreign_keys)
      if (fk.ref_table == name) out.emplace_back(def, fk);
  }
  return out;
}

// Positions follow the order of the names given, not that of the table's columns; the first name
// that column_index refuses ends the call with its error.
SqlResult<std::vector<std::size_t>> column_positions(const TableDef& def, const std::vector<std::string>& names) {
  std::vector<std::size_t> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(TARVIK_TRY(def.column_index(n)));
  return out;
}

SqlResult<TableDef> require_table(ExecContext& ctx, std::string_view name) {
  auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
  if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + std::string(name) + "\" does not exist"));
  return std::move(*def);
}

SqlResult<std::shared_ptr<const TableDef>> require_shared_table(ExecContext& ctx, std::string_view name) {
  // Without a snapshot identity the thread's entries are neither asked nor filled, and the lookup
  // goes to the catalog. A missing table is not kept either, so each request for it reads the
  // catalog again.
  const auto snapshot = ctx.tx.snapshot_identity();
  if (snapshot)
    if (auto found = SnapshotTables::here().find(*snapshot, name)) return found;
  auto bytes = TARVIK_TRY(ctx.tx.get("catalog", std::string(name)));
  if (!bytes) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + std::string(name) + "\" does not exist"));
  auto def = TARVIK_TRY(TableDefCache::shared().decode(*bytes));
  if (snapshot) SnapshotTables::here().keep(*snapshot, name, def);
  return def;
}

SqlResult<void> require_table_privilege(ExecContext& ctx, const TableDef& def, Privilege p) {
  // Any one of the three is enough: an admin key, running with a view owner's rights, or a grant
  // to the caller's role.
  if (ctx.principal.admin || ctx.view_owner_rights || has_table_privilege(def.grants, ctx.principal.role, p)) return {};
  return std::unexpected(SqlError::make(sqlstate::insufficient_privilege, "permission denied for table " + def.name));
}

namespace {

// Used as a stack: a table written at two nested levels stands in it twice and stays refused until
// both have ended.
std::vector<std::string>& tables_being_written() {
  thread_local std::vector<std::string> names;
  return names;
}

}  // namespace

TableBeingWritten::TableBeingWritten(std::string name) { tables_being_written().push_back(std::move(name)); }

// Removes the last name without looking at it, so these objects must end in reverse order of their
// creation and on the thread that made them.
TableBeingWritten::~TableBeingWritten() { tables_being_written().pop_back(); }

SqlResult<void> refuse_if_being_written(std::string_view name, std::string_view statement) {
  const auto& names = tables_being_written();
  if (std::find(names.begin(), names.end(), name) == names.end()) return {};
  return std::unexpected(SqlError::make(sqlstate::object_in_use, "cannot " + std::string(statement) + " \"" +
                                                                     std::string(name) +
                                                                     "\" because it is being used by active queries in this session"));
}

StatementResult command_only(std::string command) {
  StatementResult r;
  r.command = std::move(command);
  return r;
}

std::string cut_statement_text(std::string_view sql) {
  if (sql.size() <= kRecordedTextLimit) return std::string(sql);
  // sql[end] is the first byte left out. If it continues a character, the cut moves back to that
  // character's start: with a three-byte character at 3999 to 4001, end goes from 4000 to 3999 and
  // the whole character is dropped.
  std::size_t end = kRecordedTextLimit;
  while (end > 0 && is_continuation_byte(sql[end])) --end;
  return std::string(sql.substr(0, end)) + "\u2026";
}

void record_ddl(ExecContext& ctx, std::string_view sql, std::string_view command) {
  std::string text = cut_statement_text(sql);
  ChangeItem change;
  change.op = "ddl";
  // Copied here because the audit note below takes the string itself; both carry the same cut
  // text.
  change.sql = text;
  ctx.changes.push_back(std::move(change));
  JsonObject detail;
  detail.set("command", JsonValue(std::string(command)));
  detail.set("sql", JsonValue(std::move(text)));
  ctx.audit_notes.push_back(AuditNote{"ddl", JsonValue(std::move(detail))});
}

SqlResult<StatementResult> check_extension_available(const sql::Ident& name, bool flag,
                                                     std::string_view command) {
  // The parser already holds an unquoted word folded to lower case.
  const std::string& n = name.value;
  bool available = n == "uuid-ossp" || n == "vector" || n == "postgis" || n == "plpgsql";
  // The flag matters for DROP EXTENSION alone, where it lets an unknown name succeed. Nothing is
  // installed or removed here; success is just the command's name.
  if (available || (command == "DROP EXTENSION" && flag)) {
    StatementResult r;
    r.command = std::string(command);
    return r;
  }
  return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "extension \"" + n + "\" is not available"));
}

ScopeColumn table_scope_column(std::string relation, const ColumnDef& column) {
  // A column without a declared type gets an empty type name.
  return ScopeColumn{std::move(relation), column.name, column.declared ? declared_type_name(*column.declared) : ""};
}

CompileScope statement_scope(const ExecContext& ctx, std::vector<ScopeColumn> columns) {
  // Built in place: a default scope would first make a caller of its own (with a fresh
  // session state) only to replace it.
  return CompileScope{.columns = std::move(columns),
                      .principal = ctx.principal,
                      .params = ctx.params,
                      .statement_time = ctx.now_micros,
                      .windows = nullptr,
                      .routine = ctx.outer_frame ? std::optional(ctx.outer_frame->names) : std::nullopt,
                      .transaction_read_only = ctx.transaction_read_only,
                      .on_replica = ctx.tx.on_replica()};
}

}  // namespace tarvik::core
