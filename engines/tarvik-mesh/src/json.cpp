#include "tarvik-mesh/json.hpp"

namespace tarvik::mesh {

std::string json_error_text(const JsonError& e) {
  if (e.line == 0) return e.message;
  return e.to_string();
}

JsonResult<void> U16Codec::read(JsonReader& r, std::uint16_t& v) {
  const char* at = (r.peek(), r.position());
  std::uint64_t n = TARVIK_TRY(r.read_u64(kU16Word));
  if (n > UINT16_MAX)
    return std::unexpected(r.error_at(at, "invalid value: integer `" + std::to_string(n) + "`, expected u16"));
  v = static_cast<std::uint16_t>(n);
  return {};
}

JsonResult<void> ByteListCodec::read(JsonReader& r, std::string& v) {
  v = TARVIK_TRY(json::read_json_bytes(r));
  return {};
}

JsonResult<void> UnitCodec::read(JsonReader& r, Unit&) {
  if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.invalid_type("unit"));
  return {};
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

JsonResult<std::size_t> match_variant(JsonReader& r, std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(r.error(json::unknown_variant_message(name, names)));
}

}  // namespace

JsonResult<std::optional<std::uint64_t>> next_integer_key(JsonReader& r, bool first) {
  auto key = TARVIK_TRY(r.next_key(first));
  if (!key) return std::nullopt;
  // A key without escapes is a view of the input itself, so its bytes are the raw ones; a key
  // with an escape starts with a backslash, which is no digit either way.
  const bool raw = key->data() >= r.input_begin() && key->data() < r.input_end();
  const char* at = raw ? key->data() : r.position();
  if (!raw || key->empty() || (!is_digit((*key)[0]) && (*key)[0] != '-'))
    return std::unexpected(r.error_at(at, "invalid value: expected key to be a number in quotes"));
  // The number is read as a u64 field would be, its errors placed inside the key.
  JsonReader digits = mesh_reader(*key);
  auto n = digits.read_u64(kU64Word);
  if (!n) return std::unexpected(r.error_at(at + n.error().column - 1, n.error().message));
  const std::size_t used = static_cast<std::size_t>(digits.position() - key->data());
  if (used != key->size()) return std::unexpected(r.error_at(at + used, "expected `\"`"));
  return *n;
}

JsonResult<VariantStart> begin_variant(JsonReader& r, std::span<const std::string_view> names,
                                       std::span<const VariantForm> forms) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c == '"') {
    auto name = TARVIK_TRY(r.read_string_view());
    std::size_t i = TARVIK_TRY(match_variant(r, name, names));
    if (forms[i] == VariantForm::value)
      return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    if (forms[i] == VariantForm::fields)
      return std::unexpected(r.error("invalid type: unit variant, expected struct variant"));
    return VariantStart{i, false};
  }
  if (c != '{') return std::unexpected(r.error("expected value"));
  TARVIK_TRY(r.begin_object());
  c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing an object"));
  if (c == '}') return std::unexpected(r.error("expected value"));
  auto key = TARVIK_TRY(r.next_key(true));
  std::size_t i = TARVIK_TRY(match_variant(r, *key, names));
  if (forms[i] != VariantForm::unit) return VariantStart{i, true};
  Unit u;
  TARVIK_TRY(UnitCodec::read(r, u));
  TARVIK_TRY(end_variant(r));
  return VariantStart{i, false};
}

JsonResult<void> end_variant(JsonReader& r) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing an object"));
  if (c != '}') return std::unexpected(r.error("expected value"));
  TARVIK_TRY(r.next_key(false));
  return {};
}

std::string indent_json(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4 + 16);
  int level = 0;
  auto newline = [&](int n) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(2 * n), ' ');
  };
  // Each open container remembers whether it is an object, so that only object entries break.
  std::string open;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      out.append(in.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        open.push_back(c);
        if (c == '{' && i + 1 < in.size() && in[i + 1] != '}') newline(++level);
        else if (c == '{') ++level;
        break;
      case '}':
        --level;
        if (in[i - 1] != '{') newline(level);
        out.push_back(c);
        open.pop_back();
        break;
      case ']':
        out.push_back(c);
        open.pop_back();
        break;
      case ',':
        out.push_back(c);
        if (!open.empty() && open.back() == '{') newline(level);
        break;
      case ':':
        out.push_back(c);
        if (!open.empty() && open.back() == '{') out.push_back(' ');
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarvik::mesh
