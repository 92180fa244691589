// Evaluation of operators and conditions: three-valued logic, IN, BETWEEN, CASE, LIKE,
// negation, arithmetic, dates, JSON and text search.

#include "expr_test_util.hpp"

namespace tarvik::core::testing {
namespace {

// The first operand settles the result where it can: "false AND 1/0 = 1" is false without
// dividing, while "true AND 1/0 = 1" has to go on and fails. NULL gives way to a deciding operand,
// so NULL AND false is false but NULL AND true stays null. NOT reads the text 'true' as a boolean
// yet refuses the int 1, and IS TRUE answers false for NULL instead of passing it on.
TEST(ExprEval, ThreeValuedLogicShortCircuits) {
  check_table({
      {"NULL AND false", "bool:false"},
      {"NULL AND true", "null"},
      {"NULL OR true", "bool:true"},
      {"NULL OR false", "null"},
      {"false AND 1/0 = 1", "bool:false"},
      {"true OR 1/0 = 1", "bool:true"},
      {"true AND 1/0 = 1", "error:22012:division by zero"},
      {"NOT 'true'", "bool:false"},
      {"NOT NULL", "null"},
      {"NOT 1", "error:42804:argument must be boolean, not int"},
      {"NULL IS TRUE", "bool:false"},
      {"NULL IS NOT TRUE", "bool:true"},
      {"false IS FALSE", "bool:true"},
  });
}

// IN gives null when nothing matches but the list holds a NULL, and it stops at the first match,
// so the 1/0 after 1 is not reached. BETWEEN behaves as two comparisons joined by AND: 5 BETWEEN
// NULL AND 3 is null AND false, hence false, while an upper bound of 7 leaves null AND true, hence
// null. CASE with an operand compares by equality, so NULL does not match WHEN NULL and ELSE gives
// 2.
TEST(ExprEval, MembershipRangeAndDistinctness) {
  check_table({
      {"1 IN (2, NULL)", "null"},
      {"1 IN (1, NULL)", "bool:true"},
      {"1 NOT IN (2, NULL)", "null"},
      {"NULL IN (1, 2)", "null"},
      {"1 IN (1, 1/0)", "bool:true"},
      {"3 NOT IN (1, 2)", "bool:true"},
      {"5 BETWEEN NULL AND 3", "bool:false"},
      {"5 BETWEEN NULL AND 7", "null"},
      {"5 BETWEEN 7 AND NULL", "bool:false"},
      {"5 NOT BETWEEN 1 AND 3", "bool:true"},
      {"2 BETWEEN 1 AND 3", "bool:true"},
      {"NULL IS DISTINCT FROM NULL", "bool:false"},
      {"1 IS DISTINCT FROM NULL", "bool:true"},
      {"1 IS NOT DISTINCT FROM 1.0", "bool:true"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "int:2"},
      {"CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "text:b"},
      {"CASE WHEN NULL THEN 1 WHEN 1 = 1 THEN 2 END", "int:2"},
      {"CASE WHEN false THEN 1 END", "null"},
      {"CASE WHEN true THEN 1 ELSE 1/0 END", "int:1"},
  });
}

TEST(ExprEval, LikeMatching) {
  check_table({
      {"'abc' LIKE 'a%'", "bool:true"},
      {"'abc' LIKE 'A%'", "bool:false"},
      {"'abc' ILIKE 'A%'", "bool:true"},
      {"'a%c' LIKE 'a\\%c'", "bool:true"},
      {"'abc' LIKE 'a\\%c'", "bool:false"},
      {"'a\\' LIKE 'a\\'", "bool:true"},
      {"'' LIKE '%'", "bool:true"},
      {"'' LIKE '_'", "bool:false"},
      {"123 LIKE '1%'", "bool:true"},
      {"'héllo' LIKE 'h_llo'", "bool:true"},
      {"'aXbXc' LIKE '%X_'", "bool:true"},
      {"'mississippi' LIKE '%iss%ppi'", "bool:true"},
      {"'abc' NOT LIKE 'b%'", "bool:true"},
      {"NULL LIKE 'a'", "null"},
      {"'ÀB' ILIKE 'àb'", "bool:true"},
  });
}

TEST(ExprEval, NegationAndArithmetic) {
  CompileScope scope;
  // Negating INT64_MIN would give 2^63, one more than INT64_MAX, so it has to be reported and not
  // wrapped. A parameter brings the value in as an int; written out, its digits without the sign
  // would not fit in 64 bits.
  scope.params = {Value::integer(INT64_MIN)};
  check_table({{"-$1", "error:22003:integer out of range"}}, scope);
  // A text operand takes its kind from its content, so '2' + 3 is an int and '2.5' + 1 a numeric,
  // but unary minus refuses text. Integer division truncates toward zero and the remainder follows
  // the dividend: -7 / 2 is -3 and -7 % 2 is -1, since -3 * 2 - 1 = -7. Numeric results lose
  // trailing zeros. Floats reject a zero divisor yet overflow to inf.
  check_table({
      {"-'5'", "error:42804:cannot negate 5"},
      {"- 1.5", "numeric:-1.5"},
      {"-(2.0::float)", "float:-2"},
      {"1 + NULL", "null"},
      {"'2' + 3", "int:5"},
      {"' 2 ' * 2", "int:4"},
      {"'2.5' + 1", "numeric:3.5"},
      {"true + 1", "error:42804:arithmetic needs numbers, not bool"},
      {"9223372036854775807 + 1", "error:22003:integer out of range"},
      {"7 / 0", "error:22012:division by zero"},
      {"7 % 0", "error:22012:division by zero"},
      {"-7 / 2", "int:-3"},
      {"-7 % 2", "int:-1"},
      {"7 / 2", "int:3"},
      {"1.50 + 1.50", "numeric:3"},
      {"2 * 0.5", "numeric:1"},
      {"1 / 0.0", "error:22012:division by zero"},
      {"1.0::float / 0", "error:22012:division by zero"},
      {"1e308::float * 10", "float:inf"},
      {"5.5::float % 2", "float:1.5"},
      {"'a' || 1", "text:a1"},
      {"1 || 2", "text:12"},
      {"NULL || 'a'", "null"},
      {"1 < 2", "bool:true"},
      {"NULL = NULL", "null"},
      {"2 >= 2.5", "bool:false"},
      {"'b' <> 'a'", "bool:true"},
  });
  // Only the SQLSTATE is pinned here; the streamed value shows the full result when the check
  // fails.
  EXPECT_TRUE(run("'x' + 1").starts_with("error:22P02:")) << run("'x' + 1");
}

// 2024 is a leap year, so the day before 1 March is 29 February and the two month starts lie 29
// days apart, returned as an int. Adding days works from either side, but a date cannot be
// subtracted from an int. A huge day count must give a range error, not a wrapped date.
TEST(ExprEval, DateArithmetic) {
  check_table({
      {"date '2024-03-01' - 1", "date:2024-02-29"},
      {"date '2024-03-01' - date '2024-02-01'", "int:29"},
      {"1 + date '2024-01-01'", "date:2024-01-02"},
      {"date '2024-01-01' * 2", "error:42804:that operation is not defined for dates"},
      {"1 - date '2024-01-01'", "error:42804:that operation is not defined for dates"},
      {"timestamp '2024-01-01 00:00:00' + 1", "error:42804:arithmetic needs numbers, not timestamp"},
      {"date '2024-01-01' + 9223372036854775807", "error:22003:integer out of range"},
  });
}

// A negative int index counts from the end, and so does -1 inside a path, but the text '-1' after
// -> finds nothing although the text '1' does index the array. A JSON null read by ->> becomes SQL
// NULL. Containment ignores order and repeats, so [1,2] contains [2,1,1]; it also finds 3 inside
// the nested [3]. The numbers 1 and 1.0 count as different there.
TEST(ExprEval, JsonOperators) {
  check_table({
      {"'{\"a\":{\"b\":[10,20,30]}}' #>> '{a,b,-1}'", "text:30"},
      {"'{\"a\":{\"b\":[10,20,30]}}' #> '{a,b}'", "json:[10,20,30]"},
      {"'{\"a\":1}' #> '{}'", "json:{\"a\":1}"},
      {"'{\"a\":1}' #> '{b,c}'", "null"},
      {"'{\"a\":1}' -> 'a'", "json:1"},
      {"'[1,2,3]' -> -1", "json:3"},
      {"'[1,2,3]' -> '1'", "json:2"},
      {"'[1,2,3]' -> '-1'", "null"},
      {"'{\"a\":\"x\"}' ->> 'a'", "text:x"},
      {"'{\"a\":null}' ->> 'a'", "null"},
      {"NULL -> 'a'", "null"},
      {"'[1,2]' @> '[2,1,1]'", "bool:true"},
      {"'[1,2]' @> '[]'", "bool:true"},
      {"'[1,2,[3]]' @> '[[3]]'", "bool:true"},
      {"'[1,2,[3]]' @> '[3]'", "bool:true"},
      {"'{\"a\":1,\"b\":2}' @> '{\"a\":1}'", "bool:true"},
      {"'[1,2]' @> '1'", "bool:true"},
      {"'{\"a\":1}' <@ '{\"a\":1,\"b\":2}'", "bool:true"},
      {"'1' @> '1.0'", "bool:false"},
      {"'{\"a\":[1,{\"b\":2}]}' @> '{\"a\":[{\"b\":2}]}'", "bool:true"},
  });
  EXPECT_TRUE(run("'not json' -> 'a'").starts_with("error:22P02:invalid input syntax for type json: "))
      << run("'not json' -> 'a'");
}

// Query words may match in any order, but each one must match; an empty or NULL query has none and
// gives true. The literal with the no-break space is split before "dog" because a C++ hex escape
// takes in every hex digit that follows, and the d would become part of it.
TEST(ExprEval, TextSearchMatch) {
  check_table({
      {"'The quick fox' @@ 'fox quick'", "bool:true"},
      {"'The quick fox' @@ 'qui*'", "bool:true"},
      {"'The quick fox' @@ 'fox slow'", "bool:false"},
      {"'The quick fox' @@ ''", "bool:true"},
      {"'The quick fox' @@ 'THE'", "bool:true"},
      {"matches('a b', NULL)", "bool:true"},
      {"'Foxes were jumping' @@ 'fox jumped'", "bool:true"},  // both sides stemmed
      {"'Foxes were jumping' @@ 'jumps*'", "bool:false"},     // a prefix is not stemmed
      {"'The quick fox' @@ 'the quick'", "bool:true"},        // stop words count as matched
      // Any Unicode white space separates query words: each must match, the second one too.
      {"'東京 の 地図' @@ '東京\xe3\x80\x80大阪'", "bool:false"},  // ideographic space
      {"'東京 大阪' @@ '東京\xe3\x80\x80大阪'", "bool:true"},
      {"'quick fox' @@ 'quick\xc2\xa0" "dog'", "bool:false"},  // no-break space
      {"'quick fox' @@ 'quick\vdog'", "bool:false"},
      {"'quick fox' @@ 'fox\xe2\x80\x83qu*'", "bool:true"},  // a prefix word after an em space
  });
}

// Column operands are read where they lie for comparisons, LIKE, ->> and decimal
// arithmetic; every NULL rule, kind and error must come out as from the values themselves.
TEST(ExprEval, ColumnOperandsInPlace) {
  CompileScope scope;
  scope.columns = {{"t", "price"}, {"t", "qty"}, {"t", "data"}, {"t", "name"}, {"t", "big"}};
  // Values go in the order of scope.columns, since columns are found by position; the last one,
  // big, is fixed at INT64_MAX so that adding to it overflows.
  auto row = [](Value price, Value qty, const char* json, Value name) {
    return std::vector<Value>{std::move(price), std::move(qty), Value::json(parse_json_value(json).value()),
                              std::move(name), Value::integer(INT64_MAX)};
  };
  // 1250 with scale 2 is 12.50. In the JSON, n is a number and t a string with the same digits, so
  // ->> must make them equal.
  const auto a = row(Value::numeric(*Numeric::make(1250, 2)), Value::integer(3),
                     R"({"k":"v","n":10,"z":null,"t":"10"})", Value::text("xyz"));
  // The price row gives 12.50 * 3 = 37.5. Comparing ->> or a text column with an int converts the
  // text, so "v" and "xyz" fail as int input instead of comparing as unequal. A missing key acts
  // like NULL, even under <>.
  check_table({
      {"coalesce(price, 0) * qty::numeric", "numeric:37.5"},
      {"price + qty", "numeric:15.5"},
      {"qty::numeric / 0", "error:22012:division by zero"},
      {"price * 99999999999999999999999999999999999999", "error:22003:numeric value out of range"},
      {"big + coalesce(qty, 0)", "error:22003:integer out of range"},
      {"qty - coalesce(qty, 1)", "int:0"},
      {"data ->> 'k' = 'v'", "bool:true"},
      {"data ->> 'k' < 'w' AND data ->> 'k' >= name", "bool:false"},
      {"data ->> 'n' = '10'", "bool:true"},
      {"data ->> 'n' = data ->> 't'", "bool:true"},
      {"data ->> 'z' = 'v'", "null"},
      {"data ->> 'missing' <> 'v'", "null"},
      {"data ->> NULL = 'v'", "null"},
      {"data ->> 'k' = 1", "error:22P02:invalid input for int: \"v\""},
      {"name LIKE 'xy%' AND qty > 2", "bool:true"},
      {"name LIKE 'xz%' OR name LIKE '_y_'", "bool:true"},
      {"name LIKE 'xyzz'", "bool:false"},
      {"qty > 2 AND name = 3", "error:22P02:invalid input for int: \"xyz\""},
      {"qty > 2 AND name > 'x'", "bool:true"},
  }, scope, a);
  // Same scope, but price, qty and name are NULL, so the in-place reads meet NULL operands.
  const auto b = row(Value(), Value(), R"({"k":"w"})", Value());
  // coalesce turns the NULL price into 0, which gives 0 with 1.5 but null with the NULL qty. A
  // NULL LIKE still yields to a true right side of OR, and stays null under AND.
  check_table({
      {"coalesce(price, 0) * qty::numeric", "null"},
      {"coalesce(price, 0) * 1.5", "numeric:0"},
      {"coalesce(price, qty) * 1.5", "null"},
      {"data ->> 'k' = 'v'", "bool:false"},
      {"name LIKE 'x%' OR data ->> 'k' = 'w'", "bool:true"},
      {"name LIKE 'x%' AND data ->> 'k' = 'w'", "null"},
  }, scope, b);
}

TEST(ExprEval, ColumnsPastTheRowAreNull) {
  CompileScope scope;
  scope.columns = {{"t", "a"}, {"t", "b"}};
  // A shorter row than the scope: the missing value reads as NULL.
  EXPECT_EQ(run(scope, "b IS NULL", {Value::integer(1)}), "bool:true");
  // The value that is present still reads normally from the short row.
  EXPECT_EQ(run(scope, "a + 1", {Value::integer(1)}), "int:2");
}

}  // namespace
}  // namespace tarvik::core::testing
