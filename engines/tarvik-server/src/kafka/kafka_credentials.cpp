/*
 * Turns a SASL secret into the name of the database whose live admin key it is, or into nothing.
 */
#include "kafka/kafka_credentials.hpp"

#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

bool plausible_secret(std::string_view secret) {
  if (secret.empty()) return false;
  // Unsigned, because bytes from 0x80 up would be negative as signed char and count as control
  // characters.
  for (unsigned char c : secret)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

KafkaCredentialCheck engine_kafka_credentials(Engine& engine) {
  // Keeps a reference: the engine must outlive every copy of the check.
  return [&engine](const std::string& secret) -> std::optional<std::string> {
    if (!plausible_secret(secret)) return std::nullopt;
    auto resolved = engine.resolve_key(secret);
    if (!resolved || !*resolved) return std::nullopt;
    const ResolvedKey& key = **resolved;
    if (!key.database || *key.database == "system") return std::nullopt;
    if (!key.key.admin || key.key.revoked_at) return std::nullopt;
    return key.database;
  };
}

KafkaCredentialCheck refuse_kafka_credentials() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace tarvik::server
