/*
 * Translates digests, range bounds, checks, writes and Base64 text between their in-memory types
 * and JSON. The larger codecs are built from the smaller ones: a check is a named variant whose
 * fields go through a record table, and a write is an array of three. The first error ends a read
 * and is returned, and the target may by then be partly filled, so callers must not use it after a
 * failure.
 */
#include "tarvik-spread/wire_codecs.hpp"

#include <array>

#include "tarvik-mesh/base64.hpp"

namespace tarvik::spread {

using json::field;
using json::JsonRecord;

JsonResult<void> DigestCodec::read(JsonReader& r, Hash16& v) {
  TARVIK_TRY(r.begin_array());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The flag marks the first element. An array that ends after three numbers fails at i = 3 with
    // "invalid length 3".
    if (!TARVIK_TRY(r.next_element(i == 0)))
      return std::unexpected(r.error("invalid length " + std::to_string(i) + ", expected an array of length 16"));
    // The position is noted before the number is consumed, so that a range error points at the
    // number and not past it.
    const char* at = (r.peek(), r.position());
    const std::uint64_t n = TARVIK_TRY(r.read_u64(mesh::kByteWord));
    // Checked before the cast below, which would otherwise turn 256 into 0.
    if (n > 255) return std::unexpected(r.error_at(at, "invalid value: integer `" + std::to_string(n) + "`, expected u8"));
    v[i] = static_cast<std::uint8_t>(n);
  }
  return mesh::PairCodec<int, int>::end_fixed_array(r);
}

void DigestCodec::write(JsonWriter& w, const Hash16& v) {
  w.begin_array();
  for (std::uint8_t b : v) w.u64(b);
  w.end_array();
}

JsonResult<void> BoundCodec::read(JsonReader& r, Bound& v) {
  json::RangeBound b;
  TARVIK_TRY(json::JsonCodec<json::RangeBound>::read(r, b));
  // The kind is cast by number here and in write, so Bound::Kind and json::RangeBoundKind must
  // keep the same values for the same kinds.
  v.kind = static_cast<Bound::Kind>(b.kind);
  v.key = std::move(b.key);
  return {};
}

void BoundCodec::write(JsonWriter& w, const Bound& v) {
  json::JsonCodec<json::RangeBound>::write(w, json::RangeBound{static_cast<json::RangeBoundKind>(v.kind), v.key});
}

namespace {

// A Range check's hash is required: it is held as an optional only because the engine's
// check type shares its field with the Key check.
struct RequiredDigestCodec {
  // Reading into a plain Hash16 means a digest array has to be there; the optional is filled only
  // once that has succeeded.
  static JsonResult<void> read(JsonReader& r, std::optional<Hash16>& v) {
    Hash16 h{};
    TARVIK_TRY(DigestCodec::read(r, h));
    v = h;
    return {};
  }
  static void write(JsonWriter& w, const std::optional<Hash16>& v) { OptionalOf<DigestCodec>::write(w, v); }
};

// The table is built on first use and then shared by reads and writes, so both directions use the
// same field names. The hash may be empty here, which stands for a key expected to be absent.
const JsonRecord<KeyCheck>& key_check_record() {
  static const JsonRecord<KeyCheck> r("struct variant Check::Key", {
      field("tree", &KeyCheck::tree),
      field<ByteListCodec>("key", &KeyCheck::key),
      field<OptionalOf<DigestCodec>>("hash", &KeyCheck::hash),
  });
  return r;
}

// Unlike in the Key record, a missing "hash" field is refused outright.
const JsonRecord<RangeCheck>& range_check_record() {
  static const JsonRecord<RangeCheck> r("struct variant Check::Range", {
      field("tree", &RangeCheck::tree),
      field<BoundCodec>("start", &RangeCheck::start),
      field<BoundCodec>("end", &RangeCheck::end),
      field<RequiredDigestCodec>("hash", &RangeCheck::hash).when_absent(json::Absent::refuse),
  });
  return r;
}

// The order matters: CheckCodec::read takes index 0 as Key and anything else as Range. The forms
// below run parallel to the names, so a new kind needs an entry in both and a branch in read and
// write.
constexpr std::array<std::string_view, 2> kCheckNames = {"Key", "Range"};
constexpr std::array<mesh::VariantForm, 2> kCheckForms = {mesh::VariantForm::fields, mesh::VariantForm::fields};

}  // namespace

JsonResult<void> CheckCodec::read(JsonReader& r, Check& v) {
  mesh::VariantStart s = TARVIK_TRY(mesh::begin_variant(r, kCheckNames, kCheckForms));
  if (s.index == 0) {
    // Filled as a separate record and moved into v only when complete, so a bad field does not
    // change which kind v holds.
    KeyCheck k;
    TARVIK_TRY(key_check_record().read(r, k));
    v = std::move(k);
  } else {
    RangeCheck k;
    TARVIK_TRY(range_check_record().read(r, k));
    v = std::move(k);
  }
  return mesh::end_variant(r);
}

void CheckCodec::write(JsonWriter& w, const Check& v) {
  if (const auto* k = std::get_if<KeyCheck>(&v)) {
    mesh::begin_variant(w, "Key");
    key_check_record().write(w, *k);
  } else {
    mesh::begin_variant(w, "Range");
    range_check_record().write(w, std::get<RangeCheck>(v));
  }
  // Closes the object that begin_variant opened around the record.
  w.end_object();
}

// The elements come in a fixed order: tree, key, value. The value may be empty, but its place must
// still be there: an array of two fails with "invalid length 2".
JsonResult<void> WriteCodec::read(JsonReader& r, Write& v) {
  // Tested first so that anything but an array gets an error naming the expected tuple.
  if (r.peek() != '[') return std::unexpected(r.invalid_type("a tuple of size 3"));
  TARVIK_TRY(r.begin_array());
  auto short_by = [&](int found) {
    return std::unexpected(r.error("invalid length " + std::to_string(found) + ", expected a tuple of size 3"));
  };
  if (!TARVIK_TRY(r.next_element(true))) return short_by(0);
  v.tree = TARVIK_TRY(r.read_string());
  if (!TARVIK_TRY(r.next_element(false))) return short_by(1);
  TARVIK_TRY(ByteListCodec::read(r, v.key));
  if (!TARVIK_TRY(r.next_element(false))) return short_by(2);
  TARVIK_TRY(OptionalBytesCodec::read(r, v.value));
  return mesh::PairCodec<int, int>::end_fixed_array(r);
}

void WriteCodec::write(JsonWriter& w, const Write& v) {
  w.begin_array();
  w.string(v.tree);
  ByteListCodec::write(w, v.key);
  OptionalBytesCodec::write(w, v.value);
  w.end_array();
}

// The mesh encoder leaves out the padding, so it is added here up to a multiple of four: one byte
// gives two characters and then "==".
std::string encode_base64(std::string_view bytes) {
  std::string s = mesh::encode_base64_no_pad(bytes);
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

// Wants padded text, the counterpart of encode_base64: "YQ==" loses two signs and "YQ" is decoded,
// while a bare "YQ" is refused for its length. At most two signs are stripped; a third stays in
// the text given to the decoder. Empty text passes the length test.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  auto out = mesh::decode_base64_no_pad(text.substr(0, text.size() - pad));
  if (!out) return std::nullopt;
  return std::move(*out);
}

JsonResult<void> Base64Codec::read(JsonReader& r, std::string& v) {
  // Taken before the string is read, so that the error points at its start.
  const char* at = (r.peek(), r.position());
  std::string text = TARVIK_TRY(r.read_string());
  auto bytes = decode_base64(text);
  if (!bytes) return std::unexpected(r.error_at(at, "invalid value: string \"" + text + "\", expected Base64 text"));
  v = std::move(*bytes);
  return {};
}

}  // namespace tarvik::spread
