#pragma once

// SHA-256 of bytes: credential digests, content addresses and certificate fingerprints.

#include <array>
#include <string>
#include <string_view>

namespace tarvik::inline text {

std::array<unsigned char, 32> sha256_digest(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // lower-case

}  // namespace tarvik::text
