// The column references of a subquery that none of its own query levels can answer: the
// candidates for columns of the query it sits in. They are found from the names alone, by
// working out the columns each level's FROM clause gives (tables, views and the statement's
// CTEs through the statement's callbacks; CTEs, derived tables and joins inside the subquery
// from their own text), so nothing is run to find them.
//
// A reference is the level's own when a column of that name (and qualifier) is visible at its
// level or at any level around it inside the subquery, as the compiler will resolve it there.
// Anything else is left to the caller, which binds the ones its own scope has and leaves the
// rest to fail as they will when the subquery runs.

#include <map>

#include "expr/compile_internal.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-sql/walk.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

std::string default_column_name(const sql::Expr& expr) {
  if (const auto* c = expr.as<sql::ColumnRef>()) {
    if (!c->star && !c->parts.empty()) return ident_to_name(c->parts.back());
    return "?column?";
  }
  if (const auto* c = expr.as<sql::Cast>()) return default_column_name(*c->operand);
  if (const auto* a = expr.as<sql::ElementAccess>(); a && !a->steps.empty() && a->steps.back().kind == sql::AccessStep::Kind::Field)
    return ident_to_name(a->steps.back().field);
  if (const auto* f = expr.as<sql::FunctionCall>()) {
    auto name = resolve_relation_name(f->name);
    return name ? *name : "?column?";
  }
  if (const auto* c = expr.as<sql::Case>()) {
    if (c->else_result) {
      std::string inner = default_column_name(**c->else_result);
      if (inner != "?column?") return inner;
    }
    return "case";
  }
  return "?column?";
}

namespace {

using Columns = std::vector<ScopeColumn>;

std::string last_part(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

void rename_after(std::vector<std::string>& names, const std::optional<sql::TableAlias>& alias) {
  if (!alias) return;
  for (std::size_t i = 0; i < alias->columns.size() && i < names.size(); ++i) names[i] = ident_to_name(alias->columns[i]);
}

class FreeReferenceWalk {
 public:
  explicit FreeReferenceWalk(ExecCallbacks& cb) : cb_(cb) {}

  std::vector<sql::Expr*> free;

  // Walks a query level inside the levels now open; gives its output column names.
  SqlResult<std::vector<std::string>> query(sql::Query& q) {
    ctes_.emplace_back();
    struct Pop {
      std::vector<std::map<std::string, std::vector<std::string>>>& s;
      ~Pop() { s.pop_back(); }
    } pop{ctes_};
    if (q.with) {
      for (auto& cte : q.with->ctes) {
        auto* body = cte.statement->as<sql::Query>();
        if (!body) continue;
        std::vector<std::string> names = TARVIK_TRY(query(*body));
        for (std::size_t i = 0; i < cte.columns.size() && i < names.size(); ++i) names[i] = ident_to_name(cte.columns[i]);
        ctes_.back()[ident_to_name(cte.name)] = std::move(names);
      }
    }
    std::vector<std::string> out;
    Columns outputs;  // ORDER BY may name the output columns
    if (auto* s = std::get_if<sql::Select>(&q.body)) {
      Columns level;
      for (auto& item : s->from) TARVIK_TRY(from_item(item, level));
      levels_.push_back(&level);
      for (auto& item : s->items) {
        if (const auto* c = item.expr.as<sql::ColumnRef>(); c && c->star) {
          std::optional<std::string> relation;
          if (!c->parts.empty()) relation = ident_to_name(c->parts.back());
          for (const auto& col : level)
            if (!relation || col.relation == *relation) out.push_back(col.name);
          continue;
        }
        out.push_back(item.alias ? ident_to_name(*item.alias) : default_column_name(item.expr));
      }
      for (const auto& n : out) outputs.push_back(ScopeColumn{"", n});
      for (auto& item : s->items) expr(item.expr);
      for (auto& e : s->distinct_on) expr(e);
      if (s->where) expr(*s->where);
      levels_.push_back(&outputs);  // GROUP BY, like ORDER BY, may name an output column
      for (auto& e : s->group_by) expr(e);
      levels_.pop_back();
      if (s->having) expr(*s->having);
      for (auto& w : s->windows) window(w);
      levels_.push_back(&outputs);
      tail(q);
      levels_.pop_back();
      levels_.pop_back();
      return out;
    }
    if (auto* v = std::get_if<sql::Values>(&q.body)) {
      for (auto& row : v->rows)
        for (auto& e : row) expr(e);
      std::size_t width = v->rows.empty() ? 0 : v->rows.front().size();
      for (std::size_t i = 0; i < width; ++i) out.push_back("column" + std::to_string(i + 1));
    } else if (auto* op = std::get_if<sql::SetOperation>(&q.body)) {
      out = TARVIK_TRY(query(*op->left));
      TARVIK_TRY(query(*op->right));
    }
    for (const auto& n : out) outputs.push_back(ScopeColumn{"", n});
    levels_.push_back(&outputs);
    tail(q);
    levels_.pop_back();
    return out;
  }

 private:
  ExecCallbacks& cb_;
  std::vector<const Columns*> levels_;  // the open levels, innermost last
  std::vector<std::map<std::string, std::vector<std::string>>> ctes_;

  void tail(sql::Query& q) {
    for (auto& o : q.order_by) expr(*o.expr);
    if (q.limit) expr(*q.limit);
    if (q.offset) expr(*q.offset);
  }

  void window(sql::WindowSpec& w) {
    for (auto& e : w.partition_by) expr(e);
    for (auto& o : w.order_by) expr(*o.expr);
  }

  const std::vector<std::string>* cte(const std::string& name) const {
    for (auto it = ctes_.rbegin(); it != ctes_.rend(); ++it)
      if (auto f = it->find(name); f != it->end()) return &f->second;
    return nullptr;
  }

  SqlResult<void> from_item(sql::TableRef& item, Columns& level) {
    auto add = [&](const std::string& qualifier, const std::vector<std::string>& names) {
      for (const auto& n : names) level.push_back(ScopeColumn{qualifier, n});
    };
    if (auto* t = std::get_if<sql::TableName>(&item.node)) {
      const std::vector<std::string>* local = t->name.parts.size() == 1 ? cte(ident_to_name(t->name.parts[0])) : nullptr;
      std::vector<std::string> names = local ? *local : TARVIK_TRY(cb_.relation_columns(item));
      std::string qualifier;
      if (t->alias) {
        qualifier = ident_to_name(t->alias->name);
      } else if (auto resolved = resolve_relation_name(t->name)) {
        qualifier = last_part(*resolved);
      }
      rename_after(names, t->alias);
      add(qualifier, names);
    } else if (auto* d = std::get_if<sql::DerivedTable>(&item.node)) {
      // Not LATERAL: the item sees the levels around this one, not its siblings.
      std::vector<std::string> names = TARVIK_TRY(query(*d->query));
      rename_after(names, d->alias);
      add(d->alias ? ident_to_name(d->alias->name) : std::string(), names);
    } else if (auto* f = std::get_if<sql::TableFunction>(&item.node)) {
      expr(f->call);
      std::vector<std::string> names = TARVIK_TRY(cb_.relation_columns(item));
      std::string qualifier;
      if (const auto* call = f->call.as<sql::FunctionCall>())
        if (auto name = resolve_relation_name(call->name)) qualifier = last_part(*name);
      if (f->alias) {
        std::string alias = ident_to_name(f->alias->name);
        if (f->alias->columns.empty() && names.size() == 1 && names[0] == qualifier) names[0] = alias;
        qualifier = alias;
      }
      rename_after(names, f->alias);
      add(qualifier, names);
    } else if (auto* j = std::get_if<sql::Join>(&item.node)) {
      std::size_t start = level.size();
      TARVIK_TRY(from_item(*j->left, level));
      TARVIK_TRY(from_item(*j->right, level));
      if (j->on) {
        Columns joined(level.begin() + static_cast<std::ptrdiff_t>(start), level.end());
        levels_.push_back(&joined);
        expr(*j->on);
        levels_.pop_back();
      }
    }
    return {};
  }

  bool visible(const std::optional<std::string>& qualifier, const std::string& name) const {
    for (const Columns* level : levels_)
      for (const auto& c : *level)
        if (c.name == name && (!qualifier || c.relation == *qualifier)) return true;
    return false;
  }

  // Whether a level inside the subquery answers the reference, as the compiler reads it:
  // c, t.c, public.t.c. A t.c that no level inside has is left to the caller even when a
  // column named t is visible here: a relation t of the enclosing query comes before the
  // field c of that column, and the caller leaves the reference to the field reading when
  // its scope has no t.c.
  bool answered_inside(const sql::ColumnRef& c) const {
    const auto& p = c.parts;
    if (p.size() == 1) return visible(std::nullopt, ident_to_name(p[0]));
    if (p.size() == 2) return visible(ident_to_name(p[0]), ident_to_name(p[1]));
    if (p.size() == 3) return visible(ident_to_name(p[1]), ident_to_name(p[2]));
    return true;
  }

  void expr(sql::Expr& root) {
    sql::rewrite(root, [&](sql::Expr& e) {
      if (auto* c = e.as<sql::ColumnRef>()) {
        if (!c->star && !answered_inside(*c)) free.push_back(&e);
        return sql::Walk::Skip;
      }
      if (auto* s = e.as<sql::Subquery>()) {
        if (s->needle) expr(**s->needle);
        nested(*s->query);
        return sql::Walk::Skip;
      }
      if (auto* q = e.as<sql::QuantifiedSubquery>()) {
        expr(*q->left);
        nested(*q->query);
        return sql::Walk::Skip;
      }
      if (auto* f = e.as<sql::FunctionCall>(); f && f->over) {
        // OVER name reads a window of the level; OVER (...) holds expressions of its own.
        for (auto& a : f->args) expr(a);
        if (f->filter) expr(**f->filter);
        for (auto& o : f->order_by) expr(*o.expr);
        window(**f->over);
        return sql::Walk::Skip;
      }
      return sql::Walk::Continue;
    });
  }

  // A failure to learn a nested level's columns leaves its references unbound: running the
  // subquery reports it.
  void nested(sql::Query& q) { (void)query(q); }
};

}  // namespace

SqlResult<std::vector<sql::Expr*>> free_column_refs(ExecCallbacks& cb, sql::Query& query) {
  FreeReferenceWalk walk(cb);
  TARVIK_TRY(walk.query(query));
  return std::move(walk.free);
}

namespace {

// Whether the compiled expression reads one of the row's first `stored` positions.
bool reads_stored(const Expr& e, std::size_t stored) {
  if (e.kind == ExprKind::Column && e.index < stored) return true;
  if (e.kind == ExprKind::Subquery && e.subquery)
    for (auto p : e.subquery->outer_columns)
      if (p < stored) return true;
  for (const auto& c : e.children)
    if (reads_stored(c, stored)) return true;
  return false;
}

}  // namespace

std::expected<bool, SqlError> reads_scope_columns(const CompileScope& scope, std::size_t stored,
                                                  std::span<const sql::Expr* const> exprs) {
  // The expressions as one row of a VALUES list, in which no level answers a name: every
  // reference they make themselves, and every one their subqueries leave to them, is free.
  sql::Values values;
  values.rows.emplace_back();
  for (const sql::Expr* e : exprs)
    if (e) values.rows.back().push_back(*e);
  if (values.rows.back().empty()) return false;
  sql::Query query;
  query.body = std::move(values);
  std::vector<const sql::Expr*> refs;
  if (ExecCallbacks* cb = current_exec_callbacks()) {
    for (const sql::Expr* ref : TARVIK_TRY(free_column_refs(*cb, query))) refs.push_back(ref);
  } else {
    // Without the statement's callbacks no subquery compiles; any name inside one still counts.
    sql::visit(query, [&](const sql::Expr& e) {
      if (const auto* c = e.as<sql::ColumnRef>(); c && !c->star) refs.push_back(&e);
      return sql::Walk::Continue;
    });
  }
  // Each reference compiled alone reads what it reads where it stands: a column, a field of
  // one, or nothing of the row (a routine's argument, current_user).
  GroupingScope ungrouped;
  for (const sql::Expr* ref : refs) {
    auto compiled = compile_expr(scope, ungrouped, *ref);
    if (compiled && reads_stored(*compiled, stored)) return true;
  }
  return false;
}

std::expected<bool, SqlError> query_is_self_contained(const sql::Query& query) {
  ExecCallbacks* cb = current_exec_callbacks();
  if (!cb) return false;
  sql::Query copy = query;
  return TARVIK_TRY(free_column_refs(*cb, copy)).empty();
}

}  // namespace tarvik::core
