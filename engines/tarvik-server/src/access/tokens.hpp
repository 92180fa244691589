#pragma once

// Signed tokens: "tt_" + Base64url(claims JSON) + "." + Base64url(HMAC-SHA256 of that text),
// keyed with the server's token secret (the 64 hex characters as stored). The server keeps
// no list of tokens; a token is valid while unexpired, correctly signed and its key unrevoked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/error_note.hpp"
#include "tarvik-json/record.hpp"

namespace tarvik::server {

struct Claims {
  std::string kid;
  std::optional<std::string> db;
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> uid;
  std::uint64_t exp = 0;

  static const json::JsonRecord<Claims>& json_record();
  bool operator==(const Claims&) const = default;
};

std::string issue_token(std::string_view secret, const Claims& claims);
std::expected<Claims, ErrorNote> verify_token(std::string_view secret, std::string_view credential,
                                              std::uint64_t now_seconds);
std::expected<Claims, ErrorNote> verify_token(std::string_view secret, std::string_view credential);
ErrorNote invalid_token_error();
std::uint64_t unix_now_seconds();

// What a key may put into a token it issues (the token endpoint's rules before issuing).
struct TokenRequest {
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
  std::optional<std::uint64_t> ttl_seconds;
};
struct IssuingKey {
  std::string id;
  std::string role;
  std::optional<std::string> tenant;
  bool admin = false;
  std::optional<std::string> user_id;
};
std::expected<Claims, ErrorNote> token_claims_for(const IssuingKey& key, const std::string& database,
                                                  const TokenRequest& request, std::uint64_t now_seconds);

}  // namespace tarvik::server
