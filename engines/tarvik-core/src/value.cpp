#include "tarvik-core/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

constexpr std::array<std::string_view, 11> kStoredNames = {"Null", "Bool",      "Int",  "Float",  "Numeric", "Text",
                                                           "Date", "Timestamp", "Json", "Vector", "Geometry"};
// The same names as the opening of each tagged form, written in one piece.
constexpr std::array<std::string_view, 11> kStoredOpen = {
    "{\"Null\":",      "{\"Bool\":", "{\"Int\":",  "{\"Float\":",  "{\"Numeric\":", "{\"Text\":",
    "{\"Date\":",      "{\"Timestamp\":", "{\"Json\":", "{\"Vector\":", "{\"Geometry\":"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::Geometry) return a.as_geometry() == b.as_geometry();
  return a.data_ == b.data_;
}

void Value::serialize(JsonWriter& w) const {
  const Kind k = kind();
  if (k == Kind::Null) {
    w.raw("\"Null\"");
    return;
  }
  w.raw_open(kStoredOpen[static_cast<std::size_t>(k)]);
  switch (k) {
    case Kind::Null: break;
    case Kind::Bool: w.boolean(as_bool()); break;
    case Kind::Int: w.i64(as_int()); break;
    case Kind::Float: w.f64(as_float()); break;
    case Kind::Numeric: {
      // Digits, sign and point only: nothing to escape.
      std::string& out = w.buffer();
      out.push_back('"');
      as_numeric().append_text(out);
      out.push_back('"');
      break;
    }
    case Kind::Text: w.string(as_text()); break;
    case Kind::Date: w.i64(as_date()); break;
    case Kind::Timestamp: w.i64(as_timestamp()); break;
    case Kind::Json: w.value(as_json()); break;
    case Kind::Vector: {
      w.begin_array();
      for (float f : as_vector()) w.f32(f);
      w.end_array();
      break;
    }
    case Kind::Geometry: {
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
      // NaN and the infinities are stored as null; reading them back as NaN keeps the row
      // readable instead of losing it.
      if (TARVIK_TRY(r.try_null())) d.emplace<double>(std::nan(""));
      else d.emplace<double>(TARVIK_TRY(r.read_f64()));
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
        int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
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

namespace {

// Reads a stored row in exactly the form encode_row writes (no white space, the tagged forms
// in their written spelling, numbers as the writer writes them). Anything else, and any case
// whose value could differ from the general reading, answers false; the row is then read
// again by the general reader, which finds the same values or reports the fault. This keeps
// the common row free of the general reader's per-token checks.
class StoredRowScanner {
 public:
  explicit StoredRowScanner(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool read(std::vector<Value>& out) {
    if (!lit('[')) return false;
    if (lit(']')) return p_ == end_;
    for (;;) {
      if (!cell(out)) return false;
      if (lit(',')) continue;
      return lit(']') && p_ == end_;
    }
  }

 private:
  static constexpr std::string_view kOpen[] = {"{\"Int\":", "{\"Text\":", "{\"Float\":", "{\"Timestamp\":",
                                               "{\"Numeric\":", "{\"Bool\":", "{\"Date\":", "{\"Json\":",
                                               "{\"Vector\":"};

  bool lit(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool lit(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool at_number_end() const { return p_ == end_ || (!digit(*p_) && *p_ != '.' && *p_ != 'e' && *p_ != 'E'); }

  // "-"? digits without a leading zero, at most 18 of them: nothing to overflow.
  bool integer(std::int64_t& v) {
    bool neg = lit('-');
    const char* start = p_;
    std::uint64_t m = 0;
    while (p_ < end_ && digit(*p_) && p_ - start < 19) m = m * 10 + static_cast<unsigned>(*p_++ - '0');
    std::ptrdiff_t n = p_ - start;
    if (n == 0 || n > 18 || (n > 1 && *start == '0') || !at_number_end()) return false;
    v = neg ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
    return true;
  }

  // A number without exponent whose digits fit the exact quick conversion of the general
  // reader (at most 19 digits, at most 2^53, at most 22 after the point), converted the same
  // way: one division of exact doubles. Integers convert as the general reader's integers.
  bool number(double& v) {
    bool neg = lit('-');
    const char* start = p_;
    std::uint64_t sig = 0;
    while (p_ < end_ && digit(*p_) && p_ - start < 19) sig = sig * 10 + static_cast<unsigned>(*p_++ - '0');
    std::ptrdiff_t n = p_ - start;
    if (n == 0 || n > 18 || (n > 1 && *start == '0')) return false;
    if (!lit('.')) {
      if (!at_number_end()) return false;
      v = neg ? static_cast<double>(-static_cast<std::int64_t>(sig)) : static_cast<double>(sig);
      return true;
    }
    const char* frac = p_;
    while (p_ < end_ && digit(*p_) && n + (p_ - frac) < 19) sig = sig * 10 + static_cast<unsigned>(*p_++ - '0');
    std::ptrdiff_t scale = p_ - frac;
    if (scale == 0 || scale > 22 || !at_number_end() || sig > (std::uint64_t{1} << 53)) return false;
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double f = static_cast<double>(sig) / kPow10[scale];
    v = neg ? -f : f;
    return true;
  }

  // A string at its opening quote. Plain runs and the one-letter escapes are taken here;
  // "\\u" escapes and bytes beyond ASCII go through a reader of their own, which checks them
  // as the general reading does.
  bool string(std::string& s) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* q = p_ + 1;
    for (;;) {
      const char* run = q;
      while (q < end_ && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) < 0x80 &&
             *q != '"' && *q != '\\')
        ++q;
      s.append(run, q);
      if (q == end_) return false;
      if (*q == '"') {
        p_ = q + 1;
        return true;
      }
      if (*q != '\\' || end_ - q < 2) break;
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
        default: e = 0;
      }
      if (e == 0) break;
      s.push_back(e);
      q += 2;
    }
    JsonReader sub(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    auto v = sub.read_string_view();
    if (!v) return false;
    s.assign(v->data(), v->size());
    p_ = sub.position();
    return true;
  }

  bool json(JsonValue& j) {
    JsonReader sub(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (!sub.read_value_into(j)) return false;
    const char* from = p_;
    p_ = sub.position();
    // Inside a row the value sits two containers deep, so the general reading has two units
    // less of the nesting budget: a value nested so deep that this matters is left to it.
    // Nesting 126 deep takes at least 252 bytes, so short values need no count.
    constexpr int kLimit = JsonReader::kNestingBudget - 2;
    if (p_ - from < 2 * kLimit) return true;
    int depth = 0, deepest = 0;
    for (const char* q = from; q < p_; ++q) {
      if (*q == '"') {
        for (++q; *q != '"'; ++q)
          if (*q == '\\') ++q;
      } else if (*q == '[' || *q == '{') {
        deepest = std::max(deepest, ++depth);
      } else if (*q == ']' || *q == '}') {
        --depth;
      }
    }
    return deepest < kLimit;
  }

  bool cell(std::vector<Value>& out) {
    if (lit("\"Null\"")) {
      out.emplace_back();
      return true;
    }
    if (p_ == end_ || *p_ != '{') return false;
    std::size_t kind = 0;
    while (kind < std::size(kOpen) && !lit(kOpen[kind])) ++kind;
    switch (kind) {
      case 0: {
        std::int64_t v;
        if (!integer(v)) return false;
        out.push_back(Value::integer(v));
        break;
      }
      case 1: {
        std::string s;
        if (!string(s)) return false;
        out.push_back(Value::text(std::move(s)));
        break;
      }
      case 2: {
        double v;
        if (lit("null")) v = std::nan("");
        else if (!number(v)) return false;
        out.push_back(Value::real(v));
        break;
      }
      case 3: {
        std::int64_t v;
        if (!integer(v)) return false;
        out.push_back(Value::timestamp(v));
        break;
      }
      case 4: {
        const char* q = p_ + 1;
        if (p_ == end_ || *p_ != '"') return false;
        while (q < end_ && (digit(*q) || *q == '.' || *q == '-')) ++q;
        if (q == end_ || *q != '"') return false;
        auto n = Numeric::parse(std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1)));
        if (!n) return false;
        p_ = q + 1;
        out.push_back(Value::numeric(*n));
        break;
      }
      case 5:
        if (lit("true")) out.push_back(Value::boolean(true));
        else if (lit("false")) out.push_back(Value::boolean(false));
        else return false;
        break;
      case 6: {
        std::int64_t v;
        if (!integer(v) || v < INT32_MIN || v > INT32_MAX) return false;
        out.push_back(Value::date(static_cast<std::int32_t>(v)));
        break;
      }
      case 7: {
        JsonValue j;
        if (!json(j)) return false;
        out.push_back(Value::json(std::move(j)));
        break;
      }
      case 8: {
        if (!lit('[')) return false;
        std::vector<float> v;
        if (!lit(']')) {
          if (const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_)))
            v.reserve(1 + static_cast<std::size_t>(std::count(p_, static_cast<const char*>(close), ',')));
          for (;;) {
            double d;
            if (lit("null")) v.push_back(std::nanf(""));
            else if (number(d)) v.push_back(static_cast<float>(d));
            else return false;
            if (lit(',')) continue;
            if (!lit(']')) return false;
            break;
          }
        }
        out.push_back(Value::vector(std::move(v)));
        break;
      }
      default:
        return false;  // other spellings and geometries: the general reading
    }
    return lit('}');
  }

  const char* p_;
  const char* end_;
};

}  // namespace

JsonResult<std::vector<Value>> decode_row(std::string_view bytes) {
  std::vector<Value> out;
  out.reserve(16);
  if (StoredRowScanner(bytes).read(out)) return out;
  out.clear();
  JsonReader r(bytes);
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    TARVIK_TRY(Value::read_stored(r, out.emplace_back()));
  }
  TARVIK_TRY(r.finish());
  return out;
}

}  // namespace tarvik::core
