#include "tarvik-json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tarvik-json/detail/digit_bytes.hpp"
#include "tarvik-json/detail/string_bytes.hpp"
#include "tarvik-json/number_text.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-base/try.hpp"
#include "tarvik-base/hex_digit.hpp"
#include "tarvik-base/utf8.hpp"

namespace tarvik::inline json {

namespace {

using namespace json_bytes;

constexpr std::string_view kEof = "EOF while parsing a value";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The member names of the object last read at each nesting level, in the order they came,
// and the place of each in name order. Records of one kind list their members in one order,
// so the next object at that level is most often built straight into name order, with no
// member moved after it is read. Only a hint: every name is compared as it is read.
constexpr std::size_t kShapeLevels = 8;
struct ObjectShape {
  std::string names;                 // the names one after another
  std::vector<std::uint32_t> ends;   // where each name ends in `names`
  std::vector<std::uint32_t> slots;  // the place of each member in name order; empty: no shape

  std::string_view name(std::size_t i) const {
    std::size_t from = i ? ends[i - 1] : 0;
    return std::string_view(names).substr(from, ends[i] - from);
  }
  // Whether name i is `key`. Names are mostly a few bytes, shorter than a call to compare.
  bool is(std::size_t i, std::string_view key) const {
    std::size_t from = i ? ends[i - 1] : 0;
    if (ends[i] - from != key.size()) return false;
    const char* n = names.data() + from;
    if (key.size() > 16) return std::memcmp(n, key.data(), key.size()) == 0;
    for (std::size_t j = 0; j < key.size(); ++j)
      if (n[j] != key[j]) return false;
    return true;
  }
  // Notes the names of members in the order they came; `place` then finds their places.
  void remember(const std::vector<JsonMember>& members) {
    names.clear();
    ends.clear();
    slots.clear();
    if (members.size() < 2 || members.size() > 64) return;
    for (const auto& m : members) {
      names += m.key;
      ends.push_back(static_cast<std::uint32_t>(names.size()));
    }
    slots.resize(members.size());
  }
  void place(const JsonObject& o) {
    const auto& sorted = o.members();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      std::string_view n = name(i);
      auto it = std::lower_bound(sorted.begin(), sorted.end(), n,
                                 [](const JsonMember& m, std::string_view k) { return std::string_view(m.key) < k; });
      slots[i] = static_cast<std::uint32_t>(it - sorted.begin());
    }
  }
  // The first `read` members, built at their places, back in the order they came: member i
  // comes from slots[i]. The rest of the list is dropped.
  void gather(std::vector<JsonMember>& members, std::size_t read) const {
    std::vector<JsonMember> placed(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
    for (std::size_t i = 0; i < read; ++i) members[i] = std::move(placed[slots[i]]);
    members.resize(read);
  }
};
thread_local std::array<ObjectShape, kShapeLevels> t_shapes;

// The size of the array and of the object last read at each nesting level, the first guess
// for the next one there: arrays and objects of one document, and documents of one kind,
// mostly repeat their sizes. A guess is never trusted: a container that holds more grows,
// and one that holds much less gives the room back, so no container keeps more than about
// twice the room it needs.
thread_local std::array<std::uint32_t, JsonReader::kStoredNestingBudget> t_array_sizes;
thread_local std::array<std::uint32_t, JsonReader::kStoredNestingBudget> t_object_sizes;

// The room to make for a container whose last sibling held `last`: never more than the rest
// of the input could fill (two bytes an element at least).
std::size_t size_guess(std::uint32_t last, const char* pos, const char* end) {
  std::size_t room = static_cast<std::size_t>(end - pos) / 2 + 1;
  return std::min<std::size_t>(last ? last : 4, room);
}
// Notes the size of a container just read, and gives back room it was guessed too much.
template <class V>
void settle(V& items, std::uint32_t& last) {
  last = static_cast<std::uint32_t>(items.size());
  if (items.capacity() > 2 * items.size() + 8) items.shrink_to_fit();
}

// The powers of ten that are exact doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError JsonReader::error_at(const char* at, std::string message) const {
  JsonError e;
  e.message = std::move(message);
  at = std::clamp(at, begin_, end_);
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  e.line = line;
  e.column = static_cast<std::size_t>(at - line_start) + 1;
  return e;
}

JsonError JsonReader::eof_inside(const char* what) const {
  if (style_ == JsonErrorStyle::general) return error(std::string(kEof));
  return error(std::string("EOF while parsing ") + what);
}

void JsonReader::skip_ws() {
  while (pos_ < end_ && is_ws(*pos_)) ++pos_;
}

int JsonReader::peek_slow() {
  skip_ws();
  return pos_ < end_ ? static_cast<unsigned char>(*pos_) : -1;
}

JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (pos_ != end_) return std::unexpected(error("trailing characters"));
  return {};
}

JsonResult<void> JsonReader::enter() {
  if (--budget_ == 0) [[unlikely]]
    return std::unexpected(error("recursion limit exceeded"));
  return {};
}

JsonResult<void> JsonReader::begin_object() {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c != '{') return std::unexpected(invalid_type("a map"));
  TARVIK_TRY(enter());
  ++pos_;
  return {};
}

JsonResult<std::optional<std::string_view>> JsonReader::next_key(bool first) {
  int c = peek();
  if (c == -1) return std::unexpected(eof_inside("an object"));
  if (c == '}') {
    ++pos_;
    leave();
    return std::nullopt;
  }
  if (!first) {
    if (c != ',') return std::unexpected(error("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (c == -1) return std::unexpected(error(std::string(kEof)));
    if (c == '}') return std::unexpected(error("trailing comma"));
  }
  if (c != '"') return std::unexpected(error("key must be a string"));
  TARVIK_TRY(scan_string(true));
  std::string_view key = last_string_;
  c = peek();
  if (c == -1) return std::unexpected(eof_inside("an object"));
  if (c != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  return key;
}

JsonResult<void> JsonReader::begin_array() {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c != '[') return std::unexpected(invalid_type("a sequence"));
  TARVIK_TRY(enter());
  ++pos_;
  return {};
}

JsonResult<bool> JsonReader::next_element(bool first) {
  int c = peek();
  if (c == -1) return std::unexpected(eof_inside("a list"));
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (c == -1) return std::unexpected(error(std::string(kEof)));
    if (c == ']') return std::unexpected(error("trailing comma"));
  }
  return true;
}

JsonResult<void> JsonReader::scan_string(bool decode) {
  // At the opening quote. Strings without escapes are returned as views of the input.
  const char* start = ++pos_;
  bool copied = false;
  for (;;) {
    const char* run = pos_;
    for (;;) {
      if (end_ - pos_ < 8) {
        while (pos_ < end_ && kPlainString[static_cast<unsigned char>(*pos_)]) ++pos_;
        break;
      }
      if (std::uint64_t m = nonplain8(load8(pos_))) {
        pos_ += __builtin_ctzll(m) >> 3;
        break;
      }
      pos_ += 8;
    }
    if (pos_ == end_) return std::unexpected(eof_inside("a string"));
    unsigned char c = static_cast<unsigned char>(*pos_);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(pos_),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return std::unexpected(error("invalid unicode code point"));
      pos_ += n;
      if (copied) scratch_.append(run, pos_);
      continue;
    }
    if (copied) scratch_.append(run, pos_);
    if (c == '"') {
      last_string_ = copied ? std::string_view(scratch_) : std::string_view(start, pos_ - start);
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    // Escape.
    if (decode && !copied) {
      scratch_.assign(start, pos_);
      copied = true;
    }
    ++pos_;
    if (pos_ == end_) return std::unexpected(eof_inside("a string"));
    char e = *pos_++;
    char out;
    switch (e) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> JsonResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ == end_) return std::unexpected(eof_inside("a string"));
            int d = hex_digit(*pos_);
            if (d < 0) return std::unexpected(error("invalid escape"));
            v = (v << 4) | static_cast<std::uint32_t>(d);
            ++pos_;
          }
          return v;
        };
        std::uint32_t cp = TARVIK_TRY(hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - pos_ < 2 || pos_[0] != '\\' || pos_[1] != 'u')
            return std::unexpected(error("unexpected end of hex escape"));
          pos_ += 2;
          std::uint32_t lo = TARVIK_TRY(hex4());
          if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (decode) append_utf8(scratch_, cp);
        continue;
      }
      default:
        --pos_;
        return std::unexpected(error("invalid escape"));
    }
    if (decode) scratch_.push_back(out);
  }
}

JsonResult<std::string_view> JsonReader::read_string_view() {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c != '"') return std::unexpected(invalid_type("a string"));
  TARVIK_TRY(scan_string(true));
  return last_string_;
}

JsonResult<std::string> JsonReader::read_string() {
  auto v = TARVIK_TRY(read_string_view());
  return std::string(v);
}

JsonResult<void> JsonReader::expect_literal(std::string_view word) {
  for (char w : word) {
    if (pos_ == end_) return std::unexpected(error(std::string(kEof)));
    if (*pos_ != w) return std::unexpected(error("expected ident"));
    ++pos_;
  }
  return {};
}

JsonResult<bool> JsonReader::read_bool() {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c == 't') {
    TARVIK_TRY(expect_literal("true"));
    return true;
  }
  if (c == 'f') {
    TARVIK_TRY(expect_literal("false"));
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

JsonResult<bool> JsonReader::try_null() {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c != 'n') return false;
  TARVIK_TRY(expect_literal("null"));
  return true;
}

JsonResult<JsonReader::Number> JsonReader::scan_number() {
  const char* start = pos_;
  bool neg = false;
  if (*pos_ == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ == end_) return std::unexpected(error(std::string(kEof)));
  if (*pos_ < '0' || *pos_ > '9') return std::unexpected(error("invalid number"));
  std::uint64_t mant = 0;
  bool overflow = false;
  if (*pos_ == '0') {
    ++pos_;
    if (style_ == JsonErrorStyle::precise && pos_ < end_ && *pos_ >= '0' && *pos_ <= '9')
      return std::unexpected(error("invalid number"));
  } else {
    // Nineteen digits cannot overflow 64 bits; only longer runs need the check.
    const char* fast_end = end_ - pos_ > 19 ? pos_ + 19 : end_;
    while (pos_ < fast_end && *pos_ >= '0' && *pos_ <= '9') mant = mant * 10 + static_cast<unsigned>(*pos_++ - '0');
    while (pos_ < end_ && *pos_ >= '0' && *pos_ <= '9') {
      unsigned d = static_cast<unsigned>(*pos_ - '0');
      if (mant > (UINT64_MAX - d) / 10) overflow = true;
      else mant = mant * 10 + d;
      ++pos_;
    }
  }
  bool is_float = overflow;
  // The digits of the fraction go on into `sig` while at most 19 digits are read in all.
  std::uint64_t sig = mant;
  int sig_digits = static_cast<int>(pos_ - start) - neg;
  int scale = 0;
  if (pos_ < end_ && *pos_ == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == end_) return std::unexpected(error(std::string(kEof)));
    if (*pos_ < '0' || *pos_ > '9') return std::unexpected(error("invalid number"));
    while (pos_ < end_ && *pos_ >= '0' && *pos_ <= '9') {
      if (++sig_digits <= 19) {
        sig = sig * 10 + static_cast<unsigned>(*pos_ - '0');
        ++scale;
      }
      ++pos_;
    }
  }
  int exp10 = 0;
  bool exp_small = true;
  if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_neg = false;
    if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) exp_neg = *pos_++ == '-';
    if (pos_ == end_) return std::unexpected(error(std::string(kEof)));
    if (*pos_ < '0' || *pos_ > '9') return std::unexpected(error("invalid number"));
    while (pos_ < end_ && *pos_ >= '0' && *pos_ <= '9') {
      if (exp10 < 1000) exp10 = exp10 * 10 + (*pos_ - '0');
      else exp_small = false;
      ++pos_;
    }
    if (exp_neg) exp10 = -exp10;
  }
  Number n{};
  if (!is_float) {
    if (!neg) {
      n.kind = Number::U64;
      n.u = mant;
      return n;
    }
    if (mant <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::I64;
      n.i = mant == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mant);
      return n;
    }
  }
  n.kind = Number::F64;
  // Up to 2^53 with a power of ten up to 10^22 both are exact doubles, so one multiplication
  // or division gives the correctly rounded value, the same one the full conversion finds.
  int k = exp10 - scale;
  if (!overflow && exp_small && sig_digits <= 19 && sig <= (std::uint64_t{1} << 53) && k >= -22 && k <= 22) {
    double f = static_cast<double>(sig);
    f = k < 0 ? f / kPow10[-k] : f * kPow10[k];
    n.f = neg ? -f : f;
    return n;
  }
  auto r = std::from_chars(start, pos_, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no 64-bit value.
    bool tiny = false;
    for (const char* p = start; p < pos_; ++p)
      if ((*p == 'e' || *p == 'E') && p + 1 < pos_ && p[1] == '-') tiny = true;
    if (!tiny) return std::unexpected(error_at(start, "number out of range"));
    n.f = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return std::unexpected(error_at(start, "invalid number"));
  }
  return n;
}

JsonResult<std::uint64_t> JsonReader::read_u64(std::string_view expecting) {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type(expecting));
  const char* at = pos_;
  Number n = TARVIK_TRY(scan_number());
  if (n.kind == Number::U64) return n.u;
  if (n.kind == Number::I64)
    return std::unexpected(error_at(at, "invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(expecting)));
  pos_ = at;
  return std::unexpected(invalid_type(expecting));
}

JsonResult<std::uint32_t> JsonReader::read_u32() {
  const char* at = (peek(), pos_);
  std::uint64_t v = TARVIK_TRY(read_u64("u32"));
  if (v > UINT32_MAX) return std::unexpected(error_at(at, "invalid value: integer `" + std::to_string(v) + "`, expected u32"));
  return static_cast<std::uint32_t>(v);
}

JsonResult<std::int64_t> JsonReader::read_i64(std::string_view expecting) {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type(expecting));
  const char* at = pos_;
  Number n = TARVIK_TRY(scan_number());
  if (n.kind == Number::I64) return n.i;
  if (n.kind == Number::U64) {
    if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
    return std::unexpected(error_at(at, "invalid value: integer `" + std::to_string(n.u) + "`, expected " + std::string(expecting)));
  }
  pos_ = at;
  return std::unexpected(invalid_type(expecting));
}

JsonResult<std::int32_t> JsonReader::read_i32() {
  const char* at = (peek(), pos_);
  std::int64_t v = TARVIK_TRY(read_i64("i32"));
  if (v < INT32_MIN || v > INT32_MAX)
    return std::unexpected(error_at(at, "invalid value: integer `" + std::to_string(v) + "`, expected i32"));
  return static_cast<std::int32_t>(v);
}

JsonResult<double> JsonReader::read_f64() {
  int c = peek();
  if (c == -1) return std::unexpected(error(std::string(kEof)));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type("f64"));
  Number n = TARVIK_TRY(scan_number());
  switch (n.kind) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: return n.f;
  }
  return 0.0;
}

JsonResult<JsonValue> JsonReader::read_value() {
  JsonValue v;
  TARVIK_TRY(read_value_into(v));
  return v;
}

JsonResult<void> JsonReader::read_value_into(JsonValue& out) {
  out.set_null();
  return build_value(out);
}

JsonResult<void> JsonReader::build_value(JsonValue& fresh) {
  // `fresh` holds null, whose destruction does nothing, so each value is constructed right
  // over it in its final place: nothing is moved into its parent, and no array or member
  // list grows after its first allocation.
  //
  // Inside containers the compact common cases (a separator right before the next token,
  // plain keys and strings, short numbers, the three words) are taken by the quick readers
  // below; each either reads exactly what the general step would and builds the same value,
  // or touches nothing and leaves the place to the general step, which also owns every error.
  struct Quick {
    JsonReader& r;
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // The end of a string of plain bytes whose opening quote is at p, or null.
    const char* plain_end(const char* p) const {
      const char* q = p + 1;
      for (;; q += 8) {
        if (r.end_ - q < 8) return nullptr;
        if (std::uint64_t m = nonplain8(load8(q))) {
          q += __builtin_ctzll(m) >> 3;
          return *q == '"' ? q : nullptr;
        }
      }
    }
    // The separator before the next element (`first`: none); false leaves it to next_element.
    bool element(bool first) {
      const char* p = r.pos_;
      if (!first) {
        if (r.end_ - p < 2 || *p != ',') return false;
        ++p;
      }
      if (p == r.end_ || static_cast<unsigned char>(*p) <= ' ' || *p == ']') return false;
      r.pos_ = p;
      return true;
    }
    // A plain key with its separator before and its colon after; false leaves it to next_key.
    bool key(bool first, std::string_view& k) {
      const char* p = r.pos_;
      if (!first) {
        if (p == r.end_ || *p != ',') return false;
        ++p;
      }
      if (p == r.end_ || *p != '"') return false;
      const char* q = plain_end(p);
      if (!q || q + 1 == r.end_ || q[1] != ':') return false;
      k = std::string_view(p + 1, static_cast<std::size_t>(q - p - 1));
      r.pos_ = q + 2;
      return true;
    }
    // A scalar built into `out` (still null); false leaves it to the general step.
    __attribute__((always_inline)) bool scalar(JsonValue& out) {
      const char* p = r.pos_;
      const char* const end = r.end_;
      if (p == end) return false;
      switch (*p) {
        case '"': {
          const char* q = plain_end(p);
          if (!q) return false;
          ::new (static_cast<void*>(&out))
              JsonValue(std::in_place_type<std::string>, std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)));
          r.pos_ = q + 1;
          return true;
        }
        case 't':
          if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
          ::new (static_cast<void*>(&out)) JsonValue(true);
          r.pos_ = p + 4;
          return true;
        case 'f':
          if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
          ::new (static_cast<void*>(&out)) JsonValue(false);
          r.pos_ = p + 5;
          return true;
        case 'n':
          if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
          r.pos_ = p + 4;
          return true;
        case '[':
        case '{':
          return false;  // containers: the general step, without a try at a number first
        default:
          return number(out);
      }
    }
    // The numbers scan_number reads without its general conversion: integers of at most 18
    // digits, and decimals whose digits and power of ten meet its exact quick conversion,
    // converted the same way.
    bool number(JsonValue& out) {
      const char* p = r.pos_;
      const char* const end = r.end_;
      bool neg = *p == '-';
      const char* d = p + neg;
      std::uint64_t sig = 0;
      const char* q = take_digits(d, end, 19, sig);
      const std::ptrdiff_t int_digits = q - d;
      if (int_digits == 0 || int_digits > 18 || (int_digits > 1 && *d == '0')) return false;
      if (q == end || (*q != '.' && *q != 'e' && *q != 'E')) {
        if (q < end && digit(*q)) return false;
        if (neg) ::new (static_cast<void*>(&out)) JsonValue(-static_cast<std::int64_t>(sig));
        else ::new (static_cast<void*>(&out)) JsonValue(sig);
        r.pos_ = q;
        return true;
      }
      int scale = 0;
      if (*q == '.') {
        const char* f = ++q;
        q = take_digits(q, end, static_cast<std::size_t>(19 - int_digits), sig);
        scale = static_cast<int>(q - f);
        if (scale == 0 || (q < end && digit(*q))) return false;
      }
      int exp10 = 0;
      if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool exp_neg = false;
        if (q < end && (*q == '+' || *q == '-')) exp_neg = *q++ == '-';
        const char* e = q;
        while (q < end && digit(*q) && q - e < 4) exp10 = exp10 * 10 + (*q++ - '0');
        if (q == e || (q < end && digit(*q))) return false;
        if (exp_neg) exp10 = -exp10;
      }
      int k = exp10 - scale;
      if (sig > (std::uint64_t{1} << 53) || k < -22 || k > 22) return false;
      double v = static_cast<double>(sig);
      v = k < 0 ? v / kPow10[-k] : v * kPow10[k];
      if (r.inexact_) [[unlikely]]
        r.note_number(p, q, v);
      ::new (static_cast<void*>(&out)) JsonValue(neg ? -v : v);
      r.pos_ = q;
      return true;
    }
  };
  Quick quick{*this};
  int c = peek();
  switch (c) {
    case -1:
      return std::unexpected(error(std::string(kEof)));
    case 'n':
      return expect_literal("null");
    case 't':
      TARVIK_TRY(expect_literal("true"));
      ::new (static_cast<void*>(&fresh)) JsonValue(true);
      return {};
    case 'f':
      TARVIK_TRY(expect_literal("false"));
      ::new (static_cast<void*>(&fresh)) JsonValue(false);
      return {};
    case '"':
      TARVIK_TRY(scan_string(true));
      ::new (static_cast<void*>(&fresh)) JsonValue(std::in_place_type<std::string>, last_string_);
      return {};
    case '[': {
      if (--budget_ == 0) [[unlikely]]
        return std::unexpected(error("recursion limit exceeded"));
      ++pos_;
      std::uint32_t& last = t_array_sizes[static_cast<std::size_t>(start_budget_ - budget_ - 1)];
      ::new (static_cast<void*>(&fresh)) JsonValue(std::in_place_type<JsonValue::Array>);
      JsonValue::Array& items = fresh.as_array();
      if (peek() != ']') items.reserve(size_guess(last, pos_, end_));
      for (bool first = true;; first = false) {
        if (!quick.element(first)) {
          bool more = TARVIK_TRY(next_element(first));
          if (!more) break;
        }
        JsonValue& item = items.emplace_back();
        if (!quick.scalar(item)) TARVIK_TRY(build_value(item));
      }
      settle(items, last);
      return {};
    }
    case '{': {
      if (--budget_ == 0) [[unlikely]]
        return std::unexpected(error("recursion limit exceeded"));
      ++pos_;
      std::vector<JsonMember> members;
      // The next key, or nullopt at the close.
      std::optional<std::string_view> key;
      // Inlined: most keys take the quick step, which is then a few compares in place.
      auto next = [&](bool first) __attribute__((always_inline)) -> JsonResult<void> {
        std::string_view k;
        if (quick.key(first, k)) key = k;
        else key = TARVIK_TRY(next_key(first));
        return {};
      };
      TARVIK_TRY(next(true));
      if (!key) {
        ::new (static_cast<void*>(&fresh)) JsonValue(std::in_place_type<JsonObject>);
        return {};
      }
      std::size_t level = static_cast<std::size_t>(start_budget_ - budget_ - 1);
      std::uint32_t& last = t_object_sizes[level];
      ObjectShape* shape = level < kShapeLevels ? &t_shapes[level] : nullptr;
      std::size_t read = 0;  // members read so far
      const std::size_t hint = shape ? shape->slots.size() : 0;
      if (hint != 0 && shape->is(0, *key)) {
        // Built straight into name order while the names come as in the last object here.
        members.resize(hint);
        for (;;) {
          JsonMember& m = members[shape->slots[read]];
          m.key.append(key->data(), key->size());
          if (!quick.scalar(m.value)) TARVIK_TRY(build_value(m.value));
          ++read;
          TARVIK_TRY(next(false));
          if (!key || read == hint || !shape->is(read, *key)) break;
        }
        if (!key && read == hint) {
          // The names were those of the last object here, one for one, which were unique and
          // are placed in name order: the list is an object as it stands.
          last = static_cast<std::uint32_t>(hint);
          ::new (static_cast<void*>(&fresh)) JsonValue(std::in_place_type<JsonObject>);
          fresh.as_object().members_ = std::move(members);
          return {};
        }
        // Another order after all: the members read so far go back to the order they came in.
        shape->gather(members, read);
      } else {
        members.reserve(size_guess(last, pos_, end_));
      }
      while (key) {
        JsonMember& m = members.emplace_back();
        m.key.append(key->data(), key->size());
        if (!quick.scalar(m.value)) TARVIK_TRY(build_value(m.value));
        TARVIK_TRY(next(false));
      }
      if (shape) shape->remember(members);
      settle(members, last);
      ::new (static_cast<void*>(&fresh)) JsonValue(std::in_place_type<JsonObject>, JsonObject::from_unsorted(std::move(members)));
      if (shape && fresh.as_object().size() != shape->slots.size()) shape->slots.clear();  // repeated names
      if (shape) shape->place(fresh.as_object());
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const char* start = pos_;
        Number n = TARVIK_TRY(scan_number());
        switch (n.kind) {
          case Number::U64: ::new (static_cast<void*>(&fresh)) JsonValue(n.u); break;
          case Number::I64: ::new (static_cast<void*>(&fresh)) JsonValue(n.i); break;
          case Number::F64:
            if (inexact_) [[unlikely]]
              note_number(start, pos_, n.f);
            ::new (static_cast<void*>(&fresh)) JsonValue(n.f);
            break;
        }
        return {};
      }
      return std::unexpected(error("expected value"));
  }
}

JsonResult<void> JsonReader::skip_value() {
  // One byte per open bracket; no recursion and no nesting budget, so members that a record
  // does not know may be nested arbitrarily deep.
  std::string stack;
  for (;;) {
    int c = peek();
    // A value is expected here.
    switch (c) {
      case -1:
        return std::unexpected(error(std::string(kEof)));
      case 'n': TARVIK_TRY(expect_literal("null")); break;
      case 't': TARVIK_TRY(expect_literal("true")); break;
      case 'f': TARVIK_TRY(expect_literal("false")); break;
      case '"': TARVIK_TRY(scan_string(false)); break;
      case '[':
      case '{': {
        // Peers that compare texts (the mesh) hold skipped members to the nesting budget too,
        // so that a frame's unknown keys cannot nest deeper than what it names.
        if (style_ == JsonErrorStyle::precise && static_cast<int>(stack.size()) + 1 >= budget_) [[unlikely]]
          return std::unexpected(error("recursion limit exceeded"));
        ++pos_;
        int d = peek();
        char close = c == '[' ? ']' : '}';
        if (d == close) {
          ++pos_;
          break;
        }
        stack.push_back(static_cast<char>(c));
        if (d == -1) return std::unexpected(eof_inside(c == '[' ? "a list" : "an object"));
        if (c == '{') {
          if (d != '"') return std::unexpected(error("key must be a string"));
          TARVIK_TRY(scan_string(false));
          d = peek();
          if (d == -1) return std::unexpected(eof_inside("an object"));
          if (d != ':') return std::unexpected(error("expected `:`"));
          ++pos_;
        }
        continue;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          TARVIK_TRY(scan_number());
          break;
        }
        return std::unexpected(error("expected value"));
    }
    // A value is complete: close brackets or move to the next element.
    for (;;) {
      if (stack.empty()) return {};
      int d = peek();
      char open = stack.back();
      if (d == -1) return std::unexpected(eof_inside(open == '[' ? "a list" : "an object"));
      char close = open == '[' ? ']' : '}';
      if (d == close) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      if (d != ',') return std::unexpected(error(open == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      ++pos_;
      d = peek();
      if (d == -1) return std::unexpected(error(std::string(kEof)));
      if (d == close) return std::unexpected(error("trailing comma"));
      if (open == '{') {
        if (d != '"') return std::unexpected(error("key must be a string"));
        TARVIK_TRY(scan_string(false));
        d = peek();
        if (d == -1) return std::unexpected(eof_inside("an object"));
        if (d != ':') return std::unexpected(error("expected `:`"));
        ++pos_;
      }
      break;
    }
  }
}

std::string JsonReader::describe_next() {
  int c = peek();
  const char* save = pos_;
  std::string out;
  switch (c) {
    case -1: out = "end of input"; break;
    case 'n': out = "null"; break;
    case 't': out = "boolean `true`"; break;
    case 'f': out = "boolean `false`"; break;
    case '[': out = "sequence"; break;
    case '{': out = "map"; break;
    case '"':
      if (scan_string(true)) {
        out = "string ";
        write_json_string(out, last_string_);
      } else {
        out = "string";
      }
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = scan_number();
        if (!n) out = "number";
        else if (n->kind == Number::U64) out = "integer `" + std::to_string(n->u) + "`";
        else if (n->kind == Number::I64) out = "integer `" + std::to_string(n->i) + "`";
        else {
          std::string f;
          format_json_float(f, n->f);
          out = "floating point `" + f + "`";
        }
      } else {
        out = "value";
      }
  }
  pos_ = save;
  return out;
}

JsonError JsonReader::invalid_type(std::string_view expecting) {
  const int c = peek();
  const char* at = pos_;
  // A byte that begins no value, or none at all, is a fault of the document, not of its kind.
  if (style_ == JsonErrorStyle::precise) {
    if (c == -1) return error(std::string(kEof));
    if (c == 0 || !std::strchr("ntf[{\"-0123456789", c)) return error("expected value");
  }
  return error_at(at, "invalid type: " + describe_next() + ", expected " + std::string(expecting));
}

JsonError JsonReader::invalid_value(std::string_view found, std::string_view expecting) const {
  return error("invalid value: " + std::string(found) + ", expected " + std::string(expecting));
}

JsonResult<JsonValue> parse_json_value(std::string_view text) {
  JsonReader r(text);
  JsonValue v = TARVIK_TRY(r.read_value());
  TARVIK_TRY(r.finish());
  return v;
}

JsonResult<JsonValue> parse_json_value(std::string_view text, std::vector<std::string_view>& inexact) {
  JsonReader r(text);
  r.note_inexact_numbers(&inexact);
  JsonValue v = TARVIK_TRY(r.read_value());
  TARVIK_TRY(r.finish());
  return v;
}

void JsonReader::note_number(const char* start, const char* end, double taken) {
  // A decimal of at most 15 significant digits in the normal range is the shortest text of
  // its nearest float, so only longer ones, and those near zero, need writing back.
  int digits = 0;
  for (const char* p = start; p < end && *p != 'e' && *p != 'E'; ++p)
    if (*p >= '1' && *p <= '9') digits = digits ? digits + 1 : 1;
    else if (*p == '0' && digits) ++digits;
  if (digits <= 15 && std::isnormal(taken)) return;
  const std::string_view token(start, static_cast<std::size_t>(end - start));
  if (!number_exact(token)) inexact_->push_back(token);
}

}  // namespace tarvik::json
