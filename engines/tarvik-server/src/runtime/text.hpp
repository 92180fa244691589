#pragma once

// Small text helpers shared by the server's modules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik-text/bytes.hpp"

namespace tarvik::server {

std::string_view trim_ascii_space(std::string_view s);
// A path's percent-escapes resolved: "%XY" is the byte XY; a "%" without two hex digits stays as
// it is, and so does "+", which is a plus in a path.
std::string percent_decoded(std::string_view s);
// Visible ASCII (32 to 126) and tab: the header values that the server believes as text.
bool visible_ascii(std::string_view s);
// The first n Unicode characters of valid UTF-8 text, never cutting a character.
std::string_view utf8_prefix(std::string_view s, std::size_t n);
std::size_t utf8_length(std::string_view s);

// Lower-case hexadecimal, two digits a byte; with a limit only the first n bytes.
std::string hex_string(std::span<const std::uint8_t> bytes, std::optional<std::size_t> limit = std::nullopt);
inline std::string hex_string(std::string_view bytes, std::optional<std::size_t> limit = std::nullopt) {
  return hex_string(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), limit);
}

}  // namespace tarvik::server
