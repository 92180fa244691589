/*
 * Turns a constant of the parse tree into a Literal, which holds the value as text and a kind that
 * tells how to read it.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_a_const(Context&, const PgQuery__AConst* n) {
  Literal lit;
  // NULL is a flag beside the value, so it is tested before val_case.
  if (n->isnull) {
    lit.kind = Literal::Kind::Null;
    return Expr(std::move(lit), n->location);
  }
  switch (n->val_case) {
    case PG_QUERY__A__CONST__VAL_IVAL:
      lit.kind = Literal::Kind::Number;
      // A missing integer message reads as 0.
      lit.value = std::to_string(n->ival ? n->ival->ival : 0);
      break;
    case PG_QUERY__A__CONST__VAL_FVAL:
      lit.kind = Literal::Kind::Number;
      // The digits stay as the parser kept them, so 1.10 is not rounded through a double.
      lit.value = n->fval && n->fval->fval ? n->fval->fval : "0";
      break;
    case PG_QUERY__A__CONST__VAL_BOOLVAL:
      lit.kind = Literal::Kind::Bool;
      lit.value = n->boolval && n->boolval->boolval ? "true" : "false";
      break;
    case PG_QUERY__A__CONST__VAL_SVAL:
      lit.kind = Literal::Kind::String;
      lit.value = n->sval && n->sval->sval ? n->sval->sval : "";
      break;
    case PG_QUERY__A__CONST__VAL_BSVAL:
      lit.kind = Literal::Kind::BitString;
      lit.value = n->bsval && n->bsval->bsval ? n->bsval->bsval : "";
      break;
    default:
      lit.kind = Literal::Kind::Null;
      break;
  }
  return Expr(std::move(lit), n->location);
}

}  // namespace tarvik::sql::transform
