#pragma once

// Evaluating compiled expressions over one row.
//
// The evaluator is a recursive walk with no state of its own: the tree, the row, the bind
// parameters and the slot values (grouping keys, aggregate and window results) are borrowed
// for the call and never changed. Subqueries and stored functions are reached through the
// thread's ExecCallbacks (callbacks.hpp).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-core/expr/expr.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core {

enum class Truth : std::uint8_t { False, True, Unknown };

struct EvalInput {
  std::span<const Value> row;
  std::span<const Value> params;
  std::span<const Value> slots;
};

std::expected<Value, SqlError> eval_expr(const Expr& expr, const EvalInput& in);
inline std::expected<Value, SqlError> eval_expr(const Expr& expr, std::span<const Value> row,
                                                std::span<const Value> params = {},
                                                std::span<const Value> slots = {}) {
  return eval_expr(expr, EvalInput{row, params, slots});
}

// The truth of a value for conditions: NULL unknown, bool itself, text cast to bool, any
// other kind 42804 "argument must be boolean, not {kind}".
std::expected<Truth, SqlError> value_truth(const Value& v);

// A condition over one row (WHERE, ON, HAVING, CHECK...): true only for a true result.
std::expected<bool, SqlError> eval_condition(const Expr& expr, const EvalInput& in);

std::expected<Value, SqlError> eval_binary_op(const Value& left, BinOp op, const Value& right);
std::expected<Value, SqlError> eval_builtin(Builtin id, std::uint8_t variant,
                                            std::vector<Value> args);

// LIKE over Unicode scalar values: % any run, _ one character, backslash escapes.
bool like_match(std::string_view text, std::string_view pattern);

// Whether every word of `query` matches a token of `text` (the @@ operator and matches()).
bool text_search_match(std::string_view text, std::string_view query);

// Operand coercions shared by operators and built-ins.
std::expected<Value, SqlError> arith_operand(const Value& v);
std::expected<std::int64_t, SqlError> integer_argument(const Value& v);
std::expected<JsonValue, SqlError> json_operand(const Value& v);
const JsonValue* json_lookup(const JsonValue& doc, const Value& key);
bool json_contains(const JsonValue& a, const JsonValue& b);

// The longest text a text function may build, as repeat() allows.
inline constexpr std::size_t MAX_BUILT_TEXT = 100'000'000;

}  // namespace tarvik::core
