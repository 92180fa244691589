/*
 * Small parsers and writers for text from SQL sources: URL parts, hex-coded bytes, number checks
 * and string quoting. They keep no state, and the ones that can refuse do so by an empty optional
 * or false.
 */
#include "sql/source_text.hpp"

#include "tarvik-text/bytes.hpp"
#include "tarvik-base/hex_digit.hpp"

namespace tarvik::inline migrate {

std::string percent_decoded_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits are needed: "%41" gives "A", while "%4" and "%zz" stay as they are.
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::uint16_t> url_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value cannot overflow however long the text is; leading
    // zeros are accepted.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string backslash_hex_text(std::string_view bytes) { return "\\x" + lower_hex(bytes); }

std::optional<std::string> bytes_of_backslash_hex(std::string_view text) {
  // The prefix is two characters, so an even total means whole digit pairs and keeps text[i + 1]
  // in range. The prefix alone gives an empty string, not none.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool is_decimal_number(std::string_view s) {
  auto digits_from = [&](std::size_t& i) {
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = digits_from(i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += digits_from(i);
  }
  // Digits on either side of the point will do: "5." and ".5" pass, "." and "-" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits_from(i) == 0) return false;
  }
  // Anything left over, such as a space or a second point, makes the text no number.
  return i == s.size();
}

std::string sql_string_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // "it's" becomes 'it''s'; backslashes are copied unchanged.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tarvik::migrate
