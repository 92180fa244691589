#pragma once

// Signature Version 4, in the Authorization header or in a presigned URL, and the decoding of
// aws-chunked bodies with their chunk signatures and trailers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::server {

struct S3Refusal {
  std::string code;
  std::string message;
  unsigned status = 403;
};

inline constexpr std::int64_t s3_clock_skew_seconds = 15 * 60;
inline constexpr std::uint64_t s3_presign_max_seconds = 604800;

// What the check reads of a request, header form or presigned form.
struct SignedRequest {
  bool presigned = false;
  std::string access_key_id, scope_date, region, service;
  std::string signed_headers;
  std::string signature;
  std::string time_text;
  std::string payload_hash;  // the hash the canonical request carries
};

// The signed parts of the request; the refusals of a missing or malformed signature, of a
// presigned URL that has expired or is malformed, and of a request time far from `now`.
std::expected<SignedRequest, S3Refusal> read_signed_request(
    const http::fields& headers, const std::vector<std::pair<std::string, std::string>>& query,
    std::string_view payload_hash, std::int64_t now);

// The canonical request: method, URI, query, headers, signed header names, payload hash.
// `host` replaces the request's host header in the canonical headers when given.
std::string canonical_request(std::string_view method, std::string_view canonical_uri,
                              const std::vector<std::pair<std::string, std::string>>& query,
                              const http::fields& headers, const SignedRequest& signed_request,
                              std::optional<std::string_view> host = std::nullopt);
// The first "x-amz-" header of the request that the signature does not cover, if any. Such a
// header could turn what the signer allowed into another operation (a presigned upload into a
// copy of another object, say); the digests that are checked against the body are exempt.
std::optional<std::string> unsigned_amz_header(const http::fields& headers, const SignedRequest& s);
// The signing key of the request's scope, and the signature of a string under it.
std::string signing_key(std::string_view secret, const SignedRequest& s);
std::string string_to_sign(const SignedRequest& s, std::string_view canonical);
std::string hex_hmac(std::string_view key, std::string_view message);
std::string scope_of(const SignedRequest& s);

// An aws-chunked body: the framing is taken off as the bytes arrive, each chunk's signature
// (when the body is signed) checked against the previous one, the trailers collected.
class ChunkedDecoder {
 public:
  // `seed` is the request's signature; signed chunks chain from it. `key` is the signing key.
  ChunkedDecoder(bool signed_chunks, bool trailer, std::string key, SignedRequest request);
  // Takes raw bytes, appends decoded ones to `out`; a refusal when the framing or a
  // signature is wrong.
  std::expected<void, S3Refusal> feed(std::string_view raw, std::string& out);
  // After the raw body ended: whether the framing ended cleanly.
  std::expected<void, S3Refusal> finish() const;
  const std::vector<std::pair<std::string, std::string>>& trailers() const { return trailers_; }

 private:
  enum class Phase { size_line, data, data_end, trailer, done };
  std::expected<void, S3Refusal> end_chunk();
  bool signed_, trailer_;
  std::string key_;
  SignedRequest request_;
  std::string previous_signature_;
  Phase phase_ = Phase::size_line;
  std::string line_;
  std::uint64_t left_ = 0;
  std::string chunk_signature_;
  Sha256 sha_;  // of the chunk being read
  std::vector<std::pair<std::string, std::string>> trailers_;
  std::string trailer_text_;
  bool last_chunk_ = false;
};

}  // namespace tarvik::server
