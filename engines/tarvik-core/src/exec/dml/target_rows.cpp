#include "exec/dml/dml_target.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core::dml {

SqlResult<std::vector<KeyedRow>> select_target_rows(ExecContext& ctx, const CompiledTable& table,
                                                    TableCommand command, const sql::Expr* where,
                                                    std::vector<KeyedRow> source, bool readable) {
  std::optional<Expr> condition;
  if (where) condition = TARVIK_TRY(compile_expr_ungrouped(statement_scope(ctx, table.scope), *where));
  std::vector<KeyedRow> out;
  for (auto& row : source) {
    // The policies decide before the caller's condition runs: a condition that fails over a
    // hidden row would tell the caller what the row holds.
    if (!TARVIK_TRY(rls_row_visible(ctx, table, command, row.values))) continue;
    // Rows handed back to the caller, or read by its condition or new values, must be rows
    // the caller may read.
    if (readable && !TARVIK_TRY(rls_row_visible(ctx, table, TableCommand::Select, row.values))) continue;
    if (condition) {
      Value v = TARVIK_TRY(eval_expr(*condition, std::span<const Value>(row.values), ctx.params));
      if (TARVIK_TRY(value_truth(v)) != Truth::True) continue;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarvik::core::dml
