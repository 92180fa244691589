#pragma once

// AWS Signature Version 4 for S3 requests, with the payload always hashed.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/s3_url.hpp"
#include "tarvik-text/sha256.hpp"

namespace tarvik::inline migrate {

using S3Params = std::vector<std::pair<std::string, std::string>>;   // unencoded; "" for a subresource
using S3Headers = std::vector<std::pair<std::string, std::string>>;  // lower-case names

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data);
inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sorted by encoded name, then encoded value; each pair "name=value", joined by "&".
std::string canonical_query(const S3Params& params);

// Where one request goes: the host value that is signed and sent, and the encoded path.
struct S3Address {
  std::string host;
  std::string path;
  std::string url;  // scheme, host, path and canonical query
};
S3Address s3_address(const S3Url& url, const std::optional<std::string>& bucket, std::string_view key,
                     const S3Params& params);

struct SignedRequest {
  std::string url;
  S3Headers headers;  // x-amz-date, x-amz-content-sha256, authorization, then the signed extras
};

// Signs host, x-amz-content-sha256, x-amz-date and every header of `extra` (content type and
// user metadata of a write), so that a man in the middle cannot change what is stored.
// `extra` names are lower case; their values are sent as given.
SignedRequest sign_s3_request(const S3Url& url, std::string_view method, const std::optional<std::string>& bucket,
                              std::string_view key, const S3Params& params, std::string_view payload_hash,
                              const S3Headers& extra, std::time_t now);

// The canonical request and string to sign, for tests that compare each step.
std::string s3_canonical_request(std::string_view method, const S3Address& address, const S3Params& params,
                                 std::string_view payload_hash, std::string_view amz_date, const S3Headers& extra);

}  // namespace tarvik::migrate
