#pragma once

// A topic as the HTTP API describes it, and its settings as JSON bodies name them.

#include <expected>
#include <string>
#include <string_view>

#include "http/error_note.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::server {

// The settings under their camelCase names, "other" holding the settings the engine keeps as text.
json::JsonValue serialize_topic_config(const stream::TopicConfig& config);

// Blocking: {"config", "createdAt", "first", "groups", "id", "last", "messages", "name",
// "partitionDetails", "partitions"}. A partition whose marks cannot be read is left out, and
// a group shows when it has committed on at least one partition.
json::JsonValue topic_description_json(stream::StreamLog& log, const stream::Topic& topic);

// A key with a "." as it is; any other with each capital letter turned into "." and the letter
// in lower case ("retentionMs" is "retention.ms").
std::string kafka_setting_name(std::string_view key);

// The defaults, then the members of `config` (when it is an object) in name order, each under
// its Kafka name; the first refused value is the error.
std::expected<stream::TopicConfig, ErrorNote> topic_config_from_json(const json::JsonValue* config);

}  // namespace tarvik::server
