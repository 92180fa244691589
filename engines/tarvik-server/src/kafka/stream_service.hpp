#pragma once

// What serve starts for the stream engines: the registry of open stream logs, the upkeep task
// that visits them every second, and the Kafka-protocol listener when --kafka-listen is set
// (never on a replica, whose streams live on the primary).

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "kafka/stream_logs.hpp"

namespace tarvik::inline storage {
class Engine;
}

namespace tarvik::server {

struct AppState;
struct ServeConfig;
class BlockingPool;

// `engine` may be null while serve runs without databases; then every SASL secret is refused.
// The error is a `die` text (a protocol TLS certificate or key that cannot be used).
std::expected<std::shared_ptr<StreamLogs>, std::string> start_stream_service(boost::asio::io_context& io,
                                                                             const std::shared_ptr<AppState>& state,
                                                                             const ServeConfig& config,
                                                                             Engine* engine);

// The databases of the engine (none while it is null) and their ciphers.
DatabaseCipherLookup engine_cipher_lookup(Engine* engine);

// Ticks every second from the first moment on; tick n runs the upkeep of every registered log
// on the blocking pool, with retention on every 60th, and waits for it before the next tick.
boost::asio::awaitable<void> stream_upkeep_loop(std::shared_ptr<StreamLogs> logs, BlockingPool& pool);

// One pass over the registered logs; failures are logged ("stream retention failed") and never
// stop the pass for the other logs.
void stream_upkeep_pass(const StreamLogs& logs, bool flagged);

}  // namespace tarvik::server
