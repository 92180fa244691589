// Dispatch of raw statement nodes to their transform functions.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

// Picks the transform by node kind for both entry points below. loc and len describe the
// statement's slice of c.text, and only the SET, SHOW and transaction transforms receive them.
Result<Statement> dispatch(Context& c, const PgQuery__Node* n, int loc, int len) {
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_SELECT_STMT:
      // SELECT ... INTO creates a table; read as a plain query it would answer rows and
      // create nothing, so it stays a statement the engine refuses by its text.
      if (n->select_stmt->into_clause) return Statement(UnsupportedStatement{"SelectInto", deparse_statement(n)});
      // The query transform returns a Query rather than a Statement, so its result is unwrapped,
      // with an error passed on, and then wrapped again.
      return Statement(TARVIK_TRY(transform_select_stmt(c, n->select_stmt)));
    // The transforms from here on take the whole node instead of its typed member, so that they
    // can hand it to unsupported_statement when they meet a form they do not model.
    case PG_QUERY__NODE__NODE_INSERT_STMT: return transform_insert_stmt(c, n);
    case PG_QUERY__NODE__NODE_UPDATE_STMT: return transform_update_stmt(c, n);
    case PG_QUERY__NODE__NODE_DELETE_STMT: return transform_delete_stmt(c, n);
    case PG_QUERY__NODE__NODE_CREATE_STMT: return transform_create_stmt(c, n);
    case PG_QUERY__NODE__NODE_CREATE_TABLE_AS_STMT: return transform_create_table_as_stmt(c, n);
    case PG_QUERY__NODE__NODE_INDEX_STMT: return transform_index_stmt(c, n);
    case PG_QUERY__NODE__NODE_VIEW_STMT: return transform_view_stmt(c, n);
    case PG_QUERY__NODE__NODE_ALTER_TABLE_STMT: return transform_alter_table_stmt(c, n);
    case PG_QUERY__NODE__NODE_RENAME_STMT: return transform_rename_stmt(c, n);
    case PG_QUERY__NODE__NODE_DROP_STMT: return transform_drop_stmt(c, n);
    case PG_QUERY__NODE__NODE_CREATE_POLICY_STMT: return transform_create_policy_stmt(c, n);
    case PG_QUERY__NODE__NODE_CREATE_FUNCTION_STMT: return transform_create_function_stmt(c, n);
    case PG_QUERY__NODE__NODE_GRANT_STMT: return transform_grant_stmt(c, n);
    case PG_QUERY__NODE__NODE_TRUNCATE_STMT: return transform_truncate_stmt(c, n);
    case PG_QUERY__NODE__NODE_CALL_STMT: return transform_call_stmt(c, n);
    case PG_QUERY__NODE__NODE_VARIABLE_SET_STMT: return transform_variable_set_stmt(c, n, loc, len);
    case PG_QUERY__NODE__NODE_VARIABLE_SHOW_STMT: return transform_variable_show_stmt(c, n, loc, len);
    case PG_QUERY__NODE__NODE_EXPLAIN_STMT: return transform_explain_stmt(c, n);
    case PG_QUERY__NODE__NODE_TRANSACTION_STMT: return transform_transaction_stmt(c, n, loc, len);
    case PG_QUERY__NODE__NODE_CREATE_SCHEMA_STMT: return transform_create_schema_stmt(c, n);
    case PG_QUERY__NODE__NODE_CREATE_ENUM_STMT: return transform_create_enum_stmt(c, n);
    case PG_QUERY__NODE__NODE_COMPOSITE_TYPE_STMT: return transform_composite_type_stmt(c, n);
    case PG_QUERY__NODE__NODE_CREATE_EXTENSION_STMT: return transform_create_extension_stmt(c, n);
    case PG_QUERY__NODE__NODE_DO_STMT: return transform_do_stmt(c, n);
    case PG_QUERY__NODE__NODE_REFRESH_MAT_VIEW_STMT: return transform_refresh_mat_view_stmt(c, n);
    case PG_QUERY__NODE__NODE_CREATE_TRIG_STMT: return transform_create_trig_stmt(c, n);
    // A statement kind without a case is still a successful result, held as an unsupported
    // statement. Errors are left for trees that cannot be read or are nested too deeply.
    default:
      return unsupported_statement(n);
  }
}

}  // namespace

// Entry for a statement node that has no RawStmt around it. Its place in the text is therefore
// unknown, and dispatch gets -1 and 0, which the transforms that take loc and len must be ready
// for. The guard counts this level of nesting together with the expressions and queries inside it.
Result<Statement> transform_statement(Context& c, const PgQuery__Node* n) {
  DepthGuard guard(c);
  if (guard.too_deep()) return std::unexpected(too_deep());
  if (!n) return std::unexpected(malformed("the statement"));
  return dispatch(c, n, -1, 0);
}

// Entry for a top-level statement, where the RawStmt wrapper tells which part of the text belongs
// to it. This matters when one text holds several statements.
Result<Statement> transform_raw_stmt(Context& c, const PgQuery__RawStmt* raw) {
  if (!raw->stmt) return std::unexpected(malformed("the statement"));
  // A length of zero means that the statement runs to the end of the text. With 20 bytes of text
  // and a location of 12, len becomes 8.
  int len = raw->stmt_len > 0 ? raw->stmt_len : static_cast<int>(c.text.size()) - raw->stmt_location;
  return dispatch(c, raw->stmt, raw->stmt_location, len);
}

}  // namespace tarvik::sql::transform
