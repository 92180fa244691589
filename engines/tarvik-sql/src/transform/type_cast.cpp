// CAST(e AS t), e::t and typed literals (DATE '2024-01-01'). The grammar gives all three as one
// node; a typed literal is told apart by its type being written before the string.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_type_cast(Context& c, const PgQuery__Node* node) {
  const PgQuery__TypeCast* n = node->type_cast;
  TypeName type = TARVIK_TRY(transform_type_name(c, n->type_name));
  if (type.keyword == "INTERVAL" && !type.modifiers.empty())
    return unsupported_expr(node, n->location);  // INTERVAL '1' DAY: field lists are not modelled
  const PgQuery__Node* arg = n->arg;
  if (arg && arg->node_case == PG_QUERY__NODE__NODE_A_CONST && !arg->a_const->isnull &&
      arg->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL && n->type_name->location >= 0 &&
      n->type_name->location < arg->a_const->location) {
    return Expr(TypedString{std::move(type), arg->a_const->sval->sval ? arg->a_const->sval->sval : ""},
                n->location);
  }
  Cast cast;
  cast.operand = TARVIK_TRY(transform_expr(c, arg));
  cast.type = std::move(type);
  // e::t has its location at the operator, CAST(...) at the keyword.
  cast.double_colon = n->location >= 0 && static_cast<std::size_t>(n->location) + 1 < c.text.size() &&
                      c.text[static_cast<std::size_t>(n->location)] == ':';
  return Expr(std::move(cast), n->location);
}

}  // namespace tarvik::sql::transform
