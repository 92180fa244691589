// Results of INSERT, UPDATE and DELETE, with their RETURNING rows, and the type names of
// result columns.

#include "select_internal.hpp"

namespace tarvik::core {

namespace {

bool number_type(std::string_view t) { return t == "int" || t == "numeric" || t == "float"; }

}  // namespace

std::optional<std::string_view> wider_number_type(std::string_view a, std::string_view b) {
  if (a == b || !number_type(a) || !number_type(b)) return std::nullopt;
  return a == "float" || b == "float" ? "float" : "numeric";
}

// A column whose values are worked out row by row (a CASE, a coalesce, the rows of VALUES) can
// hold an int in one row and a numeric or a float in another; it is named for the widest, so
// that a client reads every value as the type it was told. Kinds that no one type holds (an
// int and a text, a date and a timestamp) name the column text, the form every value has: a
// client told int would fail on the 'x' of a later row.
std::string result_column_type_name(std::optional<DataType> type, const std::vector<std::vector<Value>>& rows,
                                    std::size_t column) {
  if (type) return std::string(type_name(*type));
  std::optional<std::string_view> found;
  for (const auto& row : rows) {
    if (column >= row.size() || row[column].is_null()) continue;
    const std::string_view kind = row[column].kind_name();
    if (!found) {
      found = kind;
    } else if (*found == kind) {
      continue;
    } else if (auto wider = wider_number_type(*found, kind)) {
      found = *wider;
    } else {
      return "text";
    }
  }
  return found ? std::string(*found) : "text";
}

std::vector<std::optional<DataType>> declared_column_types(const TableDef& def) {
  std::vector<std::optional<DataType>> out;
  out.reserve(def.columns.size());
  for (const auto& c : def.columns) out.emplace_back(c.type);
  return out;
}

SqlResult<StatementResult> build_dml_result(ExecContext& ctx, const std::vector<sql::SelectItem>* returning,
                                            const std::vector<ScopeColumn>& scope,
                                            const std::vector<std::optional<DataType>>& types,
                                            const std::vector<std::vector<Value>>& rows, std::string_view command) {
  StatementResult result;
  result.command = std::string(command);
  result.row_count = rows.size();
  if (!returning || returning->empty()) return result;
  auto items = TARVIK_TRY(select::expand_select_list(*returning, scope));
  CompileScope cscope = statement_scope(ctx, scope);
  std::vector<Expr> compiled;
  std::vector<std::optional<DataType>> item_types(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    Expr e = items[i].column ? Expr::of(ExprKind::Column, *items[i].column)
                             : TARVIK_TRY(compile_expr_ungrouped(cscope, *items[i].expr));
    if (e.kind == ExprKind::Column && e.index < types.size()) item_types[i] = types[e.index];
    compiled.push_back(std::move(e));
  }
  for (const auto& row : rows) {
    EvalInput in{row, ctx.params, {}};
    std::vector<Value> out;
    out.reserve(compiled.size());
    for (const auto& e : compiled) out.push_back(TARVIK_TRY(eval_expr(e, in)));
    result.rows.push_back(std::move(out));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    result.columns.push_back(StatementColumn{items[i].name, result_column_type_name(item_types[i], result.rows, i)});
  }
  return result;
}

SqlResult<StatementResult> build_dml_result(ExecContext& ctx, const std::vector<sql::SelectItem>* returning,
                                            const std::vector<ScopeColumn>& scope,
                                            const std::vector<std::vector<Value>>& rows, std::string_view command) {
  return build_dml_result(ctx, returning, scope, {}, rows, command);
}

}  // namespace tarvik::core
