/*
 * Builds S3 requests signed with AWS Signature Version 4. sign_s3_request works out the address,
 * writes the request in its canonical form, hashes that into the string to sign, and signs it with
 * a key derived from the secret, the date and the region. The address and the canonical query are
 * built by the same functions for signing and for sending, because the server repeats the
 * calculation on what it receives and a single differing byte makes the signatures disagree.
 */
#include "s3/s3_signer.hpp"

#include <algorithm>
#include <map>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tarvik::inline migrate {
namespace {

// High half of each byte first, so 0x0f gives "0f"; the result always has 2n characters, in lower
// case.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// A view of the raw digest, without a copy: the array must outlive it, which is why each step of
// the key derivation below is kept in a named variable.
std::string_view as_text(const std::array<unsigned char, 32>& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// A header value as it is signed: trimmed, inner runs of spaces as one.
std::string canonical_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out;
  for (char c : v) {
    // Tabs become spaces before the test for runs, so "a", space, tab, "b" is signed as "a b".
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// Every signed header, sorted by name: host, the two x-amz- headers and the extras.
std::map<std::string, std::string> signed_headers(const S3Address& address, std::string_view payload_hash,
                                                  std::string_view amz_date, const S3Headers& extra) {
  std::map<std::string, std::string> h;
  for (const auto& [name, value] : extra) h[name] = canonical_value(value);
  h["host"] = address.host;
  h["x-amz-content-sha256"] = std::string(payload_hash);
  h["x-amz-date"] = std::string(amz_date);
  return h;
}

// With no extras this gives "host;x-amz-content-sha256;x-amz-date". The canonical request and the
// authorization header both take the list from here, and the two must agree.
std::string header_names(const std::map<std::string, std::string>& h) {
  std::string out;
  for (const auto& [name, value] : h) out += (out.empty() ? "" : ";") + name;
  return out;
}

// Formats in UTC, as the signature requires. The pattern's result must fit in the buffer; the
// longest one used here takes 16 characters.
std::string format_time(std::time_t t, const char* pattern) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &n);
  return out;
}

// Encoding comes before sorting because an escaped character starts with "%", which sorts ahead of
// letters and digits. A subresource keeps its equals sign: {"prefix","a"} and {"acl",""} give
// "acl=&prefix=a".
std::string canonical_query(const S3Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// For bucket "b", key "k" and port 9000 on a host "s3host", the path style gives host
// "s3host:9000" and path "/b/k", while the virtual-host style gives "b.s3host:9000" and "/k".
// Without a bucket the path is built from the key alone, so an empty key gives "/".
S3Address s3_address(const S3Url& url, const std::optional<std::string>& bucket, std::string_view key,
                     const S3Params& params) {
  S3Address a;
  a.host = url.virtual_host && bucket ? *bucket + "." + url.host : url.host;
  const std::uint16_t default_port = url.tls ? 443 : 80;
  // The scheme's default port is left out, since HTTP clients usually omit it from the Host header
  // and the signed host must equal the one sent.
  if (url.port && *url.port != default_port) a.host += ":" + std::to_string(*url.port);
  if (!bucket || url.virtual_host)
    a.path = "/" + uri_encode(key, true);
  else
    a.path = "/" + uri_encode(*bucket, false) + "/" + uri_encode(key, true);
  if (a.path.size() > 1 && a.path.ends_with("//")) a.path.pop_back();
  a.path = uri_encode(url.base_path, true) + a.path;
  const std::string query = canonical_query(params);
  a.url = std::string(url.tls ? "https" : "http") + "://" + a.host + a.path + (query.empty() ? "" : "?" + query);
  return a;
}

// The order of the parts is fixed by the signature format: method, path, query, headers, their
// names, payload hash. Each header line ends in a newline, so the extra one after the loop makes
// the blank line that must separate the headers from their names.
std::string s3_canonical_request(std::string_view method, const S3Address& address, const S3Params& params,
                                 std::string_view payload_hash, std::string_view amz_date, const S3Headers& extra) {
  const auto headers = signed_headers(address, payload_hash, amz_date, extra);
  std::string out;
  out.append(method).append("\n").append(address.path).append("\n").append(canonical_query(params)).append("\n");
  for (const auto& [name, value] : headers) out.append(name).append(":").append(value).append("\n");
  out.append("\n").append(header_names(headers)).append("\n").append(payload_hash);
  return out;
}

SignedRequest sign_s3_request(const S3Url& url, std::string_view method, const std::optional<std::string>& bucket,
                              std::string_view key, const S3Params& params, std::string_view payload_hash,
                              const S3Headers& extra, std::time_t now) {
  const S3Address address = s3_address(url, bucket, key, params);
  const std::string amz_date = format_time(now, "%Y%m%dT%H%M%SZ");
  // Taken from the same `now` as amz_date, so the day in the scope is always the first eight
  // characters of the timestamp.
  const std::string date = format_time(now, "%Y%m%d");
  const std::string canonical = s3_canonical_request(method, address, params, payload_hash, amz_date, extra);
  const std::string scope = date + "/" + url.region + "/s3/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  // Each HMAC is keyed with the raw bytes of the one before, in the order of the scope: day,
  // region, service, closing word. A signing key therefore fits only the scope it was derived for.
  const auto k1 = hmac_sha256("AWS4" + url.secret_key, date);
  const auto k2 = hmac_sha256(as_text(k1), url.region);
  const auto k3 = hmac_sha256(as_text(k2), "s3");
  const auto key_bytes = hmac_sha256(as_text(k3), "aws4_request");
  const auto sig = hmac_sha256(as_text(key_bytes), to_sign);

  SignedRequest out;
  out.url = address.url;
  // The host is signed but not listed among these headers, so whoever sends the request must send
  // the host that is in out.url.
  out.headers.emplace_back("x-amz-date", amz_date);
  out.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  out.headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + url.access_key + "/" + scope +
                                                ", SignedHeaders=" +
                                                header_names(signed_headers(address, payload_hash, amz_date, extra)) +
                                                ", Signature=" + hex(sig.data(), sig.size()));
  // Sent with their original spacing, though signed in trimmed form; the server normalises the
  // values in the same way before comparing.
  for (const auto& h : extra) out.headers.push_back(h);
  return out;
}

}  // namespace tarvik::migrate
