// The scripts' string patterns (find, match, gmatch, gsub) and string.format: each case is a
// script body and the reply it must give. Errors reach the client as the library's own text.

#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

// Shared harness for the pattern and format tables: a test lists pairs of body and expected bytes
// and hands them to check, which runs each body through eval on the fixture's store and context.
// The bodies use local variables and call no store commands, so a case does not depend on the ones
// before it.
class ScriptStringsTest : public CacheFixture {
 protected:
  // Builds the argument list by hand instead of splitting a command line, so spaces, quotes and
  // newlines in a body reach the interpreter as one argument. The trailing "0" is the key count:
  // these scripts take no KEYS.
  std::string eval(const std::string& body) {
    ctx.now_ms = clock_ms;
    // Compares RESP2 bytes, so the Lua conversion rules shape the expected values: true becomes
    // integer 1, while false and nil become a null. That is why a body ending in "== nil" expects
    // integer(1), and why a failed pcall stored in a table shows up as kNil. A script that returns
    // several values without braces answers with the first alone, so the date pattern with three
    // captures gives just "2024".
    return store.execute(ctx, Argv{"EVAL", body, "0"}).reply.encoded(2);
  }
  // Takes a span so that each test can pass its local array whatever its length.
  void check(std::span<const std::pair<std::string, std::string>> cases) {
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the streamed
    // body tells which row failed.
    for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
  }
};

// Positions count from 1 and the end is inclusive, so an empty match ends one before it starts: an
// empty pattern sought from 4 in 'abc' gives 4 and 3, while a start of 10 lies past the end and
// gives nil. A negative start counts from the end, so -1 in 'abc' means 3. An empty capture yields
// a position instead of text: '()ll()' on 'hello' gives 3 and 5, the second being the place just
// after the match.
TEST_F(ScriptStringsTest, FindAndMatch) {
  // Backslashes are doubled for C++, so Lua sees \233, a decimal escape for the byte 0xE9 on the
  // expected side; the classes treat it as no letter. The pattern 'a)' tells two paths apart: find
  // takes it literally and answers 1 and 2, while match parses it and reports the stray bracket.
  // In the frontier case the search starts at 5, the opening bracket, and %f[%a] holds at 6, where
  // a letter follows a non-letter, so 'quick' spans 6 to 10.
  const std::pair<std::string, std::string> cases[] = {
      {"return {string.find('hello', 'l')}", arr({integer(3), integer(3)})},
      {"return {string.find('a.b', '.', 1, true)}", arr({integer(2), integer(2)})},
      {"return {string.find('a.b', '.', 1, 0)}", arr({integer(2), integer(2)})},  // any true value asks plain
      {"return string.find('abc', '', 10) == nil", integer(1)},
      {"return {string.find('abc', '', 4)}", arr({integer(4), integer(3)})},
      {"return {string.find('abc', 'c', -1)}", arr({integer(3), integer(3)})},
      {"return {string.find('hello', '(l+)')}", arr({integer(3), integer(4), bulk("ll")})},
      {"return select('#', string.find('hello', 'l+'))", integer(2)},
      {"return {string.find('a)', 'a)')}", arr({integer(1), integer(2)})},
      {"return {string.match('key=value', '(%w+)=(%w+)')}", arr({bulk("key"), bulk("value")})},
      {"return {string.match('hello', '()ll()')}", arr({integer(3), integer(5)})},
      {"return string.match('abc', '(a')", bulk("")},
      {"return string.match('THE (quick) fox', '%((%a+)%)')", bulk("quick")},
      {"return string.match('x = f(a(b)c)', '%b()')", bulk("(a(b)c)")},
      {"return {string.find('THE (quick) fox', '%f[%a]%a+', 5)}", arr({integer(6), integer(10)})},
      {"return string.match('  trim  ', '^%s*(.-)%s*$')", bulk("trim")},
      {"return string.match('abcabc', '(abc)%1')", bulk("abc")},
      {"return string.match('2024-01-05', '(%d+)-(%d+)-(%d+)$')", bulk("2024")},
      {"return string.match('a]b', '[]]')", bulk("]")},
      {"return string.match('x-y', '[%-]')", bulk("-")},
      {"return string.match('hello', '[^aeiou]+', 2)", bulk("ll")},
      {"return string.match('ab', '^b') == nil", integer(1)},
      {"return string.match('a$b', 'a$b')", bulk("a$b")},
      {"return string.match('agb', '%g')", bulk("g")},  // no %g class: a plain g
      {"return string.match('\\233', '%a') == nil", integer(1)},
      {"return string.match('\\233', '%A')", bulk("\xe9")},
      {"return string.match('aaa', 'a-b') == nil", integer(1)},
      {"return string.match('aaab', 'a-b')", bulk("aaab")},
      {"return string.match('x', 'x?y?z?')", bulk("x")},
      {"return ('hello'):find('ll')", integer(3)},
      {"return string.find(12345, 34)", integer(3)},
      {"return string.find('a', '%')", err("ERR malformed pattern (ends with '%')")},
      {"return string.find('a', '[a')", err("ERR malformed pattern (missing ']')")},
      {"return string.find('a', '[a%')", err("ERR malformed pattern (missing ']')")},
      {"return string.match('a', 'a)')", err("ERR invalid pattern capture")},
      {"return string.find('a', '%b(')", err("ERR missing arguments to '%b'")},
      {"return string.find('a', '%fa')", err("ERR missing '[' after '%f' in pattern")},
      {"return string.find('a', string.rep('()', 33))", err("ERR too many captures")},
      {"return string.find(string.rep('a', 300), string.rep('a?', 300))", err("ERR pattern too complex")},
      {"return string.match('aa', '(a)%2')", err("ERR invalid capture index %2")},
      {"return string.match('aa', '%0')", err("ERR invalid capture index %0")},
      // A faulty item that is never reached is no error.
      {"return string.find('abc', 'x%') == nil", integer(1)},
      {"return string.find({}, 'a')", err("ERR bad argument to 'find' (string expected, got table)")},
      {"return string.match('a', 'a', {})", err("ERR bad argument to 'match' (number expected, got table)")},
  };
  check(cases);
}

// The second result of gsub counts matches, not changes: a table entry of false, or a function
// returning nothing, keeps the matched text yet still adds to the count. An empty pattern matches
// before each byte and once at the end, so 'abc' gives four matches and "-a-b-c-". In gmatch as in
// gsub, a leading ^ ties the pattern to the start of the subject, so 'one two' yields one word.
TEST_F(ScriptStringsTest, GmatchAndGsub) {
  // Without captures in the pattern, %1 in a replacement means the whole match, while %2 is an
  // error. The replacement's type is checked even when nothing can be replaced: the last row has
  // no match and a limit of 0 and still fails on nil. An error caught by pcall has no "ERR " in
  // front; that prefix appears when the error becomes the script's reply.
  const std::pair<std::string, std::string> cases[] = {
      {"local t = {} for w in string.gmatch('one two', '%a+') do t[#t + 1] = w end return t",
       arr({bulk("one"), bulk("two")})},
      {"local t = {} for w in string.gmatch('one two', '^%a+') do t[#t + 1] = w end return t", arr({bulk("one")})},
      {"local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end return t",
       arr({bulk("a1"), bulk("b2")})},
      {"local n = 0 for w in string.gmatch('abc', '') do n = n + 1 end return n", integer(4)},
      // A malformed pattern fails at the first call of the iterator, not before.
      {"local it = string.gmatch('a', '[') local ok, e = pcall(it) return e", bulk("malformed pattern (missing ']')")},
      {"return {string.gsub('hello world', 'o', '0')}", arr({bulk("hell0 w0rld"), integer(2)})},
      {"return {string.gsub('abc', '%w', '%0%0')}", arr({bulk("aabbcc"), integer(3)})},
      {"return {string.gsub('abc', '', '-')}", arr({bulk("-a-b-c-"), integer(4)})},
      {"return {string.gsub('hello', 'l', {l = false})}", arr({bulk("hello"), integer(2)})},
      {"return {string.gsub('hello', '(l)', {l = 'L'})}", arr({bulk("heLLo"), integer(2)})},
      {"return {string.gsub('abc', '%w', '%1')}", arr({bulk("abc"), integer(3)})},
      {"return {string.gsub('hello world', '(%w+) (%w+)', '%2 %1')}", arr({bulk("world hello"), integer(1)})},
      {"return {string.gsub('abc', 'b', '100%')}", arr({bulk("a100%c"), integer(1)})},
      {"return {string.gsub('abc', '()b', '%1')}", arr({bulk("a2c"), integer(1)})},
      {"return {string.gsub('aaa', 'a', 'b', 2)}", arr({bulk("bba"), integer(2)})},
      {"return {string.gsub('aaa', 'a', 'b', 0)}", arr({bulk("aaa"), integer(0)})},
      {"return {string.gsub('aaa', '^a', 'b')}", arr({bulk("baa"), integer(1)})},
      {"return {string.gsub('x', 'x', 1.5)}", arr({bulk("1.5"), integer(1)})},
      {"return {string.gsub('a b', '%w', function(w) return w:upper() end)}", arr({bulk("A B"), integer(2)})},
      {"return {string.gsub('a b', '%w', function(w) return 2.0 end)}", arr({bulk("2 2"), integer(2)})},
      {"return {string.gsub('a b', '%w', function() end)}", arr({bulk("a b"), integer(2)})},
      {"return string.gsub('a', 'a', function() return {} end)", err("ERR invalid replacement value (a table)")},
      // Every match is found before the function runs: a pattern fault wins over the function.
      {"local n = 0 local ok = pcall(string.gsub, 'aa', 'a%', function() n = n + 1 end) return {ok, n}",
       arr({kNil, integer(0)})},
      {"return string.gsub('abc', 'b', '%2')", err("ERR invalid capture index %2")},
      {"return string.gsub('abc', 'b', '%x')", err("ERR invalid use of '%' in replacement string")},
      {"return string.gsub('abc', 'b', true)",
       err("ERR bad argument #3 to 'gsub' (string/function/table expected, got boolean)")},
      {"return string.gsub('abc', 'z', nil, 0)",
       err("ERR bad argument #3 to 'gsub' (string/function/table expected, got nil)")},
  };
  check(cases);
}

TEST_F(ScriptStringsTest, Format) {
  // Argument numbers in the errors count the format string as the first, so a lone %d with no
  // value complains about #2. %x reads a negative integer as 64-bit two's complement, hence
  // sixteen f digits for -1. %g turns to exponent form once the exponent reaches the precision, 6
  // by default: 1e5 prints as 100000 but 1e6 as 1e+06.
  const std::pair<std::string, std::string> cases[] = {
      {"return string.format('%5.2f|%-5d|%05d', 3.14159, 42, -42)", bulk(" 3.14|42   |-0042")},
      {"return string.format('%x %X %#x %#X %o %#o', 255, 255, 255, 255, 8, 8)", bulk("ff FF 0xff 0xFF 10 010")},
      {"return string.format('%x', -1)", bulk("ffffffffffffffff")},
      {"return string.format('%#08x|%#x', 255, 0)", bulk("00000xff|0")},
      {"return string.format('%e', 12345.678)", bulk("1.234568e+04")},
      {"return string.format('%.2E', 0.000123)", bulk("1.23E-04")},
      {"return string.format('%e|%E|%f|%+f|%g', 1/0, -1/0, 0/0, 1/0, -1/0)", bulk("inf|-INF|NaN|+inf|-inf")},
      {"return string.format('%g %g %g %g', 1e6, 1e5, 1e-4, 1e-5)", bulk("1e+06 100000 0.0001 1e-05")},
      {"return string.format('%#g|%g|%+g|%g', 0.5, 0, 0, 9.9999999e-5)", bulk("0.500000|0|+0|1e-04")},
      {"return string.format('%.3g|%.0g|%G', 3.14159, 123, 1e-10)", bulk("3.14|1e+02|1E-10")},
      {"return string.format('%.3d|%+d|% d', 5, 5, 5)", bulk("005|+5| 5")},
      {"return string.format('%d', -9223372036854775807 - 1)", bulk("-9223372036854775808")},
      {"return string.format('%d|%d|%i', 3.9, '3.9', -2.5)", bulk("3|3|-2")},
      {"return string.format('%.2f|%.0f|%.0f|%05.1f', '2.5', 2.5, 3.5, -2.5)", bulk("2.50|2|4|-02.5")},
      {"return string.format('%u|%c|%c', -5, 65, 321)", bulk("0|A|A")},
      {"return string.format('%s|%s|%s|%.2s|%s|%s', nil, true, {}, 'abc', 0.1, 7)", bulk("nil|true|table|ab|0.1|7")},
      {"return string.format('%5s|%-5s|%05s', 'a', 'b', 'c')", bulk("    a|b    |    c")},
      {"return string.format('%q', 'a\\34b\\n')", bulk("\"a\\\"b\\n\"")},
      {"return string.format('%q', 'x\\0\\r\\\\')", bulk("\"x\\0\\r\\\\\"")},
      {"return string.format('%q|%q', 5, 1.5)", bulk("\"5\"|\"1.5\"")},
      {"return string.format('100%% %s', 'sure')", bulk("100% sure")},
      {"return string.format(12)", bulk("12")},
      {"return #string.format('%.99999f', 1)", integer(65537)},
      {"return string.format('%d', 'x')", err("ERR bad argument to 'format' (number expected, got string)")},
      {"return string.format('%d')", err("ERR bad argument #2 to 'format' (number expected, got nil)")},
      {"return string.format('%s %f', 1, {})", err("ERR bad argument #3 to 'format' (number expected, got table)")},
      {"return string.format('%f', 'x')", err("ERR bad argument to 'format' (number expected, got string)")},
      {"return string.format('%x')", err("ERR bad argument to 'format' (number expected, got nil)")},
      {"return string.format('%q', {})", err("ERR bad argument to 'format' (string expected, got table)")},
      {"return string.format({})", err("ERR bad argument to 'format' (string expected, got table)")},
      {"return string.format('%y', 1)", err("ERR invalid option '%y' to 'format'")},
      {"return string.format('abc%')", err("ERR invalid option '%' to 'format'")},
      {"return string.format('%5')", err("ERR invalid option '%' to 'format'")},
      {"return string.format('%5%')", err("ERR invalid option '%%' to 'format'")},
  };
  check(cases);
}

}  // namespace
}  // namespace tarvik::cache::testing
