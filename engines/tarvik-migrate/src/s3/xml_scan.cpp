/*
 * Picks element contents out of XML text by searching for literal tags, and converts text to and
 * from its escaped form. One scanning loop serves the three lookup functions, which differ in
 * whether they decode and in how many matches they keep. For nested data, take the container
 * undecoded first and then look up its inner elements, which decodes them once. Nothing here
 * reports malformed input: a missing element gives an empty result, and an element without its
 * closing tag ends the scan.
 */
#include "s3/xml_scan.hpp"

#include <cstdint>

#include "tarvik-base/utf8.hpp"

namespace tarvik::inline migrate {
namespace {

// The code point of "#123" or "#x7B"; none when it has no digits, does not fit 32 bits or is
// no Unicode scalar value.
std::optional<std::uint32_t> numeric_reference(std::string_view name) {
  // Removes the "#", so the caller must pass a name that starts with it. For "#x7B" the rest is 7
  // * 16 + 11 = 123.
  name.remove_prefix(1);
  const bool is_hex = !name.empty() && (name[0] == 'x' || name[0] == 'X');
  if (is_hex) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (is_hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (is_hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * (is_hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Tested after each digit, so the 64-bit value cannot overflow however many digits follow.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

template <class Take>
void scan(std::string_view doc, std::string_view tag, Take take) {
  // The ">" is part of the search text, so looking for "Key" does not stop at "<KeyMarker>".
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t at = 0;
  for (;;) {
    const auto start = doc.find(open, at);
    if (start == std::string_view::npos) return;
    const auto inner = start + open.size();
    const auto end = doc.find(close, inner);
    if (end == std::string_view::npos) return;
    // The view points into doc and is valid only as long as doc is; the callbacks here copy it.
    take(doc.substr(inner, end - inner));
    at = end + close.size();
  }
}

}  // namespace

// Makes a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string xml_decode(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    const auto semi = text.find(';', amp + 1);
    // With no ";" left, no further reference can be complete, so the rest is copied from this "&"
    // on.
    if (semi == std::string_view::npos) {
      at = amp;
      break;
    }
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name.starts_with('#')) {
      // A numeric reference that yields no code point adds nothing to the output, unlike an
      // unknown name, which is kept.
      if (auto cp = numeric_reference(name)) append_utf8(out, *cp);
    } else {
      out.append(text.substr(amp, semi - amp + 1));
    }
    at = semi + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> xml_elements(std::string_view doc, std::string_view tag) {
  std::vector<std::string> out;
  scan(doc, tag, [&](std::string_view inner) { out.push_back(xml_decode(inner)); });
  return out;
}

// An absent element gives no value, while an empty one gives an empty string.
std::optional<std::string> xml_first(std::string_view doc, std::string_view tag) {
  std::optional<std::string> out;
  scan(doc, tag, [&](std::string_view inner) {
    if (!out) out = xml_decode(inner);
  });
  return out;
}

// Decoding a container before searching it would turn an escaped "&lt;Key&gt;" inside the data
// into something that looks like a tag.
std::vector<std::string> xml_raw_elements(std::string_view doc, std::string_view tag) {
  std::vector<std::string> out;
  scan(doc, tag, [&](std::string_view inner) { out.emplace_back(inner); });
  return out;
}

}  // namespace tarvik::migrate
