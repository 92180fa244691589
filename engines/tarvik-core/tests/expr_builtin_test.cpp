// Built-in functions by family: conditional, text, format, numbers, dates, JSON, vectors.

#include "expr_test_util.hpp"

namespace tarvik::core::testing {
namespace {

// Each row pins the result's kind as well as its value. greatest and least skip nulls and give
// null once nothing else is left. On a tie the earlier argument stays as it is, so greatest(1,
// 1.0) is the int 1; in a mixed list the winner keeps its own kind.
TEST(ExprBuiltin, ConditionalFunctions) {
  check_table({
      {"coalesce(NULL, NULL)", "null"},
      {"coalesce(NULL, 2, 3)", "int:2"},
      {"coalesce(1, 1/0)", "int:1"},  // what follows the first non-null argument is not evaluated
      {"nullif(1, 1)", "null"},
      {"nullif(1, NULL)", "int:1"},
      {"nullif(NULL, 1)", "null"},
      {"greatest(1, NULL, 3, 2)", "int:3"},
      {"least(NULL, NULL)", "null"},
      {"greatest(1, 1.0)", "int:1"},
      {"least(3, 1.5, 2)", "numeric:1.5"},
  });
}

// Lengths and positions count characters, not bytes: 'héllo' has length 5 and its first l stands
// at 3. concat and concat_ws skip null arguments, but a null separator makes the whole concat_ws
// null. split_part gives empty text past the last field and refuses field 0.
TEST(ExprBuiltin, TextFunctions) {
  // A substr window may begin before the text: start 0 with length 3 covers positions 0, 1 and 2,
  // and of these 1 and 2 exist, which leaves 'he'. A negative count for left drops characters from
  // the end: 5 - 2 = 3 remain of 'hello'. In lpad('hi', 5, 'ab') the 3 missing characters come
  // from the repeated fill, 'aba'.
  check_table({
      {"lower(NULL)", "null"},
      {"length(NULL)", "null"},
      {"substr(NULL, 1)", "null"},
      {"lower('ÀBC')", "text:àbc"},
      {"upper('straße')", "text:STRASSE"},
      {"length(12345)", "int:5"},
      {"char_length('héllo')", "int:5"},
      {"trim('  hi  ')", "text:hi"},
      {"TRIM('  hi ')", "text:hi"},
      {"concat('a', NULL, 'b')", "text:ab"},
      {"concat()", "text:"},
      {"concat_ws(',', 'a', NULL, 'b')", "text:a,b"},
      {"concat_ws(NULL, 'a')", "null"},
      {"split_part('a,b,c', ',', 2)", "text:b"},
      {"split_part('a,b,c', ',', -1)", "text:c"},
      {"split_part('a,b,c', ',', 4)", "text:"},
      {"split_part('abc', '', 1)", "text:abc"},
      {"split_part('a,b', ',', 0)", "error:22023:field position must not be zero"},
      {"replace('abcabc', 'b', 'XY')", "text:aXYcaXYc"},
      {"replace('abc', '', 'x')", "text:abc"},
      {"substr('hello', 2)", "text:ello"},
      {"substr('hello', 2, 0)", "text:"},
      {"substr('hello', 2, -1)", "error:22023:negative substring length not allowed"},
      {"substr('héllo', 2, 2)", "text:él"},
      {"substr('hello', 0, 3)", "text:he"},
      {"substr('hello', -5)", "text:hello"},
      {"substr('hello', '2', 2.0)", "text:el"},
      {"SUBSTRING('hello' FROM 2 FOR 3)", "text:ell"},
      {"SUBSTRING('hello' FOR 3)", "text:hel"},
      {"SUBSTRING('hello', 2, 3)", "text:ell"},
      {"substring('héllo', 2)", "text:éllo"},
      {"substring('hello', 2, -1)", "error:22023:negative substring length not allowed"},
      {"substring('hello')", "error:42883:function substring does not take 1 arguments"},
      {"strpos('hello', 'l')", "int:3"},
      {"strpos('hello', 'z')", "int:0"},
      {"strpos('héllo', 'l')", "int:3"},
      {"strpos('abc', '')", "int:1"},
      {"POSITION('b' IN 'abc')", "int:2"},
      {"left('hello', -2)", "text:hel"},
      {"left('hello', 2)", "text:he"},
      {"right('hello', -2)", "text:llo"},
      {"right('hello', 9)", "text:hello"},
      {"right('hello', -9)", "text:"},
      {"lpad('hi', 5, 'ab')", "text:abahi"},
      {"rpad('hi', 5)", "text:hi   "},
      {"lpad('hello', 2)", "text:he"},
      {"rpad('hello', 2)", "text:he"},
      {"lpad('hi', 5, '')", "text:hi"},
      {"lpad('hi', -1)", "text:"},
      {"rpad('hi', 4, 'é')", "text:hiéé"},
      {"repeat('ab', 3)", "text:ababab"},
      {"repeat('x', -1)", "text:"},
      {"repeat('x', 100000001)", "error:54000:requested length too large"},
      {"repeat('x', NULL)", "null"},
      {"reverse('héllo')", "text:olléh"},
      {"starts_with('hello', 'he')", "bool:true"},
      {"starts_with('hello', NULL)", "null"},
      {"initcap('hello wORLD-foo_bar')", "text:Hello World-Foo_Bar"},
      {"initcap('3d model')", "text:3d Model"},
      {"ltrim('xxhix', 'x')", "text:hix"},
      {"rtrim('xxhix', 'x')", "text:xxhi"},
      {"ltrim('  hi')", "text:hi"},
      {"ltrim('xhi', NULL)", "text:xhi"},
      {"left('abc', 'x')", "error:22P02:invalid input for numeric: \"x\""},
      {"left('abc', true)", "error:42804:arithmetic needs numbers, not bool"},
  });
}

// The padding functions are bounded like repeat(): one call cannot ask for gigabytes.
TEST(ExprBuiltin, PaddingIsCappedLikeRepeat) {
  // The last row asks for the largest int as length with a fill of two bytes a character. A byte
  // count of twice that length would not fit 64 bits, so the refusal must not depend on such a
  // product.
  check_table({
      {"lpad('x', 100000001)", "error:54000:requested length too large"},
      {"rpad('x', 2000000000, 'ab')", "error:54000:requested length too large"},
      {"lpad('x', 9223372036854775807, 'é')", "error:54000:requested length too large"},
  });
  EXPECT_EQ(run("length(lpad('', 1000, 'ab'))"), "int:1000");
}

// An empty text repeated any number of times is empty at once: the byte cap lets it through,
// and copying nothing 2^63 times would hold a worker for good.
TEST(ExprBuiltin, RepeatOfEmptyTextEndsAtOnce) {
  // The third row gets its empty text from a call, so the early end has to go by the value and not
  // by a literal; its count is 2^62.
  check_table({
      {"repeat('', 9223372036854775807)", "text:"},
      {"repeat(NULL::text, 9223372036854775807)", "null"},
      {"length(repeat(lpad('', 0), 4611686018427387904))", "int:0"},
  });
}

TEST(ExprBuiltin, Format) {
  check_table({
      {"format('%s and %s', 'a', NULL)", "text:a and "},
      {"format('%I', 'Users')", "text:\"Users\""},
      {"format('%I', 'users_1')", "text:users_1"},
      {"format('%I', 'a\"b')", "text:\"a\"\"b\""},
      {"format('%I', NULL)", "text:\"\""},
      {"format('%L', 'it''s')", "text:'it''s'"},
      {"format('%L', NULL)", "text:NULL"},
      {"format('100%%')", "text:100%"},
      {"format('%s')", "error:22023:too few arguments for format()"},
      {"format('%')", "error:22023:unterminated format() type specifier"},
      {"format('%1$s', 'a')", "error:22023:unrecognized format() type specifier \"1\""},
      {"format('%x')", "error:22023:too few arguments for format()"},
      {"format('%s', 'a', 'b')", "text:a"},
      {"format(NULL, 'a')", "null"},
  });
}

// Halves round away from zero, for floats and numerics alike. A numeric keeps its kind unless the
// places are negative, when it comes back as a float. The lowest int has no positive counterpart
// in 64 bits, hence the range error from abs.
TEST(ExprBuiltin, Numbers) {
  check_table({
      {"abs(-5)", "int:5"},
      {"abs('-2.5')", "numeric:2.5"},
      {"abs(-9223372036854775808)", "error:22003:integer out of range"},
      {"abs(-1.5::float)", "float:1.5"},
      {"round(2.5::float)", "float:3"},
      {"round(-2.5::float)", "float:-3"},
      {"round(2.5)", "numeric:3"},
      {"round(-2.5)", "numeric:-3"},
      {"round(1234.5678::float, 2)", "float:1234.57"},
      {"round(1234, -2)", "int:1200"},
      {"round(1234.5, -2)", "float:1200"},
      {"round(1.5, NULL)", "error:42804:arithmetic needs numbers, not null"},
      {"round(1.5, 2.0)", "error:22023:the number of places must be an integer"},
      {"round(1.25, '1')", "numeric:1.3"},
      {"trunc(-1.7)", "numeric:-1"},
      {"trunc(1.239, 2)", "numeric:1.23"},
      {"trunc(12345678901234567890.123456789, 3)", "numeric:12345678901234567890.123"},
      {"floor(-1.5)", "numeric:-2"},
      {"ceil(1.2)", "numeric:2"},
      {"floor(7)", "int:7"},
      {"ceiling(7.5::float)", "float:8"},
      {"abs(NULL)", "null"},
  });
  auto r = run("random()");
  // This stops the test before substr and stod work on a result of another kind; the prefix cut
  // off below is 6 characters long.
  ASSERT_TRUE(r.starts_with("float:")) << r;
  double d = std::stod(r.substr(6));
  EXPECT_GE(d, 0.0);
  EXPECT_LT(d, 1.0);
  // Both calls stand in one expression and must be drawn separately; one shared value would make
  // them equal.
  EXPECT_EQ(run("random() = random()"), "bool:false");
  auto u = run("gen_random_uuid()");
  // Five characters of kind prefix precede the 36 of the UUID, and the size must hold before
  // position 19 is read.
  ASSERT_EQ(u.size(), 5 + 36) << u;
  // Offset 14 lies past 8 + 1 + 4 + 1 characters and opens the third group, where a random UUID
  // carries its version, 4.
  EXPECT_EQ(u[5 + 14], '4');
  EXPECT_EQ(run("length(uuid_generate_v4())"), "int:36");
}

// An integer rounds exactly at every place, a numeric rounds exactly to tens and beyond before
// it becomes a float, and a float at places past its range keeps its value instead of turning
// into infinity or NaN.
TEST(ExprBuiltin, RoundingAtExtremePlaces) {
  // Rounding 9223372036854775807 to tens gives 9223372036854775810, 3 above the largest int, so it
  // is an error; truncating gives 9223372036854775800, which fits. At -19 places the unit 10^19 is
  // itself out of range: the value is past half of it, so rounding fails while truncating gives 0.
  // For floats the scaling is the trouble: 1e300 times 10^10, and the factor 10^400 alone, exceed
  // a double.
  check_table({
      {"round(1234567890123456789, -2)", "int:1234567890123456800"},
      {"trunc(1234567890123456789, -2)", "int:1234567890123456700"},
      {"round(-1234567890123456789, -1)", "int:-1234567890123456790"},
      {"round(5, -1)", "int:10"},
      {"round(-5, -1)", "int:-10"},
      {"trunc(9223372036854775807, -1)", "int:9223372036854775800"},
      {"round(9223372036854775807, -1)", "error:22003:integer out of range"},
      {"round(-9223372036854775808, -1)", "error:22003:integer out of range"},
      {"round(9223372036854775807, -19)", "error:22003:integer out of range"},
      {"trunc(9223372036854775807, -19)", "int:0"},
      {"round(15, -400)", "int:0"},
      {"round('1e300'::float, 10) = '1e300'::float", "bool:true"},
      {"round(1.5::float, 400)", "float:1.5"},
      {"trunc(0.1234::float, 400)", "float:0.1234"},
      {"round(1.5, -400)", "float:0"},
      {"round(-1.5::float, -400)", "float:-0"},
      {"round('inf'::float, 2)", "float:inf"},
      {"round(1e18, -5)", "float:1000000000000000000"},
      {"trunc(1e18, -5)", "float:1000000000000000000"},
      {"round('1e18'::float, -5)", "float:1000000000000000000"},
      {"trunc('1e18'::float, -5)", "float:1000000000000000000"},
      {"round(123456789.0, -1)", "float:123456790"},
      {"round(-2500.5, -3)", "float:-3000"},
      {"trunc(-987654321.5, -2)", "float:-987654300"},
      {"round('-987654321.5'::float, -2)", "float:-987654300"},
      {"round(0.5, -1)", "float:0"},
      {"round(99999999999999999999999999999999999999, -1)", "float:100000000000000000000000000000000000000"},
      {"trunc('nan'::float, -2)", "float:NaN"},
  });
}

// A date counts as midnight when the template asks for hours. The half second of 07:08:09.5 is
// dropped, not rounded up. A null value gives null, but a null template gives empty text.
TEST(ExprBuiltin, DatesAndToChar) {
  check_table({
      {"date_part('YEAR', date '2024-03-05')", "int:2024"},
      {"EXTRACT(MONTH FROM date '2024-03-05')", "int:3"},
      {"date_part('year', NULL)", "null"},
      {"date_trunc('month', date '2024-03-05')", "date:2024-03-01"},
      {"to_char(date '2024-03-05', 'DD/MM/YYYY')", "text:05/03/2024"},
      {"to_char(timestamp '2024-03-05 07:08:09.5', 'YYYY-MM-DD HH24:MI:SS')", "text:2024-03-05 07:08:09"},
      {"to_char(date '2024-03-05', 'HH24:MI')", "text:00:00"},
      {"to_char(date '2024-03-05', NULL)", "text:"},
      {"to_char(NULL, 'YYYY')", "null"},
  });
}

// Expected texts are PostgreSQL's for the same calls.
TEST(ExprBuiltin, ToCharYearsAndTemplates) {
  // The moment half a second before 1970 is -500000 microseconds; dividing toward zero would print
  // midnight of 1970-01-01, so the split into seconds has to round down. Text in double quotes is
  // copied even if it spells a pattern, and an unclosed quote runs to the end. Inside quotes a
  // backslash yields the next character; outside, it is dropped before a quote but kept in a\b.
  check_table({
      {"to_char(date '0044-03-15 BC', 'YYYY-MM-DD')", "text:0044-03-15"},
      {"to_char(date '0001-12-31 BC', 'DD.MM.YYYY')", "text:31.12.0001"},
      {"to_char(timestamp '0044-03-15 10:11:12 BC', 'YYYY-MM-DD HH24:MI:SS')", "text:0044-03-15 10:11:12"},
      {"to_char(date '10000-03-05', 'YYYY/MM/DD')", "text:10000/03/05"},
      {"to_char(date '0005-03-05', 'YYYY-MM-DD')", "text:0005-03-05"},
      {"to_char(timestamp '1969-12-31 23:59:59.5', 'YYYY-MM-DD HH24:MI:SS')", "text:1969-12-31 23:59:59"},
      {"to_char(timestamp '2024-03-05 07:08:09', 'yyyy-mm-dd hh24:mi:ss')", "text:2024-03-05 07:08:09"},
      {"to_char(timestamp '2024-03-05 07:08:09', 'YYYYMMDDHH24MISS')", "text:20240305070809"},
      {"to_char(timestamp '2024-03-05 07:08:09', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')", "text:2024-03-05T07:08:09Z"},
      {"to_char(date '2024-03-05', 'YYYY \"MM\" MM')", "text:2024 MM 03"},
      {"to_char(date '2024-03-05', '\"a\\\"b\\c\" YYYY')", "text:a\"bc 2024"},
      {"to_char(date '2024-03-05', 'a\\b \\\"YYYY\\\"')", "text:a\\b \"2024\""},
      {"to_char(date '2024-03-05', 'DD \"open')", "text:05 open"},
      {"to_char(date '2024-03-05', '\u00e9 YYYY')", "text:\u00e9 2024"},
      // Patterns not written here are refused rather than copied out as if they were text.
      {"to_char(timestamp '2024-03-05 17:08:09', 'HH12:MI AM')", "error:0A000:to_char pattern \"HH12\" is not supported"},
      {"to_char(date '2024-03-05', 'Mon DD, YYYY')", "error:0A000:to_char pattern \"Mon\" is not supported"},
      {"to_char(date '2024-03-05', 'YY')", "error:0A000:to_char pattern \"YY\" is not supported"},
      {"to_char(date '2024-03-05', 'DDD')", "error:0A000:to_char pattern \"DDD\" is not supported"},
      {"to_char(date '2024-03-05', 'FMDD')", "error:0A000:to_char pattern \"FM\" is not supported"},
      {"to_char(date '2024-03-05', 'DDth')", "error:0A000:to_char pattern \"th\" is not supported"},
      {"to_char(date '2024-03-05', 'YYYY-MM-DD BC')", "error:0A000:to_char pattern \"BC\" is not supported"},
      {"to_char(1234.5, '9999.99')", "error:0A000:to_char of numbers is not supported"},
      {"to_char(12, '99')", "error:0A000:to_char of numbers is not supported"},
  });
}

// A repeated key keeps its last value, and keys print sorted, so b, a comes out as a, b. The JSON
// text null has a type name, while an SQL null stays null. A numeric enters JSON as a string, an
// int as a number. Array subscripts start at 0.
TEST(ExprBuiltin, JsonFunctions) {
  check_table({
      {"json_build_object('a', 1, 'a', 2)", "json:{\"a\":2}"},
      {"json_build_object('b', 1, 'a', NULL)", "json:{\"a\":null,\"b\":1}"},
      {"json_build_object('a')",
       "error:22023:json_build_object needs an even number of arguments (key, value, \u2026)"},
      {"json_build_object(NULL, 1)", "error:22023:a JSON object key cannot be null"},
      {"json_build_object()", "json:{}"},
      {"jsonb_build_array(1, 'x', NULL)", "json:[1,\"x\",null]"},
      {"json_typeof('[1]')", "text:array"},
      {"json_typeof('null')", "text:null"},
      {"json_typeof('{\"a\":1}')", "text:object"},
      {"json_typeof(NULL)", "null"},
      {"json_array_length('{\"a\":1}')", "error:22023:cannot get array length of a non-array"},
      {"json_array_length('[]')", "int:0"},
      {"json_array_length('[1,[2,3]]')", "int:2"},
      {"to_json(NULL)", "null"},
      {"to_json('x')", "json:\"x\""},
      {"to_jsonb(1.5)", "json:\"1.5\""},
      {"('{\"a\":[1,2]}'::json)['a'][1]", "json:2"},
      {"('{\"a\":{\"b\":3}}'::json).a", "json:{\"b\":3}"},
      {"('{\"a\":1}'::json)[NULL]", "null"},
  });
}

// The points (1,2) and (4,6) differ by 3 and 4, so their distance is the root of 9 + 16, 5.
// Perpendicular vectors have cosine 0, hence a cosine distance of 1. A text literal on either side
// is read as a vector.
TEST(ExprBuiltin, VectorFamilyAndOperators) {
  check_table({
      {"vector_dims('[1,2,3]')", "int:3"},
      {"'[1,2]'::vector <-> '[4,6]'::vector", "float:5"},
      {"l2_distance('[1,2]'::vector, '[4,6]'::vector)", "float:5"},
      {"'[1,2]'::vector + '[1,1]'::vector", "vector:[2,3]"},
      {"NULL <-> '[1]'::vector", "null"},
      {"'[1,2]' <-> '[4,6]'::vector", "float:5"},
      {"'[1,0]'::vector <=> '[0,3]'", "float:1"},
  });
}

}  // namespace
}  // namespace tarvik::core::testing
