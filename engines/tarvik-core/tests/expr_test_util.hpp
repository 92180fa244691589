#pragma once

// Helpers of the expression tests: compile and evaluate SQL text, and show a result as
// "kind:text" or "error:CODE:message" so that tables of cases read as plain strings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/parser.hpp"

namespace tarvik::core::testing {

inline std::string show(const std::expected<Value, SqlError>& r) {
  if (!r) return "error:" + r.error().code + ":" + r.error().message;
  if (r->is_null()) return "null";
  return std::string(r->kind_name()) + ":" + r->to_text();
}

inline std::string show_error(const SqlError& e) { return "error:" + e.code + ":" + e.message; }

inline sql::Expr parse(const std::string& text) {
  auto e = sql::parse_expression(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().describe());
  return e ? std::move(*e) : sql::Expr();
}

inline std::expected<Expr, SqlError> compile(const CompileScope& scope, const std::string& text) {
  return compile_expr_ungrouped(scope, parse(text));
}

// Compiles and evaluates `text` over `row` (columns named by `scope`).
inline std::string run(const CompileScope& scope, const std::string& text, const std::vector<Value>& row = {}) {
  auto c = compile(scope, text);
  if (!c) return show_error(c.error());
  return show(eval_expr(*c, row, scope.params));
}

inline std::string run(const std::string& text) {
  CompileScope scope;
  return run(scope, text);
}

struct Case {
  std::string expr;
  std::string expected;
};

inline void check_table(const std::vector<Case>& cases, const CompileScope& scope = {},
                        const std::vector<Value>& row = {}) {
  for (const auto& c : cases) EXPECT_EQ(run(scope, c.expr, row), c.expected) << c.expr;
}

}  // namespace tarvik::core::testing
