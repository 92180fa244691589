// Consumer-group requests made from outside the group: no member id, no generation.

#include <algorithm>
#include <chrono>
#include <thread>

#include "kafka/kafka_read.hpp"

namespace tarvik::inline migrate {

using stream::KafkaReader;
using stream::KafkaWriter;

// Asks for the broker that keeps the group's offsets and records its address, so that send_request
// can reach the returned node even if the metadata did not list it. Ten tries with 200 ms pauses
// give a coordinator about two seconds to come up; a transport failure ends the search at once.
KafkaResult<std::int32_t> KafkaClient::find_coordinator(const std::string& group) {
  constexpr const char* P = "find coordinator: ";
  KafkaWriter w;
  w.write_string(group);
  // Key type 0 looks up a consumer group; 1 would look up a transactional id.
  w.write_i8(0);
  const Bytes body = std::move(w).finish();
  for (int attempt = 0; attempt < 10; ++attempt) {
    const Bytes answer = KAFKA_TRY(send_request(any_broker(), 10, 2, body));
    KafkaReader r(answer);
    KAFKA_SKIP(P, r.read_i32());
    const std::int16_t error = KAFKA_READ(P, r.read_i16());
    KAFKA_SKIP(P, r.read_nullable_string());
    const std::int32_t node = KAFKA_READ(P, r.read_i32());
    std::string host = KAFKA_READ(P, r.read_string());
    const std::int32_t port = KAFKA_READ(P, r.read_i32());
    if (error == 14 || error == 15) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // This comes before the address is stored, since an answer with an error carries no usable
    // node and must not enter brokers_.
    if (error != 0) return std::unexpected("group " + group + ": " + kafka_error_name(error));
    brokers_[node] = {std::move(host), static_cast<std::uint16_t>(port & 0xFFFF)};
    return node;
  }
  return std::unexpected("group " + group + ": no coordinator");
}

namespace {

// Errors a coordinator gives while it loads, moves or holds an open transaction's offsets: the
// offsets exist, they are only not readable yet.
bool retryable_offset_error(std::int16_t code) { return code == 14 || code == 15 || code == 16 || code == 88; }

}  // namespace

// Reads all committed offsets of a group. The predicate does not filter the result: it only
// decides whose partition errors matter, so offsets of unwanted topics can still be returned. An
// empty predicate makes every topic matter. The last of the 10 attempts returns its error even if
// the error is retryable.
KafkaResult<std::vector<GroupOffset>> KafkaClient::offset_fetch(const std::string& group,
                                                                const std::function<bool(std::string_view)>& wanted) {
  constexpr const char* P = "offset fetch: ";
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    // Looked up again on each attempt, because error 16 means the group has moved to another
    // broker and the old node would keep refusing.
    const std::int32_t node = KAFKA_TRY(find_coordinator(group));
    KafkaWriter w;
    w.write_string(group);
    // A null topic list asks for every partition the group has committed.
    w.write_i32(-1);
    const Bytes body = std::move(w).finish();
    const Bytes answer = KAFKA_TRY(send_request(node, 9, 5, body));
    KafkaReader r(answer);
    KAFKA_SKIP(P, r.read_i32());
    // Both the list and the failure below belong to one attempt, so a retry starts empty and
    // cannot return partitions twice.
    std::vector<GroupOffset> out;
    // The first partition the coordinator could not answer for: it is no "no offset", and
    // copying the group without it would move its consumers back to the start.
    std::optional<std::pair<std::string, std::int16_t>> failed;
    const std::size_t nt = KAFKA_READ(P, r.read_array_len());
    for (std::size_t i = 0; i < nt; ++i) {
      const std::string topic = KAFKA_READ(P, r.read_string());
      const std::size_t np = KAFKA_READ(P, r.read_array_len());
      for (std::size_t j = 0; j < np; ++j) {
        GroupOffset g;
        g.topic = topic;
        g.partition = KAFKA_READ(P, r.read_i32());
        g.offset = KAFKA_READ(P, r.read_i64());
        KAFKA_SKIP(P, r.read_i32());
        g.metadata = KAFKA_READ(P, r.read_nullable_string());
        const std::int16_t error = KAFKA_READ(P, r.read_i16());
        // A topic the caller does not move may stay unreadable: its offsets are not copied.
        if (error != 0 && !failed && (!wanted || wanted(topic)))
          failed.emplace(topic + "/" + std::to_string(g.partition), error);
        // The broker answers -1 where the group has no committed offset. Offset 0 is a real commit
        // and is kept.
        if (error == 0 && g.offset >= 0) out.push_back(std::move(g));
      }
    }
    const std::int16_t error = KAFKA_READ(P, r.read_i16());
    if (error != 0 && !(retryable_offset_error(error) && attempt < kAttempts))
      return std::unexpected("group " + group + ": " + kafka_error_name(error));
    // Only the first failed partition is remembered, and its code decides whether the whole fetch
    // is repeated.
    if (failed && !(retryable_offset_error(failed->second) && attempt < kAttempts))
      return std::unexpected("group " + group + " " + failed->first + ": " + kafka_error_name(failed->second));
    if (error == 0 && !failed) return out;
    // Reached only after a retryable error with attempts left, so nine pauses at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Commits all offsets in one request and reports the first partition refused. Partitions are
// accepted or refused one by one, so others may already be committed when an error is returned.
KafkaResult<void> KafkaClient::offset_commit(const std::string& group, const std::vector<GroupOffset>& offsets) {
  constexpr const char* P = "offset commit: ";
  const std::int32_t node = KAFKA_TRY(find_coordinator(group));
  // The protocol nests partitions under their topic. The map holds pointers into the caller's
  // vector, which stays alive and unchanged for the whole call.
  std::map<std::string, std::vector<const GroupOffset*>> topics;
  for (const auto& o : offsets) topics[o.topic].push_back(&o);
  KafkaWriter w;
  w.write_string(group);
  // Generation -1 marks a commit from outside the group's membership. Kafka accepts it only while
  // the group has no active members.
  w.write_i32(-1);
  w.write_string("");
  w.write_nullable_string(std::nullopt);
  w.write_array_len(topics.size());
  for (const auto& [topic, parts] : topics) {
    w.write_string(topic);
    w.write_array_len(parts.size());
    for (const GroupOffset* o : parts) {
      w.write_i32(o->partition);
      w.write_i64(o->offset);
      w.write_i32(-1);
      w.write_nullable_string(o->metadata);
    }
  }
  const Bytes body = std::move(w).finish();
  const Bytes answer = KAFKA_TRY(send_request(node, 8, 7, body));
  KafkaReader r(answer);
  KAFKA_SKIP(P, r.read_i32());
  const std::size_t nt = KAFKA_READ(P, r.read_array_len());
  for (std::size_t i = 0; i < nt; ++i) {
    const std::string topic = KAFKA_READ(P, r.read_string());
    const std::size_t np = KAFKA_READ(P, r.read_array_len());
    for (std::size_t j = 0; j < np; ++j) {
      const std::int32_t partition = KAFKA_READ(P, r.read_i32());
      const std::int16_t error = KAFKA_READ(P, r.read_i16());
      if (error != 0)
        return std::unexpected("group " + group + " " + topic + "/" + std::to_string(partition) + ": " +
                               kafka_error_name(error));
    }
  }
  return {};
}

// A broker lists only the groups it coordinates, so every known broker is asked and one failure
// fails the call; a partial list would look complete. It relies on brokers_ having been filled by
// metadata.
KafkaResult<std::vector<std::string>> KafkaClient::list_groups() {
  constexpr const char* P = "list groups: ";
  std::vector<std::int32_t> nodes;
  for (const auto& [id, addr] : brokers_) nodes.push_back(id);
  std::vector<std::string> out;
  for (std::int32_t node : nodes) {
    const Bytes answer = KAFKA_TRY(send_request(node, 16, 2, ByteView()));
    KafkaReader r(answer);
    KAFKA_SKIP(P, r.read_i32());
    const std::int16_t error = KAFKA_READ(P, r.read_i16());
    if (error != 0) return std::unexpected(std::string(P) + kafka_error_name(error));
    const std::size_t n = KAFKA_READ(P, r.read_array_len());
    for (std::size_t i = 0; i < n; ++i) {
      std::string id = KAFKA_READ(P, r.read_string());
      const std::string protocol = KAFKA_READ(P, r.read_string());
      // Groups of other protocols, such as Kafka Connect's workers, are left out. The protocol is
      // empty for a group that has only committed offsets and never had members.
      if (protocol == "consumer" || protocol.empty()) out.push_back(std::move(id));
    }
  }
  std::ranges::sort(out);
  // A group whose coordinator moves between two requests can be listed by both brokers. Duplicates
  // have to be adjacent for unique, hence the sort first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tarvik::migrate
