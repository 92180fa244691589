// EXPLAIN: the engine has no plan tree, so the plan is described in words from the same
// decisions execution makes (the access path of each table, whether a join hashes, which
// policies and grants apply to the caller). Nothing runs and nothing is written.

#include <algorithm>
#include <sstream>

#include "exec/from/join_terms.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/nearest_neighbour.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

struct PlanLines {
  std::vector<std::string> lines;
  void push(std::size_t depth, std::string text) {
    if (depth == 0) {
      lines.push_back(std::move(text));
      return;
    }
    lines.push_back(std::string(3 * (depth - 1), ' ') + "-> " + std::move(text));
  }
};

const char* command_word(TableCommand c) {
  switch (c) {
    case TableCommand::Insert: return "INSERT";
    case TableCommand::Update: return "UPDATE";
    case TableCommand::Delete: return "DELETE";
    default: return "SELECT";
  }
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

std::vector<std::string> applicable_policies(const ExecContext& ctx, const TableDef& def, TableCommand command) {
  std::vector<std::string> names;
  for (const auto& p : def.policies)
    if (policy_applies(p, command, ctx.principal.role)) names.push_back(p.name);
  return names;
}

// The definition execution finds, so that the access plans kept for it serve both.
SqlResult<std::shared_ptr<const TableDef>> explained_table(ExecContext& ctx, const sql::ObjectName& written) {
  auto name = TARVIK_TRY(resolve_relation_name(written));
  auto def = TARVIK_TRY(require_shared_table(ctx, name));
  // A plan shows row counts and the names of constraints, policies and referencing tables:
  // only a caller who may read the table learns them.
  TARVIK_TRY(require_table_privilege(ctx, *def, Privilege::Select));
  return def;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The line of a read that the order a query wants changed: one taken backwards, or one along
// an index in place of a full scan; none when that order changed nothing.
SqlResult<std::optional<std::string>> ordered_read_text(ExecContext& ctx, const std::shared_ptr<const TableDef>& shared,
                                                        const std::string& label, const sql::Expr* where,
                                                        const WantedOrder& wanted, bool filter_chose_access,
                                                        std::uint64_t rows) {
  using Text = std::optional<std::string>;
  const TableDef& def = *shared;
  TableRead read = TARVIK_TRY(plan_table_read(ctx, shared, label, where, &wanted));
  if (!read.backward && (!read.plan || filter_chose_access)) return Text{};
  const std::string backward = read.backward ? " backward" : "";
  if (!read.plan) return Text{"Full scan on " + def.name + backward + " (" + std::to_string(rows) + " rows)"};
  const AccessPlan& plan = *read.plan;
  if (plan.kind == AccessPlan::Kind::Index && plan.values.empty() && !plan.bounds.lower && !plan.bounds.upper) {
    std::string line = "Index scan on " + def.name + " using " + def.indexes[plan.position].name + " (all entries)" + backward;
    if (read.nulls_after) line += ", then the rows whose " + def.columns[*read.nulls_after].name + " is null";
    return Text{std::move(line)};
  }
  return Text{describe_access_plan(def, plan) + backward};
}

SqlResult<void> explain_table_access(ExecContext& ctx, const std::shared_ptr<const TableDef>& shared,
                                     const std::string& label, const sql::Expr* where, TableCommand command,
                                     PlanLines& out, std::size_t depth,
                                     std::optional<std::string> access = std::nullopt,
                                     const WantedOrder* wanted = nullptr) {
  const TableDef& def = *shared;
  auto rows = TARVIK_TRY(ctx.tx.count_data_prefix(table_rows_prefix(def.id)));
  const std::string shown = label == def.name ? def.name : def.name + " " + label;
  const bool given = access.has_value();
  if (!access) access = TARVIK_TRY(describe_table_access(ctx, shared, label, where));
  const bool filtered_rows = def.rls_enabled && !ctx.principal.admin;
  if (wanted && !given && !filtered_rows) {
    if (auto ordered = TARVIK_TRY(ordered_read_text(ctx, shared, label, where, *wanted, access.has_value(), rows)))
      access = std::move(ordered);
  }
  if (access) {
    std::string line = *access;
    if (label != def.name) line = replace_all(line, " on " + def.name + " ", " on " + shown + " ");
    out.push(depth, line);
  } else {
    // The count is of every stored row: a reader whom row-level security filters is not told
    // how many rows it hides.
    const bool filtered = def.rls_enabled && !ctx.principal.admin;
    out.push(depth, "Full scan on " + shown + (filtered ? "" : " (" + std::to_string(rows) + " rows)"));
  }
  if (!def.rls_enabled) {
    out.push(depth + 1, "Row-level security: off for this table");
  } else if (ctx.principal.admin) {
    out.push(depth + 1, "Row-level security: bypassed (admin)");
  } else {
    auto names = applicable_policies(ctx, def, command);
    if (!names.empty())
      out.push(depth + 1, "Row-level security: " + join_texts(names, " OR ") + " for role " + ctx.principal.role);
    else
      out.push(depth + 1, std::string("Row-level security: no ") + command_word(command) + " policy for role " +
                              ctx.principal.role + ", so no rows");
  }
  if (!ctx.principal.admin && !ctx.view_owner_rights && !has_table_privilege(def.grants, ctx.principal.role, command))
    out.push(depth + 1, "Privilege: role " + ctx.principal.role + " has no " + command_word(command) +
                            " grant, so this fails");
  return {};
}

std::string relation_label(const TableDef& def, const std::optional<sql::TableAlias>& alias) {
  return alias ? ident_to_name(alias->name) : def.name;
}

SqlResult<void> plan_query_text(ExecContext& ctx, const sql::Query& query, PlanLines& out, std::size_t depth);

// A view is read by running its stored query, so its lines are that query's, one level down.
// A simple view takes the caller's WHERE into its query as execution does (where may be null).
SqlResult<void> explain_view(ExecContext& ctx, const ViewDef& view, const std::optional<sql::TableAlias>& alias,
                             const sql::Expr* where, PlanLines& out, std::size_t depth) {
  // The lines show the view's query: only a caller who may read the view learns it.
  if (!ctx.principal.admin && !ctx.view_owner_rights &&
      !has_table_privilege(view.grants, ctx.principal.role, TableCommand::Select))
    return std::unexpected(SqlError::make(sqlstate::insufficient_privilege, "permission denied for view " + view.name));
  const std::string label = alias ? ident_to_name(alias->name) : view.name;
  out.push(depth, "View scan on " + (label == view.name ? view.name : view.name + " " + label));
  sql::Query query = TARVIK_TRY(decode_stored_query(view.sql));
  if (where && !(alias && !alias->columns.empty())) TARVIK_TRY(push_filter_into_view(ctx, view, query, *where, label));
  // The view's query is read with its owner's rights, as running it does.
  const bool before = ctx.view_owner_rights;
  ctx.view_owner_rights = true;
  auto planned = plan_query_text(ctx, query, out, depth + 1);
  ctx.view_owner_rights = before;
  return planned;
}

// A relation of a FROM clause; the conjuncts pushed into it, as its reading applies them, show
// as its filter, and choose how it is read.
SqlResult<void> explain_from_relation(ExecContext& ctx, const sql::TableRef& ref, const sql::Expr* where,
                                      const PushedFilters& pushed, PlanLines& out, std::size_t depth,
                                      const WantedOrder* wanted = nullptr) {
  std::optional<sql::Expr> narrowed;
  if (const auto* conjuncts = pushed.of(ref)) {
    narrowed = conjunction(*conjuncts);
    out.push(depth++, "Filter: " + sql::to_sql(*narrowed));
    where = &*narrowed;
  }
  auto* table = std::get_if<sql::TableName>(&ref.node);
  if (!table) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "only plain tables are supported in FROM yet"));
  if (auto view = TARVIK_TRY(load_view(ctx.tx, TARVIK_TRY(resolve_relation_name(table->name)))))
    return explain_view(ctx, *view, table->alias, where, out, depth);
  auto def = TARVIK_TRY(explained_table(ctx, table->name));
  return explain_table_access(ctx, def, relation_label(*def, table->alias), where, TableCommand::Select, out, depth,
                              std::nullopt, wanted);
}

bool is_column(const sql::Expr& e) { return std::holds_alternative<sql::ColumnRef>(e.node); }

// An = between two column names, alone or as either operand of an AND, at any depth.
bool has_column_equality(const sql::Expr& e) {
  auto* b = std::get_if<sql::BinaryOp>(&e.node);
  if (b && b->op == "=" && is_column(*b->left) && is_column(*b->right)) return true;
  auto* both = std::get_if<sql::BoolExpr>(&e.node);
  if (both && both->kind == sql::BoolExpr::Kind::And) {
    for (const auto& arg : both->args)
      if (has_column_equality(arg)) return true;
  }
  return false;
}

// An = whose one operand is over the columns of the left item and the other over those of the
// right one: the join hashes the operands' values. When both items' columns are known, names
// are placed among them as the join places them, qualified or not; otherwise by the qualifier
// alone, and an unqualified name is placed nowhere.
bool has_expression_equality(ExecContext& ctx, const sql::Expr& on, const sql::TableRef& left,
                             const sql::TableRef& right) {
  // As running the join names them: views' columns too.
  const auto lc = known_columns(ctx, left, true);
  const auto rc = known_columns(ctx, right, true);
  std::vector<std::string> lq, rq;
  ColumnSide side_of;
  if (lc && rc) {
    side_of = [&](const sql::ColumnRef& c) { return column_side(c, *lc, *rc); };
  } else {
    if (!qualifiers_of(left, lq) || !qualifiers_of(right, rq)) return false;
    side_of = [&](const sql::ColumnRef& c) -> std::optional<int> {
      if (c.parts.size() != 2) return std::nullopt;
      const std::string q = ident_to_name(c.parts[0]);
      const bool l = std::ranges::find(lq, q) != lq.end();
      const bool r = std::ranges::find(rq, q) != rq.end();
      if (l == r) return std::nullopt;
      return l ? 0 : 1;
    };
  }
  for (const sql::Expr* term : sql::conjuncts(on)) {
    auto* b = term->as<sql::BinaryOp>();
    if (!b || b->op != "=" || !b->schema.empty()) continue;
    const auto x = operand_side(*b->left, side_of);
    const auto y = operand_side(*b->right, side_of);
    if (x && y && *x != *y) return true;
  }
  return false;
}

SqlResult<void> explain_joined(ExecContext& ctx, const sql::TableRef& ref, const sql::Expr* where,
                               const PushedFilters& pushed, PlanLines& out, std::size_t depth,
                               const WantedOrder* wanted = nullptr) {
  auto* join = std::get_if<sql::Join>(&ref.node);
  if (!join) return explain_from_relation(ctx, ref, where, pushed, out, depth, wanted);
  std::string kind, condition, algorithm = "Nested loop";
  switch (join->kind) {
    case sql::Join::Kind::Inner: kind = "inner"; break;
    case sql::Join::Kind::Left: kind = "left"; break;
    case sql::Join::Kind::Cross: kind = "cross"; break;
    default: kind = "unsupported"; break;
  }
  if (kind == "inner" || kind == "left") {
    if (join->on) {
      condition = " on " + sql::to_sql(*join->on);
      if (has_column_equality(*join->on) || has_expression_equality(ctx, *join->on, *join->left, *join->right))
        algorithm = "Hash";
    } else if (!join->using_columns.empty()) {
      std::vector<std::string> names;
      for (const auto& c : join->using_columns) names.push_back(sql::to_sql(c));
      condition = " using (" + join_texts(names, ", ") + ")";
      algorithm = "Hash";
    }
  }
  out.push(depth, algorithm + " " + kind + " join" + condition);
  TARVIK_TRY(explain_joined(ctx, *join->right, nullptr, pushed, out, depth + 2));
  // The base relation of a joined item never takes the whole WHERE.
  return explain_joined(ctx, *join->left, nullptr, pushed, out, depth + 1);
}

// Whether a relation of FROM, or one joined in it, names one of the query's WITH items: the
// name is that item's rows, not a stored table's, even where a table of that name exists.
bool reads_a_with_item(const sql::TableRef& ref, const sql::WithClause& with) {
  if (const auto* join = std::get_if<sql::Join>(&ref.node))
    return reads_a_with_item(*join->left, with) || reads_a_with_item(*join->right, with);
  const auto* table = std::get_if<sql::TableName>(&ref.node);
  if (!table || table->name.parts.size() != 1) return false;
  const std::string name = ident_to_name(table->name.parts[0]);
  return std::ranges::any_of(with.ctes, [&](const sql::Cte& c) { return ident_to_name(c.name) == name; });
}

SqlResult<void> plan_query_text(ExecContext& ctx, const sql::Query& query, PlanLines& out, std::size_t depth) {
  auto* select = std::get_if<sql::Select>(&query.body);
  if (!select) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this query form is not supported yet"));
  // WITH items are not described: a relation that reads one is refused rather than described
  // as a table (or refused as a missing one).
  if (query.with && std::ranges::any_of(select->from, [&](const sql::TableRef& r) { return reads_a_with_item(r, *query.with); }))
    return std::unexpected(
        SqlError::make(sqlstate::feature_not_supported, "EXPLAIN does not describe a WITH query read in FROM yet"));
  if (query.limit || query.offset) {
    std::string clause;
    if (query.limit) clause += " LIMIT " + sql::to_sql(*query.limit);
    if (query.offset) clause += " OFFSET " + sql::to_sql(*query.offset);
    out.push(depth++, "Limit: " + clause);
  }
  if (!query.order_by.empty()) {
    std::vector<std::string> items;
    for (const auto& o : query.order_by) items.push_back(sql::to_sql(o));
    out.push(depth++, "Sort: " + join_texts(items, ", "));
  }
  if (select->distinct == sql::Select::Distinct::Distinct) out.push(depth++, "Distinct");
  std::optional<std::string> aggregate;
  if (!select->group_by.empty()) {
    std::vector<std::string> keys;
    for (const auto& g : select->group_by) keys.push_back(sql::to_sql(g));
    aggregate = "Aggregate, grouped by " + join_texts(keys, ", ");
  } else {
    bool any = select->having.has_value();
    for (const auto& item : select->items) any = any || expr_has_aggregate(item.expr);
    if (any) aggregate = "Aggregate over all rows";
  }
  if (aggregate) {
    if (select->having) *aggregate += "; having " + sql::to_sql(*select->having);
    out.push(depth++, *aggregate);
  }
  const sql::Expr* where = select->where ? &*select->where : nullptr;
  if (where) out.push(depth++, "Filter: " + sql::to_sql(*where));
  if (select->from.empty()) {
    out.push(depth, "Result (no tables)");
    return {};
  }
  const PushedFilters pushed = plan_pushed_filters(ctx, select->from, where);
  if (select->from.size() > 1) {
    out.push(depth, "Nested loop cross join");
    for (const auto& item : select->from) TARVIK_TRY(explain_joined(ctx, item, nullptr, pushed, out, depth + 1));
    return {};
  }
  const auto& item = select->from.front();
  if (auto* table = std::get_if<sql::TableName>(&item.node)) {
    if (auto nearest = detect_nearest_neighbour_query(ctx, *select, &query)) {
      auto def = TARVIK_TRY(explained_table(ctx, table->name));
      if (auto position = nearest_neighbour_index(*def, *nearest))
        return explain_table_access(ctx, def, relation_label(*def, table->alias), where, TableCommand::Select, out,
                                    depth, describe_nearest_neighbour_scan(ctx, *def, *position, *nearest));
    }
  }
  // A table read alone may be read in the order the query wants, as execution asks for it;
  // min and max together read it from each end, min's end first.
  auto ends = TARVIK_TRY(both_ends_selects(ctx, *select, &query));
  std::optional<WantedOrder> wanted, second;
  if (auto* table = std::get_if<sql::TableName>(&item.node);
      table && !pushed.of(item) && !(table->alias && !table->alias->columns.empty())) {
    const std::string name = TARVIK_TRY(resolve_relation_name(table->name));
    if (!TARVIK_TRY(load_view(ctx.tx, name))) {
      auto def = TARVIK_TRY(explained_table(ctx, table->name));
      std::vector<ScopeColumn> columns;
      for (const auto& c : def->columns) columns.push_back(table_scope_column(relation_label(*def, table->alias), c));
      if (ends) {
        wanted = select_wanted_order(ctx, ends->first, nullptr, columns);
        second = select_wanted_order(ctx, ends->second, nullptr, columns);
      } else {
        wanted = select_wanted_order(ctx, *select, &query, columns);
      }
    }
  }
  TARVIK_TRY(explain_joined(ctx, item, std::holds_alternative<sql::Join>(item.node) ? nullptr : where, pushed, out,
                            depth, wanted ? &*wanted : nullptr));
  if (!ends) return {};
  return explain_joined(ctx, item, nullptr, pushed, out, depth, second ? &*second : nullptr);
}

void explain_write_checks(ExecContext& ctx, const TableDef& def, TableCommand command, PlanLines& out) {
  std::vector<std::string> items;
  if (!def.primary_key.empty()) items.push_back("primary key (" + join_texts(def.primary_key, ", ") + ")");
  for (const auto& u : def.uniques) items.push_back("unique " + u.name);
  for (const auto& c : def.checks) items.push_back("check " + c.name);
  for (const auto& f : def.foreign_keys) items.push_back("foreign key " + f.name + " -> " + f.ref_table);
  if (!items.empty()) out.push(1, "Constraints: " + join_texts(items, ", "));
  if (def.rls_enabled && !ctx.principal.admin) {
    auto names = applicable_policies(ctx, def, command);
    if (!names.empty())
      out.push(1, "Row-level security WITH CHECK: " + join_texts(names, " OR "));
    else
      out.push(1, std::string("Row-level security WITH CHECK: no ") + command_word(command) +
                      " policy, so new rows are refused");
  }
}

const char* action_text(FkAction a) {
  switch (a) {
    case FkAction::Cascade: return "cascade";
    case FkAction::SetNull: return "set null";
    default: return "refuse if referenced";
  }
}

SqlResult<void> explain_referencing_keys(ExecContext& ctx, const TableDef& target, TableCommand command,
                                         PlanLines& out) {
  for (const auto& def : TARVIK_TRY(list_table_defs(ctx.tx))) {
    for (const auto& fk : def.foreign_keys) {
      if (fk.ref_table != target.name) continue;
      FkAction action = command == TableCommand::Delete ? fk.on_delete : fk.on_update;
      out.push(1, "Referenced by " + def.name + "." + join_texts(fk.columns, ", ") + " (" + fk.name + "): " +
                      action_text(action) + ", scanning " + def.name);
    }
  }
  return {};
}

SqlResult<void> explain_insert(ExecContext& ctx, const sql::Insert& insert, PlanLines& out) {
  auto shared = TARVIK_TRY(explained_table(ctx, insert.table));
  const TableDef& def = *shared;
  std::string source = "default values";
  const sql::Query* query = insert.source ? &**insert.source : nullptr;
  if (query) {
    auto* values = std::get_if<sql::Values>(&query->body);
    source = values ? std::to_string(values->rows.size()) + " row(s) from VALUES" : "rows from a query";
  }
  out.push(0, "Insert on " + def.name + " (" + source + ")");
  explain_write_checks(ctx, def, TableCommand::Insert, out);
  if (insert.on_conflict) {
    if (insert.on_conflict->action == sql::OnConflict::Action::Update)
      out.push(1, "On conflict: update the stored row that the new row meets on its key");
    else
      out.push(1, "On conflict: skip rows that hit a key");
  }
  if (query && !std::holds_alternative<sql::Values>(query->body)) TARVIK_TRY(plan_query_text(ctx, *query, out, 1));
  return {};
}

SqlResult<void> explain_update(ExecContext& ctx, const sql::Update& update, PlanLines& out) {
  if (!update.from.empty()) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "UPDATE ... FROM is not supported yet"));
  auto shared = TARVIK_TRY(explained_table(ctx, update.table));
  const TableDef& def = *shared;
  std::string label = update.alias ? ident_to_name(*update.alias) : def.name;
  out.push(0, "Update on " + def.name);
  TARVIK_TRY(explain_table_access(ctx, shared, label, update.where ? &*update.where : nullptr, TableCommand::Update,
                                  out, 1));
  explain_write_checks(ctx, def, TableCommand::Update, out);
  return explain_referencing_keys(ctx, def, TableCommand::Update, out);
}

SqlResult<void> explain_delete(ExecContext& ctx, const sql::Delete& del, PlanLines& out) {
  if (!del.using_tables.empty())
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "DELETE from several tables is not supported"));
  auto shared = TARVIK_TRY(explained_table(ctx, del.table));
  const TableDef& def = *shared;
  std::string label = del.alias ? ident_to_name(*del.alias) : def.name;
  out.push(0, "Delete on " + def.name);
  TARVIK_TRY(explain_table_access(ctx, shared, label, del.where ? &*del.where : nullptr, TableCommand::Delete, out, 1));
  return explain_referencing_keys(ctx, def, TableCommand::Delete, out);
}

}  // namespace

SqlResult<std::vector<std::string>> explain_statement_lines(ExecContext& ctx, const sql::Statement& st) {
  PlanLines out;
  if (st.is<sql::Explain>()) return std::unexpected(SqlError::make(sqlstate::syntax_error, "EXPLAIN cannot be nested"));
  if (auto* q = st.as<sql::Query>()) {
    TARVIK_TRY(plan_query_text(ctx, *q, out, 0));
  } else if (auto* i = st.as<sql::Insert>()) {
    TARVIK_TRY(explain_insert(ctx, *i, out));
  } else if (auto* u = st.as<sql::Update>()) {
    TARVIK_TRY(explain_update(ctx, *u, out));
  } else if (auto* d = st.as<sql::Delete>()) {
    TARVIK_TRY(explain_delete(ctx, *d, out));
  } else {
    // Utility statements: their first three words.
    std::istringstream words(sql::to_sql(st));
    std::string w, head;
    for (int i = 0; i < 3 && words >> w; ++i) head += (i ? " " : "") + w;
    out.push(0, "Utility statement: " + head);
  }
  return std::move(out.lines);
}

}  // namespace tarvik::core
