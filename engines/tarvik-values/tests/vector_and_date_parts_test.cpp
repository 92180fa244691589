#include <gtest/gtest.h>

#include <cmath>

#include "tarvik-values/date_parts.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-values/vector.hpp"

using namespace tarvik;

namespace {

std::string show(const SqlResult<Value>& r) {
  return r ? std::string(r->kind_name()) + ":" + r->to_text() : r.error().code + " " + r.error().message;
}
Value vec(std::vector<float> v) { return Value::vector(std::move(v)); }
Value ts(std::string_view t) { return Value::timestamp(*parse_timestamp(t)); }
Value day(std::string_view t) { return Value::date(*parse_date(t)); }

}  // namespace

TEST(Vector, ParseAndFormat) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"[1, 2, 3]", "[1,2,3]"},
      {" [ 1.5 , -2e-3 ] ", "[1.5,-0.002]"},
      {"[+1]", "[1]"},
      {"[0.1]", "[0.1]"},
      {"[1e-7,-0]", "[0.0000001,-0]"},
      {"[]", "22P02 invalid input syntax for type vector: \"[]\""},
      {"[1,,2]", "22P02 invalid input syntax for type vector: \"[1,,2]\""},
      {"[1,2,]", "22P02 invalid input syntax for type vector: \"[1,2,]\""},
      {"[a]", "22P02 invalid input syntax for type vector: \"[a]\""},
      {" 1,2,3", "22P02 invalid input syntax for type vector: \" 1,2,3\" (use [1,2,3])"},
      {"[", "22P02 invalid input syntax for type vector: \"[\" (use [1,2,3])"},
      {"[1e39]", "22000 NaN and infinite values are not allowed in vectors"},
      {"[NaN]", "22000 NaN and infinite values are not allowed in vectors"},
      {"[1,inf]", "22000 NaN and infinite values are not allowed in vectors"},
  };
  for (const auto& c : cases) {
    auto r = parse_vector(c.in);
    EXPECT_EQ(r ? format_vector(*r) : r.error().code + " " + r.error().message, c.out) << c.in;
  }
  std::string big = "[1";
  for (int i = 1; i < 16000; ++i) big += ",1";
  EXPECT_TRUE(parse_vector(big + "]"));
  EXPECT_EQ(parse_vector(big + ",1]").error().code, "54000");
  EXPECT_EQ(parse_vector(big + ",1]").error().message, "a vector cannot have more than 16000 dimensions");
}

TEST(Vector, MetricsOperatorsAndFunctions) {
  using F = VectorFunction;
  Value v5 = vec({1, 2, 3, 4, 5});
  struct Case {
    SqlResult<Value> got;
    std::string_view out;
  };
  const Case cases[] = {
      {vector_function(F::CosineDistance, std::vector{vec({1, 0}), vec({0, 1})}), "float:1"},
      {vector_function(F::CosineDistance, std::vector{vec({1, 0}), vec({2, 0})}), "float:0"},
      {vector_function(F::CosineDistance, std::vector{vec({1, 0}), vec({-1, 0})}), "float:2"},
      {vector_function(F::CosineDistance, std::vector{vec({0, 0}), vec({1, 0})}), "float:NaN"},
      {vector_distance_op(Metric::InnerProduct, vec({1, 2}), vec({3, 4})), "float:-11"},
      {vector_function(F::InnerProduct, std::vector{vec({1, 2}), vec({3, 4})}), "float:11"},
      {vector_distance_op(Metric::L2, vec({0, 0}), vec({3, 4})), "float:5"},
      {vector_distance_op(Metric::L1, vec({1, 2}), vec({3, 0})), "float:4"},
      {vector_arith(VectorOp::Add, vec({1, 2}), vec({3})), "22000 different vector dimensions 2 and 1"},
      {vector_arith(VectorOp::Add, vec({3e38f}), vec({3e38f})), "22003 value out of range: overflow"},
      {vector_arith(VectorOp::Mul, vec({1, 2}), Value::text("[3,4]")), "vector:[3,8]"},
      {vector_function(F::L2Normalize, std::vector{vec({3, 4})}), "vector:[0.6,0.8]"},
      {vector_function(F::L2Normalize, std::vector{vec({0, 0})}), "vector:[0,0]"},
      {vector_function(F::Norm, std::vector{vec({3, 4})}), "float:5"},
      {vector_function(F::Dims, std::vector{Value::text("[1,2,3]")}), "int:3"},
      {vector_function(F::Dims, std::vector{Value::integer(5)}), "42804 cannot use a int value as vector"},
      {vector_function(F::Dims, std::vector{Value()}), "null:"},
      {vector_distance_op(Metric::Cosine, Value(), vec({1})), "42804 a vector is needed"},
      {vector_function(F::Subvector, std::vector{v5, Value::integer(2), Value::integer(3)}), "vector:[2,3,4]"},
      {vector_function(F::Subvector, std::vector{v5, Value::integer(0), Value::integer(3)}), "vector:[1,2]"},
      {vector_function(F::Subvector, std::vector{v5, Value::integer(4), Value::integer(10)}), "vector:[4,5]"},
      {vector_function(F::Subvector, std::vector{v5, Value::integer(2), Value::integer(INT64_MAX)}), "vector:[2,3,4,5]"},
      {vector_function(F::Subvector, std::vector{v5, Value::integer(6), Value::integer(1)}),
       "22000 vector must have at least 1 dimension"},
      {vector_function(F::Subvector, std::vector{v5, Value::text("x"), Value::integer(1)}),
       "22P02 invalid input for int: \"x\""},
      {vector_function(F::Subvector, std::vector{v5, Value::real(1.5), Value::integer(1)}),
       "22003 1.5 is not a whole number in range for int"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.got), c.out);
  // Sums run in element order: a large first element swallows the small ones after it.
  std::vector<float> a = {1e16f, 1, 1, 1}, z = {0, 0, 0, 0};
  const double big = 1e16f;
  EXPECT_EQ(vector_distance(Metric::L1, a, z), ((big + 1) + 1) + 1);
  EXPECT_NE(vector_distance(Metric::L1, a, z), big + 3);

  // Vectors of different lengths, as an index over a column of mixed lengths compares them:
  // the sums cover the common components, but the cosine's norms cover each whole vector.
  std::vector<float> x = {3, 4}, y = {3, 4, 12}, one = {1, 0}, other = {0, 1}, none;
  EXPECT_EQ(vector_distance(Metric::L2, x, y), 0);
  EXPECT_EQ(vector_distance(Metric::L1, x, y), 0);
  EXPECT_DOUBLE_EQ(vector_distance(Metric::Cosine, x, y), 1 - 25.0 / (5 * 13));
  EXPECT_TRUE(std::isnan(vector_distance(Metric::Cosine, x, none)));
  EXPECT_TRUE(std::isnan(vector_distance(Metric::Cosine, none, x)));
  // An inner product of orthogonal vectors is a negated +0.0 sum.
  double ip = vector_distance(Metric::InnerProduct, one, other);
  EXPECT_EQ(ip, 0);
  EXPECT_TRUE(std::signbit(ip));
}

TEST(DateParts, TruncAndExtract) {
  struct Case {
    SqlResult<Value> got;
    std::string_view out;
  };
  const Case cases[] = {
      {date_trunc("week", day("2024-01-07")), "date:2024-01-01"},
      {date_trunc("hour", day("2024-01-07")), "date:2024-01-07"},
      {date_trunc("day", Value::text("2024-03-05 17:00:00")), "timestamp:2024-03-05T00:00:00Z"},
      {date_trunc("quarter", ts("2024-08-15T10:11:12.5Z")), "timestamp:2024-07-01T00:00:00Z"},
      {date_trunc("second", ts("1969-12-31T23:59:59.5Z")), "timestamp:1969-12-31T23:59:59Z"},
      {date_trunc("minute", ts("2024-08-15T10:11:12Z")), "timestamp:2024-08-15T10:11:00Z"},
      {date_trunc("Day", ts("2024-08-15T10:11:12Z")), "0A000 date_trunc unit \"Day\" is not supported"},
      {date_trunc("day", Value::integer(1)), "42804 date_trunc needs a date or timestamp, not int"},
      {date_trunc("day", Value::date(INT32_MAX)), "22007 timestamp out of range"},
      {date_trunc("day", Value::timestamp(INT64_MAX)), "22007 timestamp out of range"},
      {date_extract("dow", day("2024-01-07")), "int:0"},
      {date_extract("isodow", day("2024-01-07")), "int:7"},
      {date_extract("week", day("2021-01-01")), "int:53"},
      {date_extract("week", day("2024-12-30")), "int:1"},
      {date_extract("doy", day("2024-12-31")), "int:366"},
      {date_extract("epoch", ts("1970-01-01T00:00:01.5Z")), "numeric:1.5"},
      {date_extract("epoch", day("1969-12-31")), "numeric:-86400"},
      {date_extract("second", ts("2024-01-01T00:00:05.25Z")), "numeric:5.25"},
      {date_extract("quarter", day("2024-10-01")), "int:4"},
      {date_extract("hour", ts("2024-01-01T23:59:00Z")), "int:23"},
      // Years before 1 count back from 1 BC, with no year 0.
      {date_extract("year", day("0000-06-01")), "int:-1"},
      {date_extract("year", day("-0043-03-15")), "int:-44"},
      {date_extract("year", day("-0001-12-31")), "int:-2"},
      {date_extract("year", day("0001-01-01")), "int:1"},
      {date_extract("year", ts("0000-12-31T23:59:59Z")), "int:-1"},
      {date_extract("year", Value::text("0044-03-15 10:00:00 BC")), "int:-44"},
      {date_extract("century", day("2024-01-01")), "0A000 extract field \"century\" is not supported"},
      {date_extract("day", Value::boolean(true)), "42804 extract needs a date or timestamp, not bool"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.got), c.out);
}
