/*
 * Turns a subquery used inside an expression into either a Subquery (EXISTS, scalar, ARRAY, IN) or
 * a QuantifiedSubquery (an operator with ANY or ALL). Forms outside these come back as an
 * unsupported expression, which is a successful result, while an error from the inner query or the
 * left operand goes up to the caller.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_sub_link(Context& c, const PgQuery__Node* node) {
  const PgQuery__SubLink* n = node->sub_link;
  // Runs before the switch because each modelled branch reads select_stmt, a union member that is
  // valid only for this node kind.
  if (!n->subselect || n->subselect->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
    return unsupported_expr(node, n->location);
  int loc = n->location;
  switch (n->sub_link_type) {
    case PG_QUERY__SUB_LINK_TYPE__EXISTS_SUBLINK:
    case PG_QUERY__SUB_LINK_TYPE__EXPR_SUBLINK:
    case PG_QUERY__SUB_LINK_TYPE__ARRAY_SUBLINK: {
      Subquery s;
      s.kind = n->sub_link_type == PG_QUERY__SUB_LINK_TYPE__EXISTS_SUBLINK ? Subquery::Kind::Exists
               : n->sub_link_type == PG_QUERY__SUB_LINK_TYPE__EXPR_SUBLINK ? Subquery::Kind::Scalar
                                                                            : Subquery::Kind::Array;
      s.query = TARVIK_TRY(transform_select_stmt(c, n->subselect->select_stmt));
      return Expr(std::move(s), loc);
    }
    case PG_QUERY__SUB_LINK_TYPE__ANY_SUBLINK:
    case PG_QUERY__SUB_LINK_TYPE__ALL_SUBLINK: {
      if (!n->testexpr) return unsupported_expr(node, loc);
      // The grammar gives x IN (SELECT ...) as ANY without an operator name, while x = ANY (SELECT
      // ...) carries "=". The empty name list is what keeps the two spellings apart.
      if (n->sub_link_type == PG_QUERY__SUB_LINK_TYPE__ANY_SUBLINK && n->n_oper_name == 0) {
        Subquery s;
        s.kind = Subquery::Kind::In;
        s.needle = Box<Expr>(TARVIK_TRY(transform_expr(c, n->testexpr)));
        s.query = TARVIK_TRY(transform_select_stmt(c, n->subselect->select_stmt));
        return Expr(std::move(s), loc);
      }
      // The operator is held as one text, so a qualified one such as OPERATOR(pg_catalog.=), with
      // two name parts, is left unsupported.
      if (n->n_oper_name != 1) return unsupported_expr(node, loc);
      QuantifiedSubquery q;
      q.op = str_of(n->oper_name[0]);
      q.all = n->sub_link_type == PG_QUERY__SUB_LINK_TYPE__ALL_SUBLINK;
      q.left = TARVIK_TRY(transform_expr(c, n->testexpr));
      q.query = TARVIK_TRY(transform_select_stmt(c, n->subselect->select_stmt));
      return Expr(std::move(q), loc);
    }
    default:
      return unsupported_expr(node, loc);
  }
}

}  // namespace tarvik::sql::transform
