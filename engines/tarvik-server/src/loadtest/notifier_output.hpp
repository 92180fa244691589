#pragma once

// The notifier's output of one batch, the same in every load workload: its notification rows
// written in short transactions, then each channel's records published to that channel's stream;
// and a channel sender's hand-back of what it could not deliver.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

class LoadClient;
class LoadRun;
class Scoreboard;

// Writes `inserts` in transactions of at most 90 statements, then publishes each channel's
// records to the stream `stream_of(channel)`. False after the first failure, which is logged as
// the notifier's; the caller waits a little and reads the batch again.
bool write_and_publish_notifications(LoadClient& client, LoadRun& run, const std::vector<std::string>& inserts,
                                     std::map<std::string, json::JsonValue::Array>& per_channel,
                                     const std::function<std::string(const std::string&)>& stream_of);

// A sender's hand-back of a message its channel could not deliver: the stream's group retries
// it, or after its last attempt moves it to the dead letters. A retried message holds back the
// rest of its partition for this batch (so is a failed hand-back); a dead-lettered one is
// acknowledged. The scoreboard counts retries and dead letters.
void hand_back_undelivered(LoadClient& client, LoadRun& run, Scoreboard& scoreboard, const std::string& stream,
                           const std::string& channel, const json::JsonValue& message,
                           std::set<std::string>& blocked, std::map<std::string, std::int64_t>& acks);

}  // namespace tarvik::server
