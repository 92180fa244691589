// Queries: SELECT bodies, VALUES, set operations, and the clauses around them.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Serves select lists and also RETURNING, which has the same shape. An alias is set only when one
// was written, so SELECT a leaves it unset and SELECT a AS b sets it to b. An empty list is valid
// and gives no items.
Result<std::vector<SelectItem>> transform_target_list(Context& c, PgQuery__Node* const* items, std::size_t n) {
  std::vector<SelectItem> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PgQuery__Node* t = items[i];
    if (t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) return std::unexpected(malformed("a select list"));
    SelectItem item;
    item.expr = TARVIK_TRY(transform_expr(c, t->res_target->val));
    if (t->res_target->name && *t->res_target->name) item.alias = ident_guess(t->res_target->name);
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

// Transforms only the SELECT core, from DISTINCT to WINDOW. WITH, ORDER BY, LIMIT and locking
// belong to the Query around it, because they can also surround VALUES or a set operation.
Result<Select> transform_select_body(Context& c, const PgQuery__SelectStmt* n) {
  Select s;
  if (n->n_distinct_clause > 0) {
    // DISTINCT alone is a list holding one empty node.
    if (n->n_distinct_clause == 1 && (!n->distinct_clause[0] ||
                                      n->distinct_clause[0]->node_case == PG_QUERY__NODE__NODE__NOT_SET)) {
      s.distinct = Select::Distinct::Distinct;
    } else {
      // DISTINCT ON (a, b) carries its expressions in the same list, so here every entry is a real
      // expression.
      s.distinct = Select::Distinct::On;
      s.distinct_on = TARVIK_TRY(transform_expr_list(c, n->distinct_clause, n->n_distinct_clause));
    }
  }
  s.items = TARVIK_TRY(transform_target_list(c, n->target_list, n->n_target_list));
  for (std::size_t i = 0; i < n->n_from_clause; ++i)
    s.from.push_back(TARVIK_TRY(transform_from_item(c, n->from_clause[i])));
  if (n->where_clause) s.where = TARVIK_TRY(transform_expr(c, n->where_clause));
  s.group_by = TARVIK_TRY(transform_expr_list(c, n->group_clause, n->n_group_clause));
  s.group_by_distinct = n->group_distinct;
  if (n->having_clause) s.having = TARVIK_TRY(transform_expr(c, n->having_clause));
  for (std::size_t i = 0; i < n->n_window_clause; ++i) {
    const PgQuery__Node* w = n->window_clause[i];
    if (w->node_case != PG_QUERY__NODE__NODE_WINDOW_DEF) return std::unexpected(malformed("WINDOW"));
    s.windows.push_back(TARVIK_TRY(transform_window_def(c, w->window_def)));
  }
  return s;
}

Result<Locking> transform_locking_clause(Context& c, const PgQuery__LockingClause* n) {
  Locking l;
  switch (n->strength) {
    case PG_QUERY__LOCK_CLAUSE_STRENGTH__LCS_FORKEYSHARE: l.strength = Locking::Strength::KeyShare; break;
    case PG_QUERY__LOCK_CLAUSE_STRENGTH__LCS_FORSHARE: l.strength = Locking::Strength::Share; break;
    case PG_QUERY__LOCK_CLAUSE_STRENGTH__LCS_FORNOKEYUPDATE: l.strength = Locking::Strength::NoKeyUpdate; break;
    // Plain FOR UPDATE, the strongest lock, takes the default branch. In the same way, a clause
    // without SKIP LOCKED or NOWAIT falls to Block below.
    default: l.strength = Locking::Strength::Update; break;
  }
  switch (n->wait_policy) {
    case PG_QUERY__LOCK_WAIT_POLICY__LockWaitSkip: l.wait = Locking::Wait::SkipLocked; break;
    case PG_QUERY__LOCK_WAIT_POLICY__LockWaitError: l.wait = Locking::Wait::NoWait; break;
    default: l.wait = Locking::Wait::Block; break;
  }
  // Without an OF list the loop does not run, and an empty l.of means that the clause is not
  // limited to certain tables.
  for (std::size_t i = 0; i < n->n_locked_rels; ++i) {
    const PgQuery__Node* r = n->locked_rels[i];
    if (r->node_case == PG_QUERY__NODE__NODE_RANGE_VAR) l.of.push_back(name_of_range_var(c, r->range_var));
  }
  return l;
}

}  // namespace

// Builds a Query in two layers: first the body, which is a set operation, a VALUES list or a
// SELECT core, then the clauses that apply to the body as a whole. It calls itself for the sides
// of a set operation, and subqueries in FROM lead back here too, hence the guard.
Result<Query> transform_select_stmt(Context& c, const PgQuery__SelectStmt* n) {
  DepthGuard guard(c);
  if (guard.too_deep()) return std::unexpected(too_deep());
  Query q;
  if (n->with_clause) q.with = TARVIK_TRY(transform_with_clause(c, n->with_clause));
  switch (n->op) {
    case PG_QUERY__SET_OPERATION__SETOP_UNION:
    case PG_QUERY__SET_OPERATION__SETOP_INTERSECT:
    case PG_QUERY__SET_OPERATION__SETOP_EXCEPT: {
      if (!n->larg || !n->rarg) return std::unexpected(malformed("a set operation"));
      SetOperation op;
      op.op = n->op == PG_QUERY__SET_OPERATION__SETOP_UNION       ? SetOperation::Op::Union
              : n->op == PG_QUERY__SET_OPERATION__SETOP_INTERSECT ? SetOperation::Op::Intersect
                                                                  : SetOperation::Op::Except;
      op.all = n->all;
      // Each side is a full Query and may have its own WITH, ORDER BY or LIMIT. In a UNION b UNION
      // c the left side is the union of a and b, so a long chain nests one level deeper per
      // operand and counts towards the depth limit.
      op.left = TARVIK_TRY(transform_select_stmt(c, n->larg));
      op.right = TARVIK_TRY(transform_select_stmt(c, n->rarg));
      q.body = std::move(op);
      break;
    }
    default:
      // VALUES is a SelectStmt with no set operation and a filled values_lists, so it must be told
      // apart before the body is read as a SELECT. VALUES (1, 2), (3, 4) gives two rows of two
      // expressions.
      if (n->n_values_lists > 0) {
        Values v;
        for (std::size_t i = 0; i < n->n_values_lists; ++i) {
          const PgQuery__Node* row = n->values_lists[i];
          if (row->node_case != PG_QUERY__NODE__NODE_LIST) return std::unexpected(malformed("VALUES"));
          v.rows.push_back(TARVIK_TRY(transform_expr_list(c, row->list->items, row->list->n_items)));
        }
        q.body = std::move(v);
      } else {
        q.body = TARVIK_TRY(transform_select_body(c, n));
      }
  }
  // On a set operation these clauses belong to the combined result; those of a single side were
  // read in the recursive calls above.
  q.order_by = TARVIK_TRY(transform_sort_list(c, n->sort_clause, n->n_sort_clause));
  if (n->limit_count) {
    // LIMIT ALL is a NULL constant: the same as no limit.
    const PgQuery__Node* lc = n->limit_count;
    // WITH TIES is left out of this shortcut, so a NULL count written with it stays in q.limit and
    // with_ties does not stand without its count.
    bool all = lc->node_case == PG_QUERY__NODE__NODE_A_CONST && lc->a_const->isnull &&
               n->limit_option != PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_WITH_TIES;
    if (!all) q.limit = TARVIK_TRY(transform_expr(c, lc));
  }
  if (n->limit_offset) q.offset = TARVIK_TRY(transform_expr(c, n->limit_offset));
  q.with_ties = n->limit_option == PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_WITH_TIES;
  // WITH TIES can only be written with FETCH FIRST, so it implies that form. FETCH FIRST 5 ROWS
  // ONLY looks the same as LIMIT 5 in the raw tree and leaves fetch false.
  q.fetch = q.with_ties;
  // A query may carry several locking clauses, such as FOR UPDATE OF a FOR SHARE OF b, and they
  // are kept in the order written.
  for (std::size_t i = 0; i < n->n_locking_clause; ++i) {
    const PgQuery__Node* l = n->locking_clause[i];
    if (l->node_case == PG_QUERY__NODE__NODE_LOCKING_CLAUSE)
      q.locking.push_back(TARVIK_TRY(transform_locking_clause(c, l->locking_clause)));
  }
  return q;
}

}  // namespace tarvik::sql::transform
