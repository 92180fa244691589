#pragma once

// The texts of numbers, compared as the decimal values they write: whether a JSON number keeps
// its value once read (an integer within 64 bits, or a float that writes back the same
// decimal), and whether two decimal texts are one number.

#include <string>
#include <string_view>

namespace tarvik::inline json {

// Whether two decimal texts ([-]digits[.digits][e[-]digits]) are the same number; false when
// either is no such text.
bool same_decimal(std::string_view a, std::string_view b);

// Whether a JSON number token keeps its value in a JsonValue: an integer within the 64-bit
// ranges, or a number whose 64-bit float writes back as the same decimal.
bool number_exact(std::string_view token);

// The text a json value writes for the 64-bit float the reader makes of a JSON number token
// ("0.0" for one nearer zero than the least float); the token is one the reader takes.
std::string float_text(std::string_view token);

}  // namespace tarvik::json
