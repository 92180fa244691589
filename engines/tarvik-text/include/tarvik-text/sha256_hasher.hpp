#pragma once

// SHA-256 of bytes given in parts: a file read in blocks, a row list hashed as it is read, a
// body hashed chunk by chunk. The algorithm is looked up once per process: a lookup by name
// takes the library's shared table lock, which costs more than hashing a short row.

#include <array>
#include <string_view>

struct evp_md_ctx_st;

namespace tarvik::inline text {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  // Throws std::runtime_error when the library cannot digest at all.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given since the hasher was made or last finished; the hasher
  // then starts over, ready for the next message.
  Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace tarvik::text
