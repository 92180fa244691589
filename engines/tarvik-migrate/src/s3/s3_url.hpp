#pragma once

// The S3 source URL: s3://ACCESS_KEY:SECRET@host[:port][/bucket[/prefix]][?options].

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::inline migrate {

struct S3Url {
  std::string access_key;
  std::string secret_key;
  std::string host;  // as written (an IPv6 address keeps its brackets), without the port
  std::optional<std::uint16_t> port;
  std::string region;
  std::optional<std::string> bucket;
  std::string prefix;  // key prefix every listing is limited to
  bool tls = true;
  bool verify_tls = true;
  bool virtual_host = false;
  // Where the endpoint serves S3 ("/s3" for a Tarvik server), put before every request path;
  // empty for an endpoint at the root.
  std::string base_path;
};

std::expected<S3Url, std::string> parse_s3_url(std::string_view url);

// "%XX" (either case) becomes its byte; any other "%" and "+" stay; the bytes are read as UTF-8.
std::string unescape_credential(std::string_view text);

// Unreserved bytes pass, "/" too when `keep_slash`; every other byte is "%XX" in upper case.
std::string uri_encode(std::string_view bytes, bool keep_slash);

// The region a host names: its first label (of more than two characters) that starts with
// "us-", "eu-" or "ap-", or the rest of one that starts with "s3-"; "us-east-1" otherwise.
std::string region_of_host(std::string_view host);

}  // namespace tarvik::migrate
