// string.format of the scripts: the conversions E F G e f g X o x d i s q c u with the flags
// "-+ #0", a width and a precision.
//
// The result grows in the interpreter's string buffer. The interpreter raises errors with a
// long jump, so nothing with a destructor is alive here while it may raise; numbers are written
// into the run's scratch area first. That area is the run's, not the thread's: growing the
// buffer may park a long script's fiber, and the rest of the call then goes on on another
// thread, where it still reads the digits it wrote.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "script_run.hpp"

namespace tarvik::cache {

namespace {

// Fraction digits of the floating conversions are limited to this.
constexpr std::uint64_t kMaxFloatPrecision = 65535;
// Room for a fixed-form double (up to 309 integer digits) with the most fraction digits.
constexpr std::size_t kScratch = kMaxFloatPrecision + 400;

// The area is allocated on the run's first call and then kept, so the pointer stays good for the
// rest of a call even when the fiber moves to another thread in the middle of it.
char* run_scratch(lua_State* L) {
  ScriptRun* run = script_run_of(L);
  if (!run->format_scratch) run->format_scratch = std::make_unique<char[]>(kScratch);
  return run->format_scratch.get();
}

// One parsed directive. A width of 0 means no padding. The precision counts when has_precision is
// set, which is what tells "%.0f" (no fraction digits) from "%f" (the default six).
struct Directive {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  std::uint64_t width = 0;
  bool has_precision = false;
  std::uint64_t precision = 0;
  char conv = 0;
};

// Converting a double outside the 64-bit range is undefined in C++, so such values are clamped
// first: 3.9 gives 3, -3.9 gives -3, 1e300 gives the largest integer and NaN gives 0. The upper
// literal rounds to 2^63 as a double, so the test needs >= to catch the first value that does not
// fit.
std::int64_t truncate_toward_zero(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Written in pieces of at most LUAL_BUFFERSIZE, because the count comes from the script's width or
// precision and may be huge. A count of 0 adds nothing.
void add_fill(luaL_Buffer* b, char ch, std::uint64_t count) {
  while (count > 0) {
    const std::size_t chunk = count > LUAL_BUFFERSIZE ? LUAL_BUFFERSIZE : static_cast<std::size_t>(count);
    char* at = luaL_prepbuffsize(b, chunk);
    std::memset(at, ch, chunk);
    luaL_addsize(b, chunk);
    count -= chunk;
  }
}

// One converted value: a sign, zeros, then the body; padded to the width.
void emit(luaL_Buffer* b, const Directive& sp, const char* sign, std::uint64_t zeros, const char* body,
          std::size_t body_len) {
  // For "%+06d" of 42 the sign is "+" and the body "42", so total is 3 and pad is 3; the padding
  // becomes zeros after the sign and the result is "+00042".
  const std::size_t sign_len = std::strlen(sign);
  const std::uint64_t total = sign_len + zeros + body_len;
  const std::uint64_t pad = sp.width > total ? sp.width - total : 0;
  // The "-" flag wins over "0", and text conversions are padded with spaces whatever the flags
  // say.
  const bool zero_pad = sp.zero && !sp.left && sp.conv != 'c' && sp.conv != 'q' && sp.conv != 's';
  if (pad && !sp.left && !zero_pad) add_fill(b, ' ', pad);
  // The sign goes out before the zeros, so "%05d" of -42 reads "-0042" and not "00-42".
  luaL_addlstring(b, sign, sign_len);
  add_fill(b, '0', zeros + (zero_pad ? pad : 0));
  luaL_addlstring(b, body, body_len);
  if (pad && sp.left) add_fill(b, ' ', pad);
}

// NaN carries no sign. Negative infinity does, and the float conversions later split that leading
// "-" off like the one of an ordinary number.
const char* non_finite(double x, bool upper) {
  if (std::isnan(x)) return upper ? "NAN" : "NaN";
  if (x > 0) return upper ? "INF" : "inf";
  return upper ? "-INF" : "-inf";
}

// The float in exponent form with `digits` fraction digits, into the scratch area.
std::size_t format_exponent(char* scratch, double x, std::uint64_t digits, bool upper) {
  // Callers keep digits near kMaxFloatPrecision at most, so the cast to int cannot overflow and
  // the text fits the scratch area whole.
  if (!std::isfinite(x)) return static_cast<std::size_t>(std::snprintf(scratch, kScratch, "%s", non_finite(x, upper)));
  int n = std::snprintf(scratch, kScratch, upper ? "%.*E" : "%.*e", static_cast<int>(digits), x);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Infinities and NaN are spelled the same way for f and F, as no case is passed in here.
std::size_t format_fixed(char* scratch, double x, std::uint64_t digits) {
  if (!std::isfinite(x)) return static_cast<std::size_t>(std::snprintf(scratch, kScratch, "%s", non_finite(x, false)));
  int n = std::snprintf(scratch, kScratch, "%.*f", static_cast<int>(digits), x);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Trailing zeros and then a trailing point removed from scratch[from, to); answers the new end.
std::size_t strip_fraction(char* scratch, std::size_t from, std::size_t to) {
  // Without a point the trailing zeros belong to the integer: "100" must stay "100", while "1.500"
  // becomes "1.5" and "2.000" becomes "2".
  if (std::memchr(scratch + from, '.', to - from) == nullptr) return to;
  while (to > from && scratch[to - 1] == '0') --to;
  if (to > from && scratch[to - 1] == '.') --to;
  return to;
}

// Picks the shorter style by the decimal exponent e, with p significant digits. With p = 6,
// 1234567 has e = 6, which is not below p, and becomes "1.23457e+06"; 0.5 has e = -1 and is
// written with 6 fraction digits as "0.500000", then stripped to "0.5". Zero is answered before
// the logarithm, which would be minus infinity.
std::size_t format_general(char* scratch, double x, const Directive& sp) {
  std::uint64_t p = sp.has_precision ? sp.precision : 6;
  if (p == 0) p = 1;
  if (p > kMaxFloatPrecision) p = kMaxFloatPrecision;
  if (x == 0) {
    scratch[0] = '0';
    return 1;
  }
  const bool upper = sp.conv == 'G';
  double lg = std::isnan(x) ? 0.0 : std::floor(std::log10(std::fabs(x)));
  // For an infinity the logarithm is infinite too, and casting it would be undefined. The clamp
  // sends it to the exponent branch, where it is written as text with no exponent mark and
  // returned as it is.
  std::int64_t e = std::isnan(lg) ? 0
                   : lg >= 2147483647.0 ? 2147483647
                   : lg <= -2147483648.0 ? -2147483648LL
                                          : static_cast<std::int64_t>(lg);
  if (e < -4 || e >= static_cast<std::int64_t>(p)) {
    std::size_t n = format_exponent(scratch, x, p - 1, upper);
    if (sp.alt) return n;
    // The zeros to strip sit before the exponent, so the mantissa is cut first and the exponent
    // moved up behind it: "1.50000e+10" becomes "1.5e+10". The two ranges may overlap, hence
    // memmove.
    const char* mark = static_cast<const char*>(std::memchr(scratch, upper ? 'E' : 'e', n));
    if (!mark) return n;
    const auto at = static_cast<std::size_t>(mark - scratch);
    std::size_t kept = strip_fraction(scratch, 0, at);
    std::memmove(scratch + kept, scratch + at, n - at);
    return kept + (n - at);
  }
  // Here e is below p, so at least zero fraction digits remain: 123.5 with p = 6 has e = 2 and
  // gets 3 of them.
  const std::int64_t digits = static_cast<std::int64_t>(p) - 1 - e;
  std::size_t n = format_fixed(scratch, x, digits < 0 ? 0 : static_cast<std::uint64_t>(digits));
  if (!sp.alt) n = strip_fraction(scratch, 0, n);
  if (n == 0) {
    scratch[0] = '0';
    n = 1;
  }
  return n;
}

// The decimal digits of a magnitude, at the end of buf; answers where they start.
char* magnitude_digits(char* end, std::uint64_t v, unsigned base, bool upper) {
  // Digits are produced from the lowest up, so they are written backwards from end. The loop body
  // runs once even for 0, which gives "0" rather than an empty text. The caller provides the room:
  // 64 bits take up to 22 digits in base 8.
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* at = end;
  do {
    *--at = digits[v % base];
    v /= base;
  } while (v);
  return at;
}

// Expects the message on top of the stack. lua_error leaves by a long jump, and the builtin tells
// the compiler that control ends here.
[[noreturn]] void raise_pushed(lua_State* L) {
  lua_error(L);
  __builtin_unreachable();
}

}  // namespace

// Walks the format once: plain bytes are copied, and each directive is parsed into a Directive,
// takes the next argument, and is converted and padded into the buffer. Arguments left over are
// ignored.
int script_string_format(lua_State* L) {
  const int top = lua_gettop(L);
  char* const scratch = run_scratch(L);
  const char* fmt;
  std::size_t flen;
  if (lua_type(L, 1) == LUA_TSTRING) {
    fmt = lua_tolstring(L, 1, &flen);
  } else {
    // The converted text is left on the stack and must stay there, because fmt points into it. On
    // failure the top holds the message instead.
    if (!script_arg_string(L, 1, "format")) raise_pushed(L);
    fmt = lua_tolstring(L, -1, &flen);
  }
  // What lies above top is the interpreter's (the converted format, the buffer), not values.
  auto value_type = [&](int idx) { return idx > top ? LUA_TNIL : lua_type(L, idx); };
  // The text of a string or number argument, as %s and %q both show it; false for other types.
  auto scalar_text = [&](int idx, int t, const char*& text, std::size_t& n) {
    // A number is written to scratch rather than passed to lua_tolstring, which would turn the
    // argument itself into a string. The text must be used before the next conversion overwrites
    // the area.
    if (t == LUA_TSTRING) {
      text = lua_tolstring(L, idx, &n);
    } else if (t == LUA_TNUMBER && lua_isinteger(L, idx)) {
      n = static_cast<std::size_t>(
          std::snprintf(scratch, kScratch, "%lld", static_cast<long long>(lua_tointeger(L, idx))));
      text = scratch;
    } else if (t == LUA_TNUMBER) {
      // The std::string is gone when this block ends, before the caller adds to the buffer and may
      // raise.
      std::string s = format_script_number(lua_tonumber(L, idx));
      n = s.size() < kScratch ? s.size() : kScratch;
      std::memcpy(scratch, s.data(), n);
      text = scratch;
    } else {
      return false;
    }
    return true;
  };
  auto type_name_of = [&](int idx) { return lua_typename(L, value_type(idx)); };

  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int arg = 1;
  std::size_t i = 0;
  while (i < flen) {
    const char c = fmt[i++];
    if (c != '%') {
      luaL_addchar(&b, c);
      continue;
    }
    // "%%" takes no argument. It is recognised just here, right after the first percent sign;
    // "%5%" goes on to the conversions and is rejected as an invalid option.
    if (i < flen && fmt[i] == '%') {
      luaL_addchar(&b, '%');
      ++i;
      continue;
    }
    Directive sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so in "%08d" the width
    // that follows is 8.
    for (; i < flen; ++i) {
      const char f = fmt[i];
      if (f == '-') sp.left = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.alt = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    // Without digits the result is 0, so "%.f" has a precision of 0. A number too large for 64
    // bits also yields 0, but its digits are still consumed: 18446744073709551615 is accepted as
    // it stands, and one more counts as an overflow.
    auto read_number = [&](std::uint64_t& out) {
      bool overflow = false;
      out = 0;
      for (; i < flen && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        auto d = static_cast<std::uint64_t>(fmt[i] - '0');
        if (out > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) out = out * 10 + d;
      }
      if (overflow) out = 0;
    };
    read_number(sp.width);
    if (i < flen && fmt[i] == '.') {
      ++i;
      sp.has_precision = true;
      read_number(sp.precision);
    }
    // The format ended inside a directive, as in "%" or "%5.", so there is no conversion letter to
    // read.
    if (i >= flen) {
      lua_pushliteral(L, "invalid option '%' to 'format'");
      raise_pushed(L);
    }
    sp.conv = fmt[i++];
    // Argument 1 is the format, so the first directive reads argument 2.
    const int idx = ++arg;
    char digits[72];
    char* const digits_end = digits + sizeof digits;
    switch (sp.conv) {
      case 'd':
      case 'i': {
        std::int64_t v = 0;
        const int t = value_type(idx);
        if (t == LUA_TNUMBER) {
          v = lua_isinteger(L, idx) ? lua_tointeger(L, idx) : truncate_toward_zero(lua_tonumber(L, idx));
        } else if (t == LUA_TSTRING) {
          if (!script_arg_integer(L, idx, "format", v)) raise_pushed(L);
        } else {
          lua_pushfstring(L, "bad argument #%d to 'format' (number expected, got %s)", idx, type_name_of(idx));
          raise_pushed(L);
        }
        // Negated as unsigned, because the smallest integer has no positive counterpart: its
        // magnitude 2^63 fits only the unsigned type.
        const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        char* at = magnitude_digits(digits_end, mag, 10, false);
        const auto n = static_cast<std::uint64_t>(digits_end - at);
        // The precision is a minimum count of digits, without the sign: "%.5d" of -42 needs 3
        // zeros and gives "-00042".
        const std::uint64_t zeros = sp.has_precision && sp.precision > n ? sp.precision - n : 0;
        const char* sign = v < 0 ? "-" : sp.plus ? "+" : sp.space ? " " : "";
        emit(&b, sp, sign, zeros, at, static_cast<std::size_t>(n));
        break;
      }
      case 'u':
      case 'c':
      case 'x':
      case 'X':
      case 'o': {
        std::int64_t v = 0;
        // Checked here because a slot above top may hold the converted format or the buffer, which
        // script_arg_integer would take for an argument.
        if (idx > top) {
          lua_pushliteral(L, "bad argument to 'format' (number expected, got nil)");
          raise_pushed(L);
        }
        if (!script_arg_integer(L, idx, "format", v)) raise_pushed(L);
        if (sp.conv == 'c') {
          // Just the low byte is kept, so 321 gives "A" (65). A zero byte is written too, since
          // the length is passed explicitly.
          const char byte = static_cast<char>(static_cast<std::uint64_t>(v) & 0xFF);
          emit(&b, sp, "", 0, &byte, 1);
          break;
        }
        // With u, negative values print as 0. The other bases show the two's complement bits, so
        // "%x" of -1 gives sixteen f's.
        const std::uint64_t bits = sp.conv == 'u' ? (v < 1 ? 0 : static_cast<std::uint64_t>(v))
                                                  : static_cast<std::uint64_t>(v);
        const unsigned base = sp.conv == 'u' ? 10 : sp.conv == 'o' ? 8 : 16;
        char* at = magnitude_digits(digits_end, bits, base, sp.conv == 'X');
        // The prefix is written backwards in front of the digits and counts towards the width. Its
        // x is lower case for X too: "%#X" of 255 gives "0xFF". Zero gets no prefix.
        if (sp.alt && bits != 0 && sp.conv != 'u') {
          if (sp.conv == 'o') {
            *--at = '0';
          } else {
            *--at = 'x';
            *--at = '0';
          }
        }
        emit(&b, sp, "", 0, at, static_cast<std::size_t>(digits_end - at));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        double x = 0;
        const int t = value_type(idx);
        if (t == LUA_TNUMBER) {
          x = lua_tonumber(L, idx);
        } else if (t == LUA_TSTRING) {
          std::size_t n;
          const char* s = lua_tolstring(L, idx, &n);
          auto parsed = script_decimal_number(std::string_view(s, n));
          if (!parsed) {
            lua_pushliteral(L, "bad argument to 'format' (number expected, got string)");
            raise_pushed(L);
          }
          x = *parsed;
        } else {
          lua_pushfstring(L, "bad argument #%d to 'format' (number expected, got %s)", idx, type_name_of(idx));
          raise_pushed(L);
        }
        std::uint64_t prec = sp.has_precision ? sp.precision : 6;
        // Keeps the output within the scratch area, whatever precision the script asks for. The
        // general form applies the same limit itself.
        if (prec > kMaxFloatPrecision) prec = kMaxFloatPrecision;
        std::size_t n = 0;
        if (sp.conv == 'e' || sp.conv == 'E') n = format_exponent(scratch, x, prec, sp.conv == 'E');
        else if (sp.conv == 'f' || sp.conv == 'F') n = format_fixed(scratch, x, prec);
        else n = format_general(scratch, x, sp);
        const char* body = scratch;
        const char* sign = "";
        // The minus is split off so that emit can put zeros behind it: "%08.2f" of -3.14159 is
        // formatted as "-3.14" and comes out as "-0003.14". NaN gets neither a plus nor a space.
        if (n > 0 && scratch[0] == '-') {
          sign = "-";
          ++body;
          --n;
        } else if (!std::isnan(x)) {
          sign = sp.plus ? "+" : sp.space ? " " : "";
        }
        emit(&b, sp, sign, 0, body, n);
        break;
      }
      case 's': {
        const int t = value_type(idx);
        const char* text = nullptr;
        std::size_t n = 0;
        if (scalar_text(idx, t, text, n)) {
          // shown as is
        } else if (t == LUA_TBOOLEAN) {
          text = lua_toboolean(L, idx) ? "true" : "false";
          n = std::strlen(text);
        } else if (t == LUA_TNIL || t == LUA_TTABLE || t == LUA_TFUNCTION) {
          // These types show their bare name; the remaining ones, such as userdata, add an
          // address.
          text = lua_typename(L, t);
          n = std::strlen(text);
        } else {
          n = static_cast<std::size_t>(
              std::snprintf(scratch, kScratch, "%s: %p", lua_typename(L, t), lua_topointer(L, idx)));
          text = scratch;
        }
        // The precision cuts bytes, not characters: "%.3s" of "hello" gives "hel".
        if (sp.has_precision && sp.precision < n) n = static_cast<std::size_t>(sp.precision);
        emit(&b, sp, "", 0, text, n);
        break;
      }
      case 'q': {
        const int t = value_type(idx);
        const char* text = nullptr;
        std::size_t n = 0;
        if (!scalar_text(idx, t, text, n)) {
          lua_pushfstring(L, "bad argument to 'format' (string expected, got %s)", type_name_of(idx));
          raise_pushed(L);
        }
        // The quoted length is counted first because left padding must go out before the text.
        // This list of two-byte escapes must match the switch below: a"b counts 2 + 1 + 2 + 1 = 6,
        // so a width of 8 adds 2 spaces.
        std::uint64_t quoted = 2;
        for (std::size_t k = 0; k < n; ++k) {
          const char ch = text[k];
          quoted += (ch == 0 || ch == '\n' || ch == '\r' || ch == '"' || ch == '\\') ? 2 : 1;
        }
        const std::uint64_t pad = sp.width > quoted ? sp.width - quoted : 0;
        if (!sp.left) add_fill(&b, ' ', pad);
        luaL_addchar(&b, '"');
        for (std::size_t k = 0; k < n; ++k) {
          const char ch = text[k];
          switch (ch) {
            case 0: luaL_addlstring(&b, "\\0", 2); break;
            case '\n': luaL_addlstring(&b, "\\n", 2); break;
            case '\r': luaL_addlstring(&b, "\\r", 2); break;
            case '"': luaL_addlstring(&b, "\\\"", 2); break;
            case '\\': luaL_addlstring(&b, "\\\\", 2); break;
            default: luaL_addchar(&b, ch);
          }
        }
        luaL_addchar(&b, '"');
        if (sp.left) add_fill(&b, ' ', pad);
        break;
      }
      default:
        lua_pushfstring(L, "invalid option '%%%c' to 'format'", static_cast<int>(static_cast<unsigned char>(sp.conv)));
        raise_pushed(L);
    }
  }
  luaL_pushresult(&b);
  return 1;
}

}  // namespace tarvik::cache
