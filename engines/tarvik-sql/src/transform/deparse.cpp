// SQL text of raw nodes that the tree does not model, printed by the grammar's own deparser, so
// that an unsupported construct can be named in messages and printed back in stored texts.

#include <memory>

#include "transform/transform.hpp"

namespace tarvik::sql::transform {

namespace {

std::string deparse_raw(PgQuery__Node* stmt) {
  PgQuery__RawStmt raw = PG_QUERY__RAW_STMT__INIT;
  raw.stmt = stmt;
  PgQuery__RawStmt* raws[1] = {&raw};
  PgQuery__ParseResult pr = PG_QUERY__PARSE_RESULT__INIT;
  pr.version = PG_VERSION_NUM;
  pr.n_stmts = 1;
  pr.stmts = raws;
  std::size_t size = pg_query__parse_result__get_packed_size(&pr);
  auto buf = std::make_unique<uint8_t[]>(size ? size : 1);
  pg_query__parse_result__pack(&pr, buf.get());
  PgQueryProtobuf pb{size, reinterpret_cast<char*>(buf.get())};
  PgQueryDeparseResult r = pg_query_deparse_protobuf(pb);
  std::string out;
  if (!r.error && r.query) out = r.query;
  pg_query_free_deparse_result(r);
  return out;
}

}  // namespace

std::string deparse_statement(const PgQuery__Node* stmt) {
  std::string s = deparse_raw(const_cast<PgQuery__Node*>(stmt));
  return s.empty() ? node_kind_name(stmt) : s;
}

std::string deparse_expr(const PgQuery__Node* node) {
  PgQuery__ResTarget rt = PG_QUERY__RES_TARGET__INIT;
  rt.val = const_cast<PgQuery__Node*>(node);
  PgQuery__Node target = PG_QUERY__NODE__INIT;
  target.node_case = PG_QUERY__NODE__NODE_RES_TARGET;
  target.res_target = &rt;
  PgQuery__Node* targets[1] = {&target};
  PgQuery__SelectStmt sel = PG_QUERY__SELECT_STMT__INIT;
  sel.n_target_list = 1;
  sel.target_list = targets;
  sel.op = PG_QUERY__SET_OPERATION__SETOP_NONE;
  sel.limit_option = PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_DEFAULT;
  PgQuery__Node stmt = PG_QUERY__NODE__INIT;
  stmt.node_case = PG_QUERY__NODE__NODE_SELECT_STMT;
  stmt.select_stmt = &sel;
  std::string s = deparse_raw(&stmt);
  constexpr std::string_view prefix = "SELECT ";
  if (s.starts_with(prefix)) return s.substr(prefix.size());
  return node_kind_name(node);
}

std::string node_kind_name(const PgQuery__Node* node) {
  if (!node) return "Node";
  const ProtobufCFieldDescriptor* f =
      protobuf_c_message_descriptor_get_field(&pg_query__node__descriptor, node->node_case);
  if (!f) return "Node";
  // The field names are the node kinds in snake case; give them back in the grammar's casing
  // for the common words ("create_seq_stmt" -> "CreateSeqStmt").
  std::string out;
  bool up = true;
  for (const char* p = f->name; *p; ++p) {
    if (*p == '_') {
      up = true;
      continue;
    }
    out += up && *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
    up = false;
  }
  return out;
}

Expr unsupported_expr(const PgQuery__Node* node, int location) {
  return Expr(UnsupportedExpr{node_kind_name(node), deparse_expr(node)}, location);
}

Statement unsupported_statement(const PgQuery__Node* node) {
  return Statement(UnsupportedStatement{node_kind_name(node), deparse_statement(node)});
}

}  // namespace tarvik::sql::transform
