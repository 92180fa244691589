// The select list expanded into output items with their names, the WHERE filter, the WINDOW
// clause, and ORDER BY positions.

#include <charconv>

#include "select_internal.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::select {

namespace {

SqlError item_refused() { return SqlError::make(sqlstate::feature_not_supported, "this select item is not supported"); }

// (f(...)).* of a stored function that returns a row: one output per field, each the item
// (f(...)).field named after its field. False when the item is no such call.
SqlResult<bool> expand_row_fields(const sql::ElementAccess& access, std::vector<OutputItem>& out) {
  if (access.steps.size() != 1 || access.steps[0].kind != sql::AccessStep::Kind::Star) return false;
  const auto* call = access.base->as<sql::FunctionCall>();
  if (!call) return false;
  const std::string name = TARVIK_TRY(resolve_relation_name(call->name));
  auto facts = TARVIK_TRY(find_routine_via_callbacks(name));
  if (!facts || facts->row_fields.empty()) return false;
  for (const std::string& field : facts->row_fields) {
    sql::AccessStep step;
    step.kind = sql::AccessStep::Kind::Field;
    step.field = sql::Ident{field, true};
    sql::ElementAccess one;
    one.base = *access.base;
    one.steps.push_back(std::move(step));
    auto made = std::make_shared<const sql::Expr>(std::move(one));
    out.push_back(OutputItem{field, std::nullopt, made.get(), made});
  }
  return true;
}

}  // namespace

SqlResult<std::vector<OutputItem>> expand_select_list(const std::vector<sql::SelectItem>& items,
                                                      const std::vector<ScopeColumn>& scope) {
  std::vector<OutputItem> out;
  for (const auto& item : items) {
    if (const auto* c = item.expr.as<sql::ColumnRef>(); c && c->star) {
      if (c->parts.empty()) {
        if (scope.empty()) {
          return std::unexpected(SqlError::make(sqlstate::syntax_error, "SELECT * with no tables specified is not valid"));
        }
        for (std::size_t i = 0; i < scope.size(); ++i) {
          out.push_back(OutputItem{scope[i].name, static_cast<std::uint32_t>(i), nullptr, nullptr});
        }
        continue;
      }
      std::string relation = TARVIK_TRY(resolve_relation_name(sql::ObjectName{c->parts}));
      bool any = false;
      for (std::size_t i = 0; i < scope.size(); ++i) {
        if (scope[i].relation != relation) continue;
        out.push_back(OutputItem{scope[i].name, static_cast<std::uint32_t>(i), nullptr, nullptr});
        any = true;
      }
      if (!any) {
        return std::unexpected(
            SqlError::make(sqlstate::undefined_table, "missing FROM-clause entry for table \"" + relation + "\""));
      }
      continue;
    }
    if (const auto* a = item.expr.as<sql::ElementAccess>()) {
      if (TARVIK_TRY(expand_row_fields(*a, out))) continue;
      for (const auto& step : a->steps) {
        if (step.kind == sql::AccessStep::Kind::Star) return std::unexpected(item_refused());
      }
    }
    std::string name = item.alias ? ident_to_name(*item.alias) : default_column_name(item.expr);
    out.push_back(OutputItem{std::move(name), std::nullopt, &item.expr, nullptr});
  }
  return out;
}

namespace {

// A window call of this query level: a subquery's own calls run over its rows, so only the
// operand beside it (the left of IN, ANY or ALL) belongs to this WHERE.
bool has_window_call(const sql::Expr& expr) {
  bool found = false;
  sql::visit(expr, [&](const sql::Expr& e) {
    if (const auto* q = e.as<sql::Subquery>()) {
      found = q->needle && has_window_call(**q->needle);
      return found ? sql::Walk::Stop : sql::Walk::Skip;
    }
    if (const auto* q = e.as<sql::QuantifiedSubquery>()) {
      found = has_window_call(*q->left);
      return found ? sql::Walk::Stop : sql::Walk::Skip;
    }
    if (const auto* f = e.as<sql::FunctionCall>(); f && f->over) {
      found = true;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  return found;
}

}  // namespace

SqlResult<std::vector<std::vector<Value>>> filter_where(ExecContext& ctx, RowSet& rows,
                                                        const sql::Expr* where) {
  if (!where || rows.filtered) return std::move(rows.rows);
  if (expr_has_aggregate(*where)) {
    return std::unexpected(SqlError::make(sqlstate::grouping_error, "aggregate functions are not allowed in WHERE"));
  }
  if (has_window_call(*where)) {
    return std::unexpected(SqlError::make(sqlstate::windowing_error, "window functions are not allowed in WHERE"));
  }
  CompileScope scope = statement_scope(ctx, rows.columns);
  Expr cond = TARVIK_TRY(compile_expr_ungrouped(scope, *where));
  bind_vector_operands(cond, ctx.params);  // evaluated with them just below
  std::vector<std::vector<Value>> kept;
  // The rows were read before the filter runs; a costly condition (an IN over a long list, a
  // function call) makes this loop the statement's long part, so it looks at the interrupt too.
  for (auto& row : rows.rows) {
    TARVIK_TRY(check_interrupt());
    if (TARVIK_TRY(eval_condition(cond, EvalInput{row, ctx.params, {}}))) kept.push_back(std::move(row));
  }
  return kept;
}

SqlResult<std::vector<sql::WindowSpec>> resolve_named_windows(const std::vector<sql::WindowSpec>& defs) {
  std::vector<sql::WindowSpec> out;
  auto find = [&](const std::string& name) -> const sql::WindowSpec* {
    for (const auto& w : out) {
      if (w.name && ident_to_name(*w.name) == name) return &w;
    }
    return nullptr;
  };
  for (const auto& def : defs) {
    std::string name = def.name ? ident_to_name(*def.name) : std::string();
    sql::WindowSpec spec = def;
    // WINDOW w2 AS w1: a bare reference copies the earlier window.
    bool bare_reference = def.base && def.partition_by.empty() && def.order_by.empty() && !def.frame;
    if (bare_reference) {
      std::string base = ident_to_name(*def.base);
      const sql::WindowSpec* earlier = find(base);
      if (!earlier) return std::unexpected(SqlError::make(sqlstate::undefined_object, "window \"" + base + "\" does not exist"));
      spec = *earlier;
      spec.name = def.name;
    }
    if (find(name)) return std::unexpected(SqlError::make(sqlstate::windowing_error, "window \"" + name + "\" is already defined"));
    out.push_back(std::move(spec));
  }
  return out;
}

SqlResult<std::optional<std::size_t>> order_by_position(const sql::Expr& expr, std::size_t output_count) {
  const auto* lit = expr.as<sql::Literal>();
  if (!lit || lit->kind != sql::Literal::Kind::Number) return std::optional<std::size_t>{};
  const std::string& text = lit->value;
  // A minus sign makes an ordinary expression, even where the grammar folded it in.
  if (!text.empty() && text[0] == '-') return std::optional<std::size_t>{};
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::uint64_t n = 0;
  bool valid = !digits.empty();
  for (char ch : digits) valid = valid && ch >= '0' && ch <= '9';
  if (valid) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    valid = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!valid) return std::unexpected(SqlError::make(sqlstate::syntax_error, "invalid ORDER BY position " + text));
  if (n < 1 || n > output_count) {
    return std::unexpected(
        SqlError::make(sqlstate::syntax_error, "ORDER BY position " + std::to_string(n) + " is not in select list"));
  }
  return std::optional<std::size_t>{static_cast<std::size_t>(n - 1)};
}

}  // namespace tarvik::core::select
