#include "tarvik-stream/group.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace tarvik::stream {

using namespace std::chrono_literals;
using K = StreamError::Kind;

const char* group_state_name(GroupState s) {
  switch (s) {
    case GroupState::Empty: return "Empty";
    case GroupState::PreparingRebalance: return "PreparingRebalance";
    case GroupState::CompletingRebalance: return "CompletingRebalance";
    case GroupState::Stable: return "Stable";
  }
  return "Empty";
}

StreamResult<void> check_group_id(std::string_view group_id) {
  if (group_id.empty() || group_id.size() > 255 || group_id.find('\0') != std::string_view::npos)
    return std::unexpected(StreamError(K::INVALID_GROUP_ID, std::string(group_id)));
  return {};
}

const Bytes* ConsumerGroup::metadata_for_protocol(const GroupMember& m) const {
  if (!protocol) return nullptr;
  for (const auto& p : m.protocols)
    if (p.name == *protocol) return &p.metadata;
  // An HTTP member's one subscription stands whatever protocol the Kafka members chose.
  if (m.format == MemberFormat::json && !m.protocols.empty()) return &m.protocols.front().metadata;
  return nullptr;
}

bool ConsumerGroup::complete_rebalance(MonoTime now) {
  if (state != GroupState::PreparingRebalance) return true;
  bool waiting = std::any_of(members.begin(), members.end(),
                             [](const auto& e) { return !e.second.pending() && !e.second.joined; });
  if (waiting && (!rebalance_deadline || now < *rebalance_deadline)) return false;
  std::erase_if(members, [](const auto& e) { return !e.second.pending() && !e.second.joined; });
  ++generation;
  std::vector<const GroupMember*> joined;
  for (const auto& [id, m] : members)
    if (m.joined) joined.push_back(&m);
  protocol.reset();
  // HTTP members take their share in whatever protocol the Kafka members agree on, and a Kafka
  // leader assigns with the protocol's name (kafkajs looks its assigner up by it): the Kafka
  // members choose, and a round of HTTP members alone keeps theirs.
  std::vector<const GroupMember*> choosers;
  for (const GroupMember* m : joined)
    if (m->format == MemberFormat::consumer_protocol) choosers.push_back(m);
  if (choosers.empty()) choosers = joined;
  if (!choosers.empty()) {
    for (const auto& p : choosers.front()->protocols) {
      bool everyone = std::all_of(choosers.begin(), choosers.end(), [&](const GroupMember* m) {
        return std::any_of(m->protocols.begin(), m->protocols.end(), [&](const auto& q) { return q.name == p.name; });
      });
      if (everyone) {
        protocol = p.name;
        break;
      }
    }
  }
  // The leader of a round the clients assign computes the assignment in the client; an HTTP
  // member never does, so it never leads such a round. A round with no Kafka member in it is
  // assigned by the server, or it would wait for a leader's SyncGroup that never comes.
  auto kafka_member = std::find_if(joined.begin(), joined.end(), [](const GroupMember* m) {
    return m->format == MemberFormat::consumer_protocol;
  });
  assigned_by_server = server_assigned || (!joined.empty() && kafka_member == joined.end());
  const GroupMember* lead = joined.empty() ? nullptr : assigned_by_server ? joined.front() : *kafka_member;
  leader = lead ? std::optional<std::string>(lead->member_id) : std::nullopt;
  state = joined.empty() ? GroupState::Empty : GroupState::CompletingRebalance;
  rebalance_deadline.reset();
  if (assigned_by_server) {
    std::vector<std::pair<std::string, Subscription>> subs;
    for (const auto& [id, m] : members)
      if (!m.pending()) subs.emplace_back(id, m.subscription);
    auto result = assign_subscriptions(subs);
    for (auto& [id, m] : members) {
      if (!m.joined) continue;
      auto it = result.find(id);
      const TopicAssignment none;
      const TopicAssignment& mine = it == result.end() ? none : it->second;
      if (m.format == MemberFormat::json) {
        std::string json = assignment_json(mine);
        m.assignment.assign(json.begin(), json.end());
      } else {
        m.assignment = consumer_assignment_bytes(mine);
      }
    }
    state = GroupState::Stable;
  }
  wake_up->signal();
  return true;
}

void ConsumerGroup::begin_rebalance(MonoTime now) {
  bool any = std::any_of(members.begin(), members.end(), [](const auto& e) { return !e.second.pending(); });
  if (any) {
    state = GroupState::PreparingRebalance;
    std::chrono::nanoseconds longest{0};
    for (auto& [id, m] : members) {
      m.joined = false;
      longest = std::max(longest, m.rebalance_timeout);
    }
    rebalance_deadline = now + longest;
  } else {
    state = GroupState::Empty;
    leader.reset();
    protocol.reset();
    rebalance_deadline.reset();
  }
  wake_up->signal();
}

JoinResult ConsumerGroup::join_result(const std::string& member_id) const {
  JoinResult r;
  r.leader = leader.value_or("");
  r.member_id = member_id;
  auto self = members.find(member_id);
  const bool reads_binary = self == members.end() || self->second.format == MemberFormat::consumer_protocol;
  for (const auto& [id, m] : members) {
    if (!m.joined) continue;
    const Bytes* md = metadata_for_protocol(m);
    // A Kafka leader reads every subscription in the consumer protocol's layout.
    if (md && reads_binary && m.format == MemberFormat::json)
      r.members.push_back({id, m.group_instance_id, consumer_subscription_bytes(m.subscription)});
    else
      r.members.push_back({id, m.group_instance_id, md ? *md : Bytes{}});
  }
  r.protocol_type = protocol_type;
  r.protocol = protocol;
  r.generation = generation;
  return r;
}

// client id, wall-clock nanoseconds, sequence. Member ids travel as INT16-length strings, so the
// client id part is cut to keep the whole id within 32,767 bytes (never inside a UTF-8 sequence).
std::string GroupCoordinator::new_member_id(const std::string& client_id) {
  std::uint64_t seq;
  {
    std::lock_guard lock(seq_mu_);
    seq = ++member_seq_;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t wall = ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
  std::string tail = fmt::format("-{}-{}", wall, seq);
  std::size_t room = 32767 - tail.size();
  std::string head = client_id;
  if (head.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head.resize(cut);
  }
  return head + tail;
}

JoinOutcome GroupCoordinator::join(JoinRequest req) {
  TARVIK_TRY(check_group_id(req.group_id));
  if (req.session_timeout < 6s || req.session_timeout > 1800s)
    return std::unexpected(StreamError(K::INVALID_SESSION_TIMEOUT));
  std::lock_guard lock(groups_mu_);
  auto [git, created] = groups_.try_emplace(req.group_id);
  ConsumerGroup& g = git->second;
  if (created) {
    g.group_id = req.group_id;
    g.server_assigned = req.server_assigned;
  }
  if (g.protocol_type && *g.protocol_type != req.protocol_type && !g.members.empty())
    return std::unexpected(StreamError(K::INCONSISTENT_GROUP_PROTOCOL));
  if (req.group_instance_id) {
    for (const auto& [id, m] : g.members)
      if (m.group_instance_id == req.group_instance_id) {
        req.member_id = id;
        break;
      }
  }
  MonoTime now = clock_();
  bool fresh = false;
  if (req.member_id.empty()) {
    req.member_id = new_member_id(req.client_id);
    if (req.member_id_required) {
      GroupMember p;
      p.member_id = req.member_id;
      p.client_id = req.client_id;
      p.client_host = req.client_host;
      p.group_instance_id = req.group_instance_id;
      p.session_timeout = req.session_timeout;
      p.rebalance_timeout = req.rebalance_timeout;
      p.last_contact = now;
      g.members.emplace(req.member_id, std::move(p));
      return std::unexpected(StreamError(K::MEMBER_ID_REQUIRED, req.member_id));
    }
    fresh = true;
  } else if (!g.members.count(req.member_id)) {
    return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  }
  // Only Kafka members must share a protocol: an HTTP member's share is made by the server or
  // handed on from a Kafka leader's assignment in any protocol's layout.
  bool any_protocols = std::any_of(g.members.begin(), g.members.end(), [](const auto& e) { return !e.second.pending(); });
  if (any_protocols && !req.server_assigned) {
    bool ok = std::any_of(req.protocols.begin(), req.protocols.end(), [&](const GroupProtocol& p) {
      return std::all_of(g.members.begin(), g.members.end(), [&](const auto& e) {
        const GroupMember& m = e.second;
        if (!m.joined || m.pending() || m.format == MemberFormat::json) return true;
        return std::any_of(m.protocols.begin(), m.protocols.end(), [&](const auto& q) { return q.name == p.name; });
      });
    });
    if (!ok) return std::unexpected(StreamError(K::INCONSISTENT_GROUP_PROTOCOL));
  }
  g.protocol_type = req.protocol_type;
  auto [mit, inserted] = g.members.try_emplace(req.member_id);
  GroupMember& m = mit->second;
  if (inserted || fresh) {
    m.member_id = req.member_id;
    m.group_instance_id = req.group_instance_id;
  }
  const MemberFormat format = req.server_assigned ? MemberFormat::json : MemberFormat::consumer_protocol;
  Subscription subscription = std::move(req.subscription);
  if (format == MemberFormat::json)
    subscription = req.protocols.empty() ? Subscription{}
                                         : read_json_subscription(req.protocols.front().metadata).value_or(Subscription{});
  // The same metadata over topics whose partition count has changed needs a new assignment too.
  const bool same = m.protocols == req.protocols && m.subscription == subscription && m.format == format;
  bool unchanged = !m.protocols.empty() && same && m.joined;
  bool changed = !same || g.state == GroupState::Empty || g.state == GroupState::PreparingRebalance;
  m.protocols = std::move(req.protocols);
  m.format = format;
  m.subscription = std::move(subscription);
  m.session_timeout = req.session_timeout;
  m.rebalance_timeout = req.rebalance_timeout;
  m.client_id = req.client_id;
  m.client_host = req.client_host;
  m.last_contact = now;
  m.joined = true;

  auto answer = [&](bool done) -> JoinOutcome {
    if (done) return g.join_result(m.member_id);
    return g.pending(m.member_id);
  };
  if (unchanged) {
    if (g.state == GroupState::PreparingRebalance) return answer(g.complete_rebalance(now));
    return answer(true);
  }
  if (!changed && g.state == GroupState::Stable &&
      std::all_of(g.members.begin(), g.members.end(),
                  [](const auto& e) { return e.second.pending() || e.second.joined; }))
    return answer(true);
  if (g.state != GroupState::PreparingRebalance) {
    g.state = GroupState::PreparingRebalance;
    std::chrono::nanoseconds longest{0};
    for (auto& [id, other] : g.members) {
      other.joined = id == m.member_id;
      longest = std::max(longest, other.rebalance_timeout);
    }
    g.rebalance_deadline = now + (g.generation == 0 ? std::chrono::nanoseconds(500ms) : longest);
  }
  return answer(g.complete_rebalance(now));
}

// A waiting join is answered by the round it joined. When that round has completed and another
// member's join began the next one before this caller asked again, the caller no longer counts
// as joined in the new round; waiting on would let the new round's deadline drop a member whose
// request is still open. It is answered instead, and its sync meets the rebalance and rejoins.
JoinOutcome GroupCoordinator::poll_join(const std::string& group_id, const std::string& member_id,
                                        std::int32_t waited_in) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end() || !git->second.members.count(member_id))
    return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  ConsumerGroup& g = git->second;
  if (g.state == GroupState::PreparingRebalance && g.generation == waited_in && !g.complete_rebalance(clock_()))
    return g.pending(member_id);
  return g.join_result(member_id);
}

SyncOutcome GroupCoordinator::sync(const std::string& group_id, std::int32_t generation,
                                   const std::string& member_id,
                                   std::vector<std::pair<std::string, Bytes>> assignments) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end() || !git->second.members.count(member_id))
    return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  ConsumerGroup& g = git->second;
  if (generation != g.generation) return std::unexpected(StreamError(K::ILLEGAL_GENERATION));
  if (g.state == GroupState::Empty) return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  if (g.state == GroupState::PreparingRebalance) return std::unexpected(StreamError(K::REBALANCE_IN_PROGRESS));
  if (g.leader == member_id && !assignments.empty() && !g.assigned_by_server) {
    for (auto& [id, bytes] : assignments) {
      auto it = g.members.find(id);
      if (it == g.members.end()) continue;
      if (it->second.format == MemberFormat::json) {
        // An HTTP member reads its share as JSON; the leader wrote the consumer protocol's.
        std::string json = assignment_json(held_partitions(decode_member_assignment(bytes, false)));
        it->second.assignment.assign(json.begin(), json.end());
      } else {
        it->second.assignment = std::move(bytes);
      }
    }
    g.state = GroupState::Stable;
    g.wake_up->signal();
  }
  if (g.state == GroupState::Stable) {
    GroupMember& m = g.members.at(member_id);
    m.last_contact = clock_();
    return m.assignment;
  }
  return g.pending(member_id);
}

StreamResult<void> GroupCoordinator::heartbeat(const std::string& group_id, std::int32_t generation,
                                               const std::string& member_id) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end()) return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  ConsumerGroup& g = git->second;
  auto mit = g.members.find(member_id);
  if (mit == g.members.end()) return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  mit->second.last_contact = clock_();
  if (generation != g.generation) return std::unexpected(StreamError(K::ILLEGAL_GENERATION));
  switch (g.state) {
    case GroupState::Empty: return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
    case GroupState::PreparingRebalance:
    case GroupState::CompletingRebalance: return std::unexpected(StreamError(K::REBALANCE_IN_PROGRESS));
    case GroupState::Stable: return {};
  }
  return {};
}

StreamResult<std::vector<std::optional<StreamError>>> GroupCoordinator::leave(
    const std::string& group_id, const std::vector<std::string>& member_ids) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end()) return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  ConsumerGroup& g = git->second;
  std::vector<std::optional<StreamError>> out;
  bool removed = false;
  for (const auto& id : member_ids) {
    if (g.members.erase(id)) {
      removed = true;
      out.emplace_back();
    } else {
      out.emplace_back(StreamError(K::UNKNOWN_MEMBER_ID));
    }
  }
  if (!removed) return out;
  // In a round already under way the members that rejoined stay joined: starting over would
  // make them count as missing and drop them at the deadline while their joins are still open.
  const bool others = std::any_of(g.members.begin(), g.members.end(), [](const auto& e) { return !e.second.pending(); });
  if (g.state == GroupState::PreparingRebalance && others)
    g.complete_rebalance(clock_());
  else
    g.begin_rebalance(clock_());
  return out;
}

void GroupCoordinator::drop_member(const std::string& group_id, const std::string& member_id) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end()) return;
  ConsumerGroup& g = git->second;
  auto mit = g.members.find(member_id);
  if (mit == g.members.end()) return;
  const bool took_part = !mit->second.pending();
  g.members.erase(mit);
  if (!took_part) return;
  const bool others = std::any_of(g.members.begin(), g.members.end(), [](const auto& e) { return !e.second.pending(); });
  if (g.state == GroupState::PreparingRebalance && others)
    g.complete_rebalance(clock_());
  else
    g.begin_rebalance(clock_());
}

StreamResult<void> GroupCoordinator::check_commit(const std::string& group_id, std::int32_t generation,
                                                  const std::string& member_id) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end()) {
    if (generation < 0 || member_id.empty()) return {};
    return std::unexpected(StreamError(K::ILLEGAL_GENERATION));
  }
  const ConsumerGroup& g = git->second;
  if (generation < 0 && member_id.empty()) {
    if (g.members.empty()) return {};
    return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  }
  if (!g.members.count(member_id)) return std::unexpected(StreamError(K::UNKNOWN_MEMBER_ID));
  if (generation != g.generation) return std::unexpected(StreamError(K::ILLEGAL_GENERATION));
  // A member keeps its partitions until it rejoins, and clients commit what they have read
  // just as a rebalance begins: refused then, those offsets are lost (the records are read
  // again by the next owner) and some clients give up their member id and join as a new
  // member, which holds the round until the old id's session lapses. Once the round's joins
  // are done the generation is new and its shares are not handed out yet.
  if (g.state == GroupState::CompletingRebalance) return std::unexpected(StreamError(K::REBALANCE_IN_PROGRESS));
  return {};
}

std::optional<GroupDescription> GroupCoordinator::describe(const std::string& group_id) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end()) return std::nullopt;
  const ConsumerGroup& g = git->second;
  GroupDescription d;
  d.group_id = g.group_id;
  d.state = group_state_name(g.state);
  d.protocol_type = g.protocol_type.value_or("");
  d.protocol = g.protocol.value_or("");
  d.leader = g.leader.value_or("");
  d.generation = g.generation;
  for (const auto& [id, m] : g.members) {
    if (m.pending()) continue;
    const Bytes* md = g.metadata_for_protocol(m);
    d.members.push_back({id, m.client_id, m.client_host, md ? *md : Bytes{}, m.assignment, m.group_instance_id,
                         decode_member_assignment(m.assignment, m.format == MemberFormat::json), m.format});
  }
  return d;
}

std::vector<std::string> GroupCoordinator::list() {
  std::lock_guard lock(groups_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, g] : groups_) ids.push_back(id);
  return ids;
}

StreamResult<void> GroupCoordinator::remove(const std::string& group_id) {
  std::lock_guard lock(groups_mu_);
  auto git = groups_.find(group_id);
  if (git == groups_.end()) return {};
  const auto& ms = git->second.members;
  if (std::any_of(ms.begin(), ms.end(), [](const auto& e) { return !e.second.pending(); }))
    return std::unexpected(StreamError(K::NON_EMPTY_GROUP, group_id));
  groups_.erase(git);
  return {};
}

void GroupCoordinator::expire_sessions() {
  std::lock_guard lock(groups_mu_);
  MonoTime now = clock_();
  auto elapsed = [&](const GroupMember& m) {
    return now > m.last_contact ? now - m.last_contact : MonoClock::duration::zero();
  };
  for (auto& [gid, g] : groups_) {
    std::erase_if(g.members, [&](const auto& e) { return e.second.pending() && elapsed(e.second) > 30s; });
    std::size_t before = g.members.size();
    std::erase_if(g.members, [&](const auto& e) {
      const GroupMember& m = e.second;
      if (m.pending()) return false;
      if (g.state == GroupState::PreparingRebalance && m.joined) return false;
      return elapsed(m) > m.session_timeout + 1s;
    });
    if (g.members.size() != before && g.state != GroupState::PreparingRebalance) g.begin_rebalance(now);
    if (g.state == GroupState::PreparingRebalance) g.complete_rebalance(now);
  }
  std::erase_if(groups_, [](const auto& e) {
    const ConsumerGroup& g = e.second;
    return g.members.empty() && g.state == GroupState::Empty && g.generation == 0;
  });
}

}  // namespace tarvik::stream
