// The scripts' own standard library: number reading, the bit table, the string and table
// functions it replaces, and the text of floats.

#include "cache_fixture.hpp"
#include "tarvik-cache/script/script.hpp"

namespace tarvik::cache::testing {
namespace {

// Runs small Lua bodies through EVAL and compares the encoded reply, so returned values and script
// errors can share one table of cases. The number text is tested apart from the store, by calling
// the formatting function directly with doubles.
class ScriptStdlibTest : public CacheFixture {
 protected:
  // Some cases build 64 MiB strings; under the sanitizers on a busy machine that can outlast
  // the default script time limit, which is not what these cases test.
  ScriptStdlibTest() { store.lock()->config.lua_time_limit_ms = 600'000; }

  std::string eval(const std::string& body) {
    ctx.now_ms = clock_ms;
    // The body gets no keys. A script's reply is its first return value, so unpack({4, 5}) answers
    // 4, and bodies that check several values return them in a table. A true comparison comes back
    // as integer 1, which is what the "== nil" rows expect.
    return store.execute(ctx, Argv{"EVAL", body, "0"}).reply.encoded(2);
  }
};

// Each body returns its checked value as text, so integers and floats stay apart.
TEST_F(ScriptStdlibTest, FunctionsTable) {
  // A whole number written as '10.0' reads as an integer, while '9e15' stays a float. Bit results
  // are signed 32-bit: 4294967295 becomes -1. Shift counts wrap at 32, so lshift(1, 33) shifts by
  // 1 and gives 2. 1e20 lies beyond 64 bits and gives -1, not its value modulo 2^32. The width of
  // tohex is capped at 8 and is at least 1, and a negative width asks for upper case. string.rep
  // allows exactly 67108864 bytes, and one more is an error.
  const std::pair<std::string, std::string> cases[] = {
      {"return math.type(tonumber('0x1F')) .. tonumber('0x1F')", bulk("integer31")},
      {"return tonumber(' 10 ')", integer(10)},
      {"return math.type(tonumber('10.0'))", bulk("integer")},
      {"return tostring(tonumber('1.5'))", bulk("1.5")},
      {"return math.type(tonumber('9e15'))", bulk("float")},
      {"return tonumber('z', 36)", integer(35)},
      {"return tonumber('ff', 16)", integer(255)},
      {"return tonumber('0xff', 16) == nil", integer(1)},
      {"return tonumber(10, 16) == nil", integer(1)},
      {"return tonumber({}) == nil", integer(1)},
      {"return tonumber('1', 1)", err("ERR bad argument #2 to 'tonumber' (base out of range)")},
      {"return loadstring('return 1')", err("ERR loadstring is not available in scripts")},
      {"return unpack({4, 5})", integer(4)},
      {"return bit.tobit(4294967295)", integer(-1)},
      {"return bit.tobit(2147483648)", integer(-2147483648)},
      {"return bit.tobit(1e20)", integer(-1)},
      {"return bit.lshift(1, 33)", integer(2)},
      {"return bit.rshift(-1, 0)", integer(-1)},
      {"return bit.rshift(-1, 1)", integer(2147483647)},
      {"return bit.arshift(-8, 1)", integer(-4)},
      {"return bit.bxor(5, 3, 1)", integer(7)},
      {"return bit.band()", err("ERR bad argument to 'bit' (number expected, got nil)")},
      {"return bit.tohex(-1)", bulk("ffffffff")},
      {"return bit.tohex(1, 12)", bulk("00000001")},
      {"return bit.tohex(255, 0)", bulk("f")},
      {"return bit.tohex(255, -4)", bulk("00FF")},
      {"return string.rep('ab', 0)", bulk("")},
      {"return #string.rep('x', 67108864)", integer(67108864)},
      {"return string.rep('x', 67108865)", err("ERR resulting string too large")},
      {"return string.rep(1.5, 2)", bulk("1.51.5")},
      {"return string.char(256)", err("ERR bad argument to 'char' (value out of range)")},
      {"return string.char(-1)", err("ERR bad argument to 'char' (value out of range)")},
      {"return string.char()", bulk("")},
      {"return string.char(104, '105')", bulk("hi")},
      {"return string.byte('abc')", integer(97)},
      {"return string.byte('abc', -1)", integer(99)},
      {"return {string.byte('abc', 1, -1)}", arr({integer(97), integer(98), integer(99)})},
      {"return select('#', string.byte('abc', 10))", integer(0)},
      {"local t = {} return table.insert(t)", err("ERR wrong number of arguments to 'insert'")},
      {"return table.insert({}, 3, 'x')",
       err("ERR bad argument #2 to 'insert' (position out of bounds)")},
      {"local t = {1, 3} table.insert(t, 2, 2) table.insert(t, 4) return t",
       arr({integer(1), integer(2), integer(3), integer(4)})},
      {"return select('#', table.remove({}))", integer(0)},
      {"local t = {1, 2, 3} return {table.remove(t, 1), t[1], t[2], #t}",
       arr({integer(1), integer(2), integer(3), integer(2)})},
      {"return table.remove({1}, 5)", err("ERR bad argument #2 to 'remove' (position out of bounds)")},
      {"return table.concat({1, 2.5, 'x'}, '-')", bulk("1-2.5-x")},
      {"return table.concat({1, {}, 3})", err("ERR invalid value (at index 2) in table for 'concat'")},
      {"return table.concat({1, 2, 3}, ',', 2)", bulk("2,3")},
      {"local t = {3, 1, 2} table.sort(t) return t", arr({integer(1), integer(2), integer(3)})},
      {"local t = {'b', 'a', 'ab'} table.sort(t) return t", arr({bulk("a"), bulk("ab"), bulk("b")})},
      {"local t = {1, 3, 2} table.sort(t, function(a, b) return a > b end) return t",
       arr({integer(3), integer(2), integer(1)})},
      {"local t = {2, 1} pcall(table.sort, t, function() error('x') end) return t",
       arr({integer(2), integer(1)})},
      {"return table.sort({1}, 5)", err("ERR bad argument #2 to 'sort' (function expected, got number)")},
      {"local t = {3, 'a'} local ok, e = pcall(table.sort, t) "
       "return {e == 'attempt to compare string with number' or "
       "e == 'attempt to compare number with string', t[1], t[2]}",
       arr({integer(1), integer(3), bulk("a")})},
      {"return table.concat(5)", err("ERR bad argument #1 to 'concat' (table expected)")},
  };
  // All rows share one store, so bodies keep to local variables. The sort rows with a failing
  // comparison also check that the table keeps its old order: {2, 1} stays as it was. For {3, 'a'}
  // both wordings of the error are accepted, since which operand comes first depends on the sort.
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
}

TEST(ScriptNumberText, FifteenSignificantDigits) {
  // Digits are rounded to 15 before the form is chosen. 0.1 + 0.2 is stored as 0.30000000000000004
  // and prints as 0.3. 99999999999999.9 has exactly 15 digits and stays plain, while 1e14 + 0.5
  // needs 16, rounds to 1e14 and takes the exponent form. Small values stay plain at 1.5e-5 but
  // not at 1.5e-7. Whole values get no ".0", and negative zero loses its sign.
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {123456.789, "123456.789"},
      {1234567890123.45, "1234567890123.45"},
      {1.0 / 3, "0.333333333333333"},
      {1.5e-5, "0.000015"},
      {99999999999999.9, "99999999999999.9"},
      {1e14 + 0.5, "1e+14"},
      {1e15, "1e+15"},
      {1e100, "1e+100"},
      {9007199254740992.0, "9.00719925474099e+15"},
      {-1.5e-7, "-1.5e-07"},
      {100.0, "100"},
      {-0.0, "0"},
      {3.0, "3"},
      {123456789012345678901.0, "1.23456789012346e+20"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(format_script_number(x), want) << want;
  // Values without digits print as words, and infinity keeps its sign.
  EXPECT_EQ(format_script_number(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(format_script_number(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace tarvik::cache::testing
