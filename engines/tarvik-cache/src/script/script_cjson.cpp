// cjson: script values to compact JSON text and back, through the system JSON reader and
// writer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "args.hpp"
#include "script_run.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::cache {

namespace {

using json::JsonObject;
using json::JsonValue;

// The outermost value has depth 0, so depth 1000 still passes and 1001 is the first refused.
constexpr int kMaxEncodeDepth = 1000;

// Call this only on strings: lua_tolstring rewrites a number in place, which would upset lua_next
// if it were a key. The explicit length keeps embedded zero bytes.
std::string lua_bytes(lua_State* L, int idx) {
  std::size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  return std::string(s, n);
}

const char* type_of(lua_State* L, int idx) { return lua_typename(L, lua_type(L, idx)); }

// The value at idx as JSON; false with the error text set on failure. null_idx is the
// sentinel's stack index, or 0 when the sentinel is not a table.
bool to_json(lua_State* L, int idx, int null_idx, int depth, JsonValue& out, std::string& error) {
  // The pushes below would shift a relative index such as the -1 used by the recursive calls.
  idx = lua_absindex(L, idx);
  if (depth > kMaxEncodeDepth) {
    error = "Cannot serialise, excessive nesting (1001)";
    return false;
  }
  switch (lua_type(L, idx)) {
    case LUA_TNIL: out = JsonValue(nullptr); return true;
    case LUA_TBOOLEAN: out = JsonValue(static_cast<bool>(lua_toboolean(L, idx))); return true;
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) {
        out = JsonValue(static_cast<std::int64_t>(lua_tointeger(L, idx)));
        return true;
      }
      if (!std::isfinite(lua_tonumber(L, idx))) {
        error = "Cannot serialise number: must not be NaN or Infinity";
        return false;
      }
      out = JsonValue(static_cast<double>(lua_tonumber(L, idx)));
      return true;
    case LUA_TSTRING: out = JsonValue(lossy_utf8(lua_bytes(L, idx))); return true;
    case LUA_TTABLE: break;
    default:
      error = std::string("Cannot serialise ") + type_of(L, idx) + ": type not supported";
      return false;
  }
  // The sentinel is recognised by identity, before its contents are looked at; as an ordinary
  // empty table it would come out as {}.
  if (null_idx != 0 && lua_rawequal(L, idx, null_idx)) {
    out = JsonValue(nullptr);
    return true;
  }
  // Each open level leaves its table, key or value on the Lua stack while it recurses, so room is
  // requested per level. lua_checkstack reports failure instead of raising, which lets the error
  // return through the normal path.
  if (!lua_checkstack(L, 4)) {
    error = "Cannot serialise, excessive nesting (1001)";
    return false;
  }
  // A table whose keys are all positive integers is an array up to its largest key, the holes
  // written as null, as scripts written for Redis read them back; one mostly made of holes is
  // refused rather than written out at the length of its largest key.
  lua_Integer entries = 0, largest = 0;
  bool array = true;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    ++entries;
    // One key that is not a positive integer makes the whole table an object; the string "1"
    // counts as such a key.
    if (lua_isinteger(L, -2) && lua_tointeger(L, -2) >= 1)
      largest = std::max(largest, static_cast<lua_Integer>(lua_tointeger(L, -2)));
    else
      array = false;
    lua_pop(L, 1);
  }
  // An empty table gives no hint of its kind and becomes {}, so a decoded [] does not encode back
  // to [].
  if (entries == 0) {
    out = JsonValue(JsonObject());
    return true;
  }
  if (array) {
    // Keys 1 and 11 alone are refused, as 11 exceeds both 2 * 2 and 10. A single key 10 passes and
    // is written with nine nulls before it. This also bounds the reserve below to the larger of 10
    // and twice the entry count.
    if (largest > entries * 2 && largest > 10) {
      error = "Cannot serialise table: excessively sparse array";
      return false;
    }
    JsonValue::Array items;
    items.reserve(static_cast<std::size_t>(largest));
    for (lua_Integer k = 1; k <= largest; ++k) {
      // A hole is pushed as nil, which the recursive call turns into null.
      lua_rawgeti(L, idx, k);
      JsonValue v;
      bool ok = to_json(L, -1, null_idx, depth + 1, v, error);
      lua_pop(L, 1);
      if (!ok) return false;
      items.push_back(std::move(v));
    }
    out = JsonValue(std::move(items));
    return true;
  }
  JsonObject obj;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    std::string key;
    switch (lua_type(L, -2)) {
      case LUA_TNUMBER:
        // The number is formatted from its value, not with lua_tolstring, because changing the key
        // in place would break the lua_next walk.
        key = lua_isinteger(L, -2) ? std::to_string(lua_tointeger(L, -2))
                                   : format_script_number(lua_tonumber(L, -2));
        break;
      case LUA_TSTRING: key = lossy_utf8(lua_bytes(L, -2)); break;
      default:
        error = std::string("Cannot serialise ") + type_of(L, -2) +
                ": table key must be a number or string";
        // Drops both key and value, so an early return leaves the stack as it was found.
        lua_pop(L, 2);
        return false;
    }
    JsonValue v;
    if (!to_json(L, -1, null_idx, depth + 1, v, error)) {
      lua_pop(L, 2);
      return false;
    }
    obj.set(std::move(key), std::move(v));
    // Only the value goes; lua_next needs the key to find the next entry.
    lua_pop(L, 1);
  }
  out = JsonValue(std::move(obj));
  return true;
}

int cjson_encode(lua_State* L) {
  // A missing argument becomes nil here and so encodes as null.
  lua_settop(L, 1);
  push_script_globals_store(L);
  lua_pushliteral(L, "__cjson_null");
  lua_rawget(L, -2);
  int null_idx = lua_type(L, -1) == LUA_TTABLE ? lua_gettop(L) : 0;
  bool ok = false;
  {
    JsonValue v;
    std::string error;
    ok = to_json(L, 1, null_idx, 0, v, error);
    std::string text = ok ? v.dump() : error;
    lua_pushlstring(L, text.data(), text.size());
  }
  // lua_error does not return and, in a Lua built as C, jumps over C++ destructors. The JSON value
  // and strings are therefore confined to the block above, with the message already copied to the
  // Lua stack.
  if (!ok) return lua_error(L);
  return 1;
}

// Leaves exactly one new value on the stack, which the array and object cases rely on when they
// store a child by relative index.
void push_json(lua_State* L, const JsonValue& v, int null_idx) {
  luaL_checkstack(L, 3, "JSON nested too deeply");
  using K = JsonValue::Kind;
  switch (v.kind()) {
    case K::Null:
      // Without a sentinel a null becomes nil, so an object field holding it vanishes and an array
      // gets a hole.
      if (null_idx) lua_pushvalue(L, null_idx);
      else lua_pushnil(L);
      return;
    case K::Bool: lua_pushboolean(L, v.as_bool()); return;
    case K::U64:
      // Lua integers are signed 64-bit, so 9223372036854775807 stays an integer while
      // 9223372036854775808 becomes a float, and larger values may lose low digits.
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        lua_pushnumber(L, static_cast<double>(v.as_u64()));
      else lua_pushinteger(L, static_cast<lua_Integer>(v.as_u64()));
      return;
    case K::I64: lua_pushinteger(L, v.as_i64()); return;
    case K::F64: lua_pushnumber(L, v.as_f64()); return;
    case K::String: lua_pushlstring(L, v.as_string().data(), v.as_string().size()); return;
    case K::Array: {
      const auto& items = v.as_array();
      lua_createtable(L, static_cast<int>(items.size()), 0);
      lua_Integer k = 0;
      for (const auto& item : items) {
        push_json(L, item, null_idx);
        lua_rawseti(L, -2, ++k);
      }
      return;
    }
    case K::Object: {
      lua_createtable(L, 0, static_cast<int>(v.as_object().size()));
      for (const auto& m : v.as_object()) {
        lua_pushlstring(L, m.key.data(), m.key.size());
        push_json(L, m.value, null_idx);
        // Pops key and value, leaving the table on top for the next member.
        lua_rawset(L, -3);
      }
      return;
    }
  }
}

int cjson_decode(lua_State* L) {
  lua_settop(L, 1);
  int t = lua_type(L, 1);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    lua_pushfstring(L, "bad argument to 'decode' (string expected, got %s)",
                    lua_typename(L, t == LUA_TNONE ? LUA_TNIL : t));
    return lua_error(L);
  }
  // The copy stays on the stack during parsing, which keeps the bytes behind s alive.
  lua_pushvalue(L, 1);
  std::size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);  // a number becomes its text on the copy
  push_script_globals_store(L);
  lua_pushliteral(L, "__cjson_null");
  lua_rawget(L, -2);
  // Index 0 means no sentinel, and push_json then gives nil for null. Any value other than nil is
  // accepted here, whereas encode requires a table.
  int null_idx = lua_isnil(L, -1) ? 0 : lua_gettop(L);
  bool ok = false;
  {
    auto parsed = json::parse_json_value(std::string_view(s, n));
    ok = parsed.has_value();
    if (ok) {
      push_json(L, *parsed, null_idx);
    } else {
      std::string text = "Expected value but found invalid token: " + parsed.error().to_string();
      lua_pushlstring(L, text.data(), text.size());
    }
  }
  if (!ok) return lua_error(L);
  return 1;
}

// Accepts any arguments, changes nothing and returns no values, so scripts that tune these
// settings keep running with the fixed behaviour above.
int cjson_option(lua_State*) { return 0; }

}  // namespace

// One table serves as both cjson.null and __cjson_null, and that shared identity is what lets
// encode recognise a null that a script took from either name.
void install_script_cjson(lua_State* L) {
  lua_newtable(L);  // the null sentinel
  lua_newtable(L);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "null");
  lua_pushvalue(L, -2);
  lua_setglobal(L, "__cjson_null");
  lua_pushcfunction(L, cjson_encode);
  lua_setfield(L, -2, "encode");
  lua_pushcfunction(L, cjson_decode);
  lua_setfield(L, -2, "decode");
  for (const char* name : {"encode_sparse_array", "encode_max_depth", "decode_max_depth",
                           "encode_number_precision", "encode_keep_buffer",
                           "encode_invalid_numbers", "decode_invalid_numbers",
                           "encode_empty_table_as_object", "decode_array_with_array_mt"}) {
    lua_pushcfunction(L, cjson_option);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, "cjson");
  // Removes the sentinel left from the first step, so the stack ends at the height it started.
  lua_pop(L, 1);
}

}  // namespace tarvik::cache
