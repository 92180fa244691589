#include <gtest/gtest.h>

#include <cmath>

#include "endpoint/api_bodies.hpp"

namespace {

using namespace tarvik::server;
using tarvik::values::Value;

TEST(RequestBodies, StatementReadingRules) {
  auto extra = parse_json_body<StatementIn>(R"({"sql":"select 1","x":{"deep":[1]}} )");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->sql, "select 1");
  EXPECT_TRUE(extra->params.empty());
  EXPECT_FALSE(extra->as);
  auto positional = parse_json_body<StatementIn>(R"(["select 2"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->sql, "select 2");
  auto as_null = parse_json_body<StatementIn>(R"({"sql":"s","as":null})");
  ASSERT_TRUE(as_null);
  EXPECT_FALSE(as_null->as);
  auto run_as = parse_json_body<StatementIn>(R"({"sql":"s","as":{"role":"r","userId":"u"}})");
  ASSERT_TRUE(run_as && run_as->as);
  EXPECT_EQ(run_as->as->user_id, "u");

  struct Case {
    std::string body;
    std::string message_start;
  };
  const Case refused[] = {
      {R"({"sql":"a","sql":"b"})", "invalid request body: duplicate field `sql`"},
      {R"({"params":[]})", "invalid request body: missing field `sql`"},
      {R"({"sql":"a","params":null})", "invalid request body: invalid type: null"},
      {R"({"sql":1})", "invalid request body: invalid type"},
      {R"({"sql":"a"} {})", "invalid request body: trailing characters"},
      {"", "invalid request body: EOF while parsing a value"},
      {R"("select 1")", "invalid request body: invalid type"},
  };
  for (const Case& c : refused) {
    auto r = parse_json_body<StatementIn>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, "08P01");
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
}

TEST(RequestBodies, TokenRequest) {
  auto ok = parse_json_body<TokenIn>(R"({"role":"reader","ttlSeconds":null})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->ttl_seconds);
  EXPECT_FALSE(parse_json_body<TokenIn>(R"({"role":"reader","ttlSeconds":-5})"));
  EXPECT_FALSE(parse_json_body<TokenIn>(R"({"role":"reader","ttlSeconds":1.5})"));
  auto short_array = parse_json_body<TokenIn>(R"(["reader"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct In with 4 elements"), std::string::npos)
      << short_array.error().message;
}

TEST(RequestBodies, ParamsBecomeValues) {
  auto in = parse_json_body<StatementIn>(
      R"({"sql":"s","params":[1,1.5,"t",null,true,[1],{"a":1},18446744073709551615]})");
  ASSERT_TRUE(in) << in.error().message;
  auto values = params_to_values(in->params);
  ASSERT_TRUE(values) << values.error().message;
  const auto& v = *values;
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0].to_json(), tarvik::json::JsonValue(std::int64_t{1}));
  EXPECT_TRUE(v[3].is_null());
  EXPECT_EQ(v[2].to_json(), tarvik::json::JsonValue(std::string("t")));
}

// A JSON number whose float is not the number written is named, as a parameter or inside an
// object or array one; one that a float writes back as it came (in another spelling, say) is
// not. An object or array names its first few and counts the rest.
TEST(RequestBodies, ParamsAFloatDoesNotHoldAreNamed) {
  auto in = parse_json_body<StatementIn>(
      R"({"sql":"s","params":[0.1, 1e2, 1.50, -0.0, 2.71828182845904523536, 5, 12345678901234567890123, "2.7182818284590452353",)"
      R"( [2.71828182845904523536], 3.0000000000000001, {"a":[0.5,1e-400],"b":12345678901234567890,"c":0.1},)"
      R"( [1e-400,2e-400,3e-400,4e-400,5e-400,1.5], 1.2345678901234567e19, 12345678901234567890,)"
      R"( 9223372036854775808, 18446744073709551615]})");
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->params.size(), 16u);
  EXPECT_EQ(in->param_notes,
            (std::vector<std::string>{
                "the parameter $5 2.71828182845904523536 is read as the 64-bit float 2.718281828459045",
                "the parameter $7 12345678901234567890123 is read as the 64-bit float 1.2345678901234568e+22",
                "the parameter $9 holds the number 2.71828182845904523536, read as the 64-bit float 2.718281828459045",
                "the parameter $10 3.0000000000000001 is read as the 64-bit float 3",
                "the parameter $11 holds the number 1e-400, read as the 64-bit float 0.0",
                "the parameter $12 holds the number 1e-400, read as the 64-bit float 0.0",
                "the parameter $12 holds the number 2e-400, read as the 64-bit float 0.0",
                "the parameter $12 holds the number 3e-400, read as the 64-bit float 0.0",
                "the parameter $12 holds 2 more numbers that their 64-bit floats do not keep as written",
                "the parameter $14 12345678901234567890 is read as the 64-bit float 12345678901234567168",
                "the parameter $16 18446744073709551615 is read as the 64-bit float 18446744073709551616"}));
  std::vector<std::string> warnings;
  collect_param_notes(*in, warnings);
  ASSERT_EQ(warnings.size(), 11u);
  EXPECT_TRUE(warnings[0].starts_with("01000 the parameter $5 "));
}

TEST(QueryResult, JsonForm) {
  tarvik::StatementResult none{"CREATE TABLE", {}, {}, 0};
  EXPECT_EQ(query_result_json(none), R"({"columns":[],"command":"CREATE TABLE","rowCount":0,"rows":[]})");
  tarvik::StatementResult one{"SELECT", {{"n", "int"}}, {{Value::from_json(tarvik::json::JsonValue(std::int64_t{1}))}}, 1};
  EXPECT_EQ(query_result_json(one), R"({"columns":[{"name":"n","type":"int"}],"command":"SELECT","rowCount":1,"rows":[[1]]})");
  tarvik::StatementResult update{"UPDATE 3", {}, {}, 3};
  EXPECT_NE(query_result_json(update).find(R"("rowCount":3,"rows":[])"), std::string::npos);
}

// A float that JSON cannot write goes out as null and is named once for its column; a NULL and
// finite floats are not named.
TEST(QueryResult, FloatsJsonCannotWriteAreNamed) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  tarvik::StatementResult r{"SELECT", {{"a", "float"}, {"b", "float"}, {"c", "float"}, {"d", "float"}}, {}, 3};
  r.rows.push_back({Value::real(nan), Value::real(1.5), Value::null(), Value::real(0.0)});
  r.rows.push_back({Value::real(nan), Value::real(inf), Value::null(), Value::real(-inf)});
  r.rows.push_back({Value::real(2.0), Value::real(-inf), Value::null(), Value::real(1.0)});
  const std::string answer = query_result_json(r);
  EXPECT_EQ(answer.substr(answer.find("\"rows\"")), R"("rows":[[null,1.5,null,0.0],[null,null,null,null],[2.0,null,null,1.0]]})");
  std::vector<std::string> warnings;
  collect_warnings(r, warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "01000 the column \"a\" holds the float NaN, which JSON cannot write: it is sent as null",
                          "01000 the column \"b\" holds the float Infinity, which JSON cannot write: it is sent as null",
                          "01000 the column \"d\" holds the float -Infinity, which JSON cannot write: it is sent as null"}));
}

}  // namespace
