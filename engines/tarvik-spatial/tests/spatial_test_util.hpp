/*
 * Expressions pass through parsing, compiling and evaluation, and the first stage that fails
 * decides the text returned. Tests list expressions with their expected texts, and one loop
 * compares them, so errors are checked like values.
 */
#pragma once

// Compiles and evaluates SQL expressions with the spatial services installed, showing a
// result as "kind:text" or "error:CODE:message".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-spatial/st_functions.hpp"
#include "tarvik-sql/parser.hpp"

namespace tarvik::spatial::testing {

inline std::string run(const std::string& text) {
  static const bool installed = (install_spatial_services(), true);
  (void)installed;
  auto parsed = sql::parse_expression(text);
  // Parse failures carry no code and have their own prefix, unlike errors from the later stages.
  if (!parsed) return "parse error: " + parsed.error().describe();
  core::CompileScope scope;
  auto e = core::compile_expr_ungrouped(scope, *parsed);
  if (!e) return "error:" + e.error().code + ":" + e.error().message;
  // Evaluated against an empty row, so expressions must be built from constants.
  auto v = core::eval_expr(*e, std::span<const Value>{});
  if (!v) return "error:" + v.error().code + ":" + v.error().message;
  if (v->is_null()) return "null";
  return std::string(v->kind_name()) + ":" + v->to_text();
}

struct Case {
  std::string expr;
  std::string expected;
};

inline void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.expected) << c.expr;
}

}  // namespace tarvik::spatial::testing
