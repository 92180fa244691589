// Built-in scalar functions: dispatch, NULL rules, conditional, text, numeric, date, JSON
// and family functions.

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cmath>
#include <limits>

#include "expr/compile_internal.hpp"
#include "expr/to_char.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/date_parts.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-core/expr/json_nesting.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-values/vector.hpp"
#include "tarvik-sql/tokens.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

using Args = std::vector<Value>;
using R = std::expected<Value, SqlError>;

SqlError err(std::string_view code, std::string msg) { return SqlError::make(code, std::move(msg)); }
SqlError too_long() { return err(sqlstate::program_limit_exceeded, "requested length too large"); }

// --- UTF-8 ------------------------------------------------------------------------------

std::size_t char_len(unsigned char c) {
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte or an
  // invalid lead counts as one, so a walk over malformed text still moves forward.
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// Byte offsets of every character start, plus the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    i += char_len(static_cast<unsigned char>(s[i]));
    // A sequence cut off at the end of the text would step past it. For the bytes 61 C3 the offset
    // goes from 1 to 3 and is pulled back to 2, so the offsets stay valid for substr.
    if (i > s.size()) i = s.size();
  }
  out.push_back(s.size());
  return out;
}

// Counts the bytes that are not continuation bytes. For well-formed UTF-8 this equals the number
// of starts from char_starts, without building the list.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Characters [from, to) of s, counted from 0 and clamped.
std::string chars(std::string_view s, std::int64_t from, std::int64_t to) {
  auto st = char_starts(s);
  // The list also holds the end offset, so there is one character fewer than entries. Clamping the
  // upper bound to at least the lower makes a reversed range an empty text.
  std::int64_t n = static_cast<std::int64_t>(st.size()) - 1;
  from = std::clamp<std::int64_t>(from, 0, n);
  to = std::clamp<std::int64_t>(to, from, n);
  return std::string(s.substr(st[from], st[to] - st[from]));
}

// The views point into the caller's text, so that text must outlive them. Callers keep it in a
// named local for this reason.
std::vector<std::string_view> split_chars(std::string_view s) {
  std::vector<std::string_view> out;
  auto st = char_starts(s);
  for (std::size_t i = 0; i + 1 < st.size(); ++i) out.push_back(s.substr(st[i], st[i + 1] - st[i]));
  return out;
}

// The root locale keeps the result independent of the machine's language settings. This is full
// case mapping, so the text can grow: ß becomes SS.
std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_text_arg(const Value& v) { return kind(v) == VK::Text ? get_text(v) : text_of(v); }

// --- conditional ---------------------------------------------------------------------------

R f_greatest_least(Args& a, bool greatest) {
  // The candidate points into the arguments and is copied only on return. It stays null when every
  // argument is NULL, and the answer is then NULL.
  const Value* cand = nullptr;
  for (const auto& v : a) {
    if (is_null(v)) continue;
    if (!cand) { cand = &v; continue; }
    auto o = TARVIK_TRY(v.compare(*cand));
    // Values without an order between them leave the candidate as it is. So do equal ones, which
    // means the earliest of several equals is returned.
    if (!o) continue;
    if (greatest ? *o == std::strong_ordering::greater : *o == std::strong_ordering::less) cand = &v;
  }
  return cand ? *cand : vnull();
}

// --- text ------------------------------------------------------------------------------------

R f_split_part(Args& a) {
  // A NULL first argument has already been answered by eval_builtin, so this and the functions
  // below test only the later ones.
  if (is_null(a[1]) || is_null(a[2])) return vnull();
  std::string text = to_text_arg(a[0]), delim = to_text_arg(a[1]);
  std::int64_t n = TARVIK_TRY(integer_argument(a[2]));
  if (n == 0) return std::unexpected(err(sqlstate::invalid_parameter_value, "field position must not be zero"));
  std::vector<std::string_view> fields;
  std::string_view t = text;
  // An empty delimiter makes the whole text a single field, which positions 1 and -1 both name.
  // Searching for it would match at the same place without end.
  if (delim.empty()) {
    fields.push_back(t);
  } else {
    std::size_t start = 0;
    for (;;) {
      std::size_t p = t.find(delim, start);
      if (p == std::string_view::npos) { fields.push_back(t.substr(start)); break; }
      fields.push_back(t.substr(start, p - start));
      start = p + delim.size();
    }
  }
  std::int64_t count = static_cast<std::int64_t>(fields.size());
  // A negative position counts from the end. With the fields a, b, c, position -1 gives index 2,
  // which is c, and -4 gives -1, which answers an empty text.
  std::int64_t idx = n > 0 ? n - 1 : count + n;
  if (idx < 0 || idx >= count) return vtext("");
  return vtext(std::string(fields[static_cast<std::size_t>(idx)]));
}

R f_replace(Args& a) {
  if (is_null(a[1]) || is_null(a[2])) return vnull();
  std::string text = to_text_arg(a[0]), from = to_text_arg(a[1]), to = to_text_arg(a[2]);
  // An empty pattern is found at every position and would never move the start forward, so the
  // text is returned unchanged.
  if (from.empty()) return vtext(text);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = text.find(from, start);
    if (p == std::string::npos) break;
    out.append(text, start, p - start).append(to);
    // Checked after each replacement, so a short pattern with a long substitute stops soon after
    // the limit instead of building the whole result first.
    if (out.size() > MAX_BUILT_TEXT) return std::unexpected(too_long());
    start = p + from.size();
  }
  out.append(text, start, std::string::npos);
  if (out.size() > MAX_BUILT_TEXT) return std::unexpected(too_long());
  return vtext(std::move(out));
}

R f_substr(Args& a) {
  for (const auto& v : a) if (is_null(v)) return vnull();
  std::string text = to_text_arg(a[0]);
  std::int64_t start = TARVIK_TRY(integer_argument(a[1]));
  // Positions before the first character use up length without giving any text. For
  // substr('hello', -1, 4) the end is 3 and the first position 1, which leaves characters 1 and 2:
  // he.
  std::int64_t first = std::max<std::int64_t>(start, 1);
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
  if (a.size() > 2) {
    std::int64_t count = TARVIK_TRY(integer_argument(a[2]));
    if (count < 0) return std::unexpected(err(sqlstate::invalid_parameter_value, "negative substring length not allowed"));
    // An end past the integer range lies past any text, so it is treated as no end at all.
    if (__builtin_add_overflow(start, count, &end)) end = std::numeric_limits<std::int64_t>::max();
  }
  if (end <= first) return vtext("");
  // Characters numbered from 1; [first, end) in that numbering.
  std::int64_t to = end == std::numeric_limits<std::int64_t>::max() ? end : end - 1;
  return vtext(chars(text, first - 1, to));
}

R f_strpos(Args& a) {
  if (is_null(a[1])) return vnull();
  std::string text = to_text_arg(a[0]), sub = to_text_arg(a[1]);
  std::size_t p = text.find(sub);
  if (p == std::string::npos) return vint(0);
  // find answers a byte offset, while SQL counts characters from 1. In 'éa' the a is at byte 2,
  // with one character before it, so the answer is 2. An empty search text is found at offset 0
  // and gives 1.
  return vint(static_cast<std::int64_t>(char_count(std::string_view(text).substr(0, p))) + 1);
}

R f_left_right(Args& a, bool left) {
  if (is_null(a[1])) return vnull();
  std::string text = to_text_arg(a[0]);
  std::int64_t n = TARVIK_TRY(integer_argument(a[1]));
  std::int64_t c = static_cast<std::int64_t>(char_count(text));
  if (left) {
    // A negative count leaves off that many characters at the far end: left('hello', -2) keeps 5 -
    // 2 = 3 characters, hel. A count below minus the length keeps none.
    std::int64_t keep = n >= 0 ? std::min(n, c) : std::max<std::int64_t>(c + std::max(n, -c), 0);
    return vtext(chars(text, 0, keep));
  }
  if (n >= 0) return vtext(chars(text, c - std::min(n, c), c));
  // Must come before n is negated below: it takes the smallest integer too, which has no positive
  // counterpart. What remains is a skip from the front, so right('hello', -2) gives llo.
  if (n <= -c) return vtext("");
  return vtext(chars(text, -n, c));
}

// lpad/rpad. The result is bounded like repeat(): a pad length past the limit of built texts
// is refused instead of allocating it.
R f_pad(Args& a, bool left) {
  for (const auto& v : a) if (is_null(v)) return vnull();
  std::string text = to_text_arg(a[0]);
  // A negative length counts as zero, which gives an empty text.
  std::int64_t len = std::max<std::int64_t>(TARVIK_TRY(integer_argument(a[1])), 0);
  std::string fill = a.size() > 2 ? to_text_arg(a[2]) : std::string(" ");
  std::int64_t c = static_cast<std::int64_t>(char_count(text));
  if (c < len && !fill.empty()) {
    auto fill_chars = split_chars(fill);
    std::int64_t need = len - c;
    // The size is judged by the widest fill character, so the estimate is never too small.
    // Dividing the limit first keeps the product in the second test from overflowing.
    std::size_t max_char = 1;
    for (auto f : fill_chars) max_char = std::max(max_char, f.size());
    if (static_cast<std::uint64_t>(need) > MAX_BUILT_TEXT / max_char ||
        text.size() + static_cast<std::size_t>(need) * max_char > MAX_BUILT_TEXT) {
      return std::unexpected(too_long());
    }
    std::string pad;
    // The fill restarts from its first character on both sides: lpad('7', 4, 'ab') needs three
    // characters, takes aba and gives aba7.
    for (std::int64_t i = 0; i < need; ++i) pad.append(fill_chars[static_cast<std::size_t>(i) % fill_chars.size()]);
    return vtext(left ? pad + text : text + pad);
  }
  // A text longer than the length loses characters at its end, for lpad as well as rpad. With an
  // empty fill a shorter text comes back as it is.
  return vtext(chars(text, 0, std::min(c, len)));
}

R f_repeat(Args& a) {
  if (is_null(a[1])) return vnull();
  std::string text = to_text_arg(a[0]);
  std::int64_t n = std::max<std::int64_t>(TARVIK_TRY(integer_argument(a[1])), 0);
  std::uint64_t total = 0;
  // The product is tested for overflow before it is compared, as a wrapped total could look small
  // enough to pass.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(text.size()), static_cast<std::uint64_t>(n), &total) ||
      total > MAX_BUILT_TEXT) {
    return std::unexpected(too_long());
  }
  // The cap bounds the bytes, not the count: an empty text passes it for any n.
  if (total == 0) return vtext(std::string());
  std::string out;
  out.reserve(total);
  for (std::int64_t i = 0; i < n; ++i) out += text;
  return vtext(std::move(out));
}

R f_trim_set(Args& a, bool left) {
  std::string text = to_text_arg(a[0]);
  std::string set = " ";
  // A NULL set becomes an empty one, so nothing is trimmed. Without a second argument only spaces
  // are.
  if (a.size() > 1) set = is_null(a[1]) ? std::string() : to_text_arg(a[1]);
  auto members = split_chars(set);
  auto in_set = [&](std::string_view ch) {
    for (auto m : members) if (m == ch) return true;
    return false;
  };
  // Both text and set are compared as whole characters, so trimming cannot cut a multi-byte
  // character in half.
  auto cs = split_chars(text);
  std::size_t b = 0, e = cs.size();
  // Each call trims one end only. The bounds meet when every character is in the set, which leaves
  // an empty text.
  if (left) while (b < e && in_set(cs[b])) ++b;
  else while (e > b && in_set(cs[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out.append(cs[i]);
  return vtext(std::move(out));
}

R f_initcap(const Value& v) {
  std::string text = to_text_arg(v);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out;
  bool in_word = false;
  for (int32_t i = 0; i < u.length();) {
    // Reads a whole code point, which may take two UTF-16 units. The step after it uses the length
    // of that code point, so a surrogate pair is not split.
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    // Digits and other characters with a numeric value belong to words: '2nd place' becomes '2nd
    // Place', because the 2 already opened the word.
    bool word = u_isUAlphabetic(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    if (word) {
      // These map one code point to one, unlike the full mapping in unicode_upper, so a character
      // never expands here.
      out.append(in_word ? u_tolower(c) : u_toupper(c));
      in_word = true;
    } else {
      out.append(c);
      in_word = false;
    }
  }
  std::string s;
  out.toUTF8String(s);
  return vtext(std::move(s));
}

// A name as SQL text that reads back as itself: bare when it is lower-case letters, digits and
// underscores (not first a digit) and no keyword but an unreserved one, else in double quotes.
std::string quoted_name(const std::string& t) {
  // The keyword test relies on the order of KeywordCategory: what sorts after Unreserved is
  // quoted. An empty name is quoted as well, since bare it would vanish from the SQL.
  const bool plain = !t.empty() && !(t[0] >= '0' && t[0] <= '9') &&
                     t.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos &&
                     sql::make_word_token(t).category <= sql::KeywordCategory::Unreserved;
  if (plain) return t;
  std::string out = "\"";
  for (char c : t) {
    // A double quote inside the name is doubled, so a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

R f_format(Args& a) {
  // Format is listed in handles_nulls, so a NULL template arrives here and is answered here. NULL
  // among the other arguments does not make the whole result NULL.
  if (is_null(a[0])) return vnull();
  std::string tpl = to_text_arg(a[0]);
  std::string out;
  // Argument 0 is the template, so the first conversion takes argument 1. Each conversion except
  // %% uses up one; arguments left over at the end are ignored.
  std::size_t next = 1;
  auto tpl_chars = split_chars(tpl);
  for (std::size_t i = 0; i < tpl_chars.size(); ++i) {
    std::string_view ch = tpl_chars[i];
    if (ch != "%") { out.append(ch); continue; }
    if (i + 1 >= tpl_chars.size()) return std::unexpected(err(sqlstate::invalid_parameter_value, "unterminated format() type specifier"));
    // Steps over the character after the percent sign, so the loop does not read it again as plain
    // text.
    std::string_view conv = tpl_chars[++i];
    if (conv == "%") { out.push_back('%'); continue; }
    if (next >= a.size()) return std::unexpected(err(sqlstate::invalid_parameter_value, "too few arguments for format()"));
    const Value& v = a[next++];
    if (conv == "s") {
      out += text_of(v);
    } else if (conv == "I") {
      out += quoted_name(text_of(v));
    } else if (conv == "L") {
      // NULL is written as the bare word, without quotes, so that it reads back as NULL and not as
      // a text.
      if (is_null(v)) {
        out += "NULL";
      } else {
        std::string t = text_of(v);
        out.push_back('\'');
        // A single quote inside the text is doubled: it's is written as 'it''s'.
        for (char c : t) { if (c == '\'') out.push_back('\''); out.push_back(c); }
        out.push_back('\'');
      }
    } else {
      return std::unexpected(err(sqlstate::invalid_parameter_value, "unrecognized format() type specifier \"" + std::string(conv) + "\""));
    }
    if (out.size() > MAX_BUILT_TEXT) return std::unexpected(too_long());
  }
  return vtext(std::move(out));
}

// --- numbers ----------------------------------------------------------------------------------

R f_abs(const Value& v0) {
  Value v = TARVIK_TRY(arith_operand(v0));
  switch (kind(v)) {
    case VK::Int:
      // The smallest integer has no positive counterpart, so negating it would overflow.
      if (get_int(v) == std::numeric_limits<std::int64_t>::min()) return std::unexpected(err(sqlstate::numeric_value_out_of_range, "integer out of range"));
      return vint(get_int(v) < 0 ? -get_int(v) : get_int(v));
    case VK::Numeric: {
      const Numeric& n = get_num(v);
      if (n.mantissa() < 0) return vnum(TARVIK_TRY(n.neg()));
      return v;
    }
    default: return vfloat(std::fabs(get_float(v)));
  }
}

// Floor and Ceil always go to a whole number: the rounding functions below do not use the number
// of places for them.
enum class RoundFn { Round, Floor, Ceil, Trunc };

double float_round(RoundFn f, double r, std::int64_t places) {
  if (f == RoundFn::Floor) return std::floor(r);
  if (f == RoundFn::Ceil) return std::ceil(r);
  // Infinity and NaN have no digits to round and are returned before any scaling.
  if (!std::isfinite(r)) return r;
  const auto cut = [f](double x) { return f == RoundFn::Round ? std::round(x) : std::trunc(x); };
  if (places < 0) {
    // Divide by the power of ten rather than multiply by its inverse: 10^-5 is no float, and
    // 1e18 * 1e-5 rounded and divided back gave 999999999999999900.
    const double p = std::pow(10.0, static_cast<double>(-places));
    if (!std::isfinite(p)) return std::copysign(0.0, r);  // every digit rounds away
    // For round(1250, -2) the quotient is 12.5, std::round takes halves away from zero to 13, and
    // the result is 1300. Truncating gives 1200.
    return cut(r / p) * p;
  }
  double t = std::pow(10.0, static_cast<double>(places));
  // Zero times a power that overflowed to infinity is NaN, which the check below catches too, so
  // zero stays zero.
  double scaled = r * t;
  // So many places that the scaled value overflows: the float has no digits that far out, so
  // it is its own result (dividing infinity by t would give infinity or NaN).
  if (!std::isfinite(scaled)) return r;
  return cut(scaled) / t;
}

// A decimal mantissa at `scale` places rounded (half away from zero) or truncated to a
// multiple of 10^-places for places < 0, exactly: a float would lose the low digits of a value
// past 2^53 (round(1234567890123456789, -2) gave ...768). The result is a whole number of at
// most 1.5 x 10^38, so it always fits 128 bits, and no power beyond 10^38 is formed.
int128 round_to_tens(RoundFn f, int128 m, int scale, std::int64_t places) {
  // The number of low digits of the mantissa that go. For 123.45, stored as 12345 with scale 2,
  // and places -1 it is 2 + 1 = 3, so p is 1000, the quotient 12, the remainder 345, and the
  // result 12 * 10 = 120.
  const std::int64_t dropped = scale - places;
  if (dropped >= 39) return 0;  // |m| < 10^38, below half of 10^39
  const int128 p = static_cast<int128>(pow10_u128(static_cast<int>(dropped)));
  // Integer division cuts toward zero, which is already the answer for truncation. The remainder
  // keeps the sign of m.
  int128 q = m / p;
  const int128 r = m - q * p;
  // Twice the remainder reaches p from exactly one half on, and the step goes away from zero: -155
  // at places -1 has quotient -15 and remainder -5, so it becomes -16 and then -160.
  if (f == RoundFn::Round && 2 * (r < 0 ? -r : r) >= p) q += m < 0 ? -1 : 1;
  return q * static_cast<int128>(pow10_u128(static_cast<int>(-places)));
}

R int_round(RoundFn f, std::int64_t v, std::int64_t places) {
  const int128 out = round_to_tens(f, v, 0, places);
  // Rounding up can leave the 64-bit range: 9223372036854775807 at places -1 would be
  // 9223372036854775810. That is why the result is held in 128 bits until it is checked.
  if (out > std::numeric_limits<std::int64_t>::max() || out < std::numeric_limits<std::int64_t>::min())
    return std::unexpected(err(sqlstate::numeric_value_out_of_range, "integer out of range"));
  return vint(static_cast<std::int64_t>(out));
}

// A numeric rounded to tens and beyond answers a float; the rounding itself is exact, and a
// result the float cannot hold (one of more than 15 or so digits) is named to the user.
Value numeric_round_to_tens(RoundFn f, const Numeric& n, std::int64_t places) {
  const int128 exact = round_to_tens(f, n.mantissa(), n.scale(), places);
  const double taken = static_cast<double>(exact);
  // Converting the float back shows whether it kept every digit. The note is built only when
  // someone collects notes, since its text costs several allocations.
  if (static_cast<int128>(taken) != exact && ConversionNotes::wanted()) {
    ConversionNotes::add(std::string(f == RoundFn::Round ? "round" : "trunc") + "(" + n.to_text() + ", " +
                         std::to_string(places) + ") is " + int128_to_string(exact) +
                         ", which a float does not keep: it is taken as " + float_plain_text(taken));
  }
  return vfloat(taken);
}

// Keeps an integer an integer and a float a float. A numeric stays exact for Floor, Ceil and
// places of zero or more, and becomes a float only for negative places.
R round_number(RoundFn f, const Value& v, std::int64_t places) {
  if (kind(v) == VK::Int) {
    // An integer has no digits after the point, so only negative places can change it.
    if (f == RoundFn::Floor || f == RoundFn::Ceil || places >= 0) return v;
    return int_round(f, get_int(v), places);
  }
  if (kind(v) == VK::Numeric) {
    const Numeric& n = get_num(v);
    if (f == RoundFn::Floor) return vnum(TARVIK_TRY(n.floor()));
    if (f == RoundFn::Ceil) return vnum(TARVIK_TRY(n.ceil()));
    if (places >= 0) {
      // Capped while still 64 bits wide, so a huge number of places does not wrap when it is
      // narrowed to int.
      int d = static_cast<int>(std::min<std::int64_t>(places, 18));
      if (f == RoundFn::Round) return vnum(TARVIK_TRY(Numeric::round_to(n.mantissa(), n.scale(), d)));
      if (d >= n.scale()) return v;
      // Truncation toward zero at d places, exact in the decimal domain.
      int128 m = n.mantissa();
      // Each division drops the last digit: 1.239 is 1239 with scale 3, and at two places it
      // becomes 123, which reads as 1.23.
      for (int i = n.scale(); i > d; --i) m /= 10;
      return vnum(TARVIK_TRY(Numeric::make(m, d)));
    }
    return numeric_round_to_tens(f, n, places);
  }
  return vfloat(float_round(f, get_float(v), places));
}

R f_round(Args& a, RoundFn f) {
  Value v = TARVIK_TRY(arith_operand(a[0]));
  std::int64_t places = 0;
  if (a.size() > 1) {
    Value p = TARVIK_TRY(arith_operand(a[1]));
    // A number of places that is not an integer is refused rather than rounded.
    if (kind(p) != VK::Int) return std::unexpected(err(sqlstate::invalid_parameter_value, "the number of places must be an integer"));
    places = get_int(p);
  }
  return round_number(f, v, places);
}

R f_random() {
  std::uint64_t x = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x) != 1) {
    return std::unexpected(err(sqlstate::system_error, "the system's random source failed"));
  }
  // Keeps the top 53 bits, which a double holds exactly, and scales them into the range from 0 up
  // to but not including 1. Using all 64 bits could round up to 1.
  return vfloat(static_cast<double>(x >> 11) * 0x1.0p-53);
}

R f_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::unexpected(err(sqlstate::system_error, "the system's random source failed"));
  // Sets the high half of the byte to 4, the UUID version for random ids: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the two top bits to 10, the standard UUID variant, so 0xFF becomes 0xBF. The other bits
  // stay random.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 15]);
  }
  return vtext(std::move(s));
}

// --- dates -----------------------------------------------------------------------------------

R f_to_char(Args& a) { return to_char_value(a[0], text_of(a[1])); }

// --- JSON ------------------------------------------------------------------------------------

R f_json_build_object(Args& a) {
  if (a.size() % 2 != 0) {
    return std::unexpected(err(sqlstate::invalid_parameter_value, "json_build_object needs an even number of arguments (key, value, \u2026)"));
  }
  JsonObject obj;
  for (std::size_t i = 0; i < a.size(); i += 2) {
    // Only keys may not be NULL. A NULL value goes on to the conversion below.
    if (is_null(a[i])) return std::unexpected(err(sqlstate::invalid_parameter_value, "a JSON object key cannot be null"));
    // Checked before the value is converted and put one level deeper, so a value that may not be
    // wrapped ends the call with its error.
    TARVIK_TRY(check_json_wrappable(a[i + 1]));
    obj.set(text_of(a[i]), json_of(a[i + 1]));
  }
  return vjson(JsonValue(std::move(obj)));
}

R f_json_build_array(Args& a) {
  JsonValue::Array arr;
  arr.reserve(a.size());
  for (const auto& v : a) {
    TARVIK_TRY(check_json_wrappable(v));
    arr.push_back(json_of(v));
  }
  return vjson(JsonValue(std::move(arr)));
}

R f_json_typeof(const Value& v) {
  JsonValue j = TARVIK_TRY(json_operand(v));
  // Stays as it is when none of the tests below matches.
  const char* name = "null";
  if (j.is_bool()) name = "boolean";
  else if (j.is_number()) name = "number";
  else if (j.is_string()) name = "string";
  else if (j.is_array()) name = "array";
  else if (j.is_object()) name = "object";
  return vtext(name);
}

R f_json_array_length(const Value& v) {
  JsonValue j = TARVIK_TRY(json_operand(v));
  if (!j.is_array()) return std::unexpected(err(sqlstate::invalid_parameter_value, "cannot get array length of a non-array"));
  return vint(static_cast<std::int64_t>(j.as_array().size()));
}

R f_subscript(Args& a) {
  if (is_null(a[1])) return vnull();
  // A document that is already JSON is used in place instead of being copied. Otherwise the parsed
  // one is held by the local above, which has to live until the element found in it has been
  // returned.
  JsonValue owned;
  const JsonValue* doc;
  if (kind(a[0]) == VK::Json) {
    doc = &get_json(a[0]);
  } else {
    owned = TARVIK_TRY(json_operand(a[0]));
    doc = &owned;
  }
  const JsonValue* f = json_lookup(*doc, a[1]);
  return f ? vjson(*f) : vnull();
}

// Identifiers that look at NULL arguments themselves.
bool handles_nulls(Builtin b) {
  // A function listed here skips the NULL shortcut in eval_builtin and must test its own
  // arguments. One that gives a NULL first argument a meaning has to be listed, or it never gets
  // to see it.
  switch (b) {
    case Builtin::Coalesce: case Builtin::Nullif: case Builtin::Concat: case Builtin::GenRandomUuid:
    case Builtin::Random: case Builtin::Greatest: case Builtin::Least: case Builtin::Format:
    case Builtin::ConcatWs: case Builtin::JsonBuildObject: case Builtin::JsonBuildArray:
    case Builtin::ToJson: case Builtin::PgTriggerDepth: case Builtin::VectorFamily:
    case Builtin::SpatialFamily:
      return true;
    default: return false;
  }
}

}  // namespace

// Takes an integer as it is and casts other numbers to one, so the cast decides what becomes of a
// fraction. A value that cannot be used as a number ends with the error of the step that refused
// it.
std::expected<std::int64_t, SqlError> integer_argument(const Value& v) {
  Value n = TARVIK_TRY(arith_operand(v));
  if (kind(n) == VK::Int) return get_int(n);
  Value c = TARVIK_TRY(n.cast(DataType::Int));
  if (kind(c) != VK::Int) return std::unexpected(err(sqlstate::invalid_parameter_value, "an integer is needed"));
  return get_int(c);
}

// The number of arguments must be settled by the caller, as the branches index them directly. The
// list is taken by value, which lets Coalesce, Nullif and ToJson move an argument out as the
// result. The variant matters only to Format and the vector and spatial families.
std::expected<Value, SqlError> eval_builtin(Builtin id, std::uint8_t variant, std::vector<Value> a) {
  // Covers the first argument only; functions of several arguments test the rest themselves.
  if (!handles_nulls(id) && !a.empty() && is_null(a[0])) return vnull();
  switch (id) {
    case Builtin::Lower: return vtext(unicode_lower(to_text_arg(a[0])));
    case Builtin::Upper: return vtext(unicode_upper(to_text_arg(a[0])));
    case Builtin::Length: return vint(static_cast<std::int64_t>(char_count(to_text_arg(a[0]))));
    case Builtin::Btrim: return vtext(std::string(trim_white(to_text_arg(a[0]))));
    case Builtin::Abs: return f_abs(a[0]);
    case Builtin::Round: return f_round(a, RoundFn::Round);
    case Builtin::Floor: return f_round(a, RoundFn::Floor);
    case Builtin::Ceil: return f_round(a, RoundFn::Ceil);
    case Builtin::Trunc: return f_round(a, RoundFn::Trunc);
    case Builtin::Coalesce:
      for (auto& v : a) if (!is_null(v)) return std::move(v);
      return vnull();
    case Builtin::Nullif: {
      // The comparison may give no order at all, and then the first argument is returned, just as
      // when the two differ.
      auto o = TARVIK_TRY(a[0].compare(a[1]));
      if (o && *o == std::strong_ordering::equal) return vnull();
      return std::move(a[0]);
    }
    case Builtin::Concat: {
      std::string out;
      for (const auto& v : a) {
        // NULL adds nothing to the text, so a call with nothing but NULLs gives an empty text, not
        // NULL.
        if (!is_null(v)) out += to_text_arg(v);
      }
      return vtext(std::move(out));
    }
    case Builtin::ConcatWs: {
      if (is_null(a[0])) return vnull();
      std::string sep = to_text_arg(a[0]), out;
      // A flag is needed because the text built so far can be empty after a value was added:
      // concat_ws(',', '', 'a') must give ,a with its separator.
      bool first = true;
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (is_null(a[i])) continue;
        if (!first) out += sep;
        out += to_text_arg(a[i]);
        first = false;
      }
      return vtext(std::move(out));
    }
    case Builtin::GenRandomUuid: return f_uuid();
    case Builtin::Random: return f_random();
    case Builtin::Greatest: return f_greatest_least(a, true);
    case Builtin::Least: return f_greatest_least(a, false);
    case Builtin::DatePart:
      if (is_null(a[1])) return vnull();
      // The field name is lower-cased first, so YEAR and year ask for the same part.
      return date_extract(unicode_lower(to_text_arg(a[0])), a[1]);
    case Builtin::DateTrunc:
      if (is_null(a[1])) return vnull();
      return date_trunc(unicode_lower(to_text_arg(a[0])), a[1]);
    case Builtin::ToChar: return f_to_char(a);
    case Builtin::Matches: return vbool(text_search_match(to_text_arg(a[0]), text_of(a[1])));
    case Builtin::Subscript: return f_subscript(a);
    case Builtin::Format:
      // quote_ident is format's %I on its own.
      if (variant == kQuoteIdent) return is_null(a[0]) ? vnull() : vtext(quoted_name(to_text_arg(a[0])));
      return f_format(a);
    case Builtin::SplitPart: return f_split_part(a);
    case Builtin::Replace: return f_replace(a);
    case Builtin::Substr: return f_substr(a);
    case Builtin::Strpos: return f_strpos(a);
    case Builtin::Left: return f_left_right(a, true);
    case Builtin::Right: return f_left_right(a, false);
    case Builtin::Lpad: return f_pad(a, true);
    case Builtin::Rpad: return f_pad(a, false);
    case Builtin::Repeat: return f_repeat(a);
    case Builtin::Reverse: {
      // Held in a local because the split characters are views into it. Reversing them rather than
      // the bytes keeps multi-byte characters whole.
      std::string text = to_text_arg(a[0]);
      auto cs = split_chars(text);
      std::string out;
      for (auto it = cs.rbegin(); it != cs.rend(); ++it) out.append(*it);
      return vtext(std::move(out));
    }
    case Builtin::StartsWith: {
      if (is_null(a[1])) return vnull();
      return vbool(to_text_arg(a[0]).starts_with(to_text_arg(a[1])));
    }
    case Builtin::Initcap: return f_initcap(a[0]);
    case Builtin::Ltrim: return f_trim_set(a, true);
    case Builtin::Rtrim: return f_trim_set(a, false);
    case Builtin::JsonBuildObject: return f_json_build_object(a);
    case Builtin::JsonBuildArray: return f_json_build_array(a);
    case Builtin::ToJson:
      if (is_null(a[0])) return vnull();
      // A JSON value is passed through as it is; converting it again is not needed.
      if (kind(a[0]) == VK::Json) return std::move(a[0]);
      return vjson(json_of(a[0]));
    case Builtin::JsonTypeof: return f_json_typeof(a[0]);
    case Builtin::JsonArrayLength: return f_json_array_length(a[0]);
    case Builtin::PgTriggerDepth: return vint(pg_trigger_depth());
    case Builtin::VectorFamily:
      return vector_function(static_cast<VectorFunction>(variant), std::span<const Value>(a));
    case Builtin::SpatialFamily:
      // The spatial functions come from a service that may not be present. Its function is tested
      // before the call, and without it the user gets an error instead of NULL.
      if (const auto& geo = geo_services(); geo.eval_function) return geo.eval_function(variant, std::span<const Value>(a));
      return std::unexpected(err(sqlstate::feature_not_supported, "spatial functions are not available"));
  }
  return vnull();
}

}  // namespace tarvik::core
