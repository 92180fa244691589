#pragma once

// The notifier's output of one batch, the same in every load workload: its notification rows
// written in short transactions, then each channel's records published to that channel's stream;
// and a channel sender's hand-back of what it could not deliver.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

class LoadClient;
class LoadRun;

// Writes `inserts` in transactions of at most 90 statements, then publishes each channel's
// records to the stream `stream_of(channel)`. False after the first failure, which is logged as
// the notifier's; the caller waits a little and reads the batch again.
bool write_and_publish_notifications(LoadClient& client, LoadRun& run, const std::vector<std::string>& inserts,
                                     std::map<std::string, json::JsonValue::Array>& per_channel,
                                     const std::function<std::string(const std::string&)>& stream_of);

// A sender's hand-back of a message its channel could not deliver: the stream's group retries
// it, or after its last attempt moves it to the dead letters.
enum class NackOutcome { failed, retried, dead_lettered };
NackOutcome nack_undelivered(LoadClient& client, LoadRun& run, const std::string& stream, const std::string& channel,
                             const json::JsonValue& message);

}  // namespace tarvik::server
