#include "loadtest/generic/text_cleaning.hpp"

#include <string_view>

namespace tarvik::server {

namespace {

// One character of UTF-8 text at `at`: its scalar value and its length in bytes. The JSON
// reader hands over valid UTF-8; a stray byte of anything else counts as one character of
// its own so that the walk always advances.
struct Scalar {
  char32_t value;
  std::size_t length;
};

Scalar decode_at(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  auto cont = [&](std::size_t i) {
    return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + i]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 >> 5) == 0x6 && cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1), 2};
  if ((b0 >> 4) == 0xE && cont(1) && cont(2))
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2), 3};
  if ((b0 >> 3) == 0x1E && cont(1) && cont(2) && cont(3))
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3), 4};
  return {0xFFFD, 1};
}

// The character that ends at `end` (the start of the last character before it).
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  // A run of continuation bytes that does not decode from `at` stands for itself, byte by byte.
  if (decode_at(s, at).length != end - at) return end - 1;
  return at;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string> clean_json_texts_limited(std::span<const JsonValue> values, std::size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  for (const JsonValue& v : values) {
    if (!v.is_string()) continue;
    std::string_view s = v.as_string();
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
      const Scalar c = decode_at(s, begin);
      if (!is_unicode_white_space(c.value)) break;
      begin += c.length;
    }
    while (end > begin) {
      const std::size_t start = previous_start(s, end);
      if (!is_unicode_white_space(decode_at(s, start).value)) break;
      end = start;
    }
    if (begin == end) continue;
    std::string kept;
    std::size_t count = 0;
    for (std::size_t at = begin; at < end && count < limit;) {
      const Scalar c = decode_at(s, at);
      if (!is_control(c.value)) {
        kept.append(s.substr(at, c.length));
        ++count;
      }
      at += c.length;
    }
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string> clean_json_texts(std::span<const JsonValue> values) {
  return clean_json_texts_limited(values, generated_text_limit);
}

std::vector<std::string> read_text_list(const JsonValue* value, std::size_t minimum,
                                        const std::vector<std::string>& defaults) {
  std::vector<std::string> texts;
  if (value && value->is_array()) {
    for (std::string& t : clean_json_texts(value->as_array()))
      if (texts.empty() || texts.back() != t) texts.push_back(std::move(t));
  }
  if (texts.size() < minimum) texts = defaults;
  if (texts.size() > text_list_limit) texts.resize(text_list_limit);
  return texts;
}

}  // namespace tarvik::server
