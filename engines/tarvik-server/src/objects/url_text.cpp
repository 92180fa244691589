/*
 * Converts between raw bytes and their percent-encoded form, and splits query strings on top of
 * that. The decoders never fail: a malformed escape is kept as text. Queries go through
 * url_decode_component, which also repairs UTF-8, while url_decode_bytes alone leaves the bytes
 * exact.
 */
#include "objects/url_text.hpp"
#include "tarvik-base/hex_digit.hpp"

namespace tarvik::server {

namespace {

}  // namespace

std::string url_decode_component(std::string_view text) { return lossy_utf8(url_decode_bytes(text)); }

std::string url_decode_bytes(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Bounds are checked before the digits are read, so "%4" at the end stays as it is; "%2F"
      // gives 2 * 16 + 15 = 47, a slash.
      raw += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      raw += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      raw += text[i];
    }
  }
  return raw;
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its value.
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(url_decode_component(piece), std::string());
    else
      out.emplace_back(url_decode_component(piece.substr(0, eq)), url_decode_component(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::map<std::string, std::string> query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  // Without this, an empty query would yield one pair and put an empty name in the map.
  if (query.empty()) return out;
  for (auto& [k, v] : parse_query_pairs(query)) out[k] = std::move(v);
  return out;
}

std::string uri_encode(std::string_view bytes, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that bytes above 127 index the digit table correctly: 0xE9 gives "%E9".
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace tarvik::server
