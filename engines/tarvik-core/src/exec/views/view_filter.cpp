// The caller's WHERE moved into a simple view's query, so that the view's table is read by
// key or index instead of in full.
//
// The caller still filters the view's rows by its whole WHERE afterwards; what is moved only
// lets the view's query drop rows early. So that nothing but the speed changes, only
// conditions that cannot fail are moved (comparisons, IS NULL, BETWEEN and IN lists over
// columns, constants and parameters), and only when every conjunct of the WHERE is such a
// condition: a conjunct that may fail must see the same rows it saw before. The view's own
// columns must be plain columns of what it reads, so that a moved condition reads the very
// values it would have read through the view, and no expression of the view is left
// unevaluated on a row where it would have failed.

#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/walk.hpp"

namespace tarvik::core {

namespace {

bool is_leaf(const sql::Expr& e) {
  if (const auto* c = e.as<sql::ColumnRef>()) return !c->star;
  if (const auto* l = e.as<sql::Literal>()) return l->kind != sql::Literal::Kind::BitString;
  return e.is<sql::Param>();
}

bool cannot_fail(const sql::Expr& e) {
  if (const auto* b = e.as<sql::BinaryOp>()) {
    static constexpr std::string_view kComparisons[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
    bool comparison = false;
    for (auto op : kComparisons) comparison = comparison || (b->op == op && b->schema.empty());
    return comparison && is_leaf(*b->left) && is_leaf(*b->right);
  }
  if (const auto* n = e.as<sql::IsNull>()) return is_leaf(*n->operand);
  if (const auto* r = e.as<sql::Between>()) return is_leaf(*r->operand) && is_leaf(*r->low) && is_leaf(*r->high);
  if (const auto* in = e.as<sql::InList>()) {
    if (!is_leaf(*in->needle)) return false;
    for (const auto& item : in->list)
      if (!is_leaf(item)) return false;
    return true;
  }
  if (const auto* logic = e.as<sql::BoolExpr>()) {
    for (const auto& a : logic->args)
      if (!cannot_fail(a)) return false;
    return true;
  }
  return false;
}

sql::Expr column_ref(std::optional<sql::Ident> qualifier, const std::string& name) {
  sql::ColumnRef ref;
  if (qualifier) ref.parts.push_back(std::move(*qualifier));
  ref.parts.push_back(sql::Ident{name, true});
  return sql::Expr(std::move(ref));
}

// The column names of the relation a view reads: a view's own list, or a table's columns.
SqlResult<std::optional<std::vector<std::string>>> relation_column_names(ExecContext& ctx, const std::string& name) {
  if (auto view = TARVIK_TRY(find_view(ctx.tx, name))) return std::optional(view->def.columns);
  auto def = require_shared_table(ctx, name);
  if (!def) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  for (const auto& c : (*def)->columns) out.push_back(c.name);
  return std::optional(std::move(out));
}

// What each of the view's columns reads in its query, when every one is a plain column of
// the relation it reads; none otherwise.
SqlResult<std::optional<std::vector<sql::Expr>>> plain_columns(ExecContext& ctx, const ViewDef& view,
                                                                const sql::Select& select) {
  std::optional<std::vector<sql::Expr>> none;
  const auto* table = std::get_if<sql::TableName>(&select.from.front().node);
  if (!table || (table->alias && !table->alias->columns.empty())) return none;
  std::vector<sql::Expr> out;
  for (const auto& item : select.items) {
    const auto* c = item.expr.as<sql::ColumnRef>();
    if (!c || c->parts.size() > 2) return none;
    if (!c->star) {
      out.push_back(item.expr);
      continue;
    }
    auto name = resolve_relation_name(table->name);
    if (!name) return none;
    auto names = TARVIK_TRY(relation_column_names(ctx, *name));
    if (!names) return none;
    std::optional<sql::Ident> qualifier;
    if (!c->parts.empty()) qualifier = c->parts.front();
    for (const auto& n : *names) out.push_back(column_ref(qualifier, n));
  }
  if (out.size() < view.columns.size()) return none;
  out.resize(view.columns.size());
  return std::optional(std::move(out));
}

bool simple_select(const sql::Query& query) {
  const auto* s = std::get_if<sql::Select>(&query.body);
  if (!s || query.with || query.limit || query.offset || query.fetch || !query.locking.empty()) return false;
  if (s->distinct != sql::Select::Distinct::None && s->distinct != sql::Select::Distinct::All) return false;
  if (s->from.size() != 1 || !s->group_by.empty() || s->having || !s->windows.empty()) return false;
  for (const auto& item : s->items)
    if (expr_has_aggregate(item.expr)) return false;
  // The caller's parameters are handed to the view's query with the moved conditions; a
  // stored query that has placeholders of its own must keep failing on them.
  bool has_param = false;
  sql::visit(query, [&](const sql::Expr& e) {
    has_param = has_param || e.is<sql::Param>();
    return has_param ? sql::Walk::Stop : sql::Walk::Continue;
  });
  return !has_param;
}

}  // namespace

SqlResult<bool> push_filter_into_view(ExecContext& ctx, const ViewDef& view, sql::Query& query, const sql::Expr& where,
                                      const std::string& qualifier, bool* whole) {
  if (whole) *whole = false;
  if (!cannot_fail(where) || !simple_select(query)) return false;
  auto& select = std::get<sql::Select>(query.body);
  auto columns = TARVIK_TRY(plain_columns(ctx, view, select));
  if (!columns) return false;

  // The view column a reference of the caller's WHERE names, if it names exactly one.
  auto view_column = [&](const sql::ColumnRef& c) -> std::optional<std::size_t> {
    if (c.parts.empty() || c.parts.size() > 2) return std::nullopt;
    if (c.parts.size() == 2 && ident_to_name(c.parts[0]) != qualifier) return std::nullopt;
    const std::string name = ident_to_name(c.parts.back());
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < view.columns.size(); ++i) {
      if (view.columns[i] != name) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  };

  std::vector<sql::Expr> moved;
  const auto conjuncts = split_conjuncts(where);
  for (const sql::Expr* c : conjuncts) {
    bool only_view_columns = true;
    sql::visit(*c, [&](const sql::Expr& e) {
      if (const auto* ref = e.as<sql::ColumnRef>(); ref && !view_column(*ref)) only_view_columns = false;
      return only_view_columns ? sql::Walk::Continue : sql::Walk::Stop;
    });
    if (!only_view_columns) continue;
    sql::Expr rewritten = *c;
    sql::rewrite(rewritten, [&](sql::Expr& e) {
      if (const auto* ref = e.as<sql::ColumnRef>()) {
        e = (*columns)[*view_column(*ref)];
        return sql::Walk::Skip;
      }
      return sql::Walk::Continue;
    });
    moved.push_back(std::move(rewritten));
  }
  if (moved.empty()) return false;
  if (whole) *whole = moved.size() == conjuncts.size();
  // The view's own condition stays first, so the moved ones see only the rows it keeps.
  sql::BoolExpr all;
  all.kind = sql::BoolExpr::Kind::And;
  if (select.where) all.args.push_back(std::move(*select.where));
  for (auto& m : moved) all.args.push_back(std::move(m));
  select.where = all.args.size() == 1 ? std::move(all.args.front()) : sql::Expr(std::move(all));
  return true;
}

}  // namespace tarvik::core
