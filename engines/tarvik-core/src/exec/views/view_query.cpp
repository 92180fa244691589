// A view read: its stored query run again for the caller in a context of its own, and the
// relations a view's query reads, found by walking its tree.

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "exec/context_callbacks.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// The view queries running inside each other on this thread; a statement runs on one thread.
thread_local int view_nesting = 0;

class NestingLevel {
 public:
  NestingLevel() : previous_(view_nesting) { view_nesting = previous_ + 1; }
  ~NestingLevel() { view_nesting = previous_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  int previous_;
};

// The trees of the stored queries read lately, by their text: a view read on every statement
// is parsed once, not each time. A text always gives the same tree, so an entry never goes
// stale; the map is emptied when it grows past its bound.
SqlResult<std::shared_ptr<const sql::Query>> decoded_view_query(const std::string& text) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const sql::Query>> trees;
  constexpr std::size_t kMaxTrees = 512;
  {
    std::lock_guard lock(mutex);
    if (auto it = trees.find(text); it != trees.end()) return it->second;
  }
  auto tree = std::make_shared<const sql::Query>(TARVIK_TRY(decode_stored_query(text)));
  std::lock_guard lock(mutex);
  if (trees.size() >= kMaxTrees) trees.clear();
  trees.emplace(text, tree);
  return tree;
}

// Bind parameters of the caller's statement are not the view's.
const std::vector<Value> kNoParameters;

// A view's stored query runs with its owner's rights over what it names: the caller needs
// the right to read the view only.
SqlResult<StatementResult> run_as_view_owner(ExecContext& ctx, const sql::Query& query,
                                             const std::vector<Value>* params = nullptr) {
  const bool before = ctx.view_owner_rights;
  ctx.view_owner_rights = true;
  auto result = run_query_for_caller(ctx, query, params);
  ctx.view_owner_rights = before;
  return result;
}

SqlError nested_too_deeply() {
  return SqlError::make(sqlstate::statement_too_complex, "views are nested too deeply");
}

SqlResult<StatementResult> run_stored_query(ExecContext& ctx, const ViewDef& view, const sql::Expr* where,
                                            const std::string& qualifier) {
  if (view_nesting >= kMaxViewNesting) return std::unexpected(nested_too_deeply());
  NestingLevel level;
  std::shared_ptr<const sql::Query> stored = TARVIK_TRY(decoded_view_query(view.sql));
  if (!where) return run_as_view_owner(ctx, *stored);
  sql::Query query = *stored;
  const bool filtered = TARVIK_TRY(push_filter_into_view(ctx, view, query, *where, qualifier));
  return run_as_view_owner(ctx, query, filtered ? &ctx.params : nullptr);
}

bool names_a_star(const sql::Query& query) {
  const auto* s = std::get_if<sql::Select>(&query.body);
  if (!s) return false;
  for (const auto& item : s->items)
    if (const auto* c = item.expr.as<sql::ColumnRef>(); c && c->star) return true;
  return false;
}

// The view's query with what of the caller's WHERE can move into it; null when nothing moves.
// Worked out once for each WHERE a view is read with, while the view stays as it is.
SqlResult<ReadView::Filtered> filtered_query(ExecContext& ctx, const ReadView& view, const sql::Expr& where,
                                             const std::string& qualifier) {
  constexpr std::size_t kKept = 8;
  const bool keep = !names_a_star(*view.query);
  if (keep) {
    std::lock_guard lock(view.filtered_mutex);
    for (const auto& f : view.filtered)
      if (f.qualifier == qualifier && f.where == where) return f;
  }
  sql::Query query = *view.query;
  ReadView::Filtered out{where, qualifier, nullptr, false};
  if (TARVIK_TRY(push_filter_into_view(ctx, view.def, query, where, qualifier, &out.whole)))
    out.query = std::make_shared<const sql::Query>(std::move(query));
  if (keep) {
    std::lock_guard lock(view.filtered_mutex);
    if (view.filtered.size() < kKept) view.filtered.push_back(out);
  }
  return out;
}

SqlResult<StatementResult> run_read_view(ExecContext& ctx, const ReadView& view, const sql::Expr* where,
                                         const std::string& qualifier, bool* satisfied) {
  if (view_nesting >= kMaxViewNesting) return std::unexpected(nested_too_deeply());
  NestingLevel level;
  if (!view.query) return std::unexpected(*view.query_error);
  if (!where) return run_as_view_owner(ctx, *view.query);
  auto filtered = TARVIK_TRY(filtered_query(ctx, view, *where, qualifier));
  if (!filtered.query) return run_as_view_owner(ctx, *view.query);
  auto result = run_as_view_owner(ctx, *filtered.query, &ctx.params);
  if (result && satisfied) *satisfied = filtered.whole;
  return result;
}

// The view's result under its own column names.
SqlResult<StatementResult> named_after_view(const ViewDef& view, StatementResult result) {
  const std::size_t k = view.columns.size();
  // A query that now gives other columns than the view was made with must not answer under
  // the view's names: fewer is an error, more are cut off.
  if (result.columns.size() < k)
    return std::unexpected(SqlError::make(sqlstate::data_exception, "view " + view.name + " no longer returns its " +
                                                       std::to_string(k) + " columns; recreate it"));
  if (result.columns.size() > k) {
    result.columns.resize(k);
    for (auto& row : result.rows) row.resize(k);
  }
  for (std::size_t i = 0; i < k; ++i) result.columns[i].name = view.columns[i];
  return result;
}

SqlResult<void> may_read_view(const ExecContext& ctx, const ViewDef& view) {
  if (!ctx.principal.admin && !ctx.view_owner_rights &&
      !has_table_privilege(view.grants, ctx.principal.role, Privilege::Select))
    return std::unexpected(SqlError::make(sqlstate::insufficient_privilege, "permission denied for view " + view.name));
  return {};
}

// Every relation name a query reads, its CTE names among them.
class DependencyWalk {
 public:
  std::set<std::string> names;

  void query(const sql::Query& q) {
    if (q.with)
      for (const auto& cte : q.with->ctes)
        if (const auto* body = cte.statement->as<sql::Query>()) query(*body);
    std::visit([&](const auto& b) { body(b); }, q.body);
    for (const auto& o : q.order_by) expr(*o.expr);
    if (q.limit) expr(*q.limit);
    if (q.offset) expr(*q.offset);
  }

 private:
  void body(const sql::Select& s) {
    for (const auto& e : s.distinct_on) expr(e);
    for (const auto& i : s.items) expr(i.expr);
    for (const auto& t : s.from) table(t);
    if (s.where) expr(*s.where);
    for (const auto& e : s.group_by) expr(e);
    if (s.having) expr(*s.having);
    for (const auto& w : s.windows) {
      for (const auto& e : w.partition_by) expr(e);
      for (const auto& o : w.order_by) expr(*o.expr);
    }
  }
  void body(const sql::Values& v) {
    for (const auto& row : v.rows)
      for (const auto& e : row) expr(e);
  }
  void body(const sql::SetOperation& op) {
    query(*op.left);
    query(*op.right);
  }

  void table(const sql::TableRef& t) {
    if (const auto* n = std::get_if<sql::TableName>(&t.node)) {
      if (auto name = resolve_relation_name(n->name)) names.insert(std::move(*name));
    } else if (const auto* d = std::get_if<sql::DerivedTable>(&t.node)) {
      query(*d->query);
    } else if (const auto* f = std::get_if<sql::TableFunction>(&t.node)) {
      expr(f->call);
    } else if (const auto* j = std::get_if<sql::Join>(&t.node)) {
      table(*j->left);
      table(*j->right);
      if (j->on) expr(*j->on);
    }
  }

  // Subqueries in expressions are walked as queries of their own, once each.
  void expr(const sql::Expr& e) {
    sql::visit(e, [&](const sql::Expr& node) {
      if (const auto* s = node.as<sql::Subquery>()) {
        if (s->needle) expr(**s->needle);
        query(*s->query);
        return sql::Walk::Skip;
      }
      if (const auto* q = node.as<sql::QuantifiedSubquery>()) {
        expr(*q->left);
        query(*q->query);
        return sql::Walk::Skip;
      }
      return sql::Walk::Continue;
    });
  }
};

}  // namespace

bool view_may_nest() { return view_nesting < kMaxViewNesting; }

SqlResult<StatementResult> run_query_for_caller(ExecContext& ctx, const sql::Query& query,
                                                const std::vector<Value>* params) {
  // A fresh context: the caller's CTEs must not hide the tables the query reads.
  ExecContext inner(ctx.tx, ctx.principal, params ? *params : kNoParameters, ctx.now_micros);
  inner.view_owner_rights = ctx.view_owner_rights;
  SqlResult<StatementResult> result;
  {
    CurrentContextScope current(inner);
    KeptSubqueryRowsScope kept(inner);
    result = execute_query(inner, query);
  }
  // Whatever the query's functions queued still belongs to the statement.
  ctx.absorb_child(inner);
  return result;
}

SqlResult<StatementResult> run_view_query(ExecContext& ctx, const ViewDef& view, const sql::Expr* where,
                                          const std::string& qualifier) {
  TARVIK_TRY(may_read_view(ctx, view));
  return named_after_view(view, TARVIK_TRY(run_stored_query(ctx, view, where, qualifier)));
}

SqlResult<StatementResult> run_view_query(ExecContext& ctx, const ReadView& view, const sql::Expr* where,
                                          const std::string& qualifier, bool* satisfied) {
  if (satisfied) *satisfied = false;
  TARVIK_TRY(may_read_view(ctx, view.def));
  return named_after_view(view.def, TARVIK_TRY(run_read_view(ctx, view, where, qualifier, satisfied)));
}

void collect_cte_names(const sql::Query& query, std::set<std::string>& names) {
  if (!query.with) return;
  for (const auto& cte : query.with->ctes) {
    names.insert(ident_to_name(cte.name));
    if (const auto* body = cte.statement->as<sql::Query>()) collect_cte_names(*body, names);
  }
}

std::vector<std::string> view_dependencies(const sql::Query& query) {
  DependencyWalk walk;
  walk.query(query);
  std::set<std::string> ctes;
  collect_cte_names(query, ctes);
  std::vector<std::string> out;
  for (auto& name : walk.names)
    if (!ctes.contains(name)) out.push_back(name);
  return out;
}

}  // namespace tarvik::core
