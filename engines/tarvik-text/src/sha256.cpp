#include "tarvik-text/sha256.hpp"

#include <openssl/evp.h>

#include "tarvik-text/bytes.hpp"

namespace tarvik::inline text {

// Every request digests its credential, so the algorithm is looked up once and each thread keeps
// a context of its own: the one-shot call looks the algorithm up in the library's shared table
// every time, under a lock that all threads of a busy server queue on.
std::array<unsigned char, 32> sha256_digest(std::string_view bytes) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context c;
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  if (!md || !c.ctx || EVP_DigestInit_ex2(c.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(c.ctx, d.data(), &len) != 1) {
    // Only a library that cannot digest at all gets here; the one-shot form says the same.
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  }
  return d;
}

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256_digest(bytes);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace tarvik::text
