/*
 * Matches JSON names against lists supplied by the caller and answers with positions in those
 * lists, so the order of a list is part of its meaning. A tagged value takes three steps:
 * begin_tagged picks the variant, the caller reads its payload, end_tagged closes the object;
 * read_unit_enum runs them for variants whose payload can only be null. JsonRecordCore accepts a
 * record as an object or as an array and hands each field it finds to a callback by index.
 */
#include "tarvik-core/json/record.hpp"

namespace tarvik::core {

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
  // A single name gets no "one of": one name ends in "expected `a`", three in "expected one of
  // `a`, `b`, `c`".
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
JsonResult<std::size_t> match_name(JsonReader& r, std::string_view s, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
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

// A bare string is the whole value: has_value is false and end_tagged must not follow. For {"A":
// ...} the reader stops ahead of the payload, which has to be consumed before end_tagged.
JsonResult<TaggedStart> begin_tagged(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c == '"') {
    auto s = TARVIK_TRY(r.read_string_view());
    return TaggedStart{TARVIK_TRY(match_name(r, s, names)), false};
  }
  if (c != '{') return std::unexpected(r.error("expected value"));
  TARVIK_TRY(r.begin_object());
  // An empty object is refused before next_key, because the dereference of key below relies on
  // there being a name.
  if (r.peek() == '}') return std::unexpected(r.error("expected value"));
  auto key = TARVIK_TRY(r.next_key(true));
  return TaggedStart{TARVIK_TRY(match_name(r, *key, names)), true};
}

JsonResult<void> end_tagged(JsonReader& r) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c != '}') return std::unexpected(r.error("expected value"));
  // The peek has already shown the closing brace, so no key can follow; the call is made to step
  // past it.
  TARVIK_TRY(r.next_key(false));
  return {};
}

JsonResult<std::size_t> read_unit_enum(JsonReader& r, std::span<const std::string_view> names) {
  auto t = TARVIK_TRY(begin_tagged(r, names));
  if (t.has_value) {
    if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit variant"));
    TARVIK_TRY(end_tagged(r));
  }
  return t.index;
}

JsonRecordCore::JsonRecordCore(std::string expecting_text, std::vector<std::string_view> field_names,
                               std::vector<Absent> modes)
    : expecting(std::move(expecting_text)), names(std::move(field_names)), absent(std::move(modes)) {
  length_text = expecting + " with " + std::to_string(names.size()) + (names.size() == 1 ? " element" : " elements");
}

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
        TARVIK_TRY(r.skip_value());
        continue;
      }
      // Unknown names were skipped above and may repeat; a known one is refused before its second
      // value reaches read_field.
      if (seen[i]) return std::unexpected(r.error("duplicate field `" + std::string(names[i]) + "`"));
      seen[i] = true;
      TARVIK_TRY(read_field(i));
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && absent[i] == Absent::refuse)
        return std::unexpected(r.error("missing field `" + std::string(names[i]) + "`"));
    return {};
  }
  if (c == '[') {
    TARVIK_TRY(r.begin_array());
    for (std::size_t i = 0; i < n; ++i) {
      if (!TARVIK_TRY(r.next_element(i == 0))) {
        // Fields i to n-1 are absent, and each must be fill_default, whereas the object form
        // refuses only Absent::refuse. With three fields, [1,2] stops at i = 2 and fails with
        // length 2 unless the third is fill_default. read_field is not called for absent fields.
        for (std::size_t j = i; j < n; ++j)
          if (absent[j] != Absent::fill_default)
            return std::unexpected(r.error("invalid length " + std::to_string(i) + ", expected " + length_text));
        return {};
      }
      TARVIK_TRY(read_field(i));
    }
    // With no fields the loop above never asked for an element, so this is the first request and
    // must say so.
    if (TARVIK_TRY(r.next_element(n == 0))) {
      // The surplus is read to the end so that the message gives the true length: two fields and
      // [1,2,3,4] count 3, then 4.
      std::size_t count = n;
      do {
        TARVIK_TRY(r.skip_value());
        ++count;
      } while (TARVIK_TRY(r.next_element(false)));
      return std::unexpected(r.error("invalid length " + std::to_string(count) + ", expected " + length_text));
    }
    return {};
  }
  return std::unexpected(r.invalid_type(expecting));
}

}  // namespace tarvik::core
