/*
 * Renders a JSON value as indented text by one recursive walk that appends to a single string.
 */
#include "loadtest/pretty_json.hpp"

#include "tarvik-json/writer.hpp"

namespace tarvik::server {

namespace {

void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the value itself: its children start at depth + 1 and its closing
// bracket returns to depth. {"a":[1]} takes five lines, with the 1 indented by four spaces. Empty
// containers stay on one line.
void write(std::string& out, const json::JsonValue& v, int depth) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += ',';
      indent(out, depth + 1);
      write(out, a[i], depth + 1);
    }
    indent(out, depth);
    out += ']';
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& m : o) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      // Keys go through the JSON writer so that quotes and control characters in them are escaped.
      json::write_json_string(out, m.key);
      out += ": ";
      write(out, m.value, depth + 1);
    }
    indent(out, depth);
    out += '}';
  } else {
    out += v.dump();
  }
}

}  // namespace

std::string pretty_json(const json::JsonValue& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace tarvik::server
