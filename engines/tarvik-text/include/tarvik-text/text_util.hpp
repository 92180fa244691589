#pragma once

// Small text helpers shared by the value readers.

#include <string>
#include <string_view>

namespace tarvik::inline text {

// Removes leading and trailing Unicode white space (the trim of every text read as a value).
std::string_view trim_white(std::string_view text);
// ASCII lower case (letters A-Z only).
std::string ascii_lower(std::string_view text);
// Full Unicode lower case of UTF-8 text (invalid sequences are kept as they are).
std::string unicode_lower(std::string_view text);

// Shortest round-trip decimal of a float in plain notation, never an exponent: "1", "0.5",
// "100000000000000000000", "-0"; "NaN", "inf", "-inf" for the non-finite values.
std::string float_plain_text(double v);
std::string float32_plain_text(float v);

}  // namespace tarvik::text
