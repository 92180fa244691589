// Dispatch of raw statement nodes to their transform functions.

#include "transform/transform.hpp"
#include "vellistor/try.hpp"

namespace tarvik::sql::transform {

namespace {

Result<Statement> dispatch(Context& c, const PgQuery__Node* n, int loc, int len) {
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_SELECT_STMT:
      return Statement(TARVIK_TRY(transform_select_stmt(c, n->select_stmt)));
    default:
      return unsupported_statement(n);
  }
  (void)loc;
  (void)len;
}

}  // namespace

Result<Statement> transform_statement(Context& c, const PgQuery__Node* n) {
  DepthGuard guard(c);
  if (guard.too_deep()) return std::unexpected(too_deep());
  if (!n) return std::unexpected(malformed("the statement"));
  return dispatch(c, n, -1, 0);
}

Result<Statement> transform_raw_stmt(Context& c, const PgQuery__RawStmt* raw) {
  if (!raw->stmt) return std::unexpected(malformed("the statement"));
  int len = raw->stmt_len > 0 ? raw->stmt_len : static_cast<int>(c.text.size()) - raw->stmt_location;
  return dispatch(c, raw->stmt, raw->stmt_location, len);
}

}  // namespace tarvik::sql::transform
