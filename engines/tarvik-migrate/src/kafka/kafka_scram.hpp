#pragma once

// The client side of SCRAM-SHA-256 and SCRAM-SHA-512 (no channel binding, no authorization
// identity), as one exchange's state.

#include <optional>
#include <string>
#include <string_view>

#include "tarvik-migrate/kafka_client.hpp"

namespace tarvik::inline migrate {

enum class ScramHash : std::uint8_t { Sha256, Sha512 };

Bytes scram_hash(ScramHash h, ByteView data);
Bytes scram_hmac(ScramHash h, ByteView key, ByteView message);
Bytes scram_hi(ScramHash h, std::string_view password, ByteView salt, std::uint32_t iterations);

class ScramClient {
 public:
  ScramClient(ScramHash hash, std::string_view user, std::string password);
  // For tests: a fixed client nonce.
  ScramClient(ScramHash hash, std::string_view user, std::string password, std::string nonce);

  std::string client_first() const { return "n,," + first_bare_; }
  KafkaResult<std::string> client_final(std::string_view server_first);
  KafkaResult<void> verify_server_final(std::string_view server_final) const;

 private:
  ScramHash hash_;
  std::string password_;
  std::string nonce_;
  std::string first_bare_;
  std::optional<Bytes> server_signature_;
};

}  // namespace tarvik::migrate
