// DROP VIEW, DROP MATERIALIZED VIEW, and the rule that keeps the `depends` lists of views
// honest: what a view reads cannot go while the view stays.

#include <algorithm>

#include "exec/table/catalog_generation.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// A relation that reads another one directly. The flag picks which store its query is loaded from,
// which drop removes it and which word an error message uses.
struct DependentRelation {
  std::string name;
  bool materialized = false;
  std::string_view kind() const { return materialized ? "materialized view" : "view"; }
};

bool depends_on(const std::vector<std::string>& depends, std::string_view name) {
  return std::find(depends.begin(), depends.end(), name) != depends.end();
}

// Direct readers only, plain views before materialized ones. What the loaders return is narrowed
// to relations whose own `depends` list holds exactly this name. Readers of readers are reached
// when check_dependent_views drops a dependent and that drop runs its own check.
SqlResult<std::vector<DependentRelation>> dependents_of(StorageTx& tx, std::string_view name) {
  std::vector<DependentRelation> out;
  for (const auto& view : TARVIK_TRY(load_views_naming(tx, name)))
    if (depends_on(view.depends, name)) out.push_back({view.name, false});
  for (const auto& def : TARVIK_TRY(load_table_defs_naming(tx, name)))
    if (def.materialized && depends_on(def.materialized->depends, name)) out.push_back({def.name, true});
  return out;
}

// The dependent's query as stored now; empty when an earlier drop of the same cascade took it.
SqlResult<std::string> current_query_text(StorageTx& tx, const DependentRelation& d) {
  if (!d.materialized) {
    auto view = TARVIK_TRY(load_view(tx, d.name));
    return view ? view->sql : std::string();
  }
  auto def = TARVIK_TRY(load_table_def(tx, d.name));
  // A name that now has no table definition, or one that is not materialized, gives the same empty
  // text as a dropped view.
  return def && def->materialized ? def->materialized->sql : std::string();
}

// Whether the query has a `*` or `t.*` select item anywhere (count(*) is a call, not one).
bool selects_star(const std::string& text) {
  auto query = decode_stored_query(text);
  // A stored query that cannot be decoded counts as having no star, so it does not block a column
  // drop here.
  if (!query) return false;
  return !sql::visit(*query, [](const sql::Expr& e) {
    if (const auto* c = e.as<sql::ColumnRef>(); c && c->star) return sql::Walk::Stop;
    return sql::Walk::Continue;
  });
}

SqlResult<void> drop_one_view(ExecContext& ctx, const std::string& name, bool if_exists, bool cascade) {
  auto view = TARVIK_TRY(load_view(ctx.tx, name));
  if (!view) {
    // IF EXISTS also passes over a name that belongs to a table or materialized view: nothing is
    // dropped and no error is given. Without it, the lookup below only decides which of two errors
    // fits.
    if (if_exists) return {};
    if (TARVIK_TRY(relation_exists(ctx.tx, name)))
      return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + name + "\" is not a view"));
    return std::unexpected(SqlError::make(sqlstate::undefined_table, "view \"" + name + "\" does not exist"));
  }
  // Dependents come first: without CASCADE a remaining reader ends the drop here, before the
  // view's own entry is touched.
  TARVIK_TRY(check_dependent_views(ctx, name, std::nullopt, cascade, "drop " + name));
  TARVIK_TRY(ctx.tx.delete_meta("view/" + name));
  return {};
}

SqlResult<void> drop_one_materialized(ExecContext& ctx, const std::string& name, bool if_exists, bool cascade) {
  auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
  if (!def || !def->materialized) {
    if (if_exists) return {};
    if (TARVIK_TRY(relation_exists(ctx.tx, name)))
      return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + name + "\" is not a materialized view"));
    return std::unexpected(SqlError::make(sqlstate::undefined_table, "materialized view \"" + name + "\" does not exist"));
  }
  TARVIK_TRY(check_dependent_views(ctx, name, std::nullopt, cascade, "drop " + name));
  // Rows, unique entries, index entries and vector entries are keyed by the table's id, while the
  // catalog entry is keyed by name. The id comes from the definition loaded above.
  TARVIK_TRY(ctx.tx.delete_data_prefix(table_rows_prefix(def->id)));
  TARVIK_TRY(ctx.tx.delete_data_prefix(table_unique_prefix(def->id)));
  TARVIK_TRY(ctx.tx.delete_data_prefix(table_index_prefix(def->id)));
  TARVIK_TRY(ctx.tx.delete_data_prefix(table_vector_prefix(def->id)));
  TARVIK_TRY(ctx.tx.del("catalog", name));
  // Definitions kept for the catalog as it was must not serve the dropped table.
  return bump_catalog_generation(ctx.tx);
}

}  // namespace

// With no column, every direct dependent counts; with one, only those whose query text mentions
// it. Under CASCADE a match drops the whole dependent, not just the column from its query.
SqlResult<void> check_dependent_views(ExecContext& ctx, std::string_view name, std::optional<std::string_view> column,
                                      bool cascade, std::string_view action) {
  for (const auto& d : TARVIK_TRY(dependents_of(ctx.tx, name))) {
    const std::string text = TARVIK_TRY(current_query_text(ctx.tx, d));
    // The list was gathered before any drop, so an entry may be gone by now. If b and c both read
    // a, and c also reads b, then dropping a with CASCADE drops b, which takes c along; c's turn
    // then finds empty text.
    if (text.empty()) continue;
    if (column && !sql_mentions_name(text, *column)) continue;
    if (!cascade)
      return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, "cannot " + std::string(action) + " because " +
                                                         std::string(d.kind()) + " " + d.name +
                                                         " depends on it; drop it first or use CASCADE"));
    // A quoted name, so that it is not folded again; the drop checks its own dependents
    // first, so a chain goes from its far end inwards.
    sql::ObjectName quoted{{sql::Ident{d.name, true}}};
    TARVIK_TRY(drop_view(ctx, d.materialized, true, {quoted}, true));
  }
  return {};
}

// Covers what the name search in check_dependent_views can miss: `SELECT * FROM t` reads the
// column without writing its name. There is no cascade choice here, so the first dependent with a
// star refuses the drop.
SqlResult<void> refuse_column_drop_under_star(ExecContext& ctx, std::string_view name, std::string_view column) {
  for (const auto& d : TARVIK_TRY(dependents_of(ctx.tx, name))) {
    const std::string text = TARVIK_TRY(current_query_text(ctx.tx, d));
    if (!text.empty() && selects_star(text))
      return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist,
                                            "cannot drop column " + std::string(column) + " because " + std::string(d.kind()) +
                                                " " + d.name + " depends on it; drop it first or use CASCADE"));
  }
  return {};
}

SqlResult<StatementResult> drop_view(ExecContext& ctx, bool materialized, bool if_exists,
                                     const std::vector<sql::ObjectName>& names, bool cascade) {
  // Names go one at a time in the order written, and each check sees the drops before it. If b
  // reads a, `b, a` passes without CASCADE, while `a, b` is refused at a because b still stands.
  for (const auto& written : names) {
    const std::string name = TARVIK_TRY(resolve_relation_name(written));
    if (materialized)
      TARVIK_TRY(drop_one_materialized(ctx, name, if_exists, cascade));
    else
      TARVIK_TRY(drop_one_view(ctx, name, if_exists, cascade));
  }
  return command_only(materialized ? "DROP MATERIALIZED VIEW" : "DROP VIEW");
}

}  // namespace tarvik::core
