#include "access/crypto.hpp"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "runtime/text.hpp"
#include "tarvik-storage/key_store.hpp"

namespace tarvik::server {
namespace {

constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(char c, const char* alphabet) {
  for (int i = 0; i < 64; ++i)
    if (alphabet[i] == c) return i;
  return -1;
}

// Decodes unpadded Base64 of the alphabet; rejects a length of 1 mod 4 and leftover bits.
std::optional<std::string> decode_unpadded(std::string_view text, const char* alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decode_char(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

Digest sha256(std::string_view bytes) {
  const auto raw = text::sha256_digest(bytes);
  Digest d;
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

std::string sha256_hex(std::string_view bytes) { return hex_string(sha256(bytes)); }

// Tokens are checked on every request that carries one, so the MAC is looked up once and each
// thread keeps a context of its own, as with the digest above.
Digest hmac_sha256(std::string_view key, std::string_view message) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct Context {
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    ~Context() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Context c;
  Digest d{};
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  // A key of no bytes is given as one: a null key would tell the context to keep its last one.
  if (c.ctx && !key.empty() && EVP_MAC_init(c.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
      EVP_MAC_update(c.ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      EVP_MAC_final(c.ctx, d.data(), &len, d.size()) == 1 && len == d.size())
    return d;
  // Only a library that cannot make the MAC this way gets here; the one-shot form says the same.
  unsigned int one_shot_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), d.data(), &one_shot_len);
  return d;
}

std::optional<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

std::optional<std::string> random_hex(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return std::nullopt;
  return hex_string(*bytes);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(url_alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(url_alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode_unpadded(text, url_alphabet); }

std::optional<std::string> base64_decode_standard(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), std_alphabet);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string derive_s3_secret(std::string_view token_secret, std::string_view access_key_id) {
  static constexpr std::string_view label = "tarvik-s3:";  // ten bytes, the same in the S3 front
  Digest mac = hmac_sha256(token_secret, std::string(label) + std::string(access_key_id));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto b : mac) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace tarvik::server
