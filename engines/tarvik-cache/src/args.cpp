#include "args.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarvik::cache {

RespReply syntax_error_reply() { return RespReply::error("ERR syntax error"); }
RespReply not_integer_reply() {
  return RespReply::error("ERR value is not an integer or out of range");
}
RespReply float_error_reply() { return RespReply::error("ERR value is not a valid float"); }
RespReply invalid_cursor_reply() { return RespReply::error("ERR invalid cursor"); }
RespReply numkeys_too_many_reply() {
  return RespReply::error("ERR Number of keys can't be greater than number of args");
}

std::optional<std::int64_t> int_arg(std::string_view a) { return parse_i64(a); }

std::optional<std::uint64_t> replayed_time_arg(const CommandContext& ctx, std::string_view a) {
  if (!ctx.replaying) return std::nullopt;
  const auto v = parse_u64(a);
  if (!v || *v <= static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decimal floating-point text: optional sign, digits with optional fraction, optional exponent,
// or the words inf/infinity/nan in any case. The whole text must be consumed. `beyond` is set
// for a number past the range of a double, read as infinity or zero.
std::optional<double> read_decimal(std::string_view s, bool* beyond = nullptr) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, like strtod.
    v = std::strtod(std::string(body).c_str(), nullptr);
    if (beyond && (std::isinf(v) || v == 0)) *beyond = true;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// The value of the eight decimal digits at `p`, read as one word, or none when a byte is not a
// digit. A score is often a dozen digits, which would otherwise take a dozen turns of a loop.
std::optional<std::uint64_t> eight_digits(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    // Each byte's high half must be 3, and stay 3 with 6 added (past '9' it becomes 4); a carry
    // out of one byte comes only from a byte that already failed.
    if (((w & 0xF0F0F0F0F0F0F0F0) | (((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) != 0x3333333333333333)
      return std::nullopt;
    // Pairs of digits, then fours, then the eight, each step by one multiplication.
    w -= 0x3030303030303030;
    w = w * 10 + (w >> 8);
    return (((w & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((w >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
  } else {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
      if (digit > 9) return std::nullopt;
      v = v * 10 + digit;
    }
    return v;
  }
}

// Most scores and increments are short integers, which are read exactly here without the
// general reading: up to 15 digits always fit a double's mantissa.
std::optional<double> short_integer(std::string_view a) {
  const std::size_t signed_at = !a.empty() && (a[0] == '-' || a[0] == '+') ? 1 : 0;
  if (a.size() == signed_at || a.size() - signed_at > 15) return std::nullopt;
  std::int64_t v = 0;
  std::size_t first = signed_at;
  if (a.size() - signed_at >= 8) {
    const std::optional<std::uint64_t> head = eight_digits(a.data() + signed_at);
    if (!head) return std::nullopt;
    v = static_cast<std::int64_t>(*head);
    first += 8;
  }
  for (std::size_t i = first; i < a.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(a[i]) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    v = v * 10 + digit;
  }
  const double d = static_cast<double>(v);
  return a[0] == '-' ? -d : d;
}

}  // namespace

std::optional<double> float_arg(std::string_view a) {
  if (auto exact = short_integer(a)) return exact;
  if (!valid_utf8(a)) return std::nullopt;
  while (!a.empty() && is_ascii_space(a.front())) a.remove_prefix(1);
  while (!a.empty() && is_ascii_space(a.back())) a.remove_suffix(1);
  auto v = read_decimal(a);
  if (!v || std::isnan(*v)) return std::nullopt;
  return v;
}

std::optional<double> stored_float_arg(std::string_view a) {
  if (auto exact = short_integer(a)) return exact;
  if (!valid_utf8(a)) return std::nullopt;
  while (!a.empty() && is_ascii_space(a.front())) a.remove_prefix(1);
  while (!a.empty() && is_ascii_space(a.back())) a.remove_suffix(1);
  bool beyond = false;
  auto v = read_decimal(a, &beyond);
  if (!v || beyond || std::isnan(*v)) return std::nullopt;
  return v;
}

std::string upper_arg(std::string_view a) {
  std::string s = lossy_utf8(a);
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string lower_ascii(std::string_view a) {
  std::string s(a);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_seq(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of n bytes at p.
char32_t code_point(const unsigned char* p, std::size_t n) {
  if (n == 1) return p[0];
  char32_t c = p[0] & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

}  // namespace

std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  const std::size_t n = utf8_seq(s, i);
  return n != 0 && is_unicode_space(code_point(reinterpret_cast<const unsigned char*>(s.data()) + i, n)) ? n : 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t from = 0, to = s.size();
  while (from < to) {
    const std::size_t n = unicode_space_at(s, from);
    if (n == 0) break;
    from += n;
  }
  while (to > from) {
    std::size_t start = to - 1;
    while (start > from && (b[start] & 0xC0) == 0x80 && to - start < 4) --start;
    const std::size_t n = utf8_seq(s, start);
    if (n != to - start || !is_unicode_space(code_point(b + start, n))) break;
    to = start;
  }
  return s.substr(from, to - from);
}

Parsed<ScanOptions> scan_options(const Argv& argv, std::size_t i) {
  ScanOptions o;
  while (i < argv.size()) {
    std::string w = upper_arg(argv[i]);
    bool has_value = i + 1 < argv.size();
    if (w == "MATCH" && has_value) {
      o.pattern = argv[i + 1];
      i += 2;
    } else if (w == "COUNT" && has_value) {
      auto v = int_arg(argv[i + 1]);
      if (!v) return not_integer_reply();
      if (*v <= 0) return syntax_error_reply();
      o.count = *v;
      i += 2;
    } else if (w == "TYPE" && has_value) {
      o.type_name = lower_ascii(lossy_utf8(argv[i + 1]));
      i += 2;
    } else if (w == "NOVALUES") {
      o.novalues = true;
      i += 1;
    } else {
      return syntax_error_reply();
    }
  }
  if (o.pattern && *o.pattern == "*") o.pattern.reset();
  return o;
}

std::optional<std::pair<std::int64_t, std::int64_t>> clamp_range(std::int64_t start,
                                                                 std::int64_t stop,
                                                                 std::int64_t n) {
  if (start < 0) start = std::max<std::int64_t>(start + n, 0);
  if (stop < 0)
    stop += n;
  else if (stop > n - 1)
    stop = n - 1;
  if (start > stop || start >= n) return std::nullopt;
  return std::pair{start, stop};
}

std::vector<std::size_t> sample_distinct_indexes(CacheState& st, std::size_t n, std::size_t count) {
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  if (count >= n) return idx;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t r = st.rng();
    std::size_t j = i + static_cast<std::size_t>(r % (n - i));
    std::swap(idx[i], idx[j]);
  }
  idx.resize(count);
  return idx;
}

Bytes strip_key_prefix(const CommandContext& ctx, const Bytes& stored) {
  if (stored.size() >= ctx.key_prefix.size() &&
      stored.compare(0, ctx.key_prefix.size(), ctx.key_prefix) == 0)
    return stored.substr(ctx.key_prefix.size());
  return stored;
}

Bytes prefix_for_db(std::string_view prefix, std::uint8_t db) {
  Bytes out;
  out.push_back('\0');
  out.push_back(static_cast<char>(db));
  if (prefix.size() > 2) out.append(prefix.substr(2));
  return out;
}

std::string float_to_text(double x) {
  if (std::isnan(x) || std::isinf(x)) return format_double(x);
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 17);
  (void)ec;
  std::string s(buf, end);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

RespReply help_reply(const std::vector<std::string>& lines) {
  std::vector<RespReply> out;
  for (const auto& l : lines) out.push_back(RespReply::bulk(l));
  return RespReply::array(std::move(out));
}

RespReply double_reply(double x, std::uint8_t protocol) {
  if (protocol >= 3) return RespReply::dbl(x);
  return RespReply::bulk(format_double(x));
}

namespace {
// One class token starting at pattern[p] == '['. Answers the index after the class, or npos
// when the class is malformed (it then matches nothing).
std::size_t class_match(std::string_view pat, std::size_t p, unsigned char c, bool& accepted) {
  auto close = pat.find(']', p + 1);
  if (close == std::string_view::npos || close == p + 1) return std::string_view::npos;
  std::size_t b = p + 1;
  bool negated = false;
  if (pat[b] == '^') {
    negated = true;
    ++b;
  }
  std::string_view body = pat.substr(b, close - b);
  bool hit = false;
  if (body.empty()) {
    hit = true;
    negated = false;  // the class [^] accepts any byte
  } else {
    for (std::size_t k = 0; k < body.size();) {
      if (k + 2 < body.size() && body[k + 1] == '-') {
        auto lo = static_cast<unsigned char>(body[k]), hi = static_cast<unsigned char>(body[k + 2]);
        if (lo <= c && c <= hi) hit = true;
        k += 3;
      } else {
        if (static_cast<unsigned char>(body[k]) == c) hit = true;
        k += 1;
      }
    }
  }
  accepted = negated ? !hit : hit;
  return close + 1;
}
}  // namespace

// Greedy matching that backtracks only to the latest '*': every other token consumes exactly
// one text byte, so this decides the same matches as trying every suffix at every star, in
// time bounded by pattern length times text length instead of exponential in the stars.
bool glob_match(std::string_view pat, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (true) {
    if (p < pat.size() && pat[p] == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p == pat.size() && t == text.size()) return true;
    bool step = false;
    std::size_t next_p = p;
    if (p < pat.size() && t < text.size()) {
      char pc = pat[p];
      auto tc = static_cast<unsigned char>(text[t]);
      if (pc == '?') {
        step = true;
        next_p = p + 1;
      } else if (pc == '[') {
        bool accepted = false;
        auto after = class_match(pat, p, tc, accepted);
        if (after == std::string_view::npos) return false;
        step = accepted;
        next_p = after;
      } else if (pc == '\\' && p + 1 < pat.size()) {
        step = static_cast<unsigned char>(pat[p + 1]) == tc;
        next_p = p + 2;
      } else {
        step = static_cast<unsigned char>(pc) == tc;
        next_p = p + 1;
      }
    } else if (p < pat.size() && pat[p] == '[') {
      // A malformed class fails every attempt; a valid one needs a byte.
      bool accepted = false;
      if (class_match(pat, p, 0, accepted) == std::string_view::npos) return false;
    }
    if (step) {
      p = next_p;
      ++t;
      continue;
    }
    if (star_p == std::string_view::npos || star_t >= text.size()) return false;
    ++star_t;
    t = star_t;
    p = star_p;
  }
}

}  // namespace tarvik::cache
