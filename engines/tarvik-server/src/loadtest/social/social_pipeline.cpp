// The event pipeline of a social run, all through the server's own API: the relay from the
// change feed to the activity stream, the notifier that makes one queued row and one channel
// record per activity for someone else, the three channel senders with their simulated
// provider, the dead-letter worker, and the trending worker that counts likes in the cache.

#include <fmt/format.h>

#include <map>
#include <thread>

#include "loadtest/load_text.hpp"
#include "loadtest/notifier_output.hpp"
#include "loadtest/social/social_run.hpp"
#include "loadtest/stream_batch.hpp"
#include "tarvik-values/datetime.hpp"

namespace tarvik::server::social {

namespace {

using json::JsonObject;
using json::JsonValue;
using load_text::json_i64;
using load_text::json_rows;
using load_text::now_unix_ms;
using load_text::sql_literal;
using namespace std::chrono_literals;
using stream_batch::keep_highest;
using stream_batch::member;
using stream_batch::offset_of;
using stream_batch::offsets_body;
using stream_batch::partition_key;
using stream_batch::records_body;

// The last slice is the rest of the wait, so 120 ms sleeps 50, 50 and 20. A zero or negative wait
// returns at once.
void pause(const SocialRun& run, std::chrono::milliseconds d) {
  // Cut into slices so that a stop is seen soon.
  for (auto left = d; left > 0ms && !run.stop_workers.load(); left -= 50ms)
    std::this_thread::sleep_for(std::min(left, 50ms));
}

// The messages of one read of a group; null when the read failed (after its pause) or was
// empty (after `idle`).
const JsonValue::Array* next_batch(SocialRun& run, const ClientResult& answer, std::chrono::milliseconds idle) {
  // A failed read waits a fixed 300 ms whatever `idle` is, so a server in trouble isn't asked
  // again at the idle pace.
  if (!answer) {
    pause(run, 300ms);
    return nullptr;
  }
  const JsonValue* m = answer->find("messages");
  if (!m || !m->is_array() || m->as_array().empty()) {
    pause(run, idle);
    return nullptr;
  }
  // The pointer leads into `answer`, so callers keep the result in a named local that outlives
  // their loop over the messages.
  return &m->as_array();
}

// Reading doesn't acknowledge. Each worker posts its own ack once its work has succeeded, and
// relies on unacknowledged messages being handed out again. The notifier and the trending worker
// read the same stream under different group names, so each acks for itself.
ClientResult read_group(SocialRun& run, const std::string& stream, std::string_view group, int limit) {
  return run.client->db_request(
      "POST", "streams/" + stream + "/groups/" + std::string(group) + "/next?limit=" + std::to_string(limit),
      JsonValue(JsonObject{}));
}

// The cast to unsigned keeps the index within 0 to 2 even for a negative id, where a signed
// remainder could be negative. A profile maps to the same channel each time: profile 7 gives index
// 1.
std::string_view channel_of(std::int64_t profile) { return social_channels[static_cast<std::uint64_t>(profile) % 3]; }

}  // namespace

// Returns nothing when the request fails or `feed` isn't a non-negative integer, so callers must
// treat the head as possibly unknown.
std::optional<std::uint64_t> feed_head_position(LoadClient& client) {
  auto answer = client.db_request("GET", "search/indexes", std::nullopt);
  if (!answer || !answer->is_object()) return std::nullopt;
  const JsonValue& feed = member(*answer, "feed");
  if (feed.kind() == JsonValue::Kind::U64) return feed.as_u64();
  // A whole number may be held as signed or unsigned, so both kinds are accepted and a negative
  // one is refused before the cast.
  if (feed.kind() == JsonValue::Kind::I64 && feed.as_i64() >= 0) return static_cast<std::uint64_t>(feed.as_i64());
  return std::nullopt;
}

// The position in the change feed lives in the local `since`, which starts at `relay_start` or at
// 0. It moves on only after a page has been handled, so a failure in between reads the same page
// again.
void social_relay(std::shared_ptr<SocialRun> shared) {
  SocialRun& run = *shared;
  const std::string table = run.table_name("activity");
  const std::string stream = run.stream("activity");
  std::uint64_t since = run.relay_start.value_or(0);
  while (!run.stop_workers.load()) {
    auto answer = run.client->db_request("GET", "changes?since=" + std::to_string(since) + "&limit=1000", std::nullopt);
    if (!answer) {
      run.run->log("error", "orrindel", "relay: reading the change feed failed: " + answer.error());
      pause(run, 1000ms);
      continue;
    }
    const JsonValue& changes = member(*answer, "changes");
    if (!changes.is_array() || changes.as_array().empty()) {
      run.scoreboard->lag = 0;
      pause(run, 150ms);
      continue;
    }
    // Counts the changes of the whole page, before the filter below keeps just the inserts into
    // the activity table.
    run.scoreboard->add(EventCounter::changesRead, changes.as_array().size());
    JsonValue::Array events;
    for (const JsonValue& c : changes.as_array()) {
      const JsonValue& t = member(c, "table");
      const JsonValue& op = member(c, "op");
      if (!t.is_string() || t.as_string() != table || !op.is_string() || op.as_string() != "insert") continue;
      const JsonValue& row = member(c, "new");
      // The time of reading stands in when the row has no `at` that can be parsed. Otherwise the
      // parsed microseconds are cut to milliseconds: 5,250,999 becomes 5,250. The senders measure
      // their latency from this value.
      std::int64_t committed = static_cast<std::int64_t>(now_unix_ms());
      if (const JsonValue& at = member(row, "at"); at.is_string())
        if (auto micros = values::parse_timestamp(at.as_string())) committed = *micros / 1000;
      JsonObject data;
      // The id comes from the row, so the same activity published twice carries the same event id,
      // and the notifier's insert can drop the repeat.
      data.set("eventId", JsonValue("a" + std::to_string(json_i64(member(row, "id")))));
      data.set("id", member(row, "id"));
      data.set("kind", member(row, "kind"));
      data.set("actor", member(row, "actor_id"));
      data.set("target", member(row, "target_id"));
      data.set("post", member(row, "post_id"));
      data.set("committedMs", JsonValue(committed));
      // `seq` is the position in the change feed, not a column of the row. The notifier checks its
      // order per target.
      data.set("seq", member(c, "seq"));
      JsonObject record;
      // The key is the target profile because the notifier expects the events of one target in
      // feed order.
      record.set("key", JsonValue("p" + std::to_string(json_i64(member(row, "target_id")))));
      record.set("data", JsonValue(std::move(data)));
      events.emplace_back(std::move(record));
    }
    if (!events.empty()) {
      // The size is taken first because `events` is moved into the request body.
      const std::size_t n = events.size();
      if (auto sent = run.client->db_request("POST", "streams/" + stream, records_body(std::move(events))); !sent) {
        run.run->log("error", "orrindel", "relay: publishing failed: " + sent.error());
        pause(run, 500ms);
        // `since` is still unchanged here, so the next pass reads and publishes this page again.
        continue;
      }
      run.relayed_events.fetch_add(static_cast<std::int64_t>(n));
      run.scoreboard->add(EventCounter::published, n);
    }
    // Reached also when the page held no activity inserts, so changes to other tables don't hold
    // the relay back.
    if (const JsonValue& last = member(*answer, "last"); last.kind() == JsonValue::Kind::U64) since = last.as_u64();
    const auto head = feed_head_position(*run.client);
    // The values are unsigned, so a head below `since` would wrap to a huge lag without the
    // comparison. A head of 1250 with `since` at 1200 gives 50; an unknown head gives 0.
    run.scoreboard->lag = head && *head >= since ? *head - since : 0;
  }
}

void social_notifier(std::shared_ptr<SocialRun> shared) {
  SocialRun& run = *shared;
  const std::string table = run.table("notifications");
  const std::string stream = run.stream("activity");
  while (!run.stop_workers.load()) {
    const ClientResult answer = read_group(run, stream, "notifier", 200);
    const JsonValue::Array* messages = next_batch(run, answer, 100ms);
    if (!messages) continue;
    // Highest `seq` per target within this batch. It is merged into the shared map only after the
    // write succeeds, so a batch that failed leaves no trace to upset the check when it is read
    // again.
    std::unordered_map<std::int64_t, std::int64_t> last_seq;
    std::map<std::string, std::int64_t> acks;
    std::vector<std::string> inserts;
    std::map<std::string, JsonValue::Array> per_channel;
    for (const JsonValue& m : *messages) {
      const JsonValue& data = member(m, "data");
      const std::int64_t actor = json_i64(member(data, "actor"));
      const std::int64_t target = json_i64(member(data, "target"));
      const std::int64_t seq = json_i64(member(data, "seq"));
      std::int64_t prev = 0;
      // The batch's own value wins over the shared one because it is the newer. A target seen in
      // neither starts from 0.
      if (auto it = last_seq.find(target); it != last_seq.end()) {
        prev = it->second;
      } else {
        std::lock_guard lock(run.last_seq_mu);
        if (auto s = run.last_seq_by_profile.find(target); s != run.last_seq_by_profile.end()) prev = s->second;
      }
      // The mark only rises. With 40 known, an event of 42 passes and becomes the mark; a
      // following 41 fails the check and leaves the mark at 42. An equal `seq` passes, so a repeat
      // of the latest event is no error.
      if (seq > prev) last_seq[target] = seq;
      run.scoreboard->record_check(
          "events-ordered", seq >= prev,
          fmt::format("profile {}: the event of change {} arrived after change {}", target, seq, prev));
      // Done before the skip below, so that activities on one's own profile are acknowledged too,
      // though they produce no row.
      keep_highest(acks, m);
      if (actor == target) continue;
      const JsonValue& event = member(data, "eventId");
      const JsonValue& kind = member(data, "kind");
      const JsonValue& post = member(data, "post");
      const std::string event_id = event.is_string() ? event.as_string() : std::string();
      const std::string_view channel = channel_of(target);
      // The conflict clause makes a repeated event harmless to the table: the existing row stays,
      // with whatever status it has reached by then. Text goes through `sql_literal`, and the ids
      // are written as integers.
      inserts.push_back("INSERT INTO " + table +
                        " (event_id, profile_id, kind, actor_id, post_id, channel, status, committed_ms) VALUES (" +
                        sql_literal(event_id) + ", " + std::to_string(target) + ", " +
                        sql_literal(kind.is_string() ? kind.as_string() : std::string()) + ", " +
                        std::to_string(actor) + ", " +
                        (post.is_null() ? std::string("NULL") : std::to_string(json_i64(post))) + ", '" +
                        std::string(channel) + "', 'queued', " + std::to_string(json_i64(member(data, "committedMs"))) +
                        ") ON CONFLICT (event_id) DO NOTHING");
      // The channel record carries just what a sender uses: the id to find the row, and the commit
      // time for the latency.
      JsonObject note;
      note.set("eventId", JsonValue(event_id));
      note.set("committedMs", member(data, "committedMs"));
      JsonObject record;
      record.set("key", JsonValue("p" + std::to_string(target)));
      record.set("data", JsonValue(std::move(note)));
      per_channel[std::string(channel)].emplace_back(std::move(record));
    }
    // Comes before the acknowledgement. On failure the loop goes on without an ack and counts
    // nothing, so the batch is worked through again.
    if (!write_and_publish_notifications(*run.client, *run.run, inserts, per_channel,
                                         [&run](const std::string& c) { return run.stream("notify-" + c); })) {
      pause(run, 500ms);
      continue;
    }
    // Counts the whole batch, including activities on one's own profile, while `notifications`
    // counts just the inserts built.
    run.notified_events.fetch_add(static_cast<std::int64_t>(messages->size()));
    run.scoreboard->add(EventCounter::consumed, messages->size());
    run.scoreboard->add(EventCounter::notifications, inserts.size());
    (void)run.client->db_request("POST", "streams/" + stream + "/groups/notifier/ack", offsets_body(acks));
    // The maximum is kept because the map is shared under this lock and may already hold a higher
    // value for the profile.
    std::lock_guard lock(run.last_seq_mu);
    for (const auto& [profile, seq] : last_seq) {
      auto& kept = run.last_seq_by_profile[profile];
      kept = std::max(kept, seq);
    }
  }
}

// Works in two steps: first each message meets the simulated provider, then the delivered ones are
// marked in the table. The ack goes out last, so a failed update leaves the batch to be taken
// again.
void social_sender(std::shared_ptr<SocialRun> shared, std::string channel) {
  SocialRun& run = *shared;
  const std::string table = run.table("notifications");
  const std::string stream = run.stream("notify-" + channel);
  while (!run.stop_workers.load()) {
    const ClientResult answer = read_group(run, stream, "sender", 100);
    const JsonValue::Array* messages = next_batch(run, answer, 100ms);
    if (!messages) continue;
    std::set<std::string> blocked;
    std::vector<std::pair<std::string, std::int64_t>> delivered;  // event id, committed ms (0: none)
    std::map<std::string, std::int64_t> acks;
    for (const JsonValue& m : *messages) {
      const std::string partition = partition_key(m);
      // Once a partition is blocked, its later messages in this batch are neither delivered nor
      // added to `acks`, so this loop can't acknowledge past the blocked one.
      if (blocked.contains(partition)) continue;
      const JsonValue& data = member(m, "data");
      // One remainder in 33 counts as a provider failure, about 3 percent if the draws are even.
      if (draw() % 33 != 0) {
        const JsonValue& committed = member(data, "committedMs");
        const bool whole = committed.kind() == JsonValue::Kind::U64 || committed.kind() == JsonValue::Kind::I64;
        const JsonValue& e = member(data, "eventId");
        delivered.emplace_back(e.is_string() ? e.as_string() : std::string(),
                               whole ? std::max<std::int64_t>(json_i64(committed), 0) : 0);
        // A plain assignment, so the last delivered message of a partition sets its offset. This
        // relies on the batch listing a partition's messages in rising offset order.
        acks[partition] = offset_of(m);
        continue;
      }
      hand_back_undelivered(*run.client, *run.run, *run.scoreboard, stream, channel, m, blocked, acks);
    }
    bool marked = true;
    std::uint64_t changed = 0;
    // Updates go in groups of at most 200 ids: 450 would make 200, 200 and 50. The read above asks
    // for 100, so one pass is the normal case.
    for (std::size_t at = 0; at < delivered.size(); at += 200) {
      std::string ids;
      std::unordered_map<std::string, std::int64_t> committed;
      for (std::size_t i = at; i < std::min(delivered.size(), at + 200); ++i) {
        ids += (i > at ? ", " : "") + sql_literal(delivered[i].first);
        committed[delivered[i].first] = delivered[i].second;
      }
      // Taken once per group, so the stored `delivered_ms` and the latency recorded below rest on
      // the same instant.
      const std::uint64_t now = now_unix_ms();
      // Only the rows this update moved from queued count as delivered, and only they give a
      // latency: a message handed out again after a lost acknowledgement changes nothing.
      auto done = run.client->query_with_retry(
          "UPDATE " + table + " SET status = 'delivered', delivered_ms = " + std::to_string(now) +
          " WHERE event_id IN (" + ids + ") AND status = 'queued' RETURNING event_id");
      if (!done) {
        run.run->log("error", "orrindel", channel + ": marking delivered failed, taken again: " + done.error());
        // One failed group withholds the acks of the whole batch. Groups already marked are no
        // longer queued, so repeating them changes no rows.
        marked = false;
        break;
      }
      const auto& rows = json_rows(*done);
      changed += rows.size();
      for (const JsonValue& row : rows) {
        if (!row.is_array() || row.as_array().empty() || !row.as_array()[0].is_string()) continue;
        const std::string& id = row.as_array()[0].as_string();
        // An event without a commit time (0) gives no latency. Committed at 1000 and delivered at
        // 1250 records 250; a commit time ahead of this clock records 0.
        if (auto c = committed.find(id); c != committed.end() && c->second > 0)
          run.scoreboard->record_delivery(
              static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(now) - c->second, 0)));
      }
    }
    if (!marked) {
      pause(run, 500ms);
      continue;
    }
    run.scoreboard->add(EventCounter::delivered, changed);
    // `acks` can be empty when nothing in the batch was settled, and then no request is sent.
    if (!acks.empty())
      (void)run.client->db_request("POST", "streams/" + stream + "/groups/sender/ack", offsets_body(acks));
  }
}

// One worker goes round the dead-letter streams of the channels. A failure or an empty read on one
// channel moves on to the next.
void social_dead_letters(std::shared_ptr<SocialRun> shared) {
  SocialRun& run = *shared;
  const std::string table = run.table("notifications");
  while (!run.stop_workers.load()) {
    bool busy = false;
    for (std::string_view channel : social_channels) {
      const std::string dlq = run.stream("notify-" + std::string(channel)) + ".dlq";
      auto answer = read_group(run, dlq, "watch", 200);
      if (!answer) continue;
      const JsonValue& messages = member(*answer, "messages");
      if (!messages.is_array() || messages.as_array().empty()) continue;
      std::string ids;
      for (const JsonValue& m : messages.as_array())
        if (const JsonValue& e = member(member(m, "data"), "eventId"); e.is_string())
          ids += (ids.empty() ? "" : ", ") + sql_literal(e.as_string());
      // With no ids the `IN ()` list would be invalid SQL, so the update is skipped, yet the
      // messages are still acknowledged below.
      if (!ids.empty()) {
        // The status condition keeps a row that was already delivered from being turned to dead,
        // and makes a repeat harmless.
        auto marked = run.client->query_with_retry("UPDATE " + table + " SET status = 'dead' WHERE event_id IN (" +
                                                   ids + ") AND status = 'queued'");
        if (!marked) {
          run.run->log("error", "orrindel", "dead letters: marking dead failed, taken again: " + marked.error());
          busy = true;
          continue;
        }
      }
      std::map<std::string, std::int64_t> acks;
      for (const JsonValue& m : messages.as_array()) keep_highest(acks, m);
      (void)run.client->db_request("POST", "streams/" + dlq + "/groups/watch/ack", offsets_body(acks));
      busy = true;
    }
    // A round that found messages, or failed to mark them, is followed by the short pause; an idle
    // round by the long one.
    pause(run, busy ? 50ms : 300ms);
  }
}

// Adding to a score isn't repeatable the way the notifier's insert is, so the ids of counted likes
// are remembered in the shared set and skipped when a batch is handed out again.
void social_trending(std::shared_ptr<SocialRun> shared) {
  SocialRun& run = *shared;
  const std::string key = run.prefix + "trending";
  const std::string stream = run.stream("activity");
  while (!run.stop_workers.load()) {
    const ClientResult answer = read_group(run, stream, "trending", 500);
    const JsonValue::Array* messages = next_batch(run, answer, 150ms);
    if (!messages) continue;
    std::map<std::string, std::int64_t> acks;
    bool failed = false;
    for (const JsonValue& m : *messages) {
      const JsonValue& data = member(m, "data");
      const std::int64_t id = json_i64(member(data, "id"));
      if (const JsonValue& kind = member(data, "kind"); kind.is_string() && kind.as_string() == "like") {
        bool counted = false;
        {
          // The lock covers just the lookup, and a second one the insert, so it isn't held during
          // the cache request.
          std::lock_guard lock(run.counted_likes_mu);
          counted = run.counted_likes.contains(id);
        }
        if (!counted) {
          // Adds 1 to the post's score in the sorted set: a like of post 17 sends ZINCRBY, the
          // key, 1 and 17.
          JsonValue::Array args;
          for (std::string w :
               {std::string("ZINCRBY"), key, std::string("1"), std::to_string(json_i64(member(data, "post")))})
            args.emplace_back(std::move(w));
          JsonObject body;
          body.set("args", JsonValue(std::move(args)));
          if (auto done = run.client->db_request("POST", "cache/command", JsonValue(std::move(body))); !done) {
            failed = true;
            break;
          }
          std::lock_guard lock(run.counted_likes_mu);
          // Recorded only after the cache accepted the command, so a like that failed is tried
          // again.
          run.counted_likes.insert(id);
        }
      }
      // Activities other than likes, and likes counted before, are acknowledged too.
      keep_highest(acks, m);
    }
    // No ack is sent after a failure, even for the messages before it. If likes 1 to 3 were
    // counted and 4 failed, the next read skips 1 to 3 and tries 4 again.
    if (failed) {
      pause(run, 500ms);
      continue;
    }
    (void)run.client->db_request("POST", "streams/" + stream + "/groups/trending/ack", offsets_body(acks));
  }
}

}  // namespace tarvik::server::social
