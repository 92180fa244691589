#pragma once

// Base64 without "=" padding, in the standard alphabet (call bodies) or the URL-safe one
// (invitation texts, which travel in chat messages and shell lines).

#include <expected>
#include <string>
#include <string_view>

namespace tarvik::mesh {

enum class Base64Alphabet : bool { standard, url_safe };

std::string encode_base64_no_pad(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);

// Refuses "=", any character outside the alphabet, a length of 4k+1 and spare low bits of the
// last character that are not zero, so that every text has exactly one decoding.
std::expected<std::string, std::string> decode_base64_no_pad(std::string_view text,
                                                             Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace tarvik::mesh
