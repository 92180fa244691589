// Dispatch of raw expression nodes to their transform functions.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Nested expressions recurse through here, so this guard bounds how deep an expression can go. It
// comes before the dispatch so that a statement nested too deeply ends in an error instead of
// exhausting the stack.
Result<Expr> transform_expr(Context& c, const PgQuery__Node* n) {
  DepthGuard guard(c);
  if (guard.too_deep()) return std::unexpected(too_deep());
  // Callers pass child pointers without testing them, as transform_assignments does with r->val,
  // and rely on this check to turn a null into an error.
  if (!n) return std::unexpected(malformed("an expression"));
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_COLUMN_REF: return transform_column_ref(c, n->column_ref);
    case PG_QUERY__NODE__NODE_A_CONST: return transform_a_const(c, n->a_const);
    // Parameters, DEFAULT and the star have no children to transform, so they are built in place.
    case PG_QUERY__NODE__NODE_PARAM_REF:
      return Expr(Param{n->param_ref->number}, n->param_ref->location);
    case PG_QUERY__NODE__NODE_A_EXPR: return transform_a_expr(c, n);
    case PG_QUERY__NODE__NODE_BOOL_EXPR: return transform_bool_expr(c, n);
    case PG_QUERY__NODE__NODE_FUNC_CALL: return transform_func_call(c, n);
    case PG_QUERY__NODE__NODE_TYPE_CAST: return transform_type_cast(c, n);
    case PG_QUERY__NODE__NODE_SUB_LINK: return transform_sub_link(c, n);
    case PG_QUERY__NODE__NODE_NULL_TEST: return transform_null_test(c, n->null_test);
    case PG_QUERY__NODE__NODE_BOOLEAN_TEST: return transform_boolean_test(c, n->boolean_test);
    case PG_QUERY__NODE__NODE_CASE_EXPR: return transform_case_expr(c, n->case_expr);
    case PG_QUERY__NODE__NODE_A_INDIRECTION: return transform_a_indirection(c, n->a_indirection);
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR: return transform_a_array_expr(c, n->a_array_expr);
    case PG_QUERY__NODE__NODE_ROW_EXPR: return transform_row_expr(c, n->row_expr);
    // COALESCE and GREATEST or LEAST share one transform. It receives the whole node, because
    // node_case is what tells the two apart.
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
    case PG_QUERY__NODE__NODE_MIN_MAX_EXPR:
      return transform_coalesce_expr(c, n);
    case PG_QUERY__NODE__NODE_SQLVALUE_FUNCTION: return transform_sql_value_function(c, n);
    case PG_QUERY__NODE__NODE_COLLATE_CLAUSE: return transform_collate_clause(c, n->collate_clause);
    case PG_QUERY__NODE__NODE_GROUPING_SET: return transform_grouping_set(c, n->grouping_set);
    // DEFAULT reaches this point as a value, for instance in INSERT ... VALUES (1, DEFAULT) or SET
    // a = DEFAULT.
    case PG_QUERY__NODE__NODE_SET_TO_DEFAULT: return Expr(DefaultValue{}, n->set_to_default->location);
    case PG_QUERY__NODE__NODE_A_STAR: return Expr(ColumnRef{{}, true});
    default:
      // An expression kind without a case is not a parse error. It becomes an unsupported
      // expression in its place, and the rest of the statement is still transformed.
      return unsupported_expr(n, -1);
  }
}

// Keeps the order and gives one Expr per item. The first item that fails ends the loop with its
// error, and a null item counts as a failure.
Result<std::vector<Expr>> transform_expr_list(Context& c, PgQuery__Node* const* items, std::size_t n) {
  std::vector<Expr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(TARVIK_TRY(transform_expr(c, items[i])));
  return out;
}

}  // namespace tarvik::sql::transform
