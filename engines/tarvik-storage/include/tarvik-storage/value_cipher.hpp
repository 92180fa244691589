#pragma once

// Sealing of stored values with AES-256-GCM.
//
// A sealed value is nonce (12 bytes, fresh for every seal) || ciphertext || tag (16 bytes), so
// it is 28 bytes longer than its plaintext. The additional data is not stored: callers pass the
// value's key in its tree, so a sealed value copied under another key no longer opens.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline storage {

using Key32 = std::array<std::uint8_t, 32>;

class ValueCipher {
 public:
  // Expands the key schedule once; the cipher is immutable afterwards and safe to share
  // between threads.
  explicit ValueCipher(const Key32& key);
  ~ValueCipher();
  ValueCipher(const ValueCipher&) = delete;
  ValueCipher& operator=(const ValueCipher&) = delete;

  static std::shared_ptr<const ValueCipher> make(const Key32& key) {
    return std::make_shared<const ValueCipher>(key);
  }

  // A failing random source or cipher is an internal fault (InternalFault).
  std::string seal(std::string_view plaintext, std::string_view aad) const;
  // 58030 "an encrypted value is truncated" under 28 bytes; 58030 "an encrypted value failed
  // authentication: wrong key or damaged data" when the tag does not match.
  std::expected<std::string, SqlError> open(std::string_view sealed, std::string_view aad) const;

  static constexpr std::size_t kNonceLen = 12;
  static constexpr std::size_t kTagLen = 16;
  static constexpr std::size_t kOverhead = kNonceLen + kTagLen;

 private:
  void* ctx_;  // EVP_CIPHER_CTX with the key schedule; copied per operation, never changed
};

// 32 bytes from the operating system's random source (internal fault "random source").
Key32 random_key();
// Fills `out` with random bytes (internal fault "random source" on failure).
void random_bytes(void* out, std::size_t n);

// The master key file: 64 hex digits (either case), surrounding white space ignored.
std::expected<Key32, SqlError> read_key_file(const std::filesystem::path& path);
// Draws a new key and writes it as 64 lower-case hex digits and a line feed to a new file.
std::expected<Key32, SqlError> create_key_file(const std::filesystem::path& path);
// Puts a key file made elsewhere (by a shell's redirect, say) on the device with its name,
// before data is sealed under it.
std::expected<void, SqlError> sync_key_file(const std::filesystem::path& path);

}  // namespace tarvik::storage
