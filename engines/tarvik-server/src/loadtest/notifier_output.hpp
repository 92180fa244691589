#pragma once

// The notifier's output of one batch, the same in every load workload: its notification rows
// written in short transactions, then each channel's records published to that channel's stream.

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

}  // namespace tarvik::server
