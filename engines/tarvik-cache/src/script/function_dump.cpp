// The dump form of the function libraries: FUNCTION DUMP's payload after its magic, and the
// snapshot's "libraries" record. A JSON array of {"name", "engine", "code" (the code's bytes as
// integers), "functions" ([name, [flags...]] pairs)}, in library-name order.

#include "script_run.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::cache {

namespace {

// Appends s as a quoted JSON string. Bytes from 0x80 up are copied as they are, so the output is
// valid UTF-8 only if s is.
void json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Unsigned, because where char is signed a byte such as 0xC3 would be negative, pass the test
    // for control characters and index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Writes what libraries_from_json reads back. The name comes from the library rather than the map
// key, so whoever inserts into the map must keep the two equal.
std::string libraries_to_json(const std::map<std::string, Library>& libraries) {
  std::string out = "[";
  bool first_lib = true;
  for (const auto& [name, lib] : libraries) {
    if (!first_lib) out += ',';
    first_lib = false;
    out += "{\"name\":";
    json_string(out, lib.name);
    out += ",\"engine\":";
    json_string(out, lib.engine);
    out += ",\"code\":[";
    for (std::size_t i = 0; i < lib.code.size(); ++i) {
      if (i) out += ',';
      // Code may hold bytes that are not valid UTF-8, which a JSON string could not carry, so "#!"
      // is written as 35,33. Without the cast a high byte could come out negative, and the reader
      // would refuse it.
      out += std::to_string(static_cast<unsigned char>(lib.code[i]));
    }
    out += "],\"functions\":[";
    for (std::size_t i = 0; i < lib.functions.size(); ++i) {
      if (i) out += ',';
      out += '[';
      json_string(out, lib.functions[i].name);
      out += ",[";
      for (std::size_t k = 0; k < lib.functions[i].flags.size(); ++k) {
        if (k) out += ',';
        json_string(out, lib.functions[i].flags[k]);
      }
      out += "]]";
    }
    out += "]}";
  }
  out += ']';
  return out;
}

// All or nothing: one malformed library makes the whole result nullopt. An empty array is a valid
// dump of no libraries and gives an empty vector, which callers must tell apart from nullopt. The
// code is not compiled or run here.
std::optional<std::vector<Library>> libraries_from_json(std::string_view text) {
  auto parsed = json::parse_json_value(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Library> out;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto* name = item.find("name");
    const auto* engine = item.find("engine");
    const auto* code = item.find("code");
    const auto* functions = item.find("functions");
    if (!name || !name->is_string() || !engine || !engine->is_string() || !code || !code->is_array() || !functions ||
        !functions->is_array())
      return std::nullopt;
    Library lib;
    lib.name = name->as_string();
    lib.engine = engine->as_string();
    for (const auto& b : code->as_array()) {
      // The kind is tested before the number is read. A value of 256 is refused, as the cast to a
      // byte would turn it into 0.
      if (b.kind() != json::JsonValue::Kind::U64 || b.as_u64() > 255) return std::nullopt;
      lib.code.push_back(static_cast<char>(b.as_u64()));
    }
    for (const auto& f : functions->as_array()) {
      // The size is checked before either element is indexed. A valid entry looks like
      // ["f",["no-writes"]]; the flag list may be empty but must be there.
      if (!f.is_array() || f.as_array().size() != 2 || !f.as_array()[0].is_string() || !f.as_array()[1].is_array())
        return std::nullopt;
      LibraryFunction fn;
      fn.name = f.as_array()[0].as_string();
      for (const auto& flag : f.as_array()[1].as_array()) {
        if (!flag.is_string()) return std::nullopt;
        fn.flags.push_back(flag.as_string());
      }
      lib.functions.push_back(std::move(fn));
    }
    out.push_back(std::move(lib));
  }
  return out;
}

}  // namespace tarvik::cache
