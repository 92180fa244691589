#pragma once

// The JSON of every mesh record: frames, Raft records, commands, the cluster state, the join,
// identity and health records. Members read each other's output and log each other's error
// texts, so all of them go through the one reader and writer of tarvik-core, in its precise
// error style, with the codecs below for what only mesh records hold.
//
// A mesh record is a field table (tarvik-core/json/record.hpp):
//
//   struct HardState {
//     std::uint64_t term = 0;
//     std::uint64_t vote = 0;
//     static const json::JsonRecord<HardState>& json_record() {
//       static const json::JsonRecord<HardState> r("struct HardState", {
//           field("term", &HardState::term),
//           field("vote", &HardState::vote),
//       });
//       return r;
//     }
//   };
//   std::string bytes = encode_mesh(hs);                    // {"term":3,"vote":7}
//   JsonResult<HardState> back = decode_mesh<HardState>(bytes);
//
// Field states: a plain member is required; std::optional is written as null and may be
// absent, but must stand in the array form; `.when_absent(Absent::fill_default)` lets the
// array form end before it; `.omit_empty()` leaves an optional out of the output when none.
//
// Enumerations with content are tagged by variant name: "Removed", {"Raft":{...}},
// {"Hello":{"from":7}}. `begin_variant` reads the tag (and the whole of a variant without
// content); the caller reads the content and calls `end_variant`. A variant with named fields
// is a JsonRecord whose expected text is "struct variant Frame::Hello".

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-json/writer.hpp"
#include "vellistor/try.hpp"

namespace tarvik::mesh {

using json::Absent;
using json::field;
using json::JsonError;
using json::JsonReader;
using json::JsonRecord;
using json::JsonWriter;
template <class T>
using JsonResult = json::JsonResult<T>;

// The words that name the numeric kinds in "invalid type" and "invalid value" errors.
inline constexpr std::string_view kByteWord = "u8";
inline constexpr std::string_view kU16Word = "u16";
inline constexpr std::string_view kU32Word = "u32";
inline constexpr std::string_view kU64Word = "u64";
inline constexpr std::string_view kCountWord = "usize";
inline constexpr std::string_view kFloatWord = "f64";

// The message, then " at line L column C" unless the error has no place (line 0).
std::string json_error_text(const JsonError& e);

// A reader over one mesh document.
inline JsonReader mesh_reader(std::string_view bytes) { return JsonReader(bytes, json::JsonErrorStyle::precise); }

// ---- codecs for the kinds only mesh records hold -----------------------------------------

struct U16Codec {
  static JsonResult<void> read(JsonReader& r, std::uint16_t& v);
  static void write(JsonWriter& w, std::uint16_t v) { w.u64(v); }
};

// A byte list: [1,255,0], one element per byte.
struct ByteListCodec {
  static JsonResult<void> read(JsonReader& r, std::string& v);
  static void write(JsonWriter& w, const std::string& v) { json::write_json_bytes(w, v); }
};

// The content of a variant without a value, and the success of an outcome that carries none.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};
struct UnitCodec {
  static JsonResult<void> read(JsonReader& r, Unit&);
  static void write(JsonWriter& w, Unit) { w.null(); }
};

// Reads an object key as a member id: the quoted digits themselves, no escapes, no spaces.
JsonResult<std::optional<std::uint64_t>> next_integer_key(JsonReader& r, bool first);

// A map by integer: {"2":...,"10":...}, in ascending numeric order; a repeated key keeps the
// value read last.
template <class X, class C = json::JsonCodec<X>>
struct IntegerMapCodec {
  static JsonResult<void> read(JsonReader& r, std::map<std::uint64_t, X>& v) {
    v.clear();
    TARVIK_TRY(r.begin_object());
    for (bool first = true;; first = false) {
      auto key = TARVIK_TRY(next_integer_key(r, first));
      if (!key) break;
      X x{};
      TARVIK_TRY(C::read(r, x));
      v.insert_or_assign(*key, std::move(x));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::map<std::uint64_t, X>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.raw_open("\"" + std::to_string(k) + "\":");
      C::write(w, x);
    }
    w.end_object();
  }
};

// A pair: an array of exactly two values.
template <class A, class B, class CA = json::JsonCodec<A>, class CB = json::JsonCodec<B>>
struct PairCodec {
  static JsonResult<void> read(JsonReader& r, std::pair<A, B>& v) {
    TARVIK_TRY(r.begin_array());
    if (!TARVIK_TRY(r.next_element(true))) return std::unexpected(r.error("invalid length 0, expected a tuple of size 2"));
    TARVIK_TRY(CA::read(r, v.first));
    if (!TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("invalid length 1, expected a tuple of size 2"));
    TARVIK_TRY(CB::read(r, v.second));
    return end_fixed_array(r);
  }
  static void write(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    CA::write(w, v.first);
    CB::write(w, v.second);
    w.end_array();
  }
  static JsonResult<void> end_fixed_array(JsonReader& r) {
    const int c = r.peek();
    if (c != ',' && c != ']' && c != -1) return std::unexpected(r.error("trailing characters"));
    if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("trailing characters"));
    return {};
  }
};

// ---- enumerations ----------------------------------------------------------------------

enum class VariantForm : std::uint8_t { unit, value, fields };

struct VariantStart {
  std::size_t index;
  bool braced;  // the content follows; end_variant closes the object after it
};

// Reads a variant's tag. A variant without content is read whole (braced false): the bare
// name, or {"Name":null}. A variant with content must come as {"Name":content}.
JsonResult<VariantStart> begin_variant(JsonReader& r, std::span<const std::string_view> names,
                                       std::span<const VariantForm> forms);
// After the content: the closing brace and nothing else (an enumeration has one key).
JsonResult<void> end_variant(JsonReader& r);

// Writes {"Name": and leaves the writer at the content; close with w.end_object().
inline void begin_variant(JsonWriter& w, std::string_view name) {
  w.begin_object();
  w.key(name);
}

// A tagged enumeration held as std::variant<A, B, ...>, alternatives in declared order. Each
// alternative names its variant, and its form follows from what it holds:
//
//   struct Removed { static constexpr std::string_view kVariant = "Removed"; };      // "Removed"
//   struct Raft { static constexpr std::string_view kVariant = "Raft"; Envelope value; };
//   struct Hello {                                                           // {"Hello":{...}}
//     static constexpr std::string_view kVariant = "Hello";
//     std::uint64_t from = 0;
//     static const JsonRecord<Hello>& json_record();  // "struct variant Frame::Hello"
//   };
//
// A `value` whose kind is not its type's own names its codec: `using ValueCodec = U16Codec;`.
template <class A>
constexpr VariantForm variant_form() {
  if constexpr (json::JsonRecordType<A>) return VariantForm::fields;
  else if constexpr (requires(A a) { a.value; }) return VariantForm::value;
  else return VariantForm::unit;
}

template <class A>
struct VariantValueCodec {
  using type = json::JsonCodec<decltype(A::value)>;
};
template <class A>
  requires requires { typename A::ValueCodec; }
struct VariantValueCodec<A> {
  using type = typename A::ValueCodec;
};

template <class V>
struct VariantCodec;

template <class... A>
struct VariantCodec<std::variant<A...>> {
  using Variant = std::variant<A...>;
  static constexpr std::array<std::string_view, sizeof...(A)> kNames = {A::kVariant...};
  static constexpr std::array<VariantForm, sizeof...(A)> kForms = {variant_form<A>()...};

  static JsonResult<void> read(JsonReader& r, Variant& v) {
    using Reader = JsonResult<void> (*)(JsonReader&, Variant&, bool);
    static constexpr Reader kReaders[] = {&read_alternative<A>...};
    VariantStart s = TARVIK_TRY(begin_variant(r, kNames, kForms));
    return kReaders[s.index](r, v, s.braced);
  }

  static void write(JsonWriter& w, const Variant& v) {
    std::visit(
        [&w]<class X>(const X& x) {
          if constexpr (variant_form<X>() == VariantForm::unit) {
            w.string(X::kVariant);
          } else {
            begin_variant(w, X::kVariant);
            if constexpr (variant_form<X>() == VariantForm::fields) X::json_record().write(w, x);
            else VariantValueCodec<X>::type::write(w, x.value);
            w.end_object();
          }
        },
        v);
  }

 private:
  template <class X>
  static JsonResult<void> read_alternative(JsonReader& r, Variant& v, bool braced) {
    X x{};
    if constexpr (variant_form<X>() == VariantForm::fields) TARVIK_TRY(X::json_record().read(r, x));
    else if constexpr (variant_form<X>() == VariantForm::value) TARVIK_TRY(VariantValueCodec<X>::type::read(r, x.value));
    if (braced) TARVIK_TRY(end_variant(r));
    v = std::move(x);
    return {};
  }
};

// An outcome: {"Ok":value} or {"Err":"text"}.
template <class T, class C = json::JsonCodec<T>>
struct OutcomeCodec {
  static constexpr std::array<std::string_view, 2> kNames = {"Ok", "Err"};
  static constexpr std::array<VariantForm, 2> kForms = {VariantForm::value, VariantForm::value};
  static JsonResult<void> read(JsonReader& r, std::expected<T, std::string>& v) {
    VariantStart s = TARVIK_TRY(begin_variant(r, kNames, kForms));
    if (s.index == 0) {
      T x{};
      TARVIK_TRY(C::read(r, x));
      v = std::move(x);
    } else {
      v = std::unexpected(TARVIK_TRY(r.read_string()));
    }
    return end_variant(r);
  }
  static void write(JsonWriter& w, const std::expected<T, std::string>& v) {
    begin_variant(w, v ? "Ok" : "Err");
    if (v) C::write(w, *v);
    else w.string(v.error());
    w.end_object();
  }
};

// ---- whole documents -------------------------------------------------------------------

template <class T, class C = json::JsonCodec<T>>
std::string encode_mesh(const T& v) {
  JsonWriter w;
  C::write(w, v);
  return std::move(w).take();
}

// Reads exactly one document from the whole of `bytes`; only white space may follow it.
template <class T, class C = json::JsonCodec<T>>
JsonResult<T> decode_mesh(std::string_view bytes) {
  JsonReader r = mesh_reader(bytes);
  T v{};
  TARVIK_TRY(C::read(r, v));
  TARVIK_TRY(r.finish());
  return v;
}

// The indented layout of compact JSON: each entry of an object with entries on a line of its
// own, two spaces per level, `"key": value`; empty objects and arrays stay as they are.
std::string indent_json(std::string_view compact);

}  // namespace tarvik::mesh
