#include "serve/harden.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/evp.h>

#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace tarvik::server {

void harden_process() {
  if (std::getenv("TARVIK_NO_HARDEN") != nullptr) {
    log_info("tarvik::harden", "process hardening off (TARVIK_NO_HARDEN set)");
    return;
  }
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in) return;
  // Streamed through the digest rather than held whole: the sum is the same.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  bool failed = in.bad();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (failed) return;
  log_info("tarvik::harden", "running binary fingerprint (compare with the release SHA256SUMS)",
           {{"binary_sha256", hex_string(std::span<const std::uint8_t>(digest, len))}});
}

}  // namespace tarvik::server
