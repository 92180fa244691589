// INSERT: VALUES, DEFAULT VALUES or a query into one table, with column defaults, serial
// values and RETURNING. Every source row is computed before the first write, so a query
// that reads the target sees only the rows from before the statement.

#include "tarvik-core/exec/routine_hooks.hpp"
#include <functional>
#include <set>

#include "exec/dml/dml_target.hpp"
#include "exec/write/action_writes.hpp"
#include "exec/dml/insert_plan.hpp"
#include "exec/dml/on_conflict.hpp"
#include "exec/dml/insert_source.hpp"
#include "exec/dml/insert_rows.hpp"
#include "exec/not_built.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"
#include "exec/write/key_prefetch.hpp"
#include "exec/write/referencing_cache.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

SqlResult<std::vector<std::size_t>> resolve_insert_columns(const TableDef& def, const std::vector<sql::Ident>& names) {
  std::vector<std::size_t> out;
  if (names.empty()) {
    for (std::size_t i = 0; i < def.columns.size(); ++i) out.push_back(i);
    return out;
  }
  std::set<std::string> seen;
  for (const auto& ident : names) {
    std::string name = TARVIK_TRY(resolve_relation_name(sql::ObjectName{{ident}}));
    if (!seen.insert(name).second)
      return std::unexpected(SqlError::make(sqlstate::duplicate_column, "column \"" + name + "\" specified more than once"));
    auto pos = def.find_column(name);
    if (!pos)
      return std::unexpected(
          SqlError::make(sqlstate::undefined_column, "column \"" + name + "\" of table \"" + def.name + "\" does not exist"));
    out.push_back(*pos);
  }
  return out;
}

bool is_default_marker(const sql::Expr& e) {
  if (e.is<sql::DefaultValue>()) return true;
  auto* c = e.as<sql::ColumnRef>();
  if (!c || c->star || c->parts.size() != 1 || c->parts[0].quoted) return false;
  std::string lower;
  for (char ch : c->parts[0].value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "default";
}

// The VALUES list of a source that is nothing but one, else null.
const sql::Values* plain_values(const sql::Query& q) {
  auto* values = std::get_if<sql::Values>(&q.body);
  if (values && !q.with && q.order_by.empty() && !q.limit && !q.offset) return values;
  return nullptr;
}

// One row of a VALUES list. The scope is made only for a value that needs compiling: a bound
// parameter is read as it is, which is what a client's one-row INSERT mostly sends.
SqlResult<void> fill_values_row(ExecContext& ctx, const std::vector<sql::Expr>& exprs, std::optional<CompileScope>& scope,
                                SourceRow& row) {
  row.clear();
  row.reserve(exprs.size());
  for (const auto& e : exprs) {
    if (const auto* p = e.as<sql::Param>();
        p && p->number >= 1 && static_cast<std::size_t>(p->number) <= ctx.params.size()) {
      row.emplace_back(ctx.params[p->number - 1]);
      continue;
    }
    if (is_default_marker(e)) {
      row.emplace_back();
      continue;
    }
    if (!scope) scope.emplace(statement_scope(ctx, {}));
    Expr compiled = TARVIK_TRY(compile_expr_ungrouped(*scope, e));
    row.emplace_back(TARVIK_TRY(eval_expr(compiled, std::span<const Value>{}, ctx.params)));
  }
  return {};
}

SqlResult<SourceRow> values_row(ExecContext& ctx, const std::vector<sql::Expr>& exprs, std::optional<CompileScope>& scope) {
  SourceRow row;
  TARVIK_TRY(fill_values_row(ctx, exprs, scope, row));
  return row;
}

}  // namespace

SqlResult<std::vector<SourceRow>> insert_source_rows(ExecContext& ctx, const std::optional<sql::Box<sql::Query>>& source) {
  std::vector<SourceRow> rows;
  if (!source) {
    rows.emplace_back();
    return rows;
  }
  const sql::Query& q = **source;
  if (const sql::Values* values = plain_values(q)) {
    std::optional<CompileScope> scope;
    rows.reserve(values->rows.size());
    for (const auto& exprs : values->rows) rows.push_back(TARVIK_TRY(values_row(ctx, exprs, scope)));
    return rows;
  }
  StatementResult result = TARVIK_TRY(execute_query(ctx, q));
  rows.reserve(result.rows.size());
  for (auto& r : result.rows) {
    SourceRow row;
    row.reserve(r.size());
    for (auto& v : r) row.emplace_back(std::move(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The row to insert, in `row`, from the source row, whose values are moved out of it.
SqlResult<void> fill_insert_row(ExecContext& ctx, const CompiledTable& table, const std::vector<std::size_t>& targets,
                                SourceRow& source, bool has_column_list, std::vector<Value>& row) {
  const TableDef& def = table.def;
  if (source.size() > targets.size())
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "INSERT has more expressions than target columns"));
  if (source.size() < targets.size() && has_column_list)
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "INSERT has more target columns than expressions"));
  // Values given for the first columns in their order, the usual case, are taken from where
  // they are; only others are first put in their columns' places.
  bool in_order = true;
  for (std::size_t i = 0; i < source.size() && in_order; ++i) in_order = targets[i] == i;
  std::vector<std::optional<Value>> placed;
  if (!in_order) {
    placed.resize(def.columns.size());
    for (std::size_t i = 0; i < source.size(); ++i) placed[targets[i]] = std::move(source[i]);
  }
  row.clear();
  row.resize(def.columns.size());
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    const ColumnDef& col = def.columns[i];
    std::optional<Value>* given = in_order ? (i < source.size() ? &source[i] : nullptr) : &placed[i];
    if (given && *given) {
      row[i] = std::move(**given);
      TARVIK_TRY(dml::raise_serial(ctx, def, col, row[i]));
    } else if (col.serial) {
      row[i] = Value::integer(TARVIK_TRY(ctx.tx.next_sequence_value("seq/" + std::to_string(def.id) + "/" + col.name)));
    } else if (i < table.defaults.size() && table.defaults[i]) {
      row[i] = TARVIK_TRY(eval_expr(*table.defaults[i], std::span<const Value>{}));
    }
  }
  return {};
}

SqlResult<std::vector<Value>> build_insert_row(ExecContext& ctx, const CompiledTable& table,
                                               const std::vector<std::size_t>& targets, SourceRow source,
                                               bool has_column_list) {
  std::vector<Value> row;
  TARVIK_TRY(fill_insert_row(ctx, table, targets, source, has_column_list, row));
  return row;
}

// The vectors a one-row INSERT of the kept form builds its row in, kept empty by the thread
// from one statement to the next. A statement takes them out while it uses them, so that an
// INSERT run from inside it (by a function it calls) finds none and makes its own.
struct InsertBuffers {
  SourceRow source;
  std::vector<Value> row;
};

InsertBuffers& kept_insert_buffers() {
  thread_local InsertBuffers kept;
  return kept;
}

// The one row of VALUES the INSERT writes, when that is its whole form; `with_clauses` lets
// it have ON CONFLICT and RETURNING.
const std::vector<sql::Expr>* one_values_row(const sql::Insert& insert, bool with_clauses = false) {
  if (insert.overriding != sql::Insert::Overriding::None || insert.with || !insert.source ||
      (!with_clauses && (insert.on_conflict || !insert.returning.empty())))
    return nullptr;
  const sql::Values* values = plain_values(**insert.source);
  if (!values || values->rows.size() != 1) return nullptr;
  return &values->rows.front();
}

// Everything a run needs that the tree and the table's definition decide; none for an INSERT
// of another form, one the general path refuses, or one whose table is compiled for each
// statement.
std::optional<dml::InsertPlan> plan_insert(ExecContext& ctx, const sql::Insert& insert) {
  const auto* row = one_values_row(insert);
  if (!row) return std::nullopt;
  auto target = dml::kept_target(ctx, insert.table, insert.alias, "insert into", TriggerEvent::Insert);
  if (!target) return std::nullopt;
  const TableDef& def = *target->def;
  auto targets = resolve_insert_columns(def, insert.columns);
  if (!targets) return std::nullopt;
  // The counts build_insert_row checks.
  if (row->size() > targets->size() || (row->size() < targets->size() && !insert.columns.empty())) return std::nullopt;
  dml::InsertPlan plan;
  plan.targets = std::move(*targets);
  plan.column_list = !insert.columns.empty();
  plan.inserters = privileged_roles(def.grants, Privilege::Insert);
  plan.target = std::move(*target);
  return plan;
}

// The result of the INSERT from a plan made from the table's definition as it is now; none
// when the general path must decide (a privilege missing).
SqlResult<std::optional<StatementResult>> run_insert_plan(ExecContext& ctx, const dml::InsertPlan& plan,
                                                          const std::vector<sql::Expr>& exprs) {
  using Out = std::optional<StatementResult>;
  if (!plan.may_insert(ctx.principal)) return Out{};
  const TableBeingWritten being_written(plan.target.def->name);
  // From here on the general path would do the very same steps, errors included: a value
  // that fails (perhaps after drawing from a sequence) is not evaluated a second time.
  std::optional<CompileScope> scope;
  InsertBuffers& kept = kept_insert_buffers();
  InsertBuffers b{std::move(kept.source), std::move(kept.row)};
  TARVIK_TRY(fill_values_row(ctx, exprs, scope, b.source));
  const CompiledTable& table = *plan.target.table;
  TARVIK_TRY(fill_insert_row(ctx, table, plan.targets, b.source, plan.column_list, b.row));
  b.source.clear();
  kept.source = std::move(b.source);
  auto outcome = TARVIK_TRY(insert_row(ctx, table, std::move(b.row), false));
  // The row comes back in the outcome and is needed no more; its values are let go now, so
  // that a large one is not held until the thread's next INSERT.
  std::vector<Value>& written = std::get<InsertedRow>(outcome).values;
  written.clear();
  kept.row = std::move(written);
  // What build_dml_result gives without RETURNING, which this form never has: the row is
  // not kept for it.
  StatementResult result{"INSERT", {}, {}, 1};
  TARVIK_TRY(fire_pending_after_triggers(ctx));
  return Out{std::move(result)};
}

}  // namespace

SqlResult<std::optional<StatementResult>> dml::run_kept_insert(ExecContext& ctx, const ParsedStatement& st) {
  using Out = std::optional<StatementResult>;
  InsertPlans* plans = statement_insert_plans(st);
  if (!plans || plans->unsuitable() || !ctx.ctes.empty()) return Out{};
  const sql::Statement* tree = statement_tree(st);
  const auto* insert = tree ? tree->as<sql::Insert>() : nullptr;
  const auto* row = insert ? one_values_row(*insert) : nullptr;
  if (!row) return Out{};
  const InsertPlan* plan = plans->serving(
      [&](const InsertPlan& p) { return p.target.holds(ctx); },
      [&] { return plan_insert(ctx, *insert); });
  if (!plan) return Out{};
  return run_insert_plan(ctx, *plan, *row);
}

namespace {

using SourceRowsFn = std::function<SqlResult<std::vector<SourceRow>>()>;

// The INSERT into its table, its rows those `source_rows` gives; `bulk` refuses a view, whose
// writes take the rows of the statement's own source.
SqlResult<StatementResult> insert_into_table(ExecContext& ctx, const sql::Insert& insert, const SourceRowsFn& source_rows,
                                             bool bulk) {
  if (insert.overriding != sql::Insert::Overriding::None)
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this INSERT form is not supported"));
  TARVIK_TRY(dml::refuse_with(insert.with));
  std::string name = TARVIK_TRY(resolve_relation_name(insert.table));
  if (auto view = TARVIK_TRY(load_view(ctx.tx, name))) {
    if (bulk)
      return std::unexpected(
          SqlError::make(sqlstate::feature_not_supported, "rows in bulk go into a table; \"" + name + "\" is a view"));
    return insert_into_view(ctx, insert, *view);
  }
  std::string scope_name = insert.alias ? ident_to_name(*insert.alias) : name;
  // ON CONFLICT changes stored rows: a record of its own, so that those writes reach a
  // statement it runs inside.
  write::ActionWrites actions;
  const WritableTable target = TARVIK_TRY(dml::load_writable(ctx, name, "insert into", scope_name));
  const TableDef& def = *target.def;
  const TableBeingWritten being_written(def.name);
  TARVIK_TRY(require_table_privilege(ctx, def, Privilege::Insert));
  auto targets = TARVIK_TRY(resolve_insert_columns(def, insert.columns));
  // A wrong conflict target fails even when no row would meet one.
  const auto on_conflict = TARVIK_TRY(dml::plan_on_conflict(ctx, def, insert.on_conflict));
  // An upsert's RETURNING gives back stored rows it updated, which only a reader may see, and
  // a SET or WHERE of its update that reads them tells what they hold; a plain INSERT gives
  // back the caller's own new rows.
  if (on_conflict.action == dml::OnConflictPlan::Action::Update && !insert.returning.empty())
    TARVIK_TRY(require_table_privilege(ctx, def, Privilege::Select));
  const bool readable = TARVIK_TRY(dml::require_select_for_conflict_reads(ctx, def, scope_name, on_conflict, !insert.returning.empty()));
  auto sources = TARVIK_TRY(source_rows());
  const auto compiled = TARVIK_TRY(dml::compile_writable(ctx, target, scope_name));
  const CompiledTable& table = *compiled;
  // An upsert may update rows, so its UPDATE statement triggers fire around it too: BEFORE
  // after the INSERT ones, AFTER before them.
  const bool upsert = on_conflict.action == dml::OnConflictPlan::Action::Update;
  TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, false, TriggerEvent::Insert));
  if (upsert) TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, false, TriggerEvent::Update));

  write::ReferencingCache cache;
  dml::ConflictHandler conflicts(on_conflict, table, scope_name, readable);
  std::vector<std::vector<Value>> affected;
  affected.reserve(sources.size());
  auto write_row = [&](std::vector<Value> row) -> SqlResult<void> {
    auto outcome = TARVIK_TRY(insert_row(ctx, table, std::move(row), on_conflict.report_conflicts()));
    if (auto* inserted = std::get_if<InsertedRow>(&outcome)) {
      conflicts.inserted(inserted->key);
      routine_hooks().queue_after_row_triggers(ctx, table.def, TriggerEvent::Insert, nullptr, &inserted->values, nullptr);
      affected.push_back(std::move(inserted->values));
    } else if (auto updated = TARVIK_TRY(conflicts.resolve(ctx, std::move(std::get<InsertConflict>(outcome))))) {
      affected.push_back(std::move(*updated));
    }
    return {};
  };
  if (ctx.tx.is_spread() && !routine_hooks().has_triggers_for(def, TriggerEvent::Insert)) {
    // On a spread database each new row's keys (its own, its unique entries, the rows its
    // foreign keys reference) are looked for on the members that own them. With no trigger
    // to see the rows one by one, they are built a batch at a time and their keys read in one
    // exchange per member, instead of one per row; then written in order as below. A row that
    // fails to build fails the statement after the rows before it. Rows of a table without a
    // primary key draw their numbers from one block reserved for the batch.
    write::KeyPrefetch prefetch(ctx, def);
    std::vector<std::vector<Value>> rows;
    for (std::size_t from = 0; from < sources.size(); from += write::KeyPrefetch::kBatch) {
      const std::size_t to = std::min(sources.size(), from + write::KeyPrefetch::kBatch);
      rows.clear();
      std::optional<SqlError> failed;
      for (std::size_t i = from; i < to; ++i) {
        auto row = build_insert_row(ctx, table, targets, std::move(sources[i]), !insert.columns.empty());
        if (!row) {
          failed = std::move(row.error());
          break;
        }
        prefetch.inserting(*row);
        rows.push_back(std::move(*row));
      }
      TARVIK_TRY(prefetch.fetch());
      if (def.primary_key.empty() && !rows.empty())
        TARVIK_TRY(ctx.tx.reserve_sequence_values(row_number_sequence(def), rows.size()));
      for (auto& row : rows) TARVIK_TRY(write_row(std::move(row)));
      if (failed) return std::unexpected(std::move(*failed));
    }
  } else {
    for (auto& source : sources) {
      auto row = TARVIK_TRY(build_insert_row(ctx, table, targets, std::move(source), !insert.columns.empty()));
      // The row a BEFORE trigger gives back is written like any other: insert_row casts it and
      // checks NOT NULL and CHECK.
      auto fired = TARVIK_TRY(routine_hooks().fire_before_row_triggers(ctx, table.def, TriggerEvent::Insert, nullptr,
                                                                       std::move(row), nullptr));
      if (!fired) continue;
      TARVIK_TRY(write_row(std::move(*fired)));
    }
  }
  if (upsert) TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, true, TriggerEvent::Update));
  TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, true, TriggerEvent::Insert));
  return build_dml_result(ctx, dml::returning_list(insert.returning), table.scope, declared_column_types(table.def), affected, "INSERT");
}

// The source rows of an INSERT of one VALUES row run once for each row of parameters. A
// parameter is taken from its row and DEFAULT stays DEFAULT; a row with any other expression
// is worked out as the one-row INSERT would, in a context of that row's parameters, whose
// changes and queued events become the statement's.
SqlResult<std::vector<SourceRow>> parameter_source_rows(ExecContext& ctx, const std::vector<sql::Expr>& exprs,
                                                        const ParameterRows& rows) {
  std::vector<SourceRow> out;
  out.reserve(rows.size());
  for (const auto& params : rows) {
    SourceRow row;
    row.reserve(exprs.size());
    bool plain = true;
    for (const auto& e : exprs) {
      if (const auto* p = e.as<sql::Param>(); p && p->number >= 1 && static_cast<std::size_t>(p->number) <= params.size()) {
        row.emplace_back(params[p->number - 1]);
      } else if (is_default_marker(e)) {
        row.emplace_back();
      } else {
        plain = false;
        break;
      }
    }
    if (!plain) {
      ExecContext row_ctx(ctx.tx, ctx.principal, params, ctx.now_micros);
      row_ctx.outer_frame = ctx.outer_frame;
      std::optional<CompileScope> scope;
      auto filled = fill_values_row(row_ctx, exprs, scope, row);
      ctx.absorb_child(row_ctx);
      if (!filled) return std::unexpected(std::move(filled.error()));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

SqlResult<StatementResult> execute_insert(ExecContext& ctx, const sql::Insert& insert) {
  return insert_into_table(ctx, insert, [&] { return insert_source_rows(ctx, insert.source); }, false);
}

SqlResult<StatementResult> dml::execute_insert_rows(ExecContext& ctx, const sql::Insert& insert, const ParameterRows& rows) {
  const std::vector<sql::Expr>* exprs = one_values_row(insert, true);
  if (!exprs)
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported,
                                          "rows in bulk are written by an INSERT of one VALUES row of parameters"));
  return insert_into_table(ctx, insert, [&] { return parameter_source_rows(ctx, *exprs, rows); }, true);
}

}  // namespace tarvik::core
