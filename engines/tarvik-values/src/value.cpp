#include "tarvik-values/value.hpp"
#include "tarvik-values/decode_row_into.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvik-json/detail/digit_bytes.hpp"
#include "tarvik-json/detail/string_bytes.hpp"
#include "tarvik-json/detail/writer_form.hpp"
#include "tarvik-base/try.hpp"
#include "tarvik-base/hex_digit.hpp"

namespace tarvik::inline values {

namespace {

constexpr std::array<std::string_view, 11> kStoredNames = {"Null", "Bool",      "Int",  "Float",  "Numeric", "Text",
                                                           "Date", "Timestamp", "Json", "Vector", "Geometry"};
}  // namespace

std::string GeoValue::to_hex_ewkb() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(ewkb.size() * 2);
  for (unsigned char c : ewkb) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

GeoServices& geo_services() {
  static GeoServices services;
  return services;
}

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Numeric: return "numeric";
    case Kind::Text: return "text";
    case Kind::Date: return "date";
    case Kind::Timestamp: return "timestamp";
    case Kind::Json: return "json";
    case Kind::Vector: return "vector";
    case Kind::Geometry: return as_geometry().geography ? "geography" : "geometry";
  }
  return "null";
}

// The variant's comparison needs one for every payload; Value's own equality takes json cells
// aside before it gets there. Texts in the writer's form are equal exactly when their values are.
bool operator==(const StoredJson& a, const StoredJson& b) { return a.text() == b.text(); }

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::Geometry) return a.as_geometry() == b.as_geometry();
  if (a.kind() == Value::Kind::Json) {
    // Two texts in the writer's form are equal exactly when their values are; other pairs
    // compare structures.
    const auto* x = std::get_if<StoredJson>(&a.data_);
    const auto* y = std::get_if<StoredJson>(&b.data_);
    if (x && y) return x->text() == y->text();
    return a.as_json() == b.as_json();
  }
  return a.data_ == b.data_;
}

std::string Value::json_text() const {
  if (const auto* s = std::get_if<StoredJson>(&data_)) return std::string(s->text());
  return as_json().dump();
}

void Value::serialize(JsonWriter& w) const {
  // Each tagged form opens with its name as one literal, so that its copy is a few stores.
  switch (kind()) {
    case Kind::Null: w.raw("\"Null\""); return;
    case Kind::Bool:
      w.raw_open("{\"Bool\":");
      w.boolean(as_bool());
      break;
    case Kind::Int:
      w.raw_open("{\"Int\":");
      w.i64(as_int());
      break;
    case Kind::Float:
      w.raw_open("{\"Float\":");
      // JSON has no infinities, and null (NaN) would turn a stored infinity into NaN: they
      // are kept as the words their text form uses.
      if (std::isinf(as_float()))
        w.string(as_float() > 0 ? "inf" : "-inf");
      else
        w.f64(as_float());
      break;
    case Kind::Numeric: {
      // Digits, sign and point only: nothing to escape.
      w.raw_open("{\"Numeric\":");
      char* p = w.separator(w.room(Numeric::kTextRoom + 3));
      *p++ = '"';
      p = as_numeric().write_text(p);
      *p++ = '"';
      w.advance(p);
      w.mark_value();
      break;
    }
    case Kind::Text:
      w.raw_open("{\"Text\":");
      w.string(as_text());
      break;
    case Kind::Date:
      w.raw_open("{\"Date\":");
      w.i64(as_date());
      break;
    case Kind::Timestamp:
      w.raw_open("{\"Timestamp\":");
      w.i64(as_timestamp());
      break;
    case Kind::Json:
      w.raw_open("{\"Json\":");
      if (const auto* s = std::get_if<StoredJson>(&data_)) w.raw(s->text());
      else w.value(as_json());
      break;
    case Kind::Vector:
      w.raw_open("{\"Vector\":");
      w.begin_array();
      for (float f : as_vector()) w.f32(f);
      w.end_array();
      break;
    case Kind::Geometry: {
      w.raw_open("{\"Geometry\":");
      const GeoValue& g = as_geometry();
      w.string((g.geography ? "G:" : "") + g.to_hex_ewkb());
      break;
    }
  }
  w.end_object();
}

JsonResult<Value> Value::read_stored(JsonReader& r) {
  Value v;
  TARVIK_TRY(read_stored(r, v));
  return v;
}

JsonResult<void> Value::read_stored(JsonReader& r, Value& out) {
  // Each payload is built in its place in `out`, which starts out null.
  TaggedStart t = TARVIK_TRY(begin_tagged(r, kStoredNames));
  Kind k = static_cast<Kind>(t.index);
  if (!t.has_value) {
    if (k != Kind::Null) return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    out.data_.emplace<std::monostate>();
    return {};
  }
  Data& d = out.data_;
  switch (k) {
    case Kind::Null:
      if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit variant"));
      d.emplace<std::monostate>();
      break;
    case Kind::Bool: d.emplace<bool>(TARVIK_TRY(r.read_bool())); break;
    case Kind::Int: d.emplace<std::int64_t>(TARVIK_TRY(r.read_i64())); break;
    case Kind::Float:
      // NaN is stored as null, and so were the infinities before they were stored as words:
      // such a row reads back NaN rather than being lost.
      if (TARVIK_TRY(r.try_null())) {
        d.emplace<double>(std::nan(""));
      } else if (r.peek() == '"') {
        const std::string_view word = TARVIK_TRY(r.read_string_view());
        if (word != "inf" && word != "-inf")
          return std::unexpected(r.invalid_value("string \"" + std::string(word) + "\"", "a float or \"inf\" or \"-inf\""));
        d.emplace<double>(word == "inf" ? HUGE_VAL : -HUGE_VAL);
      } else {
        d.emplace<double>(TARVIK_TRY(r.read_f64()));
      }
      break;
    case Kind::Numeric: {
      const char* at = (r.peek(), r.position());
      std::string_view s = TARVIK_TRY(r.read_string_view());
      auto n = Numeric::parse(s);
      if (!n) return std::unexpected(r.error_at(at, "invalid value: " + n.error().message));
      d.emplace<Numeric>(*n);
      break;
    }
    case Kind::Text: d.emplace<std::string>(TARVIK_TRY(r.read_string_view())); break;
    case Kind::Date: d.emplace<DateDays>(DateDays{TARVIK_TRY(r.read_i32())}); break;
    case Kind::Timestamp: d.emplace<TimestampMicros>(TimestampMicros{TARVIK_TRY(r.read_i64())}); break;
    case Kind::Json: {
      JsonValue& j = d.emplace<JsonValue>();
      TARVIK_TRY(r.read_value_into(j));
      break;
    }
    case Kind::Vector: {
      TARVIK_TRY(r.begin_array());
      std::vector<float>& out_vec = d.emplace<std::vector<float>>();
      // Elements are numbers or null, so the commas before the first "]" count them; a
      // wrong count on bad input only sizes the buffer.
      const char* from = r.position();
      std::size_t left = static_cast<std::size_t>(r.input_end() - from);
      if (const void* close = std::memchr(from, ']', left)) {
        auto close_at = static_cast<const char*>(close);
        out_vec.reserve(1 + static_cast<std::size_t>(std::count(from, close_at, ',')));
      }
      for (bool first = true;; first = false) {
        if (!TARVIK_TRY(r.next_element(first))) break;
        if (TARVIK_TRY(r.try_null())) out_vec.push_back(std::nanf(""));
        else out_vec.push_back(static_cast<float>(TARVIK_TRY(r.read_f64())));
      }
      break;
    }
    case Kind::Geometry: {
      const char* at = (r.peek(), r.position());
      std::string_view s = TARVIK_TRY(r.read_string_view());
      GeoValue g;
      if (s.starts_with("G:")) {
        g.geography = true;
        s.remove_prefix(2);
      }
      if (s.size() % 2 != 0) return std::unexpected(r.error_at(at, "invalid value: odd-length hexadecimal geometry"));
      for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(r.error_at(at, "invalid value: geometry is not hexadecimal"));
        g.ewkb.push_back(static_cast<char>(hi * 16 + lo));
      }
      // The SRID sits in the EWKB header when its flag is set (little- or big-endian).
      if (g.ewkb.size() >= 9) {
        bool le = g.ewkb[0] == 1;
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(g.ewkb[i])); };
        std::uint32_t type = le ? byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24
                                : byte(4) | byte(3) << 8 | byte(2) << 16 | byte(1) << 24;
        if (type & 0x20000000u) {
          std::uint32_t srid = le ? byte(5) | byte(6) << 8 | byte(7) << 16 | byte(8) << 24
                                  : byte(8) | byte(7) << 8 | byte(6) << 16 | byte(5) << 24;
          g.srid = static_cast<std::int32_t>(srid);
        }
      }
      d.emplace<GeoPtr>(std::make_shared<const GeoValue>(std::move(g)));
      break;
    }
  }
  return end_tagged(r);
}

void write_value_list(JsonWriter& w, std::span<const Value> values) {
  w.begin_array();
  for (const auto& v : values) v.serialize(w);
  w.end_array();
}

std::string encode_row(std::span<const Value> values) {
  JsonWriter w(32 * values.size() + 16);
  write_value_list(w, values);
  return std::move(w).take();
}

std::string_view encode_row_for_put(std::span<const Value> values) {
  // Every written row is encoded once and put: a buffer kept by the thread spares each an
  // allocation of its own, and a copy. One large row does not pin its size to the thread.
  thread_local JsonWriter w(256);
  if (w.view().size() > 64 * 1024) w = JsonWriter(256);
  w.clear();
  write_value_list(w, values);
  return w.view();
}

namespace {

// Reads a stored row in exactly the form encode_row writes (no white space, the tagged forms
// in their written spelling, numbers as the writer writes them). Anything else, and any case
// whose value could differ from the general reading, answers false; the row is then read
// again by the general reader, which finds the same values or reports the fault. This keeps
// the common row free of the general reader's per-token checks.
//
// Each step takes the place it reads from and answers the place after what it read, or null
// when it leaves the row to the general reading; cells are built in their place in the row.
class StoredRowScanner {
 public:
  explicit StoredRowScanner(std::string_view bytes) : end_(bytes.data() + bytes.size()), begin_(bytes.data()) {}

  // Cells whose place `wanted` marks false are passed over and read as null.
  bool read(std::vector<Value>& out, const std::vector<bool>* wanted = nullptr) const {
    const char* p = begin_;
    if (p == end_ || *p != '[' || end_[-1] != ']') return false;
    ++p;
    if (p < end_ && *p == ']') return p + 1 == end_;
    for (std::size_t i = 0;; ++i) {
      if (wanted && i < wanted->size() && !(*wanted)[i]) {
        p = skip(p);
        out.emplace_back();
      } else {
        p = cell(p, out);
      }
      if (!p || p == end_) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      return *p == ']' && p + 1 == end_;
    }
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number_end(const char* p) const { return p == end_ || (!digit(*p) && *p != '.' && *p != 'e' && *p != 'E'); }
  // The literal s at p: the place after it, or null.
  template <std::size_t N>
  const char* lit(const char* p, const char (&s)[N]) const {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p) < n || std::memcmp(p, s, n) != 0) return nullptr;
    return p + n;
  }

  // "-"? digits without a leading zero, at most 18 of them: nothing to overflow.
  const char* integer(const char* p, std::int64_t& v) const {
    bool neg = p < end_ && *p == '-';
    p += neg;
    const char* start = p;
    std::uint64_t m = 0;
    p = json_bytes::take_digits(p, end_, 19, m);
    std::ptrdiff_t n = p - start;
    if (n == 0 || n > 18 || (n > 1 && *start == '0') || !number_end(p)) return nullptr;
    v = neg ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
    return p;
  }

  // The value of the first k (1 to 7) digit bytes of x, the first most significant.
  static std::uint64_t leading_value(std::uint64_t x, unsigned k) {
    // The bytes after the digits are pushed out; the zero digits shifted in lead.
    return json_bytes::eight_digits((x << (8 * (8 - k))) | (0x3030303030303030ull >> (8 * k)));
  }

  // A number without exponent whose digits fit the exact quick conversion of the general
  // reader (at most 18 digits, at most 2^53), converted the same way: one division of exact
  // doubles. Integers convert as the general reader's integers.
  //
  // The row ends in "]" (see read), which no number contains: p is inside the row, and every
  // run of digits ends inside it, so the loops test nothing but the digits.
  const char* number(const char* p, double& v) const {
    bool neg = *p == '-';
    const char* s = p + neg;
    const char* q = s;
    std::uint64_t sig = 0;
    for (unsigned d; (d = digit_value(*q)) <= 9; ++q) sig = sig * 10 + d;
    std::ptrdiff_t n = q - s;
    if (n == 0 || n > 18 || (n > 1 && *s == '0')) return nullptr;
    if (*q != '.') {
      if (*q == 'e' || *q == 'E') return nullptr;
      v = neg ? static_cast<double>(-static_cast<std::int64_t>(sig)) : static_cast<double>(sig);
      return q;
    }
    const char* f = ++q;
    // Past 19 digits in all the sum may wrap, but such a number is refused.
    for (unsigned d; (d = digit_value(*q)) <= 9; ++q) sig = sig * 10 + d;
    std::ptrdiff_t scale = q - f;
    if (scale == 0 || scale > 19 - n || *q == '.' || *q == 'e' || *q == 'E' || sig > (std::uint64_t{1} << 53))
      return nullptr;
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    double fv = static_cast<double>(sig) / kPow10[scale];
    v = neg ? -fv : fv;
    return q;
  }
  static unsigned digit_value(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

  // A decimal of fewer than eight digits on each side of the point, and its closing quote,
  // at p: each side read from one eight-byte load. The value is the one Numeric::parse
  // finds, leading zeros and "-0" included; trailing zeros are taken off by make as there.
  const char* short_numeric(const char* p, std::vector<Value>& out) const {
    if (end_ - p < 18) return nullptr;
    bool neg = *p == '-';
    const char* d = p + neg;
    std::uint64_t x = json_bytes::load8(d);
    unsigned k = json_bytes::leading_digits8(x);
    if (k - 1 >= 7) return nullptr;
    std::int64_t m = static_cast<std::int64_t>(leading_value(x, k));
    int scale = 0;
    const char* q = d + k;
    if (*q == '.') {
      std::uint64_t y = json_bytes::load8(q + 1);
      unsigned f = json_bytes::leading_digits8(y);
      if (f - 1 >= 7) return nullptr;
      static constexpr std::int64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
      m = m * kScale[f] + static_cast<std::int64_t>(leading_value(y, f));
      scale = static_cast<int>(f);
      q += 1 + f;
    }
    if (*q != '"') return nullptr;
    auto n = Numeric::make(neg ? -m : m, scale);
    if (!n) return nullptr;
    out.emplace_back(std::in_place_type<Numeric>, *n);
    return q + 1;
  }

  // A string at its opening quote p, into s, whose first plain run ends at q. Plain runs,
  // well-formed UTF-8 and the one-letter escapes are taken here; "\\u" escapes go through the
  // general reader, from the opening quote again.
  const char* string(const char* p, const char* q, std::string& s) const {
    const char* run = p + 1;
    for (;;) {
      if (q == end_) return nullptr;
      auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        s.append(run, static_cast<std::size_t>(q - run));
        return q + 1;
      }
      if (c >= 0x80) {
        std::size_t n = json_bytes::utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                                  reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return nullptr;
        q = json_bytes::plain_run_end(q + n, end_);
        continue;
      }
      if (c != '\\' || end_ - q < 2) return nullptr;
      char e;
      switch (q[1]) {
        case '"': e = '"'; break;
        case '\\': e = '\\'; break;
        case '/': e = '/'; break;
        case 'b': e = '\b'; break;
        case 'f': e = '\f'; break;
        case 'n': e = '\n'; break;
        case 'r': e = '\r'; break;
        case 't': e = '\t'; break;
        default: return escaped_string(p, s);
      }
      // Room for what was read and as much again, once, at the first escape.
      if (s.empty()) s.reserve(2 * static_cast<std::size_t>(q - p) + 16);
      s.append(run, static_cast<std::size_t>(q - run));
      s.push_back(e);
      run = q + 2;
      q = json_bytes::plain_run_end(run, end_);
    }
  }
  const char* escaped_string(const char* p, std::string& s) const {
    JsonReader sub(std::string_view(p, static_cast<std::size_t>(end_ - p)));
    auto v = sub.read_string_view();
    if (!v) return nullptr;
    s.assign(v->data(), v->size());
    return sub.position();
  }

  // Inside a row the value sits two containers deep, so the general reading has two units
  // less of the nesting budget: a value nested so deep that this matters is left to it.
  static constexpr int kJsonDepthLimit = JsonReader::kNestingBudget - 2;

  // A json cell in the writer's form is kept as its text; any other spelling is built.
  const char* json(const char* p, Value& cell) const {
    if (const char* to = json_bytes::writer_form_end(p, end_, kJsonDepthLimit)) {
      cell.emplace<StoredJson>(std::string_view(p, static_cast<std::size_t>(to - p)));
      return to;
    }
    return json_tree(p, cell.emplace<JsonValue>());
  }
  const char* json_tree(const char* p, JsonValue& j) const {
    JsonReader sub(std::string_view(p, static_cast<std::size_t>(end_ - p)));
    if (!sub.read_value_into(j)) return nullptr;
    const char* to = sub.position();
    // Nesting 126 deep takes at least 252 bytes, so short values need no count.
    constexpr int kLimit = kJsonDepthLimit;
    if (to - p < 2 * kLimit) return to;
    int depth = 0, deepest = 0;
    for (const char* q = p; q < to; ++q) {
      if (*q == '"') {
        for (++q; *q != '"'; ++q)
          if (*q == '\\') ++q;
      } else if (*q == '[' || *q == '{') {
        deepest = std::max(deepest, ++depth);
      } else if (*q == ']' || *q == '}') {
        --depth;
      }
    }
    return deepest < kLimit ? to : nullptr;
  }

  // Elements are numbers or null. The first ones are read aside so that a short vector is
  // allocated once at its size; a longer one counts its commas once to size the rest.
  const char* vector(const char* p, std::vector<float>& v) const {
    if (p == end_ || *p != '[') return nullptr;
    ++p;
    if (p < end_ && *p == ']') return p + 1;
    constexpr std::size_t kAside = 32;
    float aside[kAside];
    std::size_t n = 0;
    for (;;) {
      float f;
      if (const char* q = p < end_ && *p == 'n' ? lit(p, "null") : nullptr) {
        f = std::nanf("");
        p = q;
      } else {
        double d;
        p = number(p, d);
        if (!p) return nullptr;
        f = static_cast<float>(d);
      }
      if (n < kAside) {
        aside[n++] = f;
      } else {
        if (v.empty()) {
          // Elements are numbers or null, so the commas before the first "]" count them; a
          // wrong count on bad input only sizes the buffer.
          std::size_t more = 1;
          if (const void* close = std::memchr(p, ']', static_cast<std::size_t>(end_ - p)))
            more += static_cast<std::size_t>(std::count(p, static_cast<const char*>(close), ','));
          v.reserve(kAside + more);
          v.assign(aside, aside + kAside);
        }
        v.push_back(f);
      }
      if (p == end_) return nullptr;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return nullptr;
      if (v.empty()) v.assign(aside, aside + n);
      return p + 1;
    }
  }

  // The place after the cell at p, without reading it: strings are passed over with their
  // escapes, brackets counted. Null when the row ends first.
  const char* skip(const char* p) const {
    // The written forms of numbers, booleans and dates hold no brace before their own; a
    // text's runs are passed over eight bytes at a time.
    bool brace_free = false;
    if (end_ - p > 3 && p[0] == '{' && p[1] == '"') {
      switch (p[2]) {
        case 'I': brace_free = lit(p, "{\"Int\":"); break;
        case 'F': brace_free = lit(p, "{\"Float\":"); break;
        case 'B': brace_free = lit(p, "{\"Bool\":"); break;
        case 'D': brace_free = lit(p, "{\"Date\":"); break;
        case 'N': brace_free = lit(p, "{\"Numeric\":"); break;
        case 'T': brace_free = lit(p, "{\"Timestamp\":"); break;
        default: break;
      }
    }
    if (brace_free) {
      const void* close = std::memchr(p, '}', static_cast<std::size_t>(end_ - p));
      return close ? static_cast<const char*>(close) + 1 : nullptr;
    }
    if (const char* q = lit(p, "{\"Text\":\"")) {
      for (;;) {
        q = json_bytes::plain_run_end(q, end_);
        if (q == end_) return nullptr;
        if (*q == '"') return q + 1 < end_ && q[1] == '}' ? q + 2 : nullptr;
        q += *q == '\\' ? 2 : 1;
        if (q > end_) return nullptr;
      }
    }
    int depth = 0;
    while (p < end_) {
      const char c = *p;
      if (c == '"') {
        for (++p; p < end_ && *p != '"'; ++p)
          if (*p == '\\' && ++p == end_) return nullptr;
        if (p == end_) return nullptr;
        ++p;
        if (depth == 0) return p;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++p;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return p;
        ++p;
        if (--depth == 0) return p;
      } else if (c == ',' && depth == 0) {
        return p;
      } else {
        ++p;
      }
    }
    return nullptr;
  }

  // One cell at p; on success it is the last element of out. On failure out may hold a part
  // of it: the row is then read again from its start. Inlined into the row's loop, where a
  // call for each cell cost more than most cells' own tests.
  __attribute__((always_inline)) const char* cell(const char* p, std::vector<Value>& out) const {
    if (const char* q = lit(p, "\"Null\"")) {
      out.emplace_back();
      return q;
    }
    if (end_ - p < 3 || p[0] != '{' || p[1] != '"') return nullptr;
    // The tag's first letter picks the one spelling to compare.
    switch (p[2]) {
      case 'I': {
        std::int64_t v;
        if (!(p = lit(p, "{\"Int\":")) || !(p = integer(p, v))) return nullptr;
        out.emplace_back(std::in_place_type<std::int64_t>, v);
        break;
      }
      case 'T': {
        if (const char* q = lit(p, "{\"Text\":")) {
          if (q == end_ || *q != '"') return nullptr;
          const char* close = json_bytes::plain_run_end(q + 1, end_);
          if (close < end_ && *close == '"') {
            // The common text, one plain run: made at its size straight from the row.
            out.emplace_back(std::in_place_type<std::string>, std::string_view(q + 1, static_cast<std::size_t>(close - q - 1)));
            p = close + 1;
          } else if (!(p = string(q, close, out.emplace_back().emplace<std::string>()))) {
            return nullptr;
          }
          break;
        }
        std::int64_t v;
        if (!(p = lit(p, "{\"Timestamp\":")) || !(p = integer(p, v))) return nullptr;
        out.emplace_back(std::in_place_type<Value::TimestampMicros>, Value::TimestampMicros{v});
        break;
      }
      case 'F': {
        double v;
        if (!(p = lit(p, "{\"Float\":"))) return nullptr;
        if (const char* q = lit(p, "null")) {
          v = std::nan("");
          p = q;
        } else if (!(p = number(p, v))) {
          return nullptr;
        }
        out.emplace_back(std::in_place_type<double>, v);
        break;
      }
      case 'N': {
        if (!(p = lit(p, "{\"Numeric\":")) || p == end_ || *p != '"') return nullptr;
        if (const char* q = short_numeric(p + 1, out)) {
          p = q;
          break;
        }
        const char* q = p + 1;
        while (q < end_ && (digit(*q) || *q == '.' || *q == '-')) ++q;
        if (q == end_ || *q != '"') return nullptr;
        auto n = Numeric::parse(std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)));
        if (!n) return nullptr;
        out.emplace_back(std::in_place_type<Numeric>, *n);
        p = q + 1;
        break;
      }
      case 'B': {
        if (!(p = lit(p, "{\"Bool\":"))) return nullptr;
        if (const char* q = lit(p, "true")) {
          out.emplace_back(std::in_place_type<bool>, true);
          p = q;
        } else if (const char* r = lit(p, "false")) {
          out.emplace_back(std::in_place_type<bool>, false);
          p = r;
        } else {
          return nullptr;
        }
        break;
      }
      case 'D': {
        std::int64_t v;
        if (!(p = lit(p, "{\"Date\":")) || !(p = integer(p, v)) || v < INT32_MIN || v > INT32_MAX) return nullptr;
        out.emplace_back(std::in_place_type<Value::DateDays>, Value::DateDays{static_cast<std::int32_t>(v)});
        break;
      }
      case 'J': {
        if (!(p = lit(p, "{\"Json\":")) || !(p = json(p, out.emplace_back()))) return nullptr;
        break;
      }
      case 'V': {
        if (!(p = lit(p, "{\"Vector\":")) || !(p = vector(p, out.emplace_back().emplace<std::vector<float>>())))
          return nullptr;
        break;
      }
      default:
        return nullptr;  // other spellings and geometries: the general reading
    }
    return p < end_ && *p == '}' ? p + 1 : nullptr;
  }

  const char* end_;
  const char* begin_;
};

}  // namespace

JsonResult<void> decode_row_into(std::string_view bytes, std::vector<Value>& out, const std::vector<bool>* wanted) {
  out.clear();
  if (StoredRowScanner(bytes).read(out, wanted)) return {};
  out.clear();
  JsonReader r(bytes, JsonErrorStyle::general, JsonReader::kStoredNestingBudget);
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    TARVIK_TRY(Value::read_stored(r, out.emplace_back()));
  }
  TARVIK_TRY(r.finish());
  return {};
}

JsonResult<std::vector<Value>> decode_row(std::string_view bytes, std::size_t expected) {
  std::vector<Value> out;
  out.reserve(expected);
  TARVIK_TRY(decode_row_into(bytes, out));
  return out;
}

}  // namespace tarvik::values
