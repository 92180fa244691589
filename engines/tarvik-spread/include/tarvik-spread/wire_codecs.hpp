#pragma once

// The JSON forms of the values that requests between members and the stored prepared records
// share: byte strings as arrays of integers, key bounds, read checks, writes, 16-byte digests
// and the Base64 bodies of passed HTTP requests. They follow the mesh's reading rules and
// error texts (tarvik-mesh/json.hpp), so that every member reads another's text the same way.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-storage/shard.hpp"
#include "tarvik-mesh/json.hpp"

namespace tarvik::spread {

using tarvik::Bound;
using tarvik::Check;
using tarvik::Hash16;
using tarvik::KeyCheck;
using tarvik::MemberId;
using tarvik::RangeCheck;
using Write = SpreadWrite;
using KeyValue = std::pair<std::string, std::string>;
using KeyMaybeValue = std::pair<std::string, std::optional<std::string>>;

using json::JsonReader;
using json::JsonWriter;
template <class T>
using JsonResult = json::JsonResult<T>;
using mesh::ByteListCodec;

// An optional value in the form of codec C, or null.
template <class C>
struct OptionalOf {
  template <class X>
  static JsonResult<void> read(JsonReader& r, std::optional<X>& v) {
    if (TARVIK_TRY(r.try_null())) {
      v.reset();
      return {};
    }
    X x{};
    TARVIK_TRY(C::read(r, x));
    v = std::move(x);
    return {};
  }
  template <class X>
  static void write(JsonWriter& w, const std::optional<X>& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
};

// A list whose elements take the form of codec C.
template <class C>
struct ListOf {
  template <class X>
  static JsonResult<void> read(JsonReader& r, std::vector<X>& v) {
    v.clear();
    TARVIK_TRY(r.begin_array());
    for (bool first = true;; first = false) {
      if (!TARVIK_TRY(r.next_element(first))) break;
      X x{};
      TARVIK_TRY(C::read(r, x));
      v.push_back(std::move(x));
    }
    return {};
  }
  template <class X>
  static void write(JsonWriter& w, const std::vector<X>& v) {
    w.begin_array();
    for (const auto& x : v) C::write(w, x);
    w.end_array();
  }
};

using OptionalBytesCodec = OptionalOf<ByteListCodec>;
// [[key bytes, value bytes], ...]
using KeyValueCodec = mesh::PairCodec<std::string, std::string, ByteListCodec, ByteListCodec>;
using KeyValuesCodec = ListOf<KeyValueCodec>;
// [[key bytes, value bytes or null], ...]: null stands for a deleted key.
using KeyMaybeValueCodec = mesh::PairCodec<std::string, std::optional<std::string>, ByteListCodec, OptionalBytesCodec>;
using KeyMaybeValuesCodec = ListOf<KeyMaybeValueCodec>;

// Exactly 16 integers 0 to 255.
struct DigestCodec {
  static JsonResult<void> read(JsonReader& r, Hash16& v);
  static void write(JsonWriter& w, const Hash16& v);
};

// "Unbounded", {"Included":bytes} or {"Excluded":bytes}.
struct BoundCodec {
  static JsonResult<void> read(JsonReader& r, Bound& v);
  static void write(JsonWriter& w, const Bound& v);
};

// {"Key":{"tree","key","hash"}} (hash null or absent: the key was absent) or
// {"Range":{"tree","start","end","hash"}} (hash required).
struct CheckCodec {
  static JsonResult<void> read(JsonReader& r, Check& v);
  static void write(JsonWriter& w, const Check& v);
};
using ChecksCodec = ListOf<CheckCodec>;

// [tree, key bytes, value bytes or null]: exactly three elements, null deletes the key.
struct WriteCodec {
  static JsonResult<void> read(JsonReader& r, Write& v);
  static void write(JsonWriter& w, const Write& v);
};
using WritesCodec = ListOf<WriteCodec>;

// Standard Base64 with "=" padding; canonical padding and no stray bits in the last symbol.
std::string encode_base64(std::string_view bytes);
std::optional<std::string> decode_base64(std::string_view text);
struct Base64Codec {
  static JsonResult<void> read(JsonReader& r, std::string& v);
  static void write(JsonWriter& w, const std::string& v) { w.string(encode_base64(v)); }
};

// Header lists: [[name, value], ...].
using HeaderCodec = mesh::PairCodec<std::string, std::string>;
using HeadersCodec = ListOf<HeaderCodec>;

}  // namespace tarvik::spread
