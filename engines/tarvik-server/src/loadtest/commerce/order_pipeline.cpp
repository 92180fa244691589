// The order-event pipeline of a commerce run, all through the server's own API: the relay
// from the change feed to the orders stream, the notifier that makes one queued row and one
// channel message per event, the senders with their simulated provider, the dead-letter
// watch and the analytics worker that rebuilds order states from the events.

#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/commerce_text.hpp"
#include "loadtest/notifier_output.hpp"
#include "loadtest/stream_batch.hpp"
#include "tarvik-values/datetime.hpp"

namespace tarvik::server::commerce {

namespace {

using json::JsonObject;
using json::JsonValue;
using namespace std::chrono_literals;
using stream_batch::member;
using stream_batch::offset_of;
using stream_batch::offsets_body;
using stream_batch::partition_key;
using stream_batch::records_body;

// Gives null for a failed call, for an answer without a "messages" array and for an empty array,
// so callers test one pointer. The pointer looks into `answer`, which must outlive it; that is why
// the workers keep the result in a local before calling this.
const JsonValue::Array* messages_of(const ClientResult& answer) {
  if (!answer) return nullptr;
  const JsonValue* m = answer->find("messages");
  if (!m || !m->is_array() || m->as_array().empty()) return nullptr;
  return &m->as_array();
}

// A pause of 120 ms sleeps 50, 50 and 20 ms, with the stop flag read before each slice. A zero or
// negative pause returns at once.
void pause_unless_stopped(const CommerceRun& run, std::chrono::milliseconds d) {
  // Long pauses are cut into slices so that a stop is seen soon.
  for (auto left = d; left > 0ms && !run.workers_stop.load(); left -= 50ms) std::this_thread::sleep_for(std::min(left, 50ms));
}

// The next messages of a stream's group. A failed call pauses 300 ms and an empty batch `idle`
// before the answer is given back, so a loop that finds no messages just goes round again.
ClientResult next_messages(CommerceRun& run, const std::string& stream, std::string_view group, int limit,
                           std::chrono::milliseconds idle) {
  auto answer = run.client->db_request(
      "POST", "streams/" + stream + "/groups/" + std::string(group) + "/next?limit=" + std::to_string(limit),
      JsonValue(JsonObject{}));
  if (!answer)
    pause_unless_stopped(run, 300ms);
  else if (!messages_of(answer))
    pause_unless_stopped(run, idle);
  // The whole answer goes back, not the message array, because the caller's pointer from
  // messages_of needs the answer alive behind it.
  return answer;
}

}  // namespace

// Reads the feed position from the "feed" field of the index listing. Only an unsigned integer
// counts; a failed call or a field of another kind gives nullopt, so the caller can tell "unknown"
// from position 0.
std::optional<std::uint64_t> read_feed_head(LoadClient& client) {
  auto answer = client.db_request("GET", "search/indexes", std::nullopt);
  if (!answer || !answer->is_object()) return std::nullopt;
  const JsonValue* feed = answer->find("feed");
  if (!feed || feed->kind() != JsonValue::Kind::U64) return std::nullopt;
  return feed->as_u64();
}

// Reads a page of changes after `since`, publishes the order versions not yet relayed, then
// records those versions and moves `since` on. That order matters: a failure before the end leaves
// the position behind, and the same page is read again. The shared pointer is taken by value so
// that the run lives as long as this loop.
void run_order_relay(std::shared_ptr<CommerceRun> shared) {
  CommerceRun& run = *shared;
  const std::string table = run.table("orders");
  const std::string stream = run.stream("orders");
  std::uint64_t since = run.relay_start.value_or(0);
  while (!run.workers_stop.load()) {
    auto answer = run.client->db_request("GET", "changes?since=" + std::to_string(since) + "&limit=1000", std::nullopt);
    if (!answer) {
      run.load_run->log("error", "orrindel", "relay: reading the change feed failed: " + answer.error());
      pause_unless_stopped(run, 1000ms);
      continue;
    }
    const JsonValue* changes = answer->find("changes");
    if (!changes || !changes->is_array() || changes->as_array().empty()) {
      run.scoreboard->lag = 0;
      pause_unless_stopped(run, 150ms);
      continue;
    }
    run.scoreboard->add(EventCounter::changesRead, changes->as_array().size());
    JsonValue::Array records;
    std::unordered_map<std::int64_t, std::int64_t> selected;
    {
      // The lock covers only the building of the batch and is released before the publish call, so
      // no other user of relayed_versions waits on the network.
      std::lock_guard lock(run.relayed_mu);
      for (const JsonValue& c : changes->as_array()) {
        const JsonValue& t = member(c, "table");
        const JsonValue& op = member(c, "op");
        // Only inserts and updates of this run's orders table become events. Other tables and
        // other operations are passed over, yet `since` still moves past them below.
        if (!t.is_string() || t.as_string() != table || !op.is_string() ||
            (op.as_string() != "insert" && op.as_string() != "update"))
          continue;
        const JsonValue& row = member(c, "new");
        const std::int64_t order = json_i64(member(row, "id"));
        const std::int64_t version = json_i64(member(row, "version"));
        std::int64_t known = 0;
        if (auto it = run.relayed_versions.find(order); it != run.relayed_versions.end()) known = it->second;
        // `known` is the higher of what earlier pages published and what this page has already
        // picked. With 3 relayed and a page holding 3, 4, 5, 4, the events are 4 and 5; the first
        // 3 and the second 4 are skipped. A version of 0 is never published, as `known` starts at
        // 0.
        if (auto it = selected.find(order); it != selected.end()) known = std::max(known, it->second);
        if (version <= known) continue;
        selected[order] = version;
        // The commit time is the row's updated_at, cut from microseconds to milliseconds. The
        // current time stands in when the field is missing or can't be parsed, so the event still
        // has a time to measure delivery from.
        std::int64_t committed = static_cast<std::int64_t>(now_unix_ms());
        if (const JsonValue& at = member(row, "updated_at"); at.is_string())
          if (auto micros = values::parse_timestamp(at.as_string())) committed = *micros / 1000;
        JsonObject data;
        // Order 42 at version 3 gives "o42v3". The id depends only on order and version, so an
        // event published twice keeps its id, and the notifier's insert can drop the repeat.
        data.set("eventId", JsonValue("o" + std::to_string(order) + "v" + std::to_string(version)));
        data.set("order", JsonValue(order));
        data.set("version", JsonValue(version));
        const JsonValue& status = member(row, "status");
        data.set("status", JsonValue(status.is_string() ? status.as_string() : std::string()));
        data.set("tenant", member(row, "tenant"));
        data.set("customer", member(row, "customer_id"));
        data.set("total", member(row, "total"));
        data.set("committedMs", JsonValue(committed));
        data.set("seq", member(c, "seq"));
        JsonObject record;
        record.set("key", JsonValue("order-" + std::to_string(order)));
        record.set("data", JsonValue(std::move(data)));
        records.emplace_back(std::move(record));
      }
    }
    if (!records.empty()) {
      // The count is taken first because the records are moved into the request body.
      const std::size_t n = records.size();
      if (auto sent = run.client->db_request("POST", "streams/" + stream, records_body(std::move(records))); !sent) {
        run.load_run->log("error", "orrindel", "relay: publishing failed: " + sent.error());
        pause_unless_stopped(run, 500ms);
        // Neither `since` nor relayed_versions has changed here, so the next round reads the same
        // page and selects the same versions again.
        continue;
      }
      run.scoreboard->add(EventCounter::published, n);
      // Versions are recorded only after the publish succeeded; recording them earlier would make
      // the retry skip events that were never sent.
      std::lock_guard lock(run.relayed_mu);
      for (const auto& [order, version] : selected) run.relayed_versions[order] = std::max(run.relayed_versions[order], version);
    }
    // Also reached when the page held no order events, so a page of other tables' changes doesn't
    // hold the relay up.
    if (const JsonValue& last = member(*answer, "last"); last.kind() == JsonValue::Kind::U64) since = last.as_u64();
    const auto head = read_feed_head(*run.client);
    // With the head at 1250 and `since` at 1000 the lag is 250. The comparison guards the unsigned
    // subtraction, which would wrap to a huge number if `since` were ahead of the head. An
    // unreadable head shows as 0.
    run.scoreboard->lag = head && *head >= since ? *head - since : 0;
  }
}

// Takes a batch, builds all inserts and channel records, writes them in one call, and only then
// acks and stores the versions seen. A failed write skips both last steps.
void run_notifier(std::shared_ptr<CommerceRun> shared) {
  CommerceRun& run = *shared;
  const std::string table = run.table("notifications");
  const std::string stream = run.stream("orders");
  while (!run.workers_stop.load()) {
    const ClientResult answer = next_messages(run, stream, "notifier", 200, 100ms);
    const JsonValue::Array* messages = messages_of(answer);
    if (!messages) continue;
    std::unordered_map<std::int64_t, std::int64_t> seen;
    std::vector<std::string> inserts;
    std::map<std::string, JsonValue::Array> per_channel;
    std::map<std::string, std::int64_t> acks;
    for (const JsonValue& m : *messages) {
      const JsonValue& data = member(m, "data");
      const std::int64_t order = json_i64(member(data, "order"));
      const std::int64_t version = json_i64(member(data, "version"));
      std::int64_t previous = 0;
      if (auto it = seen.find(order); it != seen.end()) {
        // A version met earlier in this batch takes precedence over the stored one. With 2 stored
        // and a batch of 3 then 4, 3 is checked against 2 and 4 against 3.
        previous = it->second;
      } else {
        std::lock_guard lock(run.notified_mu);
        if (auto n = run.notified_versions.find(order); n != run.notified_versions.end()) previous = n->second;
      }
      if (version > previous) seen[order] = version;
      // An equal version passes, since a message may be taken again; only a step back, such as 2
      // after 3, fails the check.
      run.scoreboard->record_check("events-ordered", version >= previous,
                                   "order " + std::to_string(order) + ": version " + std::to_string(version) +
                                       " arrived after " + std::to_string(previous));
      // The order number picks the channel, so all events of one order go to the same one: order 7
      // gives index 1. The unsigned cast keeps the index within 0 to 2 even for a negative number.
      const std::string channel(channels[static_cast<std::uint64_t>(order) % 3]);
      const JsonValue& tenant = member(data, "tenant");
      const JsonValue& event = member(data, "eventId");
      const JsonValue& status = member(data, "status");
      const std::string event_id = event.is_string() ? event.as_string() : std::string();
      // The conflict clause makes the insert repeatable: an event handled a second time adds no
      // second row and leaves the existing row's status alone.
      inserts.push_back("INSERT INTO " + table +
                        " (tenant, event_id, order_id, customer_id, channel, kind, status, committed_ms) VALUES (" +
                        sql_literal(tenant.is_string() ? tenant.as_string() : std::string()) + ", " +
                        sql_literal(event_id) + ", " + std::to_string(order) + ", " +
                        std::to_string(json_i64(member(data, "customer"))) + ", '" + channel + "', " +
                        sql_literal(status.is_string() ? status.as_string() : std::string()) + ", 'queued', " +
                        std::to_string(json_i64(member(data, "committedMs"))) + ") ON CONFLICT (event_id) DO NOTHING");
      JsonObject note;
      note.set("eventId", JsonValue(event_id));
      note.set("order", JsonValue(order));
      note.set("status", status);
      note.set("committedMs", member(data, "committedMs"));
      JsonObject record;
      record.set("key", JsonValue("order-" + std::to_string(order)));
      record.set("data", JsonValue(std::move(note)));
      per_channel[channel].emplace_back(std::move(record));
      auto& a = acks[partition_key(m)];
      // One offset per partition is acked, the highest in the batch.
      a = std::max(a, offset_of(m));
    }
    if (!write_and_publish_notifications(*run.client, *run.load_run, inserts, per_channel,
                                         [&run](const std::string& c) { return run.stream("notify-" + c); })) {
      pause_unless_stopped(run, 500ms);
      continue;
    }
    run.scoreboard->add(EventCounter::consumed, messages->size());
    run.scoreboard->add(EventCounter::notifications, messages->size());
    (void)run.client->db_request("POST", "streams/" + stream + "/groups/notifier/ack", offsets_body(acks));
    // Stored only after the write succeeded. If a batch with versions 4 and 5 fails and is taken
    // again, 4 is still compared with the older stored version and not with 5, which would fail
    // the order check.
    std::lock_guard lock(run.notified_mu);
    for (const auto& [order, version] : seen) {
      auto& v = run.notified_versions[order];
      v = std::max(v, version);
    }
  }
}

// Goes round the dead-letter stream of each channel, marks the rows of the events found there as
// dead, then acks them.
void run_dead_letter_watch(std::shared_ptr<CommerceRun> shared) {
  CommerceRun& run = *shared;
  const std::string table = run.table("notifications");
  while (!run.workers_stop.load()) {
    bool any = false;
    for (std::string_view channel : channels) {
      const std::string dlq = run.stream("notify-" + std::string(channel)) + ".dlq";
      auto answer = run.client->request(std::nullopt, "POST",
                                        "/v1/db/" + run.client->database() + "/streams/" + dlq +
                                            "/groups/watch/next?limit=200",
                                        JsonValue(JsonObject{}));
      const JsonValue::Array* messages = messages_of(answer);
      // An empty or failed channel moves straight on to the next; the single pause at the end of
      // the round serves them all.
      if (!messages) continue;
      any = true;
      std::string ids;
      for (const JsonValue& m : *messages)
        if (const JsonValue& e = member(member(m, "data"), "eventId"); e.is_string())
          ids += (ids.empty() ? "" : ", ") + sql_literal(e.as_string());
      // Messages without a string eventId add nothing to the list. If none has one, the update is
      // skipped, as an empty IN list would not be valid, but the messages are still acked below.
      if (!ids.empty()) {
        // Only queued rows change, so a row already marked delivered stays delivered and a repeat
        // has no effect.
        auto marked = run.client->query_with_retry("UPDATE " + table + " SET status = 'dead' WHERE event_id IN (" + ids +
                                                   ") AND status = 'queued'");
        if (!marked) {
          run.load_run->log("error", "orrindel", "dead letters: marking dead failed, taken again: " + marked.error());
          // Leaves this channel's messages unacked and goes on with the next channel.
          continue;
        }
      }
      std::map<std::string, std::int64_t> acks;
      for (const JsonValue& m : *messages) {
        auto& a = acks[partition_key(m)];
        a = std::max(a, offset_of(m));
      }
      (void)run.client->db_request("POST", "streams/" + dlq + "/groups/watch/ack", offsets_body(acks));
    }
    pause_unless_stopped(run, any ? 50ms : 300ms);
  }
}

// Simulates delivery message by message, marks the delivered rows in the table, then acks. The ack
// comes last so that a failed update leaves the batch unacked.
void run_channel_sender(std::shared_ptr<CommerceRun> shared, std::string channel) {
  CommerceRun& run = *shared;
  const std::string table = run.table("notifications");
  const std::string stream = run.stream("notify-" + channel);
  while (!run.workers_stop.load()) {
    const ClientResult answer = next_messages(run, stream, "sender", 100, 100ms);
    const JsonValue::Array* messages = messages_of(answer);
    if (!messages) continue;
    std::set<std::string> blocked;
    std::vector<std::string> sent;
    std::map<std::string, std::int64_t> acks;
    for (const JsonValue& m : *messages) {
      const std::string partition = partition_key(m);
      // Once a partition is blocked, its later messages in this batch are neither delivered nor
      // added to the acks. An ack is a single offset per partition, so going on would move it past
      // the undelivered message.
      if (blocked.contains(partition)) continue;
      const JsonValue& data = member(m, "data");
      // The simulated provider accepts 32 of the 33 possible remainders; a remainder of 0, about
      // 3% of even draws, counts as a failed delivery.
      if (draw() % 33 != 0) {
        const JsonValue& committed = member(data, "committedMs");
        const std::int64_t c = json_i64(committed);
        // Delivery time is recorded only for a positive whole-number commit time. A commit time
        // later than the local clock counts as 0 ms, not as a negative delay.
        if ((committed.kind() == JsonValue::Kind::U64 || committed.kind() == JsonValue::Kind::I64) && c > 0) {
          const std::int64_t now = static_cast<std::int64_t>(now_unix_ms());
          run.scoreboard->record_delivery(static_cast<double>(std::max<std::int64_t>(now - c, 0)));
        }
        const JsonValue& e = member(data, "eventId");
        sent.push_back(e.is_string() ? e.as_string() : std::string());
        // Overwrites the earlier offset without taking the maximum, which relies on a partition's
        // messages standing in offset order within the batch.
        acks[partition] = offset_of(m);
        continue;
      }
      hand_back_undelivered(*run.client, *run.load_run, *run.scoreboard, stream, channel, m, blocked, acks);
    }
    bool marked = true;
    // Updates go out in groups of at most 200 ids; 450 would make groups of 200, 200 and 50. With
    // nothing sent the loop doesn't run and `marked` stays true.
    for (std::size_t at = 0; at < sent.size(); at += 200) {
      std::string ids;
      for (std::size_t i = at; i < std::min(sent.size(), at + 200); ++i) ids += (i > at ? ", " : "") + sql_literal(sent[i]);
      auto done = run.client->query_with_retry("UPDATE " + table + " SET status = 'delivered', delivered_ms = " +
                                               std::to_string(now_unix_ms()) + " WHERE event_id IN (" + ids +
                                               ") AND status = 'queued'");
      if (!done) {
        run.load_run->log("error", "orrindel", channel + ": marking delivered failed, taken again: " + done.error());
        marked = false;
        break;
      }
    }
    if (!marked) {
      pause_unless_stopped(run, 500ms);
      // Skips both the delivered count and the ack. When the events are marked again, the 'queued'
      // condition keeps the first delivered_ms of rows that were already updated.
      continue;
    }
    run.scoreboard->add(EventCounter::delivered, sent.size());
    if (!acks.empty()) (void)run.client->db_request("POST", "streams/" + stream + "/groups/sender/ack", offsets_body(acks));
  }
}

// Keeps the newest version and its status for each order. It reads the orders stream through its
// own group, apart from the notifier's.
void run_order_analytics(std::shared_ptr<CommerceRun> shared) {
  CommerceRun& run = *shared;
  const std::string stream = run.stream("orders");
  while (!run.workers_stop.load()) {
    const ClientResult answer = next_messages(run, stream, "analytics", 500, 150ms);
    const JsonValue::Array* messages = messages_of(answer);
    if (!messages) continue;
    std::map<std::string, std::int64_t> acks;
    {
      // Held while the batch is applied and released before the ack goes over the network.
      std::lock_guard lock(run.analytics_mu);
      for (const JsonValue& m : *messages) {
        const JsonValue& data = member(m, "data");
        const std::int64_t order = json_i64(member(data, "order"));
        const std::int64_t version = json_i64(member(data, "version"));
        const JsonValue& status = member(data, "status");
        auto it = run.analytics.find(order);
        // A known order changes only for a higher version, so repeated or late events have no
        // effect: after 5, another 5 or a 4 is ignored. An unknown order needs a version of at
        // least 1, which keeps out events without a usable version.
        if (it != run.analytics.end() ? version > it->second.first : version >= 1)
          run.analytics[order] = {version, status.is_string() ? status.as_string() : std::string()};
        auto& a = acks[partition_key(m)];
        a = std::max(a, offset_of(m));
      }
    }
    (void)run.client->db_request("POST", "streams/" + stream + "/groups/analytics/ack", offsets_body(acks));
  }
}

}  // namespace tarvik::server::commerce
