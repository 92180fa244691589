#include "serve/harden.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::server {

void harden_process() {
  if (std::getenv("TARVIK_NO_HARDEN") != nullptr) {
    log_info("tarvik::harden", "process hardening off (TARVIK_NO_HARDEN set)");
    return;
  }
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in) return;
  // Streamed through the digest rather than held whole: the sum is the same.
  Sha256::Digest digest;
  try {
    Sha256 hasher;
    std::string buf(1 << 20, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return;
    digest = hasher.finish();
  } catch (const std::runtime_error&) {
    return;  // a library that cannot digest: no fingerprint to log
  }
  log_info("tarvik::harden", "running binary fingerprint (compare with the release SHA256SUMS)",
           {{"binary_sha256", hex_string(std::span<const std::uint8_t>(digest.data(), digest.size()))}});
}

}  // namespace tarvik::server
