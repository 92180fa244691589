/*
 * Reads and writes enumerations, records, byte lists and range bounds as JSON over a streaming
 * reader and writer. Names are matched against a list the caller gives, and the position in that
 * list is what the caller gets back. Streaming reads of a tagged value run in a fixed order:
 * begin_tagged, then the payload if there is one, then end_tagged. The buffered functions work on
 * values already parsed and use the reader only to build errors.
 */
#include "tarvik-json/record.hpp"

#include <array>
#include <cstring>

namespace tarvik::inline json {

// The wording depends on the count: one name gives "expected `a`", two give "expected `a` or `b`",
// three give "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += found;
  m += "`, ";
  if (names.empty()) {
    m += "there are no variants";
    return m;
  }
  m += "expected ";
  if (names.size() == 2) {
    m += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    return m;
  }
  if (names.size() > 2) m += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) m += ", ";
    m += "`";
    m += names[i];
    m += "`";
  }
  return m;
}

namespace {
// Returns the index of the first equal name. Since the sizes are compared first, a non-empty s
// means names[i][0] exists too, and an empty s matches an empty name without touching a byte.
JsonResult<std::size_t> match_name(JsonReader& r, std::string_view s, std::span<const std::string_view> names) {
  // Names of one enumeration mostly differ in length or first byte; test those before the bytes.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == s.size() && (s.empty() || (names[i][0] == s[0] && names[i] == s))) return i;
  return std::unexpected(r.error(unknown_variant_message(s, names)));
}
}  // namespace

JsonResult<std::size_t> read_variant_name(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c != '"') return std::unexpected(r.invalid_type("variant identifier"));
  auto s = TARVIK_TRY(r.read_string_view());
  return match_name(r, s, names);
}

// Accepts "A" or the opening of {"A": value}. With has_value false the whole value has been read;
// with true the reader stands before the payload, and the caller must read exactly that one value
// and then call end_tagged.
JsonResult<TaggedStart> begin_tagged(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c == '"') {
    auto s = TARVIK_TRY(r.read_string_view());
    return TaggedStart{TARVIK_TRY(match_name(r, s, names)), false};
  }
  if (c != '{') return std::unexpected(r.error("expected value"));
  TARVIK_TRY(r.begin_object());
  // An empty object is refused here, so that next_key below has a key to give and *key can be read
  // without a test.
  if (r.peek() == '}') return std::unexpected(r.error("expected value"));
  auto key = TARVIK_TRY(r.next_key(true));
  return TaggedStart{TARVIK_TRY(match_name(r, *key, names)), true};
}

JsonResult<void> end_tagged(JsonReader& r) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  // A comma fails here as well, so a second member after the tag is refused. next_key then only
  // has the closing brace to take.
  if (c != '}') return std::unexpected(r.error("expected value"));
  TARVIK_TRY(r.next_key(false));
  return {};
}

// Both "A" and {"A": null} are read as the same index; a payload other than null is refused.
JsonResult<std::size_t> read_unit_enum(JsonReader& r, std::span<const std::string_view> names) {
  auto t = TARVIK_TRY(begin_tagged(r, names));
  if (t.has_value) {
    if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit variant"));
    TARVIK_TRY(end_tagged(r));
  }
  return t.index;
}

// The modes must be as many as the names, since read uses one index for both without a bounds
// check. The names are views, so their text must outlive this object.
JsonRecordCore::JsonRecordCore(std::string expecting_text, std::vector<std::string_view> field_names,
                               std::vector<Absent> modes, bool object_form_only)
    : expecting(std::move(expecting_text)),
      names(std::move(field_names)),
      absent(std::move(modes)),
      object_only(object_form_only) {
  // Uses the members, because the parameters have been moved from by now. With "struct P" and two
  // names this is "struct P with 2 elements".
  length_text = expecting + " with " + std::to_string(names.size()) + (names.size() == 1 ? " element" : " elements");
}

// Takes a record as an object with its fields in any order or, unless object_only is set, as an
// array in the order of names. read_field(i) must consume exactly one value, as the loops go
// straight on to the next key or element.
JsonResult<void> JsonRecordCore::read(JsonReader& r,
                                      const std::function<JsonResult<void>(std::size_t)>& read_field) const {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  const std::size_t n = names.size();
  if (c == '{') {
    TARVIK_TRY(r.begin_object());
    std::vector<bool> seen(n, false);
    for (bool first = true;; first = false) {
      auto key = TARVIK_TRY(r.next_key(first));
      if (!key) break;
      std::size_t i = 0;
      while (i < n && names[i] != *key) ++i;
      if (i == n) {
        // An unknown field is not an error, but its value must still be consumed to reach the next
        // key.
        TARVIK_TRY(r.skip_value());
        continue;
      }
      // Tested before read_field, so a repeated field never overwrites the value read first.
      if (seen[i]) return std::unexpected(r.error("duplicate field `" + std::string(names[i]) + "`"));
      seen[i] = true;
      TARVIK_TRY(read_field(i));
    }
    // Only refuse makes a missing field an error. For the other modes read_field is not called, so
    // the field keeps what the caller put there.
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && absent[i] == Absent::refuse)
        return std::unexpected(r.error("missing field `" + std::string(names[i]) + "`"));
    return {};
  }
  if (c == '[' && !object_only) {
    TARVIK_TRY(r.begin_array());
    for (std::size_t i = 0; i < n; ++i) {
      if (!TARVIK_TRY(r.next_element(i == 0))) {
        // A short array is stricter than an object: each field left over must be fill_default.
        // With three fields and two elements, i is 2 and only the mode of the last field decides;
        // the error would say "invalid length 2".
        for (std::size_t j = i; j < n; ++j)
          if (absent[j] != Absent::fill_default)
            return std::unexpected(r.error("invalid length " + std::to_string(i) + ", expected " + length_text));
        return {};
      }
      TARVIK_TRY(read_field(i));
    }
    // An element beyond the last field, or in the precise style anything but the close.
    if (r.style() == JsonErrorStyle::precise && n > 0 && r.peek() != ',' && r.peek() != ']' && r.peek() != -1)
      return std::unexpected(r.error("trailing characters"));
    // With no fields the loop above asked for no element, so this is the first request and the
    // flag has to say so.
    if (TARVIK_TRY(r.next_element(n == 0))) return std::unexpected(r.error("trailing characters"));
    return {};
  }
  return std::unexpected(r.invalid_type(expecting));
}

}  // namespace tarvik::json

namespace tarvik::inline json {

std::string describe_json(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case JsonValue::Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case JsonValue::Kind::F64: {
      std::string f;
      // A whole number keeps its fraction here, so 1.0 is described as "floating point `1.0`" and
      // can't be mistaken for the integer `1`.
      format_json_float(f, v.as_f64());
      return "floating point `" + f + "`";
    }
    case JsonValue::Kind::String: {
      std::string s = "string ";
      // Adds the quotes and escapes, so a line break in the text shows as \n and the message stays
      // on one line.
      write_json_string(s, v.as_string());
      return s;
    }
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

// The buffered counterpart of read_unit_enum: a string, or an object whose single member has a
// null value.
JsonResult<std::size_t> enum_from_json(const JsonReader& r, const JsonValue& v, std::span<const std::string_view> names) {
  auto match = [&](const std::string& s) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::unexpected(r.error(unknown_variant_message(s, names)));
  };
  if (v.is_string()) return match(v.as_string());
  if (v.is_object()) {
    const JsonObject& o = v.as_object();
    // This test also guards the uses of o.begin() below, which need a member to exist.
    if (o.size() != 1) return std::unexpected(r.error("invalid value: map, expected map with a single key"));
    std::size_t i = TARVIK_TRY(match(o.begin()->key));
    if (!o.begin()->value.is_null())
      return std::unexpected(r.error("invalid type: " + describe_json(o.begin()->value) + ", expected unit variant"));
    return i;
  }
  return std::unexpected(r.error("invalid type: " + describe_json(v) + ", expected string or map"));
}

JsonResult<std::uint32_t> u32_from_json(const JsonReader& r, const JsonValue& v) {
  if (v.kind() == JsonValue::Kind::U64) {
    // 4294967295 still passes; 4294967296 is refused rather than cut down to 0 by the cast.
    if (v.as_u64() <= UINT32_MAX) return static_cast<std::uint32_t>(v.as_u64());
    return std::unexpected(r.error("invalid value: integer `" + std::to_string(v.as_u64()) + "`, expected u32"));
  }
  // Refused without a look at the sign, so an integer passes only when held as U64. A float such
  // as 1.0 gets the type error below.
  if (v.kind() == JsonValue::Kind::I64)
    return std::unexpected(r.error("invalid value: integer `" + std::to_string(v.as_i64()) + "`, expected u32"));
  return std::unexpected(r.error("invalid type: " + describe_json(v) + ", expected u32"));
}

// The members of a buffered tagged object, in the order in which they stood.
JsonResult<std::vector<JsonMember>> read_buffered_object(JsonReader& r) {
  TARVIK_TRY(r.begin_object());
  std::vector<JsonMember> members;
  for (bool first = true;; first = false) {
    auto key = TARVIK_TRY(r.next_key(first));
    if (!key) break;
    // The member is added first so that its value is read straight into place. Repeated keys are
    // kept; buffered_member is what refuses them.
    members.emplace_back();
    members.back().key.assign(key->data(), key->size());
    TARVIK_TRY(r.read_value_into(members.back().value));
  }
  return members;
}

// Finds the one member `name` of a buffered object: none when absent, refused when repeated.
JsonResult<const JsonValue*> buffered_member(const JsonReader& r, const std::vector<JsonMember>& members,
                                             std::string_view name, bool required) {
  const JsonValue* found = nullptr;
  // The loop goes on after a match, since only a full pass can show a repeat.
  for (const auto& m : members) {
    if (m.key != name) continue;
    if (found) return std::unexpected(r.error("duplicate field `" + std::string(name) + "`"));
    found = &m.value;
  }
  if (!found && required) return std::unexpected(r.error("missing field `" + std::string(name) + "`"));
  // Null only when the member is absent and not required. Otherwise it points into members, and
  // holds only while that vector is neither changed nor destroyed.
  return found;
}

// Reads the tag of a buffered tagged union: "kind", once, a string naming a variant.
JsonResult<std::size_t> buffered_kind(const JsonReader& r, const std::vector<JsonMember>& members,
                                      std::span<const std::string_view> kinds) {
  // Asked for as required, so on success k is not null.
  const JsonValue* k = TARVIK_TRY(buffered_member(r, members, "kind", true));
  if (!k->is_string()) return std::unexpected(r.error("invalid type: " + describe_json(*k) + ", expected variant identifier"));
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] == k->as_string()) return i;
  return std::unexpected(r.error(unknown_variant_message(k->as_string(), kinds)));
}

namespace {

// "0" to "255" packed: the digits in the low bytes, their count in the top one.
constexpr std::array<std::uint32_t, 256> kByteText = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t v = 0; v < 256; ++v) {
    const std::uint32_t h = v / 100, d = v / 10 % 10, o = v % 10;
    // For 205 this is 0x03353032: count 3, then '5', '0', '2' down to the lowest byte. A
    // little-endian copy to memory therefore puts the text "205" first and the count after it.
    if (v >= 100) t[v] = (3u << 24) | ((o + '0') << 16) | ((d + '0') << 8) | (h + '0');
    else if (v >= 10) t[v] = (2u << 24) | ((o + '0') << 8) | (d + '0');
    else t[v] = (1u << 24) | (o + '0');
  }
  return t;
}();

}  // namespace

void write_json_bytes(JsonWriter& w, std::string_view bytes) {
  // The list as begin_array, u64 per byte and end_array write it, with one room check.
  char* p = w.separator(w.room(4 * bytes.size() + 3));
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t t = kByteText[static_cast<unsigned char>(bytes[i])];
    *p = ',';
    // The comma is always written but stepped over only from the second element on; for the first
    // one the digits overwrite it.
    p += i != 0;
    std::memcpy(p, &t, 4);  // the fourth byte is overwritten next or lies past the text
    p += t >> 24;
  }
  *p++ = ']';
  w.advance(p);
  w.mark_value();
}

JsonResult<std::string> read_json_bytes(JsonReader& r) {
  std::string out;
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    // Whatever this declines, the closing bracket included, falls to the general path below, which
    // gets the same first flag and reports the errors.
    if (unsigned char plain; r.next_plain_byte(first, plain)) {
      out.push_back(static_cast<char>(plain));
      continue;
    }
    if (!TARVIK_TRY(r.next_element(first))) break;
    // Taken before the number is read, so that the range error for 256, say, points at its start
    // and not past it.
    const char* at = (r.peek(), r.position());
    std::uint64_t b = TARVIK_TRY(r.read_u64("u8"));
    if (b > 255) return std::unexpected(r.error_at(at, "invalid value: integer `" + std::to_string(b) + "`, expected u8"));
    out.push_back(static_cast<char>(b));
  }
  return out;
}

namespace {
// The order must match the values of RangeBoundKind: read casts an index into this list to the
// kind, and write indexes the list by kind.
constexpr std::array<std::string_view, 3> kBoundNames = {"Unbounded", "Included", "Excluded"};
}

JsonResult<void> JsonCodec<RangeBound>::read(JsonReader& r, RangeBound& v) {
  TaggedStart t = TARVIK_TRY(begin_tagged(r, kBoundNames));
  // Replaces v before the payload is read, so a later failure leaves v changed. The key starts
  // empty and stays so for Unbounded.
  v = RangeBound{static_cast<RangeBoundKind>(t.index), {}};
  if (!t.has_value) {
    // Only Unbounded may stand as a bare string; "Included" alone lacks its key.
    if (v.kind != RangeBoundKind::Unbounded)
      return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    return {};
  }
  if (v.kind == RangeBoundKind::Unbounded) {
    if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit variant"));
  } else {
    v.key = TARVIK_TRY(read_json_bytes(r));
  }
  return end_tagged(r);
}

// Unbounded is written as a bare string, though read also takes {"Unbounded": null}. The other
// kinds become an object such as {"Included":[7,205]}.
void JsonCodec<RangeBound>::write(JsonWriter& w, const RangeBound& v) {
  if (v.kind == RangeBoundKind::Unbounded) {
    w.string("Unbounded");
    return;
  }
  w.begin_object();
  w.key(kBoundNames[static_cast<std::size_t>(v.kind)]);
  write_json_bytes(w, v.key);
  w.end_object();
}

}  // namespace tarvik::json
