// The scripts' own standard library: what replaces or adds to the interpreter's globals.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <algorithm>
#include <string>
#include <vector>

#include "args.hpp"
#include "script_run.hpp"

namespace tarvik::cache {

namespace {

// The library's loops over a script's data look at the time limit and SCRIPT KILL every so
// many steps, as the interpreter's step hook does between instructions: one call over a large
// table, or a loop of such calls, would otherwise run on unchecked.
constexpr std::uint64_t kStepsBetweenLooks = 4096;
// Raising leaves the calling C function at once, and a Lua error can jump past C++ destructors, so
// callers use this where no local string or vector is alive.
void stop_if_due(lua_State* L) {
  if (script_run_of(L)->should_stop()) raise_script_stop(L);
}

// A fixed set of six characters, so the result depends on neither the locale nor the sign of char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, which must outlive it. Text that is all spaces
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal floating-point number (or inf/infinity/nan in any case), whole text.
std::optional<double> decimal_float(std::string_view s) {
  // The shape is checked by hand before strtod sees the text, because strtod alone would also take
  // hexadecimal, leading spaces and a valid prefix of a longer text. "-1.5e3" passes and gives
  // -1500, while "0x10" stops at the x and "1e" has no exponent digits, so both give nullopt.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string lower = lower_ascii(body);
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    double v = lower == "nan" ? std::numeric_limits<double>::quiet_NaN()
                              : std::numeric_limits<double>::infinity();
    return (!s.empty() && s[0] == '-') ? -v : v;
  }
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point are enough: ".5" and "5." pass, while "." and the empty
  // text do not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

std::int64_t truncate_float(double x) {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // settled before the cast: NaN becomes 0 and the rest clamp to the ends of the range.
  if (std::isnan(x)) return 0;
  // The literal has no exact double and rounds to 2^63, the first value that no longer fits, so >=
  // is the right test.
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// An integer in the base, whole text with an optional sign, within the signed 64-bit range.
std::optional<std::int64_t> based_integer(std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The wider type lets the limit be tested after each digit. v is at most 2^63 before a step, so
  // multiplying by a base up to 36 and adding a digit cannot overflow 128 bits.
  unsigned __int128 v = 0;
  for (char c : s) {
    // Any character that is not a letter or digit maps to 99, which is above all the bases in use
    // and so ends the parse as a failure.
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // The magnitude 2^63 exists only with a minus sign: "-9223372036854775808" is accepted and the
  // same digits without the sign are refused.
  if (!neg && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  // Negating in unsigned arithmetic lets a magnitude of 2^63 come out as the smallest integer
  // without signed overflow.
  return neg ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v))
             : static_cast<std::int64_t>(v);
}

// A missing argument reads as nil.
const char* type_name(lua_State* L, int idx) {
  // lua_typename would call a missing argument "no value", so LUA_TNONE is turned into nil first.
  int t = lua_type(L, idx);
  return lua_typename(L, t == LUA_TNONE ? LUA_TNIL : t);
}

// Reads argument idx as an integer; on failure pushes the message and answers false.
bool arg_integer(lua_State* L, int idx, const char* name, std::int64_t& out) {
  // Floats are truncated toward zero, and strings are read as decimal numbers and then truncated,
  // so " 3.9 " gives 3. Nothing is pushed on success, which callers rely on when they address the
  // stack top or have a buffer open.
  int t = lua_type(L, idx);
  if (t == LUA_TNUMBER) {
    out = lua_isinteger(L, idx) ? lua_tointeger(L, idx) : truncate_float(lua_tonumber(L, idx));
    return true;
  }
  if (t == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    std::string_view text(s, n);
    if (valid_utf8(text))
      if (auto v = decimal_float(trim(text))) {
        out = truncate_float(*v);
        return true;
      }
  }
  lua_pushfstring(L, "bad argument to '%s' (number expected, got %s)", name, type_name(L, idx));
  return false;
}

// A macro because the return must leave the calling function. It expands to a declaration and an
// if, so it needs a block of its own inside a switch case and cannot be the sole statement of an
// unbraced if. The lua_error raises the message arg_integer has just pushed.
#define ARG_INTEGER(L, idx, name, var) \
  std::int64_t var = 0;                \
  if (!arg_integer(L, idx, name, var)) return lua_error(L)

// Without a base, numbers pass through and strings are tried as a decimal integer, then as 0x
// hexadecimal, then as a decimal float. With a base, the first argument must be a string, so
// tonumber(10, 16) is nil. Text that does not parse gives nil rather than an error.
int script_tonumber(lua_State* L) {
  if (lua_isnoneornil(L, 2)) {
    if (lua_type(L, 1) == LUA_TNUMBER) {
      lua_pushvalue(L, 1);
      return 1;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
      lua_pushnil(L);
      return 1;
    }
    // The outcome is held in plain variables so that the std::string in the block below is gone
    // before the result is pushed.
    int kind = 0;  // 0 nil, 1 integer, 2 float
    std::int64_t iv = 0;
    double fv = 0;
    {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, 1, &n);
      std::string text = lossy_utf8(std::string_view(s, n));
      std::string_view t = trim(text);
      if (auto v = based_integer(t, 10); v && t.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos) {
        kind = 1, iv = *v;
      } else if (t.size() >= 2 && (t.starts_with("0x") || t.starts_with("0X"))) {
        // Text with a 0x prefix is settled here: if its digits are bad or out of range the result
        // stays nil and the float branch is not tried.
        if (auto h = based_integer(t.substr(2), 16)) kind = 1, iv = *h;
      } else if (auto f = decimal_float(t)) {
        // A whole value below 9e15 becomes an integer, so "1e3" gives 1000 and "3.0" gives 3.
        // "1e16", inf and nan stay floats.
        if (std::trunc(*f) == *f && std::fabs(*f) < 9e15) kind = 1, iv = static_cast<std::int64_t>(*f);
        else kind = 2, fv = *f;
      }
    }
    if (kind == 1) lua_pushinteger(L, iv);
    else if (kind == 2) lua_pushnumber(L, fv);
    else lua_pushnil(L);
    return 1;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  // The base is read and checked before any std::string is made, since both failures raise.
  ARG_INTEGER(L, 2, "tonumber", base);
  if (base < 2 || base > 36) {
    lua_pushliteral(L, "bad argument #2 to 'tonumber' (base out of range)");
    return lua_error(L);
  }
  std::optional<std::int64_t> v;
  {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, 1, &n);
    std::string text = lossy_utf8(std::string_view(s, n));
    v = based_integer(trim(text), static_cast<int>(base));
  }
  if (v) lua_pushinteger(L, *v);
  else lua_pushnil(L);
  return 1;
}

int script_loadstring(lua_State* L) {
  // With a function under this name, a script that calls it gets this message instead of the
  // interpreter's complaint about calling a nil value.
  lua_pushliteral(L, "loadstring is not available in scripts");
  return lua_error(L);
}

// --- bit: 32-bit operations on the low bits of each operand ---

bool bit_operand(lua_State* L, int idx, std::int32_t& out) {
  std::int64_t v = 0;
  if (!arg_integer(L, idx, "bit", v)) return false;
  // Going through uint32_t keeps the low 32 bits, so 4294967295 and -1 are the same operand.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

#define BIT_OPERAND(L, idx, var) \
  std::int32_t var = 0;          \
  if (!bit_operand(L, idx, var)) return lua_error(L)

int push_bit(lua_State* L, std::uint32_t v) {
  // Results are handed back as signed 32-bit values: bnot(0) is -1, not 4294967295.
  lua_pushinteger(L, static_cast<std::int32_t>(v));
  return 1;
}

int bit_tobit(lua_State* L) {
  BIT_OPERAND(L, 1, x);
  return push_bit(L, static_cast<std::uint32_t>(x));
}
int bit_bnot(lua_State* L) {
  BIT_OPERAND(L, 1, x);
  return push_bit(L, ~static_cast<std::uint32_t>(x));
}
template <int Op>
int bit_fold(lua_State* L) {
  // The first operand is required, and with it alone the fold returns that operand cut to 32 bits.
  // Op selects and (0), or (1) or xor (2).
  BIT_OPERAND(L, 1, first);
  auto acc = static_cast<std::uint32_t>(first);
  for (int i = 2, n = lua_gettop(L); i <= n; ++i) {
    BIT_OPERAND(L, i, x);
    auto u = static_cast<std::uint32_t>(x);
    acc = Op == 0 ? (acc & u) : Op == 1 ? (acc | u) : (acc ^ u);
  }
  return push_bit(L, acc);
}
template <int Op>
int bit_shift(lua_State* L) {
  BIT_OPERAND(L, 1, x);
  BIT_OPERAND(L, 2, n);
  // The count is taken modulo 32, so a shift by 32 leaves the value as it is and a shift by -1
  // shifts by 31. This also keeps the C++ shifts below the width of the type, beyond which they
  // are undefined.
  unsigned s = static_cast<std::uint32_t>(n) & 31u;
  auto u = static_cast<std::uint32_t>(x);
  if (Op == 0) return push_bit(L, u << s);
  if (Op == 1) return push_bit(L, u >> s);
  // The signed x is shifted here so that the sign bit is copied in: arshift(-8, 1) is -4, whereas
  // rshift(-8, 1) is 2147483644.
  return push_bit(L, static_cast<std::uint32_t>(x >> s));
}
int bit_tohex(lua_State* L) {
  BIT_OPERAND(L, 1, x);
  std::int64_t count = 8;
  if (!lua_isnoneornil(L, 2) && !arg_integer(L, 2, "tohex", count)) return lua_error(L);
  // A negative count asks for capitals and its magnitude is the number of digits: tohex(255, -4)
  // gives "00FF".
  bool upper = count < 0;
  // The negation is done unsigned because the smallest 64-bit integer has no positive counterpart.
  std::uint64_t digits = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (digits == 0) digits = 1;
  if (digits > 8) digits = 8;
  char buf[9];
  std::snprintf(buf, sizeof buf, upper ? "%08X" : "%08x", static_cast<std::uint32_t>(x));
  // All eight digits are in buf; starting 8 - digits in keeps the lowest ones.
  lua_pushlstring(L, buf + (8 - digits), digits);
  return 1;
}


// Reads argument idx as text: strings, integers and floats have one.
bool arg_string(lua_State* L, int idx, const char* name) {
  // Exactly one value is pushed either way, the text or the error message. Working on a pushed
  // copy matters because lua_tolstring would otherwise turn a number argument into a string in
  // place.
  int t = lua_type(L, idx);
  if (t == LUA_TSTRING) {
    lua_pushvalue(L, idx);
    return true;
  }
  if (t == LUA_TNUMBER) {
    if (lua_isinteger(L, idx)) {
      lua_pushfstring(L, "%I", static_cast<LUAI_UACINT>(lua_tointeger(L, idx)));
    } else {
      // The text is copied to a plain array so that the std::string is destroyed before
      // lua_pushstring, which can raise when memory runs out.
      char buf[64];
      {
        std::string text = format_script_number(lua_tonumber(L, idx));
        std::snprintf(buf, sizeof buf, "%s", text.c_str());
      }
      lua_pushstring(L, buf);
    }
    return true;
  }
  lua_pushfstring(L, "bad argument to '%s' (string expected, got %s)", name, type_name(L, idx));
  return false;
}

int string_rep(lua_State* L) {
  stop_if_due(L);
  // With the stack cut to two slots, the text pushed by arg_string lies on top at index 3. Reading
  // n pushes nothing, so index -1 below is still that text, and its place on the stack keeps s
  // valid during the copying.
  lua_settop(L, 2);
  if (!arg_string(L, 1, "rep")) return lua_error(L);
  ARG_INTEGER(L, 2, "rep", n);
  std::size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  if (n <= 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  auto count = static_cast<std::uint64_t>(n);
  // The result may hold at most 67108864 bytes. Testing count on its own first keeps len * count
  // from wrapping around.
  if (len != 0 && (count > 67108864 || len * count > 67108864)) {
    lua_pushliteral(L, "resulting string too large");
    return lua_error(L);
  }
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, len * count);
  for (std::uint64_t i = 0; i < count; ++i) std::memcpy(out + i * len, s, len);
  luaL_pushresultsize(&b, len * count);
  return 1;
}

int string_char(lua_State* L) {
  int n = lua_gettop(L);
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    std::int64_t v = 0;
    if (!arg_integer(L, i, "char", v)) return lua_error(L);
    // Out-of-range values are an error and are not wrapped to a byte. With no arguments the loop
    // does not run and the result is the empty string.
    if (v < 0 || v > 255) {
      lua_pushliteral(L, "bad argument to 'char' (value out of range)");
      return lua_error(L);
    }
    out[i - 1] = static_cast<char>(v);
  }
  luaL_pushresultsize(&b, static_cast<std::size_t>(n));
  return 1;
}

int string_byte(lua_State* L) {
  // Padding to three slots gives the optional arguments fixed positions, and the text that
  // arg_string pushes lands at index 4.
  lua_settop(L, 3);
  if (!arg_string(L, 1, "byte")) return lua_error(L);
  int s_idx = lua_gettop(L);
  std::int64_t i = 1, j = 0;
  if (!lua_isnoneornil(L, 2) && !arg_integer(L, 2, "byte", i)) return lua_error(L);
  // The end defaults to the start, so this has to follow the reading of i: byte(s, 2) gives the
  // one byte at position 2.
  j = i;
  if (!lua_isnoneornil(L, 3) && !arg_integer(L, 3, "byte", j)) return lua_error(L);
  std::size_t len = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(lua_tolstring(L, s_idx, &len));
  auto L_ = static_cast<std::int64_t>(len);
  // Negative positions count from the end and both ends are then clamped to the text. For "abc", i
  // = -1 gives first = 3 and last = 3, so the result is 99. A position of 0 alone gives first = 1
  // and last = 0, hence no values.
  std::int64_t first = i > 0 ? i : i == 0 ? 1 : std::max<std::int64_t>(L_ + i + 1, 1);
  std::int64_t last = j >= 0 ? std::min(j, L_) : std::max<std::int64_t>(L_ + j + 1, 0);
  if (first > last || first > L_) return 0;
  auto count = static_cast<int>(last - first + 1);
  // Each byte becomes its own return value, so a long slice can need more stack slots than a C
  // function is given by default.
  luaL_checkstack(L, count, "string slice too long");
  for (std::int64_t k = first; k <= last; ++k) lua_pushinteger(L, s[k - 1]);
  return count;
}

// The first argument as a table; one that the function changes must not be read-only.
bool table_arg(lua_State* L, const char* name, bool changed = true) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    lua_pushfstring(L, "bad argument #1 to '%s' (table expected)", name);
    return false;
  }
  // The functions here change the table with raw writes, which skip metamethods, so a read-only
  // table has to be refused explicitly. concat only reads and passes changed as false.
  if (changed && script_table_readonly(L, 1)) {
    lua_pushliteral(L, "Attempt to modify a readonly table");
    return false;
  }
  return true;
}

int table_insert(lua_State* L) {
  stop_if_due(L);
  if (!table_arg(L, "insert")) return lua_error(L);
  auto n = static_cast<std::int64_t>(lua_rawlen(L, 1));
  // The argument count picks the form, so an explicit nil as third argument still counts as an
  // insertion at a position. Nothing may be pushed before this line.
  switch (lua_gettop(L)) {
    case 2:
      lua_pushvalue(L, 2);
      lua_rawseti(L, 1, n + 1);
      return 0;
    case 3: {
      ARG_INTEGER(L, 2, "insert", pos);
      if (pos < 1 || pos > n + 1) {
        lua_pushliteral(L, "bad argument #2 to 'insert' (position out of bounds)");
        return lua_error(L);
      }
      // Moving from the top down keeps each entry from being overwritten before it is copied:
      // inserting at 2 in {a, b, c} writes c to 4, then b to 3, then the new value to 2.
      for (std::int64_t k = n; k >= pos; --k) {
        lua_rawgeti(L, 1, k);
        lua_rawseti(L, 1, k + 1);
      }
      lua_pushvalue(L, 3);
      lua_rawseti(L, 1, pos);
      return 0;
    }
    default:
      lua_pushliteral(L, "wrong number of arguments to 'insert'");
      return lua_error(L);
  }
}

int table_remove(lua_State* L) {
  stop_if_due(L);
  if (!table_arg(L, "remove")) return lua_error(L);
  auto n = static_cast<std::int64_t>(lua_rawlen(L, 1));
  std::int64_t pos = n;
  if (!lua_isnoneornil(L, 2) && !arg_integer(L, 2, "remove", pos)) return lua_error(L);
  // Removing from an empty table with the default position returns no value at all, rather than
  // nil.
  if (n == 0 && pos == 0) return 0;
  // Position n + 1 is allowed on a non-empty table. It returns whatever is stored there, and both
  // the shift and the clearing below are skipped.
  if (n > 0 && (pos < 1 || pos > n + 1)) {
    lua_pushliteral(L, "bad argument #2 to 'remove' (position out of bounds)");
    return lua_error(L);
  }
  // The removed value stays on the stack as the result, because the shift and the clearing below
  // push and pop in equal measure. Removing 1 from {a, b, c} moves b and c down, sets slot 3 to
  // nil and returns a.
  lua_rawgeti(L, 1, pos);
  for (std::int64_t k = pos; k < n; ++k) {
    lua_rawgeti(L, 1, k + 1);
    lua_rawseti(L, 1, k);
  }
  if (pos <= n) {
    lua_pushnil(L);
    lua_rawseti(L, 1, n);
  }
  return 1;
}

int table_concat(lua_State* L) {
  stop_if_due(L);
  if (!table_arg(L, "concat", false)) return lua_error(L);
  // Fixed slots for the optional arguments; the separator text is then pushed above them and
  // remembered by absolute index, since the buffer may use stack slots of its own.
  lua_settop(L, 4);
  if (lua_isnoneornil(L, 2)) lua_pushliteral(L, "");
  else if (!arg_string(L, 2, "concat")) return lua_error(L);
  int sep = lua_gettop(L);
  std::int64_t i = 1, j = static_cast<std::int64_t>(lua_rawlen(L, 1));
  if (!lua_isnoneornil(L, 3) && !arg_integer(L, 3, "concat", i)) return lua_error(L);
  if (!lua_isnoneornil(L, 4) && !arg_integer(L, 4, "concat", j)) return lua_error(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (std::int64_t k = i; k <= j && j >= i; ++k) {
    // The first look comes at the 4096th entry. The range is chosen by the script and need not
    // match the table's length.
    if (static_cast<std::uint64_t>(k - i) % kStepsBetweenLooks == kStepsBetweenLooks - 1) stop_if_due(L);
    lua_rawgeti(L, 1, k);
    int t = lua_type(L, -1);
    // A nil inside the range is an error too, so a table with holes cannot be joined across them.
    if (t != LUA_TSTRING && t != LUA_TNUMBER) {
      lua_pushfstring(L, "invalid value (at index %I) in table for 'concat'",
                      static_cast<LUAI_UACINT>(k));
      return lua_error(L);
    }
    // Floats are written by format_script_number so that they read the same as elsewhere in this
    // library; integers are left to luaL_addvalue. Joining {1, 2.5, "x"} with "-" gives "1-2.5-x".
    if (t == LUA_TNUMBER && !lua_isinteger(L, -1)) {
      double x = lua_tonumber(L, -1);
      lua_pop(L, 1);
      char buf[64];
      {
        std::string text = format_script_number(x);
        std::snprintf(buf, sizeof buf, "%s", text.c_str());
      }
      lua_pushstring(L, buf);
    }
    // luaL_addvalue takes the value from the stack top and pops it, so the entry and the separator
    // must each be on top when it is called.
    luaL_addvalue(&b);
    if (k < j) {
      lua_pushvalue(L, sep);
      luaL_addvalue(&b);
    }
    // Without this, ++k would overflow when the range ends at the largest integer.
    if (k == std::numeric_limits<std::int64_t>::max()) break;
  }
  luaL_pushresult(&b);
  return 1;
}

// The default "less than" of table.sort on the copy's entries a and b (stack top two).
bool default_less(lua_State* L, int a, int b, std::string& error) {
  // Nothing is pushed here, so the caller's relative indexes stay valid. A pair that cannot be
  // compared is reported by a non-empty error, since the false returned with it also means "not
  // less".
  int ta = lua_type(L, a), tb = lua_type(L, b);
  if (ta == LUA_TNUMBER && tb == LUA_TNUMBER) {
    if (lua_isinteger(L, a) && lua_isinteger(L, b)) return lua_tointeger(L, a) < lua_tointeger(L, b);
    return lua_tonumber(L, a) < lua_tonumber(L, b);
  }
  if (ta == LUA_TSTRING && tb == LUA_TSTRING) {
    std::size_t la = 0, lb = 0;
    const char* sa = lua_tolstring(L, a, &la);
    const char* sb = lua_tolstring(L, b, &lb);
    // Strings compare byte by byte over their full length, zeros included, without regard to the
    // locale.
    return std::string_view(sa, la) < std::string_view(sb, lb);
  }
  error = std::string("attempt to compare ") + type_name(L, a) + " with " + type_name(L, b);
  return false;
}

// A stable bottom-up merge sort of the indexes by `less`, which may be any function: an order
// that is not consistent (a script's comparator, or NaN among numbers) gives some permutation,
// never a look outside the range. `less` answers false once the sort is to end early.
template <class Less>
void merge_sort(std::vector<lua_Integer>& items, Less less) {
  const std::size_t n = items.size();
  std::vector<lua_Integer> buf(n);
  // After each pass, items holds sorted runs of 2 * width. Five entries take passes of width 1, 2
  // and 4, and std::min cuts the last run short; a run with no partner is just copied across.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) buf[out++] = less(items[b], items[a]) ? items[b++] : items[a++];
      while (a < mid) buf[out++] = items[a++];
      while (b < hi) buf[out++] = items[b++];
    }
    items.swap(buf);
  }
}

int table_sort(lua_State* L) {
  stop_if_due(L);
  if (!table_arg(L, "sort")) return lua_error(L);
  bool custom = !lua_isnoneornil(L, 2);
  if (custom && lua_type(L, 2) != LUA_TFUNCTION) {
    lua_pushfstring(L, "bad argument #2 to 'sort' (function expected, got %s)", type_name(L, 2));
    return lua_error(L);
  }
  lua_settop(L, 2);
  auto n = static_cast<lua_Integer>(lua_rawlen(L, 1));
  if (n < 2) return 0;
  // Comparisons read from this copy, so a comparator that changes the table while it is being
  // sorted does not affect the entries compared.
  lua_createtable(L, static_cast<int>(n), 0);  // the copy, index 3
  for (lua_Integer k = 1; k <= n; ++k) {
    lua_rawgeti(L, 1, k);
    lua_rawseti(L, 3, k);
  }
  luaL_checkstack(L, 8, "sort");
  // Nothing below raises while the vectors live: a failed comparison or a stop is kept (the
  // error value at index 4) and raised once they are gone.
  bool failed = false;
  {
    ScriptRun* run = script_run_of(L);
    std::vector<lua_Integer> order(static_cast<std::size_t>(n));
    // The sort moves 1-based indexes into the copy, not Lua values, so the stack stays small
    // whatever the table's size.
    for (lua_Integer k = 0; k < n; ++k) order[static_cast<std::size_t>(k)] = k + 1;
    std::string error;
    std::uint64_t steps = 0;
    merge_sort(order, [&](lua_Integer x, lua_Integer y) {
      // After a failure the remaining merges finish without calling into Lua again, which also
      // keeps the error value at the stack top.
      if (failed) return false;
      if (++steps % kStepsBetweenLooks == 0 && run->should_stop()) {
        failed = true;
        return false;
      }
      if (custom) {
        lua_pushvalue(L, 2);
        lua_rawgeti(L, 3, x);
        lua_rawgeti(L, 3, y);
        // The protected call stops a comparator's error from jumping past the vectors. It catches
        // a stop raised inside the comparator as well, which is why the stop is looked at again
        // after the block.
        if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
          failed = true;  // the error value stays on the stack
          return false;
        }
        bool less = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return less;
      }
      lua_rawgeti(L, 3, x);
      lua_rawgeti(L, 3, y);
      bool less = default_less(L, -2, -1, error);
      lua_pop(L, 2);
      if (!error.empty()) failed = true;
      return less;
    });
    if (!failed) {
      // The table is written only after a complete sort, so a failed comparison or a stop leaves
      // the sort's own changes out of it.
      for (lua_Integer k = 1; k <= n; ++k) {
        lua_rawgeti(L, 3, order[static_cast<std::size_t>(k - 1)]);
        lua_rawseti(L, 1, k);
      }
    } else if (!error.empty()) {
      lua_pushlstring(L, error.data(), error.size());
    }
  }
  if (failed) {
    // A stopped run raises here and never reaches lua_error; this matters when the periodic look
    // ended the sort, since no error value was pushed then. Otherwise the value on top is the
    // comparator's error or the comparison message.
    stop_if_due(L);
    return lua_error(L);
  }
  return 0;
}

void set_fn(lua_State* L, const char* name, lua_CFunction f) {
  lua_pushcfunction(L, f);
  // Expects the receiving table at the stack top and leaves it there, so calls can follow one
  // another.
  lua_setfield(L, -2, name);
}

}  // namespace

bool script_arg_integer(lua_State* L, int idx, const char* name, std::int64_t& out) {
  return arg_integer(L, idx, name, out);
}
bool script_arg_string(lua_State* L, int idx, const char* name) { return arg_string(L, idx, name); }
const char* script_type_name(lua_State* L, int idx) { return type_name(L, idx); }
std::optional<double> script_decimal_number(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  return decimal_float(trim(text));
}

std::string format_script_number(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Whole numbers print without a point or exponent, and the bound also keeps the cast within long
  // long. 1e15 itself falls through and prints as "1e+15".
  if (std::trunc(x) == x && std::fabs(x) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(x));
    return buf;
  }
  char exp_form[64];
  // This yields 15 significant digits. The exponent is read back from the text because rounding
  // can raise it: 9.9999999999999999 prints as 1.00000000000000e+01.
  std::snprintf(exp_form, sizeof exp_form, "%.14e", x);
  const char* e = std::strchr(exp_form, 'e');
  int exponent = std::atoi(e + 1);
  auto strip = [](std::string s) {
    // Zeros are dropped only after a decimal point, so a text such as "100" keeps its own.
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (exponent >= -5 && exponent <= 13) {
    // Rebuild from the 15 rounded digits so no digit beyond the fifteenth appears.
    double rounded = std::strtod(exp_form, nullptr);
    char fixed[64];
    // 14 - exponent decimals make 15 significant digits in total. 100000.5 has exponent 5, so nine
    // decimals give "100000.500000000", stripped to "100000.5".
    std::snprintf(fixed, sizeof fixed, "%.*f", 14 - exponent, rounded);
    return strip(fixed);
  }
  std::string mantissa = strip(std::string(exp_form, static_cast<std::size_t>(e - exp_form)));
  char tail[16];
  // The exponent has a sign and at least two digits, so 1e20 becomes "1e+20".
  std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return mantissa + tail;
}

void install_script_stdlib(lua_State* L) {
  lua_pushcfunction(L, script_tonumber);
  lua_setglobal(L, "tonumber");
  if (lua_getglobal(L, "table") == LUA_TTABLE) {
    // The global unpack is the interpreter's own table.unpack, not a separate implementation.
    lua_getfield(L, -1, "unpack");
    lua_setglobal(L, "unpack");
  }
  // lua_getglobal pushes a value even when it is not a table, so the pop stands outside the if.
  lua_pop(L, 1);
  lua_pushcfunction(L, script_loadstring);
  lua_setglobal(L, "loadstring");

  if (lua_getglobal(L, "string") == LUA_TTABLE) {
    set_fn(L, "rep", string_rep);
    set_fn(L, "char", string_char);
    set_fn(L, "byte", string_byte);
    // This writes into the table at the stack top, so it has to run while the string table is
    // still there.
    install_script_patterns(L);
    set_fn(L, "format", script_string_format);
  }
  lua_pop(L, 1);
  if (lua_getglobal(L, "table") == LUA_TTABLE) {
    set_fn(L, "insert", table_insert);
    set_fn(L, "remove", table_remove);
    set_fn(L, "concat", table_concat);
    set_fn(L, "sort", table_sort);
  }
  lua_pop(L, 1);

  lua_newtable(L);
  set_fn(L, "tobit", bit_tobit);
  set_fn(L, "bnot", bit_bnot);
  set_fn(L, "band", bit_fold<0>);
  set_fn(L, "bor", bit_fold<1>);
  set_fn(L, "bxor", bit_fold<2>);
  set_fn(L, "lshift", bit_shift<0>);
  set_fn(L, "rshift", bit_shift<1>);
  set_fn(L, "arshift", bit_shift<2>);
  set_fn(L, "tohex", bit_tohex);
  lua_setglobal(L, "bit");
  install_script_cjson(L);
}

}  // namespace tarvik::cache
