// ALTER TABLE: the definition is changed in memory operation by operation, in the order
// written, and saved once at the end. A stored row holds exactly one value per column, so
// ADD and DROP COLUMN rewrite every row; renames touch only catalog records, since rows,
// index entries and sequences are keyed by the table id and values are positional.

#include <algorithm>

#include "access_statements.hpp"
#include "tarvik-core/exec/routine_hooks.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

using Action = sql::AlterTableAction;
using K = Action::Kind;

SqlError column_missing(std::string_view column, std::string_view table) {
  return SqlError::make(sqlstate::undefined_column, "column \"" + std::string(column) + "\" of relation \"" + std::string(table) +
                                     "\" does not exist");
}

SqlError column_exists(std::string_view column, std::string_view table) {
  return SqlError::make(sqlstate::duplicate_column, "column \"" + std::string(column) + "\" of relation \"" + std::string(table) +
                                     "\" already exists");
}

// The operation's own text, for refusals.
std::string action_text(const Action& a) {
  // The printer works on whole statements, so the operation is wrapped in a one-action ALTER TABLE
  // on a stand-alone name `t`, printed, and the 14 characters of "ALTER TABLE t " are cut off
  // again. Text that starts otherwise is returned whole rather than cut in the wrong place.
  sql::AlterTable one;
  one.name.parts.push_back(sql::Ident{"t", false});
  one.actions.push_back(a);
  std::string text = sql::to_sql(sql::Statement(one));
  const std::string head = "ALTER TABLE t ";
  return text.starts_with(head) ? text.substr(head.size()) : text;
}

SqlError not_yet(const Action& a) {
  return SqlError::make(sqlstate::feature_not_supported, "ALTER TABLE " + action_text(a) + " is not supported yet");
}

// Replaces exact matches in a list of plain names; a list without `from` stays as it is, so
// callers need not test first. SQL text needs more than this, which is why rename_column refuses
// names found in stored expressions instead of rewriting them.
void rename_in(std::vector<std::string>& names, std::string_view from, const std::string& to) {
  for (auto& n : names)
    if (n == from) n = to;
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// For lists of SQL text, such as index expressions, where a column name sits inside a longer
// string; `lists` is for elements that are the name itself.
bool any_mentions(const std::vector<std::string>& texts, std::string_view name) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return sql_mentions_name(t, name); });
}

// An absent text, such as an index without a predicate or a trigger without WHEN, mentions
// nothing.
bool mentions(const std::optional<std::string>& text, std::string_view name) {
  return text && sql_mentions_name(*text, name);
}

// Rewrites every stored row through `change`, under the same key. The rows are all read before
// the first is written, so the writes look at the statement's interrupt too: a cancel or time
// limit that comes after the read would otherwise wait for the last row.
template <class Change>
SqlResult<void> rewrite_rows(ExecContext& ctx, const TableDef& before, Change&& change) {
  for (auto& row : TARVIK_TRY(scan_table_rows(ctx.tx, before))) {
    TARVIK_TRY(check_interrupt());
    // `change` works by position, so each row is first brought to the width of `before`. A shorter
    // row would otherwise take an appended value in the wrong slot, or be erased past its end.
    // Hence `before` must be the definition the rows were written under, not the one being built.
    row.values.resize(before.columns.size());
    TARVIK_TRY(change(row.values));
    TARVIK_TRY(ctx.tx.put_data(row.key, encode_row_for_put(row.values)));
  }
  return {};
}

// Appends the column to the definition, then gives each stored row a value for it: the next
// sequence number for a serial column, else the default cast to the column type, else null.
// Constraints declared with the column are installed last, once every row has its value.
SqlResult<void> add_column(ExecContext& ctx, TableDef& def, const Action& a) {
  if (!a.column) return std::unexpected(not_yet(a));
  const std::string name = ident_to_name(a.column->name);
  if (def.find_column(name)) {
    // IF NOT EXISTS goes by name alone: an existing column of another type also counts, and
    // neither the definition nor the rows change.
    if (a.if_not_exists) return {};
    return std::unexpected(column_exists(name, def.name));
  }
  // Collects the constraints written with the column; they are held back until the rows carry the
  // new value they are to be checked on.
  PendingConstraints pending;
  ColumnDef column = TARVIK_TRY(build_column_def(ctx, *a.column, pending, false));
  // The copy keeps the old column count for rewrite_rows. With 2 columns before, each row is sized
  // to 2 values and the new one lands at index 2, matching the column's place in `def`.
  const TableDef before = def;
  def.columns.push_back(column);
  auto compiled = TARVIK_TRY(compile_table(ctx, def, def.name));
  // The new column was pushed last, so the last compiled default is its own. This is a reference
  // into `compiled`, which therefore has to stay alive until the rewrite is done.
  const auto& fill = compiled.defaults.back();
  // The filled value meets the column's own rules (vector dimensions, geometry type and SRID)
  // as a written one does; the table's checks held for the rows before and cannot name it.
  TableDef shape = def;
  shape.checks.clear();
  auto column_rules = TARVIK_TRY(compile_table(ctx, shape, def.name));
  // The key is built from the table id and the column name, for example "seq/7/n" for column n of
  // table 7. drop_column and rename_column build the same key, so a change of its form must be
  // made in all three.
  const std::string sequence = "seq/" + std::to_string(def.id) + "/" + column.name;
  // The default is evaluated anew for each row, with an empty row as input, since it has no column
  // values to read.
  TARVIK_TRY(rewrite_rows(ctx, before, [&](std::vector<Value>& values) -> SqlResult<void> {
    Value v;
    if (column.serial) v = Value::integer(TARVIK_TRY(ctx.tx.next_sequence_value(sequence)));
    else if (fill) v = TARVIK_TRY(TARVIK_TRY(eval_expr(*fill, std::span<const Value>{})).cast(column.type));
    // This is only reached for a stored row, so NOT NULL without a default is accepted on an empty
    // table and refused as soon as there is one row.
    if (v.is_null() && column.not_null)
      return std::unexpected(SqlError::make(sqlstate::not_null_violation, "column \"" + column.name + "\" of relation \"" + def.name +
                                                         "\" contains null values"));
    // The value goes in before the check, as `column_rules` was compiled for the widened table and
    // expects a value for every column.
    values.push_back(std::move(v));
    return check_row_constraints(ctx, column_rules, values);
  }));
  // An enumerated column keeps its membership check, as it would from CREATE TABLE; the rows
  // just written are validated against it.
  if (!pending.checks.empty()) TARVIK_TRY(install_constraints(ctx, def, std::move(pending), true));
  return {};
}

// Dropping a column is refused if a trigger lists it or names it in its WHEN text. rename_column
// does not use this test: it can rename the listed columns and has to refuse only for WHEN.
SqlResult<void> refuse_trigger_dependency(const TableDef& def, std::string_view column, std::string_view verb) {
  for (const auto& t : def.triggers)
    if (lists(t.columns, column) || mentions(t.when, column))
      return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, "cannot " + std::string(verb) + " column " + std::string(column) +
                                                         " because trigger " + t.name + " depends on it"));
  return {};
}

// Checks what depends on the column first, then deletes the indexes that use it, rewrites the rows
// and changes the definition last. The dependency checks come before the first delete, so a
// refusal from them leaves storage and `def` untouched.
SqlResult<void> drop_column(ExecContext& ctx, TableDef& def, const Action& a) {
  const std::string name = ident_to_name(a.name);
  const auto position = def.find_column(name);
  if (!position) {
    if (a.if_exists) return {};
    return std::unexpected(column_missing(name, def.name));
  }
  TARVIK_TRY(check_dependent_views(ctx, def.name, name, false, "drop column " + name));
  TARVIK_TRY(refuse_column_drop_under_star(ctx, def.name, name));
  TARVIK_TRY(refuse_trigger_dependency(def, name, "drop"));
  if (auto dependent = def.column_dependency(name))
    return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, "cannot drop column " + name + " because " + *dependent +
                                                       " depends on it"));
  // Foreign keys that point at this table are stored with the referencing tables, so they are
  // looked up through the catalog; `def` alone cannot show them.
  for (const auto& [referencing, fk] : TARVIK_TRY(referencing_foreign_keys(ctx.tx, def.name)))
    if (lists(fk.ref_columns, name))
      return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, "cannot drop column " + name + " because constraint " + fk.name +
                                                         " on table " + referencing.name + " depends on it"));
  // Counts the columns as earlier operations of the statement left them. On a table with only
  // column a, ADD COLUMN b, DROP COLUMN a passes, while the reverse order is refused here.
  if (def.columns.size() == 1) return std::unexpected(SqlError::make(sqlstate::invalid_table_definition, "a table needs at least one column"));
  // An index that keys, carries or filters on the column cannot outlive it.
  std::vector<IndexDef> kept;
  // Indexes that stay are moved to `kept`, so `def.indexes` holds moved-from entries until it is
  // replaced after the loop.
  for (auto& index : def.indexes) {
    if (lists(index.columns, name) || lists(index.include, name) || any_mentions(index.exprs, name) ||
        mentions(index.predicate, name)) {
      // Entries are cleared under both the ordinary and the vector prefix, so the kind of index
      // need not be known here.
      TARVIK_TRY(ctx.tx.delete_data_prefix(index_prefix(def.id, index.id)));
      TARVIK_TRY(ctx.tx.delete_data_prefix(vector_index_prefix(def.id, index.id)));
    } else {
      kept.push_back(std::move(index));
    }
  }
  def.indexes = std::move(kept);
  // Runs while `def` still has the column, because rewrite_rows sizes the rows by it. Dropping b
  // from (a, b, c) gives position 1 and turns the row 1, 2, 3 into 1, 3.
  TARVIK_TRY(rewrite_rows(ctx, def, [&](std::vector<Value>& values) -> SqlResult<void> {
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(*position));
    return {};
  }));
  // A later serial column of the same name starts its own count.
  if (def.columns[*position].serial) TARVIK_TRY(ctx.tx.delete_meta("seq/" + std::to_string(def.id) + "/" + name));
  // Comes after the serial test and the row rewrite, which both need the old column list; from
  // here on `position` refers to the next column.
  def.columns.erase(def.columns.begin() + static_cast<std::ptrdiff_t>(*position));
  return {};
}

// Renames the column wherever its name is kept as a list element and refuses where it is part of
// stored SQL text. All refusals for such text come before the first change to `def`. Stored rows
// are not touched.
SqlResult<void> rename_column(ExecContext& ctx, TableDef& def, const Action& a) {
  const std::string to = ident_to_name(a.new_name);
  TARVIK_TRY(check_object_name(to));
  const std::string from = ident_to_name(a.name);
  const std::size_t position = TARVIK_TRY(def.column_index(from));
  TARVIK_TRY(check_dependent_views(ctx, def.name, from, false, "rename column " + from));
  // The column itself is found as well, so renaming a column to its present name is refused as a
  // duplicate. The counter move below relies on the two names being different.
  if (def.find_column(to)) return std::unexpected(column_exists(to, def.name));
  for (const auto& u : def.uniques)
    if (any_mentions(u.exprs, from) || mentions(u.predicate, from))
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "column " + from + " is used in an index expression or "
                                                     "condition; drop the index, rename, and recreate it"));
  for (const auto& i : def.indexes)
    if (any_mentions(i.exprs, from) || mentions(i.predicate, from))
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "column " + from + " is used in an index expression or "
                                                     "condition; drop the index, rename, and recreate it"));
  // Checks, policies and defaults are searched together, as they share one refusal.
  bool in_text = std::any_of(def.checks.begin(), def.checks.end(),
                             [&](const CheckDef& c) { return sql_mentions_name(c.expr, from); });
  for (const auto& p : def.policies) in_text = in_text || mentions(p.using_sql, from) || mentions(p.with_check, from);
  for (const auto& c : def.columns) in_text = in_text || mentions(c.default_sql, from);
  if (in_text)
    return std::unexpected(SqlError::make(
        sqlstate::feature_not_supported, "column " + from + " is used in a check, policy or default; drop it, rename, and recreate it"));
  // A WHEN condition is stored text that would still name the old column.
  for (const auto& t : def.triggers)
    if (mentions(t.when, from))
      return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, "cannot rename column " + from + " because trigger " + t.name +
                                                         " depends on it"));

  // From here on the lists that name the column must all follow, or the saved definition would
  // refer to a column it does not have. `position` stays valid because the column keeps its place.
  def.columns[position].name = to;
  rename_in(def.primary_key, from, to);
  for (auto& u : def.uniques) rename_in(u.columns, from, to);
  for (auto& i : def.indexes) {
    rename_in(i.columns, from, to);
    rename_in(i.include, from, to);
  }
  for (auto& fk : def.foreign_keys) {
    rename_in(fk.columns, from, to);
    // The referenced columns belong to the referenced table, so they are renamed only when that is
    // this table itself. A key from id to another table's id must keep the other table's name.
    if (fk.ref_table == def.name) rename_in(fk.ref_columns, from, to);
  }
  for (auto& t : def.triggers) rename_in(t.columns, from, to);
  for (auto& [referencing, fk] : TARVIK_TRY(referencing_foreign_keys(ctx.tx, def.name))) {
    // A self-reference was already renamed in `def`, which is saved at the end of the statement.
    // Loading the stored copy here would bring back a definition without this statement's changes.
    if (referencing.name == def.name) continue;
    // The other table is loaded and saved at once, unlike `def`, since nothing later in the
    // statement saves it. A table with two keys to this one comes up twice; the second pass finds
    // nothing left to rename.
    auto current = TARVIK_TRY(require_table(ctx, referencing.name));
    for (auto& k : current.foreign_keys)
      if (k.ref_table == def.name) rename_in(k.ref_columns, from, to);
    TARVIK_TRY(save_table_def(ctx.tx, current));
  }
  if (def.columns[position].serial) {
    const std::string prefix = "seq/" + std::to_string(def.id) + "/";
    // A counter that was never stored needs no move. Where there is one it must follow the column,
    // as the key contains the column name; otherwise numbering would begin afresh under the new
    // name.
    if (auto counter = TARVIK_TRY(ctx.tx.get_meta(prefix + from))) {
      TARVIK_TRY(ctx.tx.put_meta(prefix + to, *counter));
      // The old name's counter would be found again by a later column of that name.
      TARVIK_TRY(ctx.tx.delete_meta(prefix + from));
    }
  }
  return {};
}

// `text` with the columns it qualifies by the table's old name qualified by the new one.
SqlResult<std::string> requalified(const std::string& text, const std::string& from, const std::string& to) {
  // The text is parsed rather than searched, so that only a two-part reference whose first part is
  // the old table name changes: with t renamed to u, "t.a > 0" becomes "u.a > 0", while a column
  // that happens to be called t stays.
  auto tree = TARVIK_TRY(parse_expr_text(text));
  bool changed = false;
  sql::rewrite(tree, [&](sql::Expr& e) {
    if (auto* c = e.as<sql::ColumnRef>(); c && c->parts.size() == 2 && ident_to_name(c->parts[0]) == from) {
      // The identifier is marked as quoted exactly when quote_ident would alter the name, so the
      // printed text reads back as the same name.
      c->parts[0] = sql::Ident{to, sql::quote_ident(to) != to};
      changed = true;
    }
    return sql::Walk::Continue;
  });
  // Text without such a reference is returned as it was stored, not as the printer would write it.
  return changed ? sql::to_sql(tree) : text;
}

// Checks and policies are kept as text, and one that names a column as table.column would
// name a table that is gone.
SqlResult<void> requalify_texts(TableDef& def, const std::string& from, const std::string& to) {
  // Each result is assigned only after it parsed; a text that fails to parse ends the rename with
  // its error.
  for (auto& c : def.checks) c.expr = TARVIK_TRY(requalified(c.expr, from, to));
  for (auto& p : def.policies) {
    if (p.using_sql) p.using_sql = TARVIK_TRY(requalified(*p.using_sql, from, to));
    if (p.with_check) p.with_check = TARVIK_TRY(requalified(*p.with_check, from, to));
  }
  return {};
}

// Moves the table to a new name: other tables' foreign keys are repointed and saved,
// self-references and stored texts are changed in `def`, and the old catalog record is deleted.
// The record under the new name is written only by the save at the end of execute_alter_table.
SqlResult<void> rename_table(ExecContext& ctx, TableDef& def, const Action& a) {
  std::string to = TARVIK_TRY(resolve_relation_name(sql::ObjectName{{a.new_name}}));
  // The new name is the table's name within its schema: a table of a schema keeps it, as its
  // schema's DROP and every qualified reference find it by that prefix.
  if (auto dot = def.name.find('.'); dot != std::string::npos) to = def.name.substr(0, dot + 1) + to;
  TARVIK_TRY(check_object_name(to));
  // Tables and views share one set of names, so both are looked up. The comparison with `def.name`
  // also covers a name the table took earlier in this statement, which is not in the catalog yet.
  if (TARVIK_TRY(load_table_def(ctx.tx, to)) || TARVIK_TRY(ctx.tx.get_meta("view/" + to)) || to == def.name)
    return std::unexpected(SqlError::make(sqlstate::duplicate_table, "relation \"" + to + "\" already exists"));
  const std::string from = def.name;
  // A view would go on reading the old name and find nothing there.
  TARVIK_TRY(check_dependent_views(ctx, from, std::nullopt, false, "rename table " + from));
  // A table with several foreign keys to this one is listed once per key. The first visit repoints
  // all of them, so later visits are skipped.
  std::set<std::string> saved;
  for (auto& [referencing, fk] : TARVIK_TRY(referencing_foreign_keys(ctx.tx, from))) {
    if (referencing.name == from || saved.contains(referencing.name)) continue;
    auto current = TARVIK_TRY(require_table(ctx, referencing.name));
    for (auto& k : current.foreign_keys)
      if (k.ref_table == from) k.ref_table = to;
    TARVIK_TRY(save_table_def(ctx.tx, current));
    saved.insert(referencing.name);
  }
  for (auto& k : def.foreign_keys)
    if (k.ref_table == from) k.ref_table = to;
  TARVIK_TRY(requalify_texts(def, from, to));
  // The record is keyed by name, so saving under the new name would not replace it; without this
  // delete the table would be found under both names.
  TARVIK_TRY(ctx.tx.del("catalog", from));
  def.name = to;
  return {};
}

// Changes one attribute of a column in `def`; no stored row is rewritten. A new or dropped default
// therefore matters only for later rows, and SET NOT NULL has to prove that the present rows
// already comply.
SqlResult<void> alter_column(ExecContext& ctx, TableDef& def, const Action& a) {
  const std::string name = ident_to_name(a.name);
  const std::size_t position = TARVIK_TRY(def.column_index(name));
  ColumnDef& column = def.columns[position];
  switch (a.kind) {
    case K::SetNotNull:
      // A row too short to hold the column counts as null there. The flag is set only after the
      // whole scan has passed.
      for (const auto& row : TARVIK_TRY(scan_table_rows(ctx.tx, def)))
        if (position >= row.values.size() || row.values[position].is_null())
          return std::unexpected(SqlError::make(sqlstate::not_null_violation, "column \"" + name + "\" contains null values"));
      column.not_null = true;
      return {};
    case K::DropNotNull:
      if (lists(def.primary_key, name))
        return std::unexpected(SqlError::make(sqlstate::invalid_table_definition, "column \"" + name + "\" is in a primary key"));
      column.not_null = false;
      return {};
    case K::SetDefault:
      if (!a.expr) return std::unexpected(not_yet(a));
      // The expression is checked against the column before its text replaces the old default, so
      // a refused one leaves the old default in place.
      TARVIK_TRY(check_default_expr(ctx, column, *a.expr));
      column.default_sql = sql::to_sql(*a.expr);
      return {};
    case K::DropDefault: column.default_sql.reset(); return {};
    default:
      // A change of column type ends here. The operation's text starts with the 13 characters
      // "ALTER COLUMN ", which are cut off because the message writes them itself.
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "ALTER COLUMN " + action_text(a).substr(13) + " is not supported yet"));
  }
}

// Goes through the same collect and install steps as a constraint written with a new column, so
// both forms end up in the definition in the same way.
SqlResult<void> add_constraint(ExecContext& ctx, TableDef& def, const Action& a) {
  if (!a.constraint) return std::unexpected(not_yet(a));
  PendingConstraints pending;
  TARVIK_TRY(collect_table_constraint(*a.constraint, pending));
  if (pending.primary_key)
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "adding a primary key to an existing table is not supported yet"));
  return install_constraints(ctx, def, std::move(pending), true);
}

// Looks for the name among unique constraints, then foreign keys, then checks, and stops at the
// first kind that has it. Foreign keys and checks are simply removed from `def`; a unique
// constraint is left to its own function, which takes its index in the list and the CASCADE flag.
SqlResult<void> drop_constraint(ExecContext& ctx, TableDef& def, const Action& a) {
  const std::string name = ident_to_name(a.name);
  auto by_name = [&](const auto& c) { return c.name == name; };
  if (auto u = std::find_if(def.uniques.begin(), def.uniques.end(), by_name); u != def.uniques.end())
    return drop_unique_constraint(ctx, def, static_cast<std::size_t>(u - def.uniques.begin()), a.cascade);
  if (std::erase_if(def.foreign_keys, by_name) > 0) return {};
  if (std::erase_if(def.checks, by_name) > 0) return {};
  if (a.if_exists) return {};
  return std::unexpected(
      SqlError::make(sqlstate::undefined_object, "constraint \"" + name + "\" of relation \"" + def.name + "\" does not exist"));
}

// Names the operations that run_action still lets through for a materialized view; the rest are
// refused there.
bool row_security_action(K kind) {
  return kind == K::EnableRowSecurity || kind == K::DisableRowSecurity || kind == K::ForceRowSecurity ||
         kind == K::NoForceRowSecurity;
}

// Runs one operation against the definition in memory. Whatever it changes in `def` is seen by the
// operations after it and reaches the catalog only with the final save.
SqlResult<void> run_action(ExecContext& ctx, TableDef& def, const Action& a) {
  if (def.materialized && !row_security_action(a.kind))
    return std::unexpected(SqlError::make(
        sqlstate::wrong_object_type, "\"" + def.name + "\" is a materialized view; drop and recreate it to change it"));
  switch (a.kind) {
    case K::AddColumn: return add_column(ctx, def, a);
    case K::DropColumn: return drop_column(ctx, def, a);
    case K::RenameColumn: return rename_column(ctx, def, a);
    case K::RenameTable: return rename_table(ctx, def, a);
    case K::SetNotNull:
    case K::DropNotNull:
    case K::SetDefault:
    case K::DropDefault:
    case K::AlterColumnType: return alter_column(ctx, def, a);
    case K::AddConstraint: return add_constraint(ctx, def, a);
    case K::DropConstraint: return drop_constraint(ctx, def, a);
    case K::EnableTrigger:
    case K::DisableTrigger:
      return routine_hooks().set_trigger_enabled(def, ident_to_name(a.name), a.kind == K::EnableTrigger);
    // One flag holds the state: ENABLE and FORCE both set it, DISABLE clears it, and NO FORCE
    // leaves it as it is.
    case K::EnableRowSecurity:
    case K::ForceRowSecurity: def.rls_enabled = true; return {};
    case K::DisableRowSecurity: def.rls_enabled = false; return {};
    case K::NoForceRowSecurity: return {};
    default: return std::unexpected(not_yet(a));
  }
}

}  // namespace

// Resolves and loads the table, runs the operations in turn on one copy of its definition, and
// saves that copy once. A name that belongs to a view is refused before the table lookup, even
// with IF EXISTS.
SqlResult<StatementResult> execute_alter_table(ExecContext& ctx, const sql::AlterTable& alter) {
  const StatementResult done = command_only("ALTER TABLE");
  const std::string name = TARVIK_TRY(resolve_relation_name(alter.name));
  if (TARVIK_TRY(ctx.tx.get_meta("view/" + name)))
    return std::unexpected(
        SqlError::make(sqlstate::wrong_object_type, "\"" + name + "\" is a view; change it with CREATE OR REPLACE VIEW"));
  auto loaded = TARVIK_TRY(load_table_def(ctx.tx, name));
  if (!loaded) {
    // With IF EXISTS a missing table is a success with the usual command result, and none of the
    // operations is looked at.
    if (alter.if_exists) return done;
    return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + name + "\" does not exist"));
  }
  TableDef def = std::move(*loaded);
  // Comes before the first operation, as those may rewrite rows and delete index entries straight
  // away.
  TARVIK_TRY(refuse_if_being_written(def.name, "ALTER TABLE"));
  // The first failing operation ends the statement before the save, so `def` is not stored; what
  // earlier operations wrote through `ctx.tx` is already part of that transaction.
  for (const auto& action : alter.actions) TARVIK_TRY(run_action(ctx, def, action));
  // Saves under the name `def` has now, which after RENAME TO is the new one.
  TARVIK_TRY(save_table_def(ctx.tx, def));
  return done;
}

}  // namespace tarvik::core
