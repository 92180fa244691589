/*
 * Wraps one OpenSSL digest context that is started on construction, fed by update, and started
 * again by finish or a failed update, so one object can hash message after message.
 */
#include "tarvik-text/sha256_hasher.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarvik::inline text {

namespace {

const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    // Fetched once per process and never freed; a null result falls back to the built-in method.
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::runtime_error("SHA-256 is not available");
  try {
    start(ctx_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    throw;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1) return;
  // A hasher kept for reuse must not carry a half-hashed message into the next one.
  start(ctx_);
  throw std::runtime_error("SHA-256 update failed");
}

Sha256::Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  const bool done = EVP_DigestFinal_ex(ctx_, d.data(), &len) == 1 && len == d.size();
  // A finalized context takes no more data until it is initialized again, so this comes before the
  // throw and covers both outcomes.
  start(ctx_);
  if (!done) throw std::runtime_error("SHA-256 final failed");
  return d;
}

}  // namespace tarvik::text
