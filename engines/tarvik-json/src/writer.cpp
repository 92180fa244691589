#include "tarvik-json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tarvik-json/detail/digit_text.hpp"

namespace tarvik::inline json {

namespace {

// 1 for bytes that can be copied unescaped.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = i >= 0x20 && i != '"' && i != '\\';
  return t;
}();

// The bytes among the 8 at p that need escaping, each marked by its high bit. Only the lowest
// mark is sure (a borrow can mark a byte after a marked one), and it is the first such byte:
// texts are copied eight bytes at a time up to it.
std::uint64_t escapes8(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
  return has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\')) | ((x - ones * 0x20) & ~x & high);
}

// The end of the run of bytes from p that are copied unescaped. A run of eight bytes or more
// ends with the last eight, read again where they overlap bytes already known plain.
const char* plain_end(const char* p, const char* end) {
  const char* const from = p;
  for (; end - p >= 8; p += 8)
    if (std::uint64_t m = escapes8(p)) return p + (__builtin_ctzll(m) >> 3);
  if (p == end) return p;
  if (end - from >= 8) {
    std::uint64_t m = escapes8(end - 8);
    return m ? end - 8 + (__builtin_ctzll(m) >> 3) : end;
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The escaped form of one byte that needs it (at most six bytes) at o: the place after it.
char* write_escape(char* o, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char e;
  switch (c) {
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    case 0x08: e = 'b'; break;
    case 0x09: e = 't'; break;
    case 0x0A: e = 'n'; break;
    case 0x0C: e = 'f'; break;
    case 0x0D: e = 'r'; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(o, u, 6);
      return o + 6;
    }
  }
  o[0] = '\\';
  o[1] = e;
  return o + 2;
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    p = plain_end(p, end);
    out.append(run, p);
    if (p == end) break;
    char esc[6];
    out.append(esc, write_escape(esc, static_cast<unsigned char>(*p++)));
  }
  out.push_back('"');
}

void JsonWriter::put_string(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Room for the comma, the quotes and the text as it is; an escape makes room again for
  // itself and for the rest of the text as it is.
  char* o = separator(room(s.size() + 3));
  *o++ = '"';
  for (;;) {
    const char* run = p;
    p = plain_end(p, end);
    std::memcpy(o, run, static_cast<std::size_t>(p - run));
    o += p - run;
    if (p == end) break;
    advance(o);
    o = room(static_cast<std::size_t>(end - p) + 6);
    o = write_escape(o, static_cast<unsigned char>(*p++));
  }
  *o++ = '"';
  advance(o);
}

void JsonWriter::grow(std::size_t n) {
  // The bytes past len_ are written before they are read: no need to clear them first, which
  // for a large document costs as much again as writing it.
  out_.resize_and_overwrite(std::max(len_ + n, 2 * out_.size()), [](char*, std::size_t size) { return size; });
}

namespace {

// Room for any float form (a sign, 17 digits, a point and "e-308"; or "-0." and four zeros
// before at most 17 digits) and for the 24-byte copies of the plain forms' digits: a sign,
// 16 digits and a point, then a copy.
constexpr std::size_t kFloatRoom = 48;

// Lays out shortest scientific digits ("d.ddde±X" from to_chars) in the JSON number form:
// plain with at least one fraction digit for decimal exponents lo..hi, else "de±X".
// Written at o, which has room for kFloatRoom bytes; the place after it is returned.
char* layout_float(char* o, std::string_view s, int lo, int hi) {
  // One pass over "[-]d[.ddd]e±XX": the digits without the point, then the exponent.
  const char* p = s.data();
  const char* const end = p + s.size();
  bool neg = *p == '-';
  if (neg) ++p;
  char digits[32];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  bool exp_neg = false;
  if (p < end) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) exp_neg = *p++ == '-';
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  }
  if (exp_neg) exp = -exp;
  if (neg) *o++ = '-';
  if (exp >= lo && exp <= hi) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (int i = 0; i < n; ++i) *o++ = digits[i];
    } else if (exp + 1 >= n) {
      for (int i = 0; i < n; ++i) *o++ = digits[i];
      for (int i = 0; i < exp + 1 - n; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      for (int i = 0; i <= exp; ++i) *o++ = digits[i];
      *o++ = '.';
      for (int i = exp + 1; i < n; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (int i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, exp < 0 ? -exp : exp).ptr;
  }
  return o;
}

// The shortest digits of the positive value M * 2^-e (M with its leading bit, e >= 1) that
// read back to it, laid out in the plain form, when that form applies (decimal exponent
// lo..hi) and exact integer arithmetic can settle it; false leaves `out` as it was and the
// caller takes the general way. For k = 0, 1, ... the candidates are the two integers around
// value * 10^k: the first k at which one of them reads back to the value gives the fewest
// digits, and that one, when it is also the nearer, is what the general way picks. Every case
// that could go either way (a tie, only the farther one reading back) is left to it.
// The search below in an unsigned type wide enough for frac * 10 (frac < 2^e): the digits of
// the shortest candidate into `digits`, their end returned, or null when it cannot settle.
template <class U>
char* shortest_steps(char* digits, std::uint64_t mant, int e, bool lower_gap_half, int max_k,
                     int& k) {
  // value * 10^k = whole + frac / 2^e. The value reads back from a decimal within half the
  // gap to each neighbour (a quarter below when the gap below is the smaller one); the
  // gaps scaled by 10^k are compared in units of 2^-(e+1) (or 2^-(e+2)).
  const bool inclusive = (mant & 1) == 0;  // ties on reading go to the even neighbour
  const U one = U{1} << e;
  const U half = one >> 1;
  std::uint64_t whole = e < 64 ? mant >> e : 0;
  U frac = e < 64 ? U{mant & ((std::uint64_t{1} << e) - 1)} : U{mant};
  std::uint64_t pow = 1;
  auto within = [&](U dist) { return dist < pow || (inclusive && dist == pow); };
  for (k = 0;; ++k) {
    bool down_reads = within(frac * (lower_gap_half ? 4 : 2));
    bool up_reads = frac != 0 && within((one - frac) * 2);
    if (down_reads || up_reads) {
      bool up_nearer = frac > half;
      if (frac == half || (up_nearer ? !up_reads : !down_reads)) return nullptr;
      std::uint64_t cand = whole + (up_nearer ? 1 : 0);
      if (cand >= 100'000'000'000'000'000ull || (k > 0 && cand % 10 == 0)) return nullptr;
      return json_bytes::write_digits(digits, cand);
    }
    if (k == max_k || whole >= 10'000'000'000'000'000ull) return nullptr;
    pow *= 10;
    frac *= 10;
    whole = whole * 10 + static_cast<std::uint64_t>(frac >> e);
    frac &= one - 1;
  }
}

char* plain_shortest(char* o, bool neg, std::uint64_t mant, int e, bool lower_gap_half, int lo, int hi,
                    int max_k) {
  if (e < 1 || e > 100) return nullptr;
  // At most 17 digits, then room for the copies below, which move 24 bytes at a time (one
  // fixed-size copy costs less than a call to copy exactly) and advance by the digits moved.
  char digits[48];
  char* dend;
  int k = 0;
  if (e < 64 && (mant & ((std::uint64_t{1} << e) - 1)) == 0) {
    // An integer below 2^53: no decimal with fewer digits is within half a unit of it.
    dend = json_bytes::write_digits(digits, mant >> e);
  } else {
    // 64 bits hold frac * 10 and four times frac while frac < 2^59.
    dend = e <= 59 ? shortest_steps<std::uint64_t>(digits, mant, e, lower_gap_half, max_k, k)
                   : shortest_steps<unsigned __int128>(digits, mant, e, lower_gap_half, max_k, k);
    if (!dend) return nullptr;
  }
  const int n = static_cast<int>(dend - digits);
  const int exp = n - 1 - k;
  if (exp < lo || exp > hi) return nullptr;
  auto copy = [](char* to, const char* from, int count) {
    std::memcpy(to, from, 24);
    return to + count;
  };
  *o = '-';
  o += neg;
  if (k == 0) {
    o = copy(o, digits, n);
    *o++ = '.';
    *o++ = '0';
  } else if (n > k) {
    o = copy(o, digits, n - k);
    *o++ = '.';
    o = copy(o, dend - k, k);
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < k - n; ++i) *o++ = '0';
    o = copy(o, digits, n);
  }
  return o;
}

char* float64_to(char* o, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) {
    if (char* end = plain_shortest(o, bits >> 63, fraction | std::uint64_t{1} << 52, 1075 - biased,
                                   fraction == 0 && biased > 1, -5, 15, 17))
      return end;
  }
  char buf[kFloatRoom];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_float(o, std::string_view(buf, r.ptr - buf), -5, 15);
}

char* float32_to(char* o, float value) {
  if (!std::isfinite(value)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const int biased = static_cast<int>(bits >> 23 & 0xFF);
  const std::uint32_t fraction = bits & ((std::uint32_t{1} << 23) - 1);
  if (biased != 0) {
    if (char* end = plain_shortest(o, bits >> 31, fraction | std::uint32_t{1} << 23, 150 - biased,
                                   fraction == 0 && biased > 1, -6, 12, 9))
      return end;
  }
  char buf[kFloatRoom];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_float(o, std::string_view(buf, r.ptr - buf), -6, 12);
}

}  // namespace

void format_json_float(std::string& out, double value) {
  char buf[kFloatRoom];
  out.append(buf, float64_to(buf, value));
}

void format_json_float32(std::string& out, float value) {
  char buf[kFloatRoom];
  out.append(buf, float32_to(buf, value));
}

void JsonWriter::f64(double v) {
  advance(float64_to(separator(room(kFloatRoom + 1)), v));
  comma_ = true;
}

void JsonWriter::f32(float v) {
  advance(float32_to(separator(room(kFloatRoom + 1)), v));
  comma_ = true;
}

void JsonWriter::u64(std::uint64_t v) {
  advance(json_bytes::write_digits(separator(room(21)), v));
  comma_ = true;
}

void JsonWriter::i64(std::int64_t v) {
  char* p = separator(room(22));
  // Sign, then the magnitude as unsigned, so the smallest value needs no special case.
  *p = '-';
  p += v < 0;
  std::uint64_t mag = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  advance(json_bytes::write_digits(p, mag));
  comma_ = true;
}

void JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: null(); break;
    case JsonValue::Kind::Bool: boolean(v.as_bool()); break;
    case JsonValue::Kind::U64: u64(v.as_u64()); break;
    case JsonValue::Kind::I64: i64(v.as_i64()); break;
    case JsonValue::Kind::F64: f64(v.as_f64()); break;
    case JsonValue::Kind::String: string(v.as_string()); break;
    case JsonValue::Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case JsonValue::Kind::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

}  // namespace tarvik::json
