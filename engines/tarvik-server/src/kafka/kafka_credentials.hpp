#pragma once

// The judge of a Kafka SASL PLAIN password. The password is an admin API key of a database
// (not revoked, not of the system store); the database's name is what the check yields, and
// the connection's streams are that database's. Anything else is refused: the server admin
// key and the console account belong to no database, signed tokens are never admin.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::inline storage {
class Engine;
}

namespace tarvik::server {

// Runs on a blocking thread (it may read the stores); none means refused.
using KafkaCredentialCheck = std::function<std::optional<std::string>(const std::string& secret)>;

// Checks secrets against the API keys of the engine's databases.
KafkaCredentialCheck engine_kafka_credentials(Engine& engine);

// Refuses every secret: the check of a server that has no databases open.
KafkaCredentialCheck refuse_kafka_credentials();

// A secret that could not be sent as an HTTP header value (a control character other than tab)
// is refused before any lookup, as it would be on the HTTP front.
bool plausible_secret(std::string_view secret);

}  // namespace tarvik::server
