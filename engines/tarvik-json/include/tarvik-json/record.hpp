#pragma once

// Records: a record is a table of fields over the one JSON reader and writer. No record has
// a parser of its own; declare the table once and both directions follow from it.
//
//   struct Place {
//     std::string run;
//     std::uint64_t lsn = 0;
//     std::optional<std::string> note;      // absent or null reads as none
//     std::vector<std::string> tags;        // absent reads as empty, left out when empty
//
//     static const JsonRecord<Place>& json_record() {
//       static const JsonRecord<Place> r("struct Place", {
//           field("run", &Place::run),
//           field("lsn", &Place::lsn),
//           field("note", &Place::note),                                   // written as null
//           field("tags", &Place::tags).when_absent(Absent::fill_default).omit_empty(),
//       });
//       return r;
//     }
//   };
//
//   std::string bytes = encode_json(place);                  // {"run":"a","lsn":7,"note":null}
//   JsonResult<Place> back = decode_json<Place>(bytes);
//
// Reading rules (the same for every record):
//  - the object form: members in any order; names compared byte for byte; a name the record
//    does not have is skipped with its value however deep it nests; a field given twice fails
//    with "duplicate field `x`" before its value is read; after "}" the first field in table
//    order that is required and absent fails with "missing field `x`";
//  - the positional form: an array of the fields in table order. Too few elements fail with
//    "invalid length N, expected struct Place with 3 elements" unless every missing field is
//    `fill_default`; an element beyond the last field fails with "trailing characters";
//  - anything else fails with "invalid type: <found>, expected struct Place".
//
// Enumerations: specialise JsonEnum<E> with `names` (spellings in variant order, the enum's
// underlying values 0..N-1); they are written as their spelling and read from the spelling or
// from a one-member object {"spelling":null}. Unknown spellings fail with
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("`a` or `b`" for two).
//
// Nested records, std::optional, std::vector, std::set, std::map<std::string, X>, JsonValue,
// std::string, bool, the integer types and double have codecs already; a member of another
// type needs a JsonCodec<T> specialisation with `read(JsonReader&, T&)` and
// `write(JsonWriter&, const T&)`.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::inline json {

template <class T, class = void>
struct JsonCodec;

template <class E>
struct JsonEnum;  // static constexpr std::array<std::string_view, N> names;

template <class E>
concept JsonEnumType = std::is_enum_v<E> && requires { JsonEnum<E>::names; };

template <class T>
concept JsonRecordType = requires { T::json_record(); };

// ---- variant names ---------------------------------------------------------------------

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", or "`a`").
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

// Reads a plain string naming one of `names`; returns its index.
JsonResult<std::size_t> read_variant_name(JsonReader& r, std::span<const std::string_view> names);

// An externally tagged enumeration: either "Name" (has_value false) or {"Name": value}
// (has_value true, the reader positioned at the value; call end_tagged after reading it).
// Neither a string nor an object fails with "expected value".
struct TaggedStart {
  std::size_t index;
  bool has_value;
};
JsonResult<TaggedStart> begin_tagged(JsonReader& r, std::span<const std::string_view> names);
JsonResult<void> end_tagged(JsonReader& r);

// Reads a plain enumeration value: a spelling, or {"spelling":null}.
JsonResult<std::size_t> read_unit_enum(JsonReader& r, std::span<const std::string_view> names);

// ---- fields and records ----------------------------------------------------------------

enum class Absent : std::uint8_t {
  refuse,        // required: "missing field `x`"
  none,          // leaves the member as constructed (std::optional: none); required positionally
  fill_default,  // leaves the member as constructed in both forms
};

template <class T>
struct JsonField {
  std::string_view name;
  Absent absent = Absent::refuse;
  bool omit_if_empty = false;
  std::function<JsonResult<void>(JsonReader&, T&)> read;
  std::function<void(JsonWriter&, const T&)> write;
  std::function<bool(const T&)> empty;

  JsonField when_absent(Absent a) const {
    JsonField f = *this;
    f.absent = a;
    return f;
  }
  // Leave the member out when the value is none or an empty container.
  JsonField omit_empty() const {
    JsonField f = *this;
    f.omit_if_empty = true;
    return f;
  }
};

template <class M>
bool json_is_empty(const M& m) {
  if constexpr (std::is_pointer_v<M>) return m == nullptr;
  else if constexpr (requires { m.has_value(); }) return !m.has_value();
  else if constexpr (requires { m.empty(); }) return m.empty();
  else return false;
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// A field bound to a member; Codec defaults to the member type's codec. A member whose codec
// only writes (a borrowed string_view or pointer) makes a record that is written, never read.
template <class Codec = void, class T, class M>
JsonField<T> field(std::string_view name, M T::*member) {
  using C = std::conditional_t<std::is_void_v<Codec>, JsonCodec<M>, Codec>;
  JsonField<T> f;
  f.name = name;
  f.absent = is_optional<M>::value ? Absent::none : Absent::refuse;
  if constexpr (requires(JsonReader& r, M& m) { C::read(r, m); })
    f.read = [member](JsonReader& r, T& t) { return C::read(r, t.*member); };
  else
    f.read = [](JsonReader& r, T&) -> JsonResult<void> {
      return std::unexpected(r.error("a borrowed member cannot be read"));
    };
  f.write = [member](JsonWriter& w, const T& t) { C::write(w, t.*member); };
  f.empty = [member](const T& t) { return json_is_empty(t.*member); };
  return f;
}

// A field with its own reader and writer (for members that are not stored as they are held).
template <class T>
JsonField<T> custom_field(std::string_view name, std::function<JsonResult<void>(JsonReader&, T&)> read,
                          std::function<void(JsonWriter&, const T&)> write) {
  JsonField<T> f;
  f.name = name;
  f.read = std::move(read);
  f.write = std::move(write);
  f.empty = [](const T&) { return false; };
  return f;
}

// Non-template core of record reading, shared by every record type.
struct JsonRecordCore {
  std::string expecting;      // "struct ApiKey"
  std::string length_text;    // "struct ApiKey with 8 elements"
  std::vector<std::string_view> names;
  std::vector<Absent> absent;
  bool object_only = false;  // the positional form is refused as a wrong type

  JsonRecordCore(std::string expecting_text, std::vector<std::string_view> field_names, std::vector<Absent> modes,
                 bool object_form_only);
  // Drives the reading of one record; `read_field(i)` reads field i's value.
  JsonResult<void> read(JsonReader& r, const std::function<JsonResult<void>(std::size_t)>& read_field) const;
};

struct RecordOptions {
  bool object_only = false;     // refuse the positional form
  bool write_by_name = false;   // write members in ascending byte order of their names
};

template <class T>
class JsonRecord {
 public:
  JsonRecord(std::string expecting, std::vector<JsonField<T>> fields, RecordOptions options = {})
      : fields_(std::move(fields)),
        core_(std::move(expecting), names_of(fields_), modes_of(fields_), options.object_only),
        write_order_(order_of(fields_, options.write_by_name)),
        keys_(keys_of(fields_)) {}

  const std::string& expecting() const { return core_.expecting; }
  const std::vector<JsonField<T>>& fields() const { return fields_; }

  JsonResult<void> read(JsonReader& r, T& out) const {
    return core_.read(r, [&](std::size_t i) { return fields_[i].read(r, out); });
  }

  // Writes the members only (between an object's braces); for records that other records
  // flatten into themselves.
  void write_members(JsonWriter& w, const T& v) const { write_members(w, v, 0, write_order_.size()); }
  // The same for the members from the `from`th to before the `to`th in the order they are
  // written: a record written in pieces (a fixed head before a tail kept as text).
  void write_members(JsonWriter& w, const T& v, std::size_t from, std::size_t to) const {
    for (std::size_t n = from; n < to && n < write_order_.size(); ++n) {
      const std::size_t i = write_order_[n];
      const auto& f = fields_[i];
      if (f.omit_if_empty && f.empty(v)) continue;
      w.raw_open(keys_[i]);
      f.write(w, v);
    }
  }

  void write(JsonWriter& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

 private:
  static std::vector<std::string_view> names_of(const std::vector<JsonField<T>>& fs) {
    std::vector<std::string_view> n;
    for (const auto& f : fs) n.push_back(f.name);
    return n;
  }
  static std::vector<Absent> modes_of(const std::vector<JsonField<T>>& fs) {
    std::vector<Absent> n;
    for (const auto& f : fs) n.push_back(f.absent);
    return n;
  }
  static std::vector<std::size_t> order_of(const std::vector<JsonField<T>>& fs, bool by_name) {
    std::vector<std::size_t> o(fs.size());
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = i;
    if (by_name) std::sort(o.begin(), o.end(), [&](std::size_t a, std::size_t b) { return fs[a].name < fs[b].name; });
    return o;
  }
  // Each member's name as the writer's key() writes it, quotes and colon included: made once
  // here rather than scanned for escapes in every record written.
  static std::vector<std::string> keys_of(const std::vector<JsonField<T>>& fs) {
    std::vector<std::string> k;
    k.reserve(fs.size());
    for (const auto& f : fs) {
      std::string& key = k.emplace_back();
      write_json_string(key, f.name);
      key.push_back(':');
    }
    return k;
  }
  std::vector<JsonField<T>> fields_;
  JsonRecordCore core_;
  std::vector<std::size_t> write_order_;
  std::vector<std::string> keys_;
};

// Helpers for readers that buffer an object before choosing what it is (tagged unions).
// How a value is named in type errors: `string "a"`, "integer `5`", "map", ...
std::string describe_json(const JsonValue& v);
// An enumeration held in a buffered value: a spelling or {"spelling":null}.
JsonResult<std::size_t> enum_from_json(const JsonReader& r, const JsonValue& v, std::span<const std::string_view> names);
JsonResult<std::uint32_t> u32_from_json(const JsonReader& r, const JsonValue& v);
// Reads a whole object keeping every member in order, repeated names included.
JsonResult<std::vector<JsonMember>> read_buffered_object(JsonReader& r);
// The one member `name` of a buffered object: null when absent (or "missing field" when
// required), "duplicate field" when repeated.
JsonResult<const JsonValue*> buffered_member(const JsonReader& r, const std::vector<JsonMember>& members,
                                             std::string_view name, bool required);
// The tag of a buffered tagged union: the member "kind", once, a string naming a variant.
JsonResult<std::size_t> buffered_kind(const JsonReader& r, const std::vector<JsonMember>& members,
                                      std::span<const std::string_view> kinds);

// ---- codecs ----------------------------------------------------------------------------

template <>
struct JsonCodec<std::string> {
  static JsonResult<void> read(JsonReader& r, std::string& v) {
    v = TARVIK_TRY(r.read_string());
    return {};
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct JsonCodec<bool> {
  static JsonResult<void> read(JsonReader& r, bool& v) {
    v = TARVIK_TRY(r.read_bool());
    return {};
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <>
struct JsonCodec<std::uint64_t> {
  static JsonResult<void> read(JsonReader& r, std::uint64_t& v) {
    v = TARVIK_TRY(r.read_u64());
    return {};
  }
  static void write(JsonWriter& w, std::uint64_t v) { w.u64(v); }
};

// A machine-word count: the same 64 bits, named "usize" in type errors.
struct UsizeCodec {
  static JsonResult<void> read(JsonReader& r, std::uint64_t& v) {
    v = TARVIK_TRY(r.read_u64("usize"));
    return {};
  }
  static void write(JsonWriter& w, std::uint64_t v) { w.u64(v); }
};

template <>
struct JsonCodec<std::uint32_t> {
  static JsonResult<void> read(JsonReader& r, std::uint32_t& v) {
    v = TARVIK_TRY(r.read_u32());
    return {};
  }
  static void write(JsonWriter& w, std::uint32_t v) { w.u64(v); }
};

template <>
struct JsonCodec<std::int64_t> {
  static JsonResult<void> read(JsonReader& r, std::int64_t& v) {
    v = TARVIK_TRY(r.read_i64());
    return {};
  }
  static void write(JsonWriter& w, std::int64_t v) { w.i64(v); }
};

template <>
struct JsonCodec<std::int32_t> {
  static JsonResult<void> read(JsonReader& r, std::int32_t& v) {
    v = TARVIK_TRY(r.read_i32());
    return {};
  }
  static void write(JsonWriter& w, std::int32_t v) { w.i64(v); }
};

template <>
struct JsonCodec<double> {
  static JsonResult<void> read(JsonReader& r, double& v) {
    v = TARVIK_TRY(r.read_f64());
    return {};
  }
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

template <>
struct JsonCodec<JsonValue> {
  static JsonResult<void> read(JsonReader& r, JsonValue& v) {
    v = TARVIK_TRY(r.read_value());
    return {};
  }
  static void write(JsonWriter& w, const JsonValue& v) { w.value(v); }
};

// Borrowed members, for views that write a record from where its parts are held: written as
// the owned forms are, never read.
template <>
struct JsonCodec<std::string_view> {
  static void write(JsonWriter& w, std::string_view v) { w.string(v); }
};

// Written as std::optional<X> would be: null for no pointer.
template <class X>
struct JsonCodec<const X*> {
  static void write(JsonWriter& w, const X* v) {
    if (v) JsonCodec<X>::write(w, *v);
    else w.null();
  }
};

template <class X>
struct JsonCodec<std::optional<X>> {
  static JsonResult<void> read(JsonReader& r, std::optional<X>& v) {
    if (TARVIK_TRY(r.try_null())) {
      v.reset();
      return {};
    }
    X x{};
    TARVIK_TRY(JsonCodec<X>::read(r, x));
    v = std::move(x);
    return {};
  }
  static void write(JsonWriter& w, const std::optional<X>& v) {
    if (v) JsonCodec<X>::write(w, *v);
    else w.null();
  }
};

template <class X>
struct JsonCodec<std::vector<X>> {
  static JsonResult<void> read(JsonReader& r, std::vector<X>& v) {
    v.clear();
    TARVIK_TRY(r.begin_array());
    for (bool first = true;; first = false) {
      if (!TARVIK_TRY(r.next_element(first))) break;
      X x{};
      TARVIK_TRY(JsonCodec<X>::read(r, x));
      v.push_back(std::move(x));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::vector<X>& v) {
    w.begin_array();
    for (const auto& x : v) JsonCodec<X>::write(w, x);
    w.end_array();
  }
};

template <class X>
struct JsonCodec<std::set<X>> {
  static JsonResult<void> read(JsonReader& r, std::set<X>& v) {
    v.clear();
    TARVIK_TRY(r.begin_array());
    for (bool first = true;; first = false) {
      if (!TARVIK_TRY(r.next_element(first))) break;
      X x{};
      TARVIK_TRY(JsonCodec<X>::read(r, x));
      v.insert(std::move(x));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::set<X>& v) {
    w.begin_array();
    for (const auto& x : v) JsonCodec<X>::write(w, x);
    w.end_array();
  }
};

template <class X>
struct JsonCodec<std::map<std::string, X>> {
  static JsonResult<void> read(JsonReader& r, std::map<std::string, X>& v) {
    v.clear();
    TARVIK_TRY(r.begin_object());
    for (bool first = true;; first = false) {
      auto key = TARVIK_TRY(r.next_key(first));
      if (!key) break;
      std::string k(*key);
      X x{};
      TARVIK_TRY(JsonCodec<X>::read(r, x));
      v.insert_or_assign(std::move(k), std::move(x));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::map<std::string, X>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      JsonCodec<X>::write(w, x);
    }
    w.end_object();
  }
};

template <JsonEnumType E>
struct JsonCodec<E> {
  static JsonResult<void> read(JsonReader& r, E& v) {
    auto i = TARVIK_TRY(read_unit_enum(r, JsonEnum<E>::names));
    v = static_cast<E>(i);
    return {};
  }
  static void write(JsonWriter& w, E v) { w.string(JsonEnum<E>::names[static_cast<std::size_t>(v)]); }
};

template <JsonRecordType T>
struct JsonCodec<T> {
  static JsonResult<void> read(JsonReader& r, T& v) { return T::json_record().read(r, v); }
  static void write(JsonWriter& w, const T& v) { T::json_record().write(w, v); }
};

// The spelling of an enumeration value.
template <JsonEnumType E>
std::string_view json_enum_name(E v) {
  return JsonEnum<E>::names[static_cast<std::size_t>(v)];
}

// ---- byte strings and range bounds -------------------------------------------------------

// Bytes are an array of decimal numbers 0-255, one per byte: [1,255,0]; "" is [].
void write_json_bytes(JsonWriter& w, std::string_view bytes);
JsonResult<std::string> read_json_bytes(JsonReader& r);

// One end of a key range: "Unbounded" (or {"Unbounded":null}), {"Included":bytes} or
// {"Excluded":bytes}; the two bounded variants are refused as plain strings.
enum class RangeBoundKind : std::uint8_t { Unbounded, Included, Excluded };
struct RangeBound {
  RangeBoundKind kind = RangeBoundKind::Unbounded;
  std::string key;
  friend bool operator==(const RangeBound&, const RangeBound&) = default;
};
template <>
struct JsonCodec<RangeBound> {
  static JsonResult<void> read(JsonReader& r, RangeBound& v);
  static void write(JsonWriter& w, const RangeBound& v);
};

// ---- whole documents -------------------------------------------------------------------

template <class T>
std::string encode_json(const T& v) {
  JsonWriter w;
  JsonCodec<T>::write(w, v);
  return std::move(w).take();
}

// Reads one document of type T; only white space may follow it.
template <class T>
JsonResult<T> decode_json(std::string_view bytes, int budget = JsonReader::kNestingBudget) {
  JsonReader r(bytes, JsonErrorStyle::general, budget);
  T v{};
  TARVIK_TRY(JsonCodec<T>::read(r, v));
  TARVIK_TRY(r.finish());
  return v;
}

}  // namespace tarvik::json
