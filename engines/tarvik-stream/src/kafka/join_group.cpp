// JoinGroup (API key 11, versions 0-5).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Turns the request into a JoinRequest, runs it against the coordinator and either answers or
// waits. While the join is pending nothing is written: AwaitGroup goes back with the wake handle
// and the seen value, and the same request is run again later. A join sent without a member id
// then relies on session.pending_join to find the member its first run made.
StreamResult<CaseResult> join_group(ApiContext& c) {
  std::int16_t v = c.version();
  JoinRequest req;
  req.group_id = TARVIK_TRY(c.in.read_string());
  std::int32_t session_ms = std::max<std::int32_t>(0, TARVIK_TRY(c.in.read_i32()));
  // Version 0 sends no rebalance timeout, so the session timeout serves for both; negative values
  // are raised to 0.
  std::int32_t rebalance_ms = session_ms;
  if (v >= 1) rebalance_ms = std::max<std::int32_t>(0, TARVIK_TRY(c.in.read_i32()));
  req.member_id = TARVIK_TRY(c.in.read_string());
  if (v >= 5) req.group_instance_id = TARVIK_TRY(c.in.read_nullable_string());
  req.protocol_type = TARVIK_TRY(c.in.read_string());
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = TARVIK_TRY(c.in.read_string());
    Bytes md = TARVIK_TRY(c.in.read_bytes());
    req.protocols.push_back({std::move(name), std::move(md)});
  }
  req.session_timeout = std::chrono::milliseconds(session_ms);
  req.rebalance_timeout = std::chrono::milliseconds(rebalance_ms);
  req.client_id = c.session.client_id;
  req.client_host = c.session.client_host;
  req.member_id_required = v >= 4;
  req.server_assigned = false;
  // The topics of the first subscription that reads, with the partition counts the log holds
  // now: what the server assigns from when this member shares a group with HTTP members.
  if (req.protocol_type == "consumer") {
    for (const auto& p : req.protocols) {
      auto topics = read_consumer_subscription(p.metadata);
      if (!topics) continue;
      for (auto& name : *topics) {
        auto t = c.log.topic(name);
        req.subscription.emplace_back(std::move(name), t ? t->partitions : 0);
      }
      break;
    }
  }

  GroupCoordinator& coord = c.log.coordinator();
  // Both strings are copied here because req is moved into join() below, while they are still
  // needed for the session and the answer.
  std::string group_id = req.group_id;
  std::string sent_member = req.member_id;
  auto& pending = c.session.pending_join;
  // Without a member id (versions 0-3) the first run made a member; a repeated run of the same
  // request completes that member's join rather than adding one more member each time.
  bool repeat = sent_member.empty() && pending && pending->group_id == group_id;
  // A copy, since pending is reset before this id is used in the error branch below.
  const std::string member = repeat ? pending->member_id : sent_member;
  JoinOutcome o = repeat ? coord.poll_join(group_id, pending->member_id, pending->generation)
                         : coord.join(std::move(req));
  if (o && std::holds_alternative<GroupPending>(*o)) {
    auto& p = std::get<GroupPending>(*o);
    // Only a join without an id needs this note; a client that sent its id is found again by that
    // id.
    if (sent_member.empty()) pending = KafkaSession::PendingJoin{group_id, p.member_id, p.generation};
    c.session.group_members.emplace(group_id, p.member_id);
    return outcome::AwaitGroup{p.wake, p.seen};
  }
  // The repeated join has ended, well or badly. Left in place, the note would make the next join
  // without an id poll this finished one.
  if (repeat) pending.reset();
  if (o)
    c.session.group_members.emplace(group_id, std::get<JoinResult>(*o).member_id);
  else if (o.error().kind() == StreamError::Kind::MEMBER_ID_REQUIRED)
    c.session.group_members.emplace(group_id, o.error().text());
  else if (!member.empty())
    note_group_member(c.session, group_id, member, o);

  KafkaWriter w;
  if (v >= 2) w.write_i32(0);
  if (!o) {
    w.write_i16(o.error().kafka_code());
    w.write_i32(-1);
    w.write_string("");
    w.write_string("");
    // For MEMBER_ID_REQUIRED the error text is the new member id itself, which the client must
    // send in its next join. Any other error echoes the id that came in.
    w.write_string(o.error().kind() == StreamError::Kind::MEMBER_ID_REQUIRED ? o.error().text() : sent_member);
    w.write_i32(0);
    return std::move(w).finish();
  }
  (void)c.log.register_group(group_id);
  const JoinResult& r = std::get<JoinResult>(*o);
  w.write_i16(0);
  w.write_i32(r.generation);
  w.write_string(r.protocol.value_or(""));
  w.write_string(r.leader);
  w.write_string(r.member_id);
  bool leader = r.leader == r.member_id;
  // Only the leader gets the member list with its metadata; the others get an empty array.
  w.write_array_len(leader ? r.members.size() : 0);
  if (leader) {
    for (const auto& m : r.members) {
      w.write_string(m.member_id);
      if (v >= 5) w.write_nullable_string(m.group_instance_id);
      w.write_bytes(m.metadata);
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
