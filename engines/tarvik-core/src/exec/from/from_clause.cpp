// The whole FROM clause: the items of each entry joined left to right, the entries of a
// comma list combined by cross join, earlier entries on the left.

#include "tarvik-core/exec/from.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

SqlResult<RowSet> execute_entry(ExecContext& ctx, const sql::TableRef& entry, const sql::Expr* filter,
                                JoinedRows* sink) {
  auto* join = std::get_if<sql::Join>(&entry.node);
  if (!join) return open_from_item(ctx, entry, filter);
  RowSet current = TARVIK_TRY(execute_entry(ctx, *join->left, nullptr, nullptr));
  // The right item is opened before the operator is looked at, so its errors come first.
  RowSet right = TARVIK_TRY(open_from_item(ctx, *join->right, nullptr));
  JoinKind kind = JoinKind::Inner;
  switch (join->kind) {
    case sql::Join::Kind::Inner:
    case sql::Join::Kind::Cross:
      break;
    case sql::Join::Kind::Left:
      kind = JoinKind::Left;
      break;
    default:
      return std::unexpected(SqlError::make("0A000", "only INNER, LEFT and CROSS joins are supported yet"));
  }
  if (join->kind == sql::Join::Kind::Cross) return execute_join(ctx, std::move(current), std::move(right), nullptr, kind, sink);
  if (join->natural) return std::unexpected(SqlError::make("0A000", "NATURAL joins are not supported"));
  std::optional<sql::Expr> condition;
  if (join->on) {
    condition = *join->on;
  } else if (!join->using_columns.empty()) {
    std::string l = current.columns.empty() ? std::string() : current.columns.front().relation;
    std::string r = right.columns.empty() ? std::string() : right.columns.front().relation;
    condition = TARVIK_TRY(using_join_condition(join->using_columns, l, r));
  }
  return execute_join(ctx, std::move(current), std::move(right), condition ? &*condition : nullptr, kind, sink);
}

sql::Expr qualified_column(const std::string& table, const std::string& column) {
  sql::ColumnRef ref;
  ref.parts.push_back(sql::Ident{table, true});
  ref.parts.push_back(sql::Ident{column, true});
  return sql::Expr(std::move(ref));
}

}  // namespace

SqlResult<sql::Expr> using_join_condition(const std::vector<sql::Ident>& columns, const std::string& left,
                                          const std::string& right) {
  std::vector<sql::Expr> terms;
  for (const auto& c : columns) {
    std::string name = TARVIK_TRY(resolve_relation_name(sql::ObjectName{{c}}));
    sql::BinaryOp eq;
    eq.op = "=";
    eq.left = qualified_column(left, name);
    eq.right = qualified_column(right, name);
    terms.emplace_back(std::move(eq));
  }
  if (terms.size() == 1) return std::move(terms.front());
  sql::BoolExpr all;
  all.kind = sql::BoolExpr::Kind::And;
  all.args = std::move(terms);
  return sql::Expr(std::move(all));
}

SqlResult<RowSet> execute_from(ExecContext& ctx, const std::vector<sql::TableRef>& from, const sql::Expr* where,
                               JoinedRows* sink) {
  if (from.empty()) {
    RowSet one;
    one.rows.emplace_back();
    return one;
  }
  const sql::Expr* filter = from.size() == 1 && !std::holds_alternative<sql::Join>(from.front().node) ? where : nullptr;
  RowSet result;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const bool last = i + 1 == from.size();
    RowSet current = TARVIK_TRY(execute_entry(ctx, from[i], filter, last && i == 0 ? sink : nullptr));
    if (i == 0)
      result = std::move(current);
    else
      result = TARVIK_TRY(
          execute_join(ctx, std::move(result), std::move(current), nullptr, JoinKind::Inner, last ? sink : nullptr));
  }
  return result;
}

}  // namespace tarvik::core
