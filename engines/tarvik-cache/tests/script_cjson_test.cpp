// cjson inside scripts: the mapping of script values to JSON and back, its limits and texts.

#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

// Runs script bodies through the command path, so what a test sees has passed both cjson and the
// conversion of a script's result to a reply.
class ScriptCjsonTest : public CacheFixture {
 protected:
  // The "0" says the script gets no keys. Script failures come back as encoded error replies, so
  // tables can list them beside ordinary results.
  std::string eval(const std::string& body) {
    // Copies the fixture's clock into the context before the command runs, so the script executes
    // at the time the test has set.
    ctx.now_ms = clock_ms;
    return store.execute(ctx, Argv{"EVAL", body, "0"}).reply.encoded(2);
  }
};

TEST_F(ScriptCjsonTest, EncodeTable) {
  // Bodies are escaped twice, first by C++ and then by Lua: '\\255' reaches Lua as \255 and
  // becomes one 0xFF byte. Keys 1 and 3 still make an array, but 1 and 20 would be 18 holes out of
  // 20 places. A key of 0 or 1.5 makes an object instead, its keys written as strings. For
  // nesting, 1000 wraps give 1000 bracket pairs plus the innermost {}, so 2002 characters; one
  // more wrap is refused, and a table holding itself ends in the same error.
  const std::pair<std::string, std::string> cases[] = {
      {"return cjson.encode({})", bulk("{}")},
      {"return cjson.encode({1, 2, 3})", bulk("[1,2,3]")},
      // Integer keys make an array with null in the holes, unless holes are most of it.
      {"return cjson.encode({[1] = 'a', [3] = 'c'})", bulk(R"(["a",null,"c"])")},
      {"return cjson.encode({[1] = 1, [20] = 2})", err("ERR Cannot serialise table: excessively sparse array")},
      {"return cjson.encode({[0] = 'a', [1] = 'b'})", bulk(R"({"0":"a","1":"b"})")},
      {"return cjson.encode({b = 1, a = 2})", bulk(R"({"a":2,"b":1})")},
      {"return cjson.encode(5.0)", bulk("5.0")},
      {"return cjson.encode(5)", bulk("5")},
      {"return cjson.encode(0.1)", bulk("0.1")},
      {"return cjson.encode(1e300)", bulk("1e+300")},
      {"return cjson.encode({1e15, -0.0, 1.5e-7, 0.00001, 1e16})",
       bulk("[1000000000000000.0,-0.0,1.5e-7,0.00001,1e+16]")},
      {"return cjson.encode({[1.5] = 1, [2] = 2})", bulk(R"({"1.5":1,"2":2})")},
      {"return cjson.encode('\\255')", bulk("\"\xef\xbf\xbd\"")},
      {"return cjson.encode('a\"\\\\/\\n\\1')", bulk("\"a\\\"\\\\/\\n\\u0001\"")},
      {"return cjson.encode(1/0)", err("ERR Cannot serialise number: must not be NaN or Infinity")},
      {"return cjson.encode(cjson.null)", bulk("null")},
      {"return cjson.encode({cjson.null})", bulk("[null]")},
      {"local t = {cjson.null} __cjson_null = nil return cjson.encode(t)",
       err("ERR user_script:1: Attempt to modify a readonly table")},
      {"return cjson.encode(tostring)", err("ERR Cannot serialise function: type not supported")},
      {"return cjson.encode({[true] = 1})",
       err("ERR Cannot serialise boolean: table key must be a number or string")},
      {"local t = {} t[1] = t return cjson.encode(t)",
       err("ERR Cannot serialise, excessive nesting (1001)")},
      {"local t = {} for i = 1, 1000 do t = {t} end return #cjson.encode(t)", integer(2002)},
      {"local t = {} for i = 1, 1001 do t = {t} end return cjson.encode(t)",
       err("ERR Cannot serialise, excessive nesting (1001)")},
      {"return cjson.encode_keep_buffer(false)", kNil},
  };
  // The body is printed on failure, since the reply bytes alone do not tell which row missed.
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
}

TEST_F(ScriptCjsonTest, DecodeTable) {
  // A JSON null becomes cjson.null, since a nil would leave a hole in the Lua table.
  // 12345678901234567890 is past the largest 64-bit integer and so reads as a float, as does 1.0
  // because of its fraction. In the round trip, same walks both tables: the first loop finds
  // missing or changed entries, the second finds extra ones that the first cannot see.
  const std::pair<std::string, std::string> cases[] = {
      {"local t = cjson.decode('[1, 2.5, \"x\", null]') "
       "return {math.type(t[1]), tostring(t[2]), t[3], t[4] == cjson.null}",
       arr({bulk("integer"), bulk("2.5"), bulk("x"), integer(1)})},
      {"return type(cjson.decode('{\"1\": 5}')['1'])", bulk("number")},
      {"return math.type(cjson.decode('12345678901234567890'))", bulk("float")},
      {"return math.type(cjson.decode('1.0'))", bulk("float")},
      {"__cjson_null = nil local t = cjson.decode('[1, null, 3]') return {t[2] == nil, t[3]}",
       err("ERR user_script:1: Attempt to modify a readonly table")},
      {"return cjson.decode()", err("ERR bad argument to 'decode' (string expected, got nil)")},
      // What a script encodes reads back as the same table.
      {"local function same(a, b) "
       "  if type(a) ~= type(b) then return false end "
       "  if type(a) ~= 'table' then return a == b end "
       "  for k, v in pairs(a) do if not same(v, b[k]) then return false end end "
       "  for k in pairs(b) do if a[k] == nil then return false end end "
       "  return true end "
       "local t = {name = 'x', n = 42, f = 2.5, neg = -7, list = {1, 2, 3, {a = 'b'}}, "
       "  map = {k = 'v', inner = {1, 'two'}}, s = 'q\"\\\\', big = 2^53, tiny = 1e-9} "
       "return same(t, cjson.decode(cjson.encode(t))) and 1 or 0",
       integer(1)},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
  // Trailing text, empty input and 128 nested arrays share one error prefix; the rest of the
  // message is left unpinned.
  for (const char* bad : {"return cjson.decode('[1] x')", "return cjson.decode('')",
                          "return cjson.decode(string.rep('[', 128) .. string.rep(']', 128))"})
    EXPECT_TRUE(eval(bad).starts_with("-ERR Expected value but found invalid token: ")) << bad;
  // One level less than the refused 128 is accepted, so decoding stops far earlier than encoding
  // does. Comparing with nil inside the script returns a plain true, which arrives as 1, instead
  // of sending the nested table back as a reply.
  EXPECT_EQ(eval("return cjson.decode(string.rep('[', 127) .. string.rep(']', 127)) ~= nil"),
            integer(1));
}

}  // namespace
}  // namespace tarvik::cache::testing
