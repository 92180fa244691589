#include "tarvik-text/sha256.hpp"

#include "tarvik-text/bytes.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::inline text {

// Every request digests its credential, so each thread keeps a hasher of its own: a context
// made per call would cost an allocation, and a lookup of the algorithm per call a lock that
// all threads of a busy server queue on.
std::array<unsigned char, 32> sha256_digest(std::string_view bytes) {
  thread_local Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256_digest(bytes);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace tarvik::text
