// Putting gathered constraints on a table definition: names for the unnamed ones, index ids
// for unique constraints, foreign keys checked against their target, and, for a table that
// may hold rows, every stored row checked against what was added.

#include <algorithm>

#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Drops order and repeats, so column lists can be compared as sets.
std::set<std::string> name_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// NO ACTION leaves the switch and shares the final return, which also takes any value the cases do
// not list.
SqlResult<FkAction> fk_action(sql::FkAction a, std::string_view clause) {
  switch (a) {
    case sql::FkAction::Restrict: return FkAction::Restrict;
    case sql::FkAction::Cascade: return FkAction::Cascade;
    case sql::FkAction::SetNull: return FkAction::SetNull;
    case sql::FkAction::SetDefault:
      (void)clause;
      // One text for both clauses: the refusal names the action, not where it was written.
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "ON DELETE SET DEFAULT is not supported"));
    case sql::FkAction::NoAction: break;
  }
  return FkAction::NoAction;
}

// Whether `ref` has a primary key or a plain unique constraint over exactly these columns.
bool has_matching_key(const TableDef& ref, const std::set<std::string>& columns) {
  // Order does not matter: a reference to (b, a) is met by a primary key on (a, b).
  if (!ref.primary_key.empty() && name_set(ref.primary_key) == columns) return true;
  // A unique constraint over expressions or with a predicate does not make the plain column values
  // unique across all rows, so it cannot back a foreign key.
  for (const auto& u : ref.uniques)
    if (u.exprs.empty() && !u.predicate && name_set(u.columns) == columns) return true;
  return false;
}

// Resolves one foreign key against its target and names it. The caller must already have put the
// new primary key and unique constraints on def, since a key that refers to its own table looks
// for its match there.
SqlResult<ForeignKeyDef> build_foreign_key(ExecContext& ctx, const TableDef& def, std::set<std::string>& used,
                                           const PendingConstraints::ForeignKey& fk) {
  ForeignKeyDef out;
  for (const auto& c : fk.columns) out.columns.push_back(ident_to_name(c));
  auto local = TARVIK_TRY(column_positions(def, out.columns));
  out.ref_table = TARVIK_TRY(resolve_relation_name(fk.ref_table));
  TableDef loaded;
  // For a self-reference the definition in memory is used: under CREATE TABLE it is not in the
  // catalog yet, and a stored one would lack what this statement has added.
  const TableDef* ref = &def;
  if (out.ref_table != def.name) {
    auto found = TARVIK_TRY(load_table_def(ctx.tx, out.ref_table));
    if (!found) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + out.ref_table + "\" does not exist"));
    loaded = std::move(*found);
    ref = &loaded;
  }
  for (const auto& c : fk.ref_columns) out.ref_columns.push_back(ident_to_name(c));
  // REFERENCES without columns means the target's primary key, in its declared order, which then
  // decides how the columns pair up below.
  if (fk.ref_columns.empty()) {
    if (ref->primary_key.empty())
      return std::unexpected(
          SqlError::make(sqlstate::invalid_foreign_key, "table \"" + ref->name + "\" has no primary key to reference"));
    out.ref_columns = ref->primary_key;
  }
  // Must come before the type comparison, which walks local and remote with one index.
  if (out.ref_columns.size() != out.columns.size())
    return std::unexpected(SqlError::make(sqlstate::invalid_foreign_key, "number of referencing and referenced columns differ"));
  auto remote = TARVIK_TRY(column_positions(*ref, out.ref_columns));
  if (!has_matching_key(*ref, name_set(out.ref_columns)))
    return std::unexpected(SqlError::make(
        sqlstate::invalid_foreign_key, "there is no unique constraint matching given keys for referenced table \"" + ref->name + "\""));
  // Columns pair by position: FOREIGN KEY (x, y) REFERENCES t (b, a) compares x with b and y with
  // a. The types must be equal; a pair that could be converted is still refused.
  for (std::size_t i = 0; i < local.size(); ++i) {
    const ColumnDef& a = def.columns[local[i]];
    const ColumnDef& b = ref->columns[remote[i]];
    if (a.type != b.type)
      return std::unexpected(SqlError::make(
          sqlstate::datatype_mismatch, "foreign key column \"" + a.name + "\" is " + std::string(type_name(a.type)) + " but \"" +
                       b.name + "\" is " + std::string(type_name(b.type))));
  }
  std::optional<std::string> given;
  if (fk.name) given = ident_to_name(*fk.name);
  // Taken after the other checks on names and types, with the suffix fkey: customer_id on orders
  // gives orders_customer_id_fkey.
  out.name = TARVIK_TRY(choose_constraint_name(used, def.name, given, out.columns, "fkey"));
  out.on_delete = TARVIK_TRY(fk_action(fk.on_delete, "DELETE"));
  out.on_update = TARVIK_TRY(fk_action(fk.on_update, "UPDATE"));
  return out;
}

SqlError fk_violation(const TableDef& def, const ForeignKeyDef& fk) {
  return SqlError::make(sqlstate::foreign_key_violation, "insert or update on table \"" + def.name + "\" violates foreign key constraint \"" +
                                     fk.name + "\"");
}

// Every stored row against the new foreign keys. Each value is cast to the referenced
// column's type before the lookup, so the key is encoded the way the referenced row's is.
SqlResult<void> validate_foreign_keys(ExecContext& ctx, const TableDef& def, const std::vector<ForeignKeyDef>& fks,
                                      const std::vector<KeyedRow>& rows) {
  for (const auto& fk : fks) {
    // As in build_foreign_key, a self-reference uses the definition at hand, because the stored
    // one does not carry the new constraints yet.
    const bool self = fk.ref_table == def.name;
    TableDef loaded;
    if (!self) loaded = TARVIK_TRY(require_table(ctx, fk.ref_table));
    const TableDef& ref = self ? def : loaded;
    auto local = TARVIK_TRY(column_positions(def, fk.columns));
    auto remote = TARVIK_TRY(column_positions(ref, fk.ref_columns));
    for (const auto& row : rows) {
      std::vector<Value> key;
      bool has_null = false;
      for (std::size_t i = 0; i < local.size(); ++i) {
        const Value& v = row.values[local[i]];
        if (v.is_null()) has_null = true;
        else key.push_back(TARVIK_TRY(v.cast(ref.columns[remote[i]].type)));
      }
      // One null among the referencing columns exempts the row, even if its other values match
      // nothing. The key is incomplete at that point and must not be looked up.
      if (has_null) continue;
      if (!TARVIK_TRY(referenced_row_exists(ctx, ref, fk.ref_columns, key))) return std::unexpected(fk_violation(def, fk));
    }
  }
  return {};
}

}  // namespace

// A given name that is taken is an error; a generated one is numbered until it is free. For table
// t, columns a and b and suffix key the candidates are t_a_b_key, t_a_b_key1, t_a_b_key2. The
// result is added to used, so later constraints of the same statement see it.
SqlResult<std::string> choose_constraint_name(std::set<std::string>& used, std::string_view table,
                                              const std::optional<std::string>& given,
                                              const std::vector<std::string>& columns,
                                              std::string_view suffix) {
  if (given) {
    if (used.contains(*given))
      return std::unexpected(SqlError::make(sqlstate::duplicate_object, "constraint \"" + *given + "\" already exists"));
    used.insert(*given);
    return *given;
  }
  std::string base(table);
  for (const auto& c : columns) base += "_" + c;
  base += "_";
  base += suffix;
  std::string candidate = base;
  for (std::uint64_t n = 1; used.contains(candidate); ++n) candidate = base + std::to_string(n);
  used.insert(candidate);
  return candidate;
}

// Works on def in place and in a fixed order: primary key, unique constraints, foreign keys,
// checks, then the stored rows. On an error def may be half changed, so the caller must not save
// it; on success saving is left to the caller.
SqlResult<void> install_constraints(ExecContext& ctx, TableDef& def, PendingConstraints pending, bool validate) {
  auto existing = def.constraint_names();
  std::set<std::string> used(existing.begin(), existing.end());

  if (pending.primary_key) {
    if (!def.primary_key.empty()) return std::unexpected(SqlError::make(sqlstate::invalid_table_definition, "multiple primary keys are not allowed"));
    // The lookup also refuses unknown columns, before primary_key is set. A table-level PRIMARY
    // KEY has not marked its columns NOT NULL until here.
    for (const auto& p : TARVIK_TRY(column_positions(def, *pending.primary_key))) def.columns[p].not_null = true;
    def.primary_key = *pending.primary_key;
  }

  std::vector<UniqueDef> new_uniques;
  for (auto& u : pending.uniques) {
    // Called for its error alone: an unknown column stops the statement.
    TARVIK_TRY(column_positions(def, u.columns));
    // The primary key already covers the same columns, so no second index is made. The lists are
    // compared in order: with PRIMARY KEY (a, b), UNIQUE (b, a) still gets a record of its own.
    if (u.columns == def.primary_key) continue;
    UniqueDef record;
    record.name = TARVIK_TRY(choose_constraint_name(used, def.name, u.name, u.columns, "key"));
    record.columns = std::move(u.columns);
    // The id is part of the key prefix of the constraint's entries, so two constraints of a table
    // must not share one. The counter is kept in def and saved with it.
    record.id = def.next_index_id++;
    def.uniques.push_back(record);
    new_uniques.push_back(std::move(record));
  }

  std::vector<ForeignKeyDef> new_fks;
  // Runs after the unique constraints are on def, so a self-reference can rely on one declared in
  // the same statement. Each finished key goes on def at once.
  for (const auto& fk : pending.foreign_keys) {
    auto record = TARVIK_TRY(build_foreign_key(ctx, def, used, fk));
    def.foreign_keys.push_back(record);
    new_fks.push_back(std::move(record));
  }

  std::vector<std::string> new_checks;
  for (const auto& check : pending.checks) {
    // A check is evaluated on the row being written alone; one reading other rows or tables
    // would not be checked again when those change.
    TARVIK_TRY(refuse_subquery(check.expr, "check constraint"));
    CheckDef record;
    record.name = TARVIK_TRY(choose_constraint_name(used, def.name, check.name, check.columns, "check"));
    // Kept as text; compile_table below builds the form that is evaluated from the definition.
    record.expr = sql::to_sql(check.expr);
    new_checks.push_back(record.name);
    def.checks.push_back(std::move(record));
  }

  // Done even without validation, so that a check that does not compile is refused when it is
  // defined and not when the first row is written.
  auto compiled = TARVIK_TRY(compile_table(ctx, def, def.name));
  for (const auto& name : new_checks) {
    // Names tie the compiled checks to the new ones, which works because used keeps them distinct
    // within the table.
    auto it = std::find_if(compiled.checks.begin(), compiled.checks.end(), [&](const auto& c) { return c.first == name; });
    if (it == compiled.checks.end()) continue;
    TARVIK_TRY(require_condition(it->second, def.columns, "CHECK"));
  }
  if (!validate) return {};

  // One scan serves the unique constraints, the checks and the foreign keys.
  auto rows = TARVIK_TRY(scan_table_rows(ctx.tx, def));
  for (const auto& u : new_uniques) {
    for (const auto& row : rows) {
      // A row for which no key is built takes no part in the constraint and gets no entry.
      auto key = TARVIK_TRY(unique_index_key(ctx, def, u, row.values));
      if (!key) continue;
      // Entries are written while the rows are walked, so this both builds the index and finds
      // duplicates: if two rows hold 5, the first stores its entry and the second meets it here.
      if (TARVIK_TRY(ctx.tx.get_data(*key)))
        return std::unexpected(SqlError::make(
            sqlstate::unique_violation, "could not create unique constraint \"" + u.name + "\": duplicate values exist"));
      TARVIK_TRY(ctx.tx.put_data(*key, row.key));
    }
  }
  for (const auto& name : new_checks) {
    auto it = std::find_if(compiled.checks.begin(), compiled.checks.end(), [&](const auto& c) { return c.first == name; });
    if (it == compiled.checks.end()) continue;
    for (const auto& row : rows) {
      auto v = TARVIK_TRY(eval_expr(it->second, row.values));
      // Only a false result is a violation. CHECK (price > 0) on a null price is unknown, and the
      // row passes.
      if (TARVIK_TRY(value_truth(v)) == Truth::False)
        return std::unexpected(SqlError::make(sqlstate::check_violation, "check constraint \"" + name + "\" is violated by some row"));
    }
  }
  // Left for last, when the entries of the new unique constraints have been written.
  return validate_foreign_keys(ctx, def, new_fks, rows);
}

}  // namespace tarvik::core
