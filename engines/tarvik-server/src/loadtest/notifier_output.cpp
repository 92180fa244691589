/*
 * Handles both ends of notification delivery through one LoadClient. On the writing side rows are
 * committed before any record is published, so a failed write publishes nothing. On the sending
 * side the stream's group answers for an undelivered message, and that answer decides whether its
 * partition lands in `blocked` or its offset in `acks`, which the caller keeps for the batch.
 */
#include "loadtest/notifier_output.hpp"

#include <algorithm>
#include <cstddef>

#include "loadtest/load_client.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/load_text.hpp"
#include "loadtest/scoreboard.hpp"
#include "loadtest/stream_batch.hpp"

namespace tarvik::server {

bool write_and_publish_notifications(LoadClient& client, LoadRun& run, const std::vector<std::string>& inserts,
                                     std::map<std::string, json::JsonValue::Array>& per_channel,
                                     const std::function<std::string(const std::string&)>& stream_of) {
  // Short transactions: a batch's rows never hold the database's writer for long.
  constexpr std::size_t kPart = 90;
  // 200 statements go as 90, 90 and 20. Parts committed before a failing one stay in the database,
  // so statements given again on a repeat have to tolerate rows already there.
  for (std::size_t at = 0; at < inserts.size(); at += kPart) {
    const std::vector<std::string> part(inserts.begin() + static_cast<std::ptrdiff_t>(at),
                                        inserts.begin() + static_cast<std::ptrdiff_t>(std::min(inserts.size(), at + kPart)));
    if (auto done = client.transaction_with_retry(part); !done) {
      run.log("error", "orrindel", "notifier: writing notifications failed: " + done.error());
      return false;
    }
  }
  bool published = true;
  // A failed channel does not stop the others, so false can mean that some channels did get their
  // records. The records are moved out here: the caller must build the map anew before a repeat.
  for (auto& [channel, records] : per_channel) {
    const std::string notify = stream_of(channel);
    if (auto sent = client.db_request("POST", "streams/" + notify, stream_batch::records_body(std::move(records))); !sent) {
      run.log("error", "orrindel", "notifier: publishing to " + notify + " failed: " + sent.error());
      published = false;
    }
  }
  return published;
}

void hand_back_undelivered(LoadClient& client, LoadRun& run, Scoreboard& scoreboard, const std::string& stream,
                           const std::string& channel, const json::JsonValue& message,
                           std::set<std::string>& blocked, std::map<std::string, std::int64_t>& acks) {
  const std::string partition = stream_batch::partition_key(message);
  json::JsonObject nack;
  nack.set("partition", json::JsonValue(load_text::json_i64(stream_batch::member(message, "partition"))));
  nack.set("offset", json::JsonValue(stream_batch::offset_of(message)));
  nack.set("reason", json::JsonValue(channel + " provider timed out"));
  nack.set("maxAttempts", json::JsonValue(3));
  auto handed = client.db_request("POST", "streams/" + stream + "/groups/sender/nack", json::JsonValue(std::move(nack)));
  // Without an answer the message's fate is unknown, so it is neither acknowledged nor counted.
  if (!handed) {
    run.log("error", "orrindel", channel + ": nack failed: " + handed.error());
    blocked.insert(partition);
    return;
  }
  const json::JsonValue& dead = stream_batch::member(*handed, "deadLettered");
  if (dead.is_bool() && dead.as_bool()) {
    scoreboard.add(EventCounter::deadLetters);
    // The entry is overwritten, so it holds the last offset only if a partition's messages come in
    // ascending order.
    acks[partition] = stream_batch::offset_of(message);
  } else {
    scoreboard.add(EventCounter::retries);
    blocked.insert(partition);
  }
}

}  // namespace tarvik::server
