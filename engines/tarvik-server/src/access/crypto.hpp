#pragma once

// Digests, MACs, Base64 and the random source of the server's credentials.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
Digest hmac_sha256(std::string_view key, std::string_view message);

// n bytes of the operating system's random source; nothing when the source fails.
std::optional<std::string> random_bytes(std::size_t n);
std::optional<std::string> random_hex(std::size_t n);

// URL-safe alphabet, no "=" padding (tokens).
std::string base64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet only, no padding, no leftover bits.
std::optional<std::string> base64url_decode(std::string_view text);
// Standard alphabet with padding (Basic credentials).
std::optional<std::string> base64_decode_standard(std::string_view text);

// Equal lengths and equal bytes, found without stopping at the first difference.
bool constant_time_eq(std::string_view a, std::string_view b);

// The secret of an S3 access key id: hex HMAC-SHA256 under the token secret of a fixed label
// and the id.
std::string derive_s3_secret(std::string_view token_secret, std::string_view access_key_id);

}  // namespace tarvik::server
