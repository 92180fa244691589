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

JsonResult<std::vector<Value>> decode_row(std::string_view bytes) {
  JsonReader r(bytes);
  std::vector<Value> out;
  out.reserve(16);
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    TARVIK_TRY(Value::read_stored(r, out.emplace_back()));
  }
  TARVIK_TRY(r.finish());
  return out;
}

}  // namespace tarvik::core
