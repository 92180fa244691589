#include <memory>

#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::core {

namespace {

SqlError parse_failure(const sql::ParseError& e) { return SqlError::make("42601", e.describe()); }

StatementKind kind_of(const sql::Statement& st) {
  using K = StatementKind;
  if (st.is<sql::Query>()) return K::Query;
  if (st.is<sql::Explain>()) return K::Explain;
  if (st.is<sql::Insert>()) return K::Insert;
  if (st.is<sql::Update>()) return K::Update;
  if (st.is<sql::Delete>()) return K::Delete;
  if (auto* t = st.as<sql::Transaction>()) {
    switch (t->kind) {
      case sql::Transaction::Kind::Begin:
      case sql::Transaction::Kind::Start: return K::Begin;
      case sql::Transaction::Kind::Commit: return K::Commit;
      case sql::Transaction::Kind::Rollback: return K::Rollback;
      case sql::Transaction::Kind::Savepoint: return K::Savepoint;
      case sql::Transaction::Kind::Release: return K::ReleaseSavepoint;
      case sql::Transaction::Kind::RollbackTo: return K::Rollback;
      default: return K::Other;
    }
  }
  return K::Other;
}

ParsedStatement from_tree(sql::Statement tree) {
  ParsedStatement p;
  p.kind = kind_of(tree);
  p.sql = sql::to_sql(tree);
  if (auto* t = tree.as<sql::Transaction>(); t && t->savepoint)
    p.savepoint = SavepointName{t->savepoint->value, t->savepoint->quoted};
  if (auto* e = tree.as<sql::Explain>()) {
    p.analyze = e->analyze;
    p.inner = std::make_shared<const ParsedStatement>(from_tree(*e->statement));
  }
  p.tree = std::make_shared<const sql::Statement>(std::move(tree));
  return p;
}

}  // namespace

SqlResult<std::vector<ParsedStatement>> parse_sql_statements(std::string_view text) {
  auto trees = sql::parse_statements(text);
  if (!trees) return std::unexpected(parse_failure(trees.error()));
  std::vector<ParsedStatement> out;
  out.reserve(trees->size());
  for (auto& t : *trees) out.push_back(from_tree(std::move(t)));
  return out;
}

SqlResult<sql::Expr> parse_expr_text(std::string_view text) {
  auto e = sql::parse_expression(text);
  if (!e) return std::unexpected(parse_failure(e.error()));
  return std::move(*e);
}

const sql::Statement* statement_tree(const ParsedStatement& st) {
  return static_cast<const sql::Statement*>(st.tree.get());
}

}  // namespace tarvik::core
