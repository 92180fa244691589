// CURRENT_DATE, CURRENT_USER and their kin are keywords to the grammar; the tree holds them as
// the bare names they read as, so that a column of the same name can take precedence.

#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_sql_value_function(Context&, const PgQuery__Node* node) {
  const PgQuery__SQLValueFunction* n = node->sqlvalue_function;
  const char* name = nullptr;
  switch (n->op) {
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_DATE: name = "current_date"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIME: name = "current_time"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP: name = "current_timestamp"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIME: name = "localtime"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIMESTAMP: name = "localtimestamp"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_ROLE: name = "current_role"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_USER: name = "current_user"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_USER: name = "user"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_SESSION_USER: name = "session_user"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_CATALOG: name = "current_catalog"; break;
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_SCHEMA: name = "current_schema"; break;
    default: return unsupported_expr(node, n->location);  // the forms with a precision
  }
  return Expr(ColumnRef{{Ident{name, false}}, false}, n->location);
}

}  // namespace tarvik::sql::transform
