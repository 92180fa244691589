// UPDATE of one table: every target row is chosen first, then each is changed once, with
// right-hand sides evaluated over the row as it was before the statement.

#include "tarvik-core/exec/routine_hooks.hpp"
#include <algorithm>

#include "exec/dml/dml_target.hpp"
#include "exec/dml/update_plan.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"
#include "exec/write/action_writes.hpp"
#include "exec/write/index_entries.hpp"
#include "exec/write/key_prefetch.hpp"
#include "exec/write/referencing_prefetch.hpp"
#include "exec/write/referencing_cache.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using dml::CompiledAssignment;

SqlResult<std::vector<CompiledAssignment>> dml::compile_assignments(ExecContext& ctx, const CompiledTable& table,
                                                               const std::vector<ScopeColumn>& scope_columns,
                                                               const std::vector<sql::Assignment>& items) {
  CompileScope scope = statement_scope(ctx, scope_columns);
  std::vector<CompiledAssignment> out;
  out.reserve(items.size());
  std::vector<bool> assigned(table.def.columns.size());
  for (const auto& a : items) {
    if (a.target.empty() || !a.subscripts.empty())
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "assignment to a part of a column is not supported"));
    // Any qualifier before the column name is ignored: only the table's columns can be set.
    std::string name = ident_to_name(a.target.back());
    auto pos = table.def.find_column(name);
    if (!pos)
      return std::unexpected(
          SqlError::make(sqlstate::undefined_column, "column \"" + name + "\" of table \"" + table.def.name + "\" does not exist"));
    if (assigned[*pos])
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "multiple assignments to the same column \"" + name + "\""));
    assigned[*pos] = true;
    CompiledAssignment c{*pos, std::nullopt};
    if (!a.value.is<sql::DefaultValue>()) c.value = TARVIK_TRY(compile_expr_ungrouped(scope, a.value));
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the changed row after its BEFORE triggers and its checks, and gives it as stored;
// none when a trigger cancelled the change.
SqlResult<std::optional<std::vector<Value>>> dml::update_one_row(ExecContext& ctx, const CompiledTable& table,
                                                                 const std::string& key,
                                                                 const std::vector<Value>& old_row,
                                                                 const std::vector<CompiledAssignment>& assignments,
                                                                 std::span<const Value> eval_row,
                                                                 const std::vector<Value>* current) {
  const TableDef& def = table.def;
  if (eval_row.empty()) eval_row = old_row;
  std::vector<Value> new_row = old_row;
  for (const auto& a : assignments) {
    const ColumnDef& col = def.columns[a.column];
    if (a.value)
      new_row[a.column] = TARVIK_TRY(eval_expr(*a.value, eval_row, ctx.params));
    else if (col.serial)
      new_row[a.column] =
          Value::integer(TARVIK_TRY(ctx.tx.next_sequence_value("seq/" + std::to_string(def.id) + "/" + col.name)));
    else if (a.column < table.defaults.size() && table.defaults[a.column])
      new_row[a.column] = TARVIK_TRY(eval_expr(*table.defaults[a.column], std::span<const Value>{}));
    else
      new_row[a.column] = Value::null();
  }
  // Over a row an action changed since the statement chose it, as if the statement had
  // written first and the action then: a column the statement sets to another value takes
  // it, every other keeps what the action left.
  if (current) {
    std::vector<Value> merged = *current;
    for (const auto& a : assignments)
      if (!write::same_key_value(new_row[a.column], old_row[a.column])) merged[a.column] = std::move(new_row[a.column]);
    new_row = std::move(merged);
  }
  const std::vector<Value>& before = current ? *current : old_row;
  std::vector<std::string> changed;
  if (!def.triggers.empty()) {
    for (const auto& a : assignments) changed.push_back(def.columns[a.column].name);
    auto fired = TARVIK_TRY(
        routine_hooks().fire_before_row_triggers(ctx, def, TriggerEvent::Update, &before, std::move(new_row), &changed));
    if (!fired) return std::optional<std::vector<Value>>{};
    new_row = std::move(*fired);
    TARVIK_TRY(write::refuse_row_changed_by_triggers(ctx, def, key, before, "updated"));
  }
  // Also the row a trigger gave back: it meets the column types, NOT NULL and CHECK.
  TARVIK_TRY(check_row_constraints(ctx, table, new_row));
  TARVIK_TRY(check_rls_new_row(ctx, table, TableCommand::Update, new_row));
  for (const auto& a : assignments)
    if (a.value) TARVIK_TRY(dml::raise_serial(ctx, def, def.columns[a.column], new_row[a.column]));
  TARVIK_TRY(update_row(ctx, def, key, before, new_row, 0));
  if (!def.triggers.empty())
    routine_hooks().queue_after_row_triggers(ctx, def, TriggerEvent::Update, &before, &new_row, &changed);
  return std::optional(std::move(new_row));
}

namespace {

// Whether `e` compiles to the same expression for every statement over the table's columns:
// columns of the table, plain literals, parameters and arithmetic of them. Other forms may
// take the caller, the statement's time or the values of its parameters into what they
// compile to (current_user, now(), a function's constant argument), so they are compiled
// for each run. `params` is raised to the highest parameter number met.
bool compiles_alike(const sql::Expr& e, const TableDef& def, std::string_view scope_name, std::size_t& params,
                    int depth = 0) {
  if (depth > 16) return false;
  if (const auto* c = e.as<sql::ColumnRef>()) return referenced_column(def, scope_name, *c).has_value();
  if (const auto* l = e.as<sql::Literal>()) return l->kind != sql::Literal::Kind::BitString;
  if (const auto* p = e.as<sql::Param>()) {
    if (p->number < 1) return false;
    params = std::max(params, static_cast<std::size_t>(p->number));
    return true;
  }
  if (const auto* u = e.as<sql::UnaryOp>())
    return (u->op == "+" || u->op == "-") && compiles_alike(*u->operand, def, scope_name, params, depth + 1);
  if (const auto* b = e.as<sql::BinaryOp>()) {
    if (!b->schema.empty()) return false;
    static constexpr std::string_view kArithmetic[] = {"+", "-", "*", "/", "%", "||"};
    if (std::find(std::begin(kArithmetic), std::end(kArithmetic), b->op) == std::end(kArithmetic)) return false;
    return compiles_alike(*b->left, def, scope_name, params, depth + 1) &&
           compiles_alike(*b->right, def, scope_name, params, depth + 1);
  }
  return false;
}

// Everything a run needs that the tree and the table's definition decide; none for an UPDATE
// of another form, or one whose table is compiled for each statement.
std::optional<dml::UpdatePlan> plan_update(ExecContext& ctx, const sql::Update& update, bool shared) {
  if (!update.from.empty() || update.with || !update.returning.empty() || !update.where) return std::nullopt;
  auto target = dml::kept_target(ctx, update.table, update.alias, "change", TriggerEvent::Update);
  if (!target) return std::nullopt;
  const TableDef& def = *target->def;
  const std::string& scope_name = target->scope_name;
  dml::UpdatePlan plan;
  for (const auto& a : update.assignments)
    if (!a.value.is<sql::DefaultValue>() && !compiles_alike(a.value, def, scope_name, plan.params)) return std::nullopt;
  auto assignments = dml::compile_assignments(ctx, *target->table, target->table->scope, update.assignments);
  if (!assignments) return std::nullopt;
  auto key = primary_key_constants(def, scope_name, *update.where);
  if (!key) return std::nullopt;
  plan.written = update.assignments;
  plan.assignments = std::move(*assignments);
  if (!shared) plan.key = std::move(*key);
  plan.prefix = table_rows_prefix(def.id);
  plan.updaters = privileged_roles(def.grants, Privilege::Update);
  plan.readers = privileged_roles(def.grants, Privilege::Select);
  plan.target = std::move(*target);
  return plan;
}

// The result of the UPDATE from a plan made from the table's definition as it is now; none
// when the general path must decide (a privilege missing, a parameter the assignments read
// not given, a constant not of its column's kind, an error before anything was written).
SqlResult<std::optional<StatementResult>> run_update_plan(ExecContext& ctx, const dml::UpdatePlan& plan,
                                                          std::span<const KeyConstant> constants) {
  using Out = std::optional<StatementResult>;
  const CompiledTable& table = *plan.target.table;
  if (!plan.may_update(ctx.principal) || plan.params > ctx.params.size()) return Out{};
  const TableBeingWritten being_written(plan.target.def->name);
  // A record of its own, so that what it writes reaches a statement it runs inside.
  write::ActionWrites actions;
  std::string key = plan.prefix;
  if (!append_primary_key(ctx, *plan.target.def, constants, key)) return Out{};
  auto stored = read_row(ctx.tx, plan.target.def->columns.size(), key);
  if (!stored) return Out{};
  // What build_dml_result gives without RETURNING, which a kept plan never has: the changed
  // row is not kept for it.
  StatementResult result{"UPDATE", {}, {}, 0};
  if (auto& row = *stored) {
    // The WHERE reads the row's key, so the row must be one the caller may read as well.
    auto visible = rls_row_visible(ctx, table, TableCommand::Update, *row);
    if (!visible) return Out{};
    if (*visible) visible = rls_row_visible(ctx, table, TableCommand::Select, *row);
    if (!visible) return Out{};
    if (*visible) {
      if (TARVIK_TRY(dml::update_one_row(ctx, table, key, *row, plan.assignments))) result.row_count = 1;
    }
  }
  TARVIK_TRY(fire_pending_after_triggers(ctx));
  return Out{std::move(result)};
}

}  // namespace

SqlResult<std::optional<StatementResult>> dml::run_kept_update(ExecContext& ctx, const ParsedStatement& st) {
  using Out = std::optional<StatementResult>;
  bool shared = false;
  UpdatePlans* plans = statement_update_plans(st, &shared);
  if (!plans || plans->unsuitable() || !ctx.ctes.empty()) return Out{};
  const sql::Statement* tree = statement_tree(st);
  const auto* update = tree ? tree->as<sql::Update>() : nullptr;
  if (!update) return Out{};
  const UpdatePlan* plan = plans->serving(
      [&](const UpdatePlan& p) { return p.target.holds(ctx); },
      [&] { return plan_update(ctx, *update, shared); });
  if (!plan) return Out{};
  // Another text of the shape, whose assignments hold other literals: the plan kept for the
  // table as it is stays for the texts it fits.
  if (shared && update->assignments != plan->written) return Out{};
  if (!shared) return run_update_plan(ctx, *plan, plan->key);
  auto constants = primary_key_constants(*plan->target.def, plan->target.scope_name, *update->where);
  if (!constants) return Out{};
  return run_update_plan(ctx, *plan, *constants);
}

SqlResult<StatementResult> execute_update(ExecContext& ctx, const sql::Update& update) {
  if (!update.from.empty()) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this UPDATE form is not supported yet"));
  TARVIK_TRY(dml::refuse_with(update.with));
  if (auto view = TARVIK_TRY(dml::view_target(ctx, update.table))) return update_view(ctx, update, *view);
  auto target = TARVIK_TRY(dml::check_dml_target(ctx, update.table, update.alias));
  TARVIK_TRY(require_table_privilege(ctx, target.def(), Privilege::Update));
  // RETURNING hands stored rows to the caller, who must be one that may read them.
  if (!update.returning.empty()) TARVIK_TRY(require_table_privilege(ctx, target.def(), Privilege::Select));
  const TableBeingWritten being_written(target.def().name);
  const sql::Expr* where = update.where ? &*update.where : nullptr;
  // A lookup by the whole primary key that only exact equalities of the WHERE fixed has found
  // just the rows the condition keeps: it is neither compiled nor evaluated again.
  bool satisfied = false;
  auto source = TARVIK_TRY(open_row_source(ctx, target.table.def, target.scope_name, where, &satisfied));
  const auto compiled = TARVIK_TRY(dml::compile_writable(ctx, target.table, target.scope_name));
  const CompiledTable& table = *compiled;
  auto assignments = TARVIK_TRY(dml::compile_assignments(ctx, table, table.scope, update.assignments));
  // A condition or a new value that reads the stored columns tells what they hold.
  std::vector<const sql::Expr*> reads{where};
  for (const auto& a : update.assignments) reads.push_back(&a.value);
  const bool readable = TARVIK_TRY(
      dml::require_select_to_read(ctx, table.def, table.scope, table.scope.size(), reads, !update.returning.empty()));
  TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, false, TriggerEvent::Update));
  auto rows = TARVIK_TRY(dml::select_target_rows(ctx, table, TableCommand::Update, satisfied ? nullptr : where, std::move(source),
                                                       readable));

  write::ReferencingCache cache;
  write::ActionWrites actions;
  std::vector<std::vector<Value>> affected;
  affected.reserve(rows.size());
  // On a spread database, when the assignments may move a row's key, unique entries or
  // references, the keys the changed rows look up are read a batch at a time, one exchange
  // per member: from the new values of the assignments that compute alike for any row (a
  // column, a literal, arithmetic), evaluated here once more. Others keep the old values
  // here, and a key missed so is read when its row is written.
  write::KeyPrefetch prefetch(ctx, table.def);
  std::vector<const CompiledAssignment*> foreseen;
  if (prefetch.active()) {
    std::vector<std::size_t> columns;
    for (const auto& a : assignments) columns.push_back(a.column);
    if (prefetch.update_reads(columns))
      for (std::size_t i = 0; i < assignments.size() && i < update.assignments.size(); ++i) {
        std::size_t params = 0;
        if (assignments[i].value && compiles_alike(update.assignments[i].value, table.def, target.scope_name, params))
          foreseen.push_back(&assignments[i]);
      }
  }
  // The new rows foreseen, whose changed referenced keys have their referencing rows read
  // ahead too.
  std::vector<std::vector<Value>> new_rows;
  std::vector<write::GoingRow> going;
  for (std::size_t from = 0; from < rows.size(); from += write::KeyPrefetch::kBatch) {
    const std::size_t to = std::min(rows.size(), from + write::KeyPrefetch::kBatch);
    if (!foreseen.empty()) {
      new_rows.clear();
      new_rows.reserve(to - from);
      for (std::size_t i = from; i < to; ++i) {
        std::vector<Value> new_row = rows[i].values;
        bool made = true;
        for (const CompiledAssignment* a : foreseen) {
          auto v = eval_expr(*a->value, std::span<const Value>(rows[i].values), ctx.params);
          if (!v) {
            made = false;
            break;
          }
          new_row[a->column] = std::move(*v);
        }
        if (!made) continue;
        prefetch.updating(rows[i].key, rows[i].values, new_row);
        new_rows.push_back(std::move(new_row));
        going.push_back(write::GoingRow{&rows[i].values, &new_rows.back()});
      }
      TARVIK_TRY(prefetch.fetch());
      TARVIK_TRY(write::prefetch_referencing(ctx, table.def, going));
      going.clear();
    }
    for (std::size_t i = from; i < to; ++i) {
      // A row that an action of an earlier row changed or moved is written as it is now
      // (and passed by if it is gone).
      const std::string* key = &rows[i].key;
      std::optional<std::vector<Value>> now;
      const auto at = write::ActionWrites::chosen_row(rows[i].key);
      if (at) {
        now = TARVIK_TRY(write::read_stored_row(ctx, table.def, *at));
        if (!now) continue;
        key = &*at;
      }
      if (auto changed = TARVIK_TRY(dml::update_one_row(ctx, table, *key, rows[i].values, assignments, {},
                                                        now ? &*now : nullptr)))
        affected.push_back(std::move(*changed));
    }
  }
  TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, true, TriggerEvent::Update));
  return build_dml_result(ctx, dml::returning_list(update.returning), table.scope, declared_column_types(table.def), affected, "UPDATE");
}

}  // namespace tarvik::core
