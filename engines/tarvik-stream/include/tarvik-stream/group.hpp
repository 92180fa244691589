#pragma once

// The consumer groups of one stream log, in memory: membership, generations, the leader, the
// selected protocol, assignments and session deadlines. Nothing here is stored; after a
// restart every group starts empty and clients rejoin. One mutex guards all groups; no
// operation waits or does I/O under it. A pending outcome hands out the group's wake-up handle
// and the caller waits on it outside the lock, then asks again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik-stream/error.hpp"
#include "tarvik-stream/record.hpp"
#include "tarvik-stream/wakeup.hpp"

namespace tarvik::stream {

// Group id rule of joins and of every offset write: 1 to 255 bytes, no zero byte (INVALID_GROUP_ID).
StreamResult<void> check_group_id(std::string_view group_id);

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

enum class GroupState { Empty, PreparingRebalance, CompletingRebalance, Stable };
const char* group_state_name(GroupState s);

// The form of a member's metadata and assignment bytes. Kafka consumers speak the consumer
// protocol's binary layout; HTTP members subscribe and are assigned in JSON. One group may hold
// both: the coordinator hands every member, and the leader, the bytes in the reader's form.
enum class MemberFormat { consumer_protocol, json };

// What a member subscribes to, as the server assigns from it: (topic, partition count).
using Subscription = std::vector<std::pair<std::string, std::uint32_t>>;

struct GroupProtocol {
  std::string name;
  Bytes metadata;
  bool operator==(const GroupProtocol&) const = default;
};

struct GroupMember {
  std::string member_id;
  std::string client_id;
  std::string client_host;
  std::vector<GroupProtocol> protocols;  // empty: a pending member
  Bytes assignment;
  std::optional<std::string> group_instance_id;
  std::chrono::nanoseconds session_timeout{};
  std::chrono::nanoseconds rebalance_timeout{};
  MonoTime last_contact{};
  bool joined = false;
  MemberFormat format = MemberFormat::consumer_protocol;
  Subscription subscription;
  bool pending() const { return protocols.empty(); }
};

struct JoinMember {
  std::string member_id;
  std::optional<std::string> group_instance_id;
  Bytes metadata;
};

struct JoinResult {
  std::string leader;
  std::string member_id;
  std::vector<JoinMember> members;
  std::optional<std::string> protocol_type;
  std::optional<std::string> protocol;
  std::int32_t generation = 0;
};

// Wait on the handle, then ask again.
struct GroupPending {
  std::shared_ptr<Wakeup> wake;
  std::uint64_t seen;
  std::string member_id;       // the caller's member id as the coordinator knows it
  std::int32_t generation = 0;  // the group's generation while the join waits; its round ends it
};

using JoinOutcome = StreamResult<std::variant<GroupPending, JoinResult>>;
using SyncOutcome = StreamResult<std::variant<GroupPending, Bytes>>;

struct ConsumerGroup {
  std::string group_id;
  std::optional<std::string> protocol_type;
  std::optional<std::string> protocol;
  std::optional<std::string> leader;
  std::optional<MonoTime> rebalance_deadline;
  std::shared_ptr<Wakeup> wake_up = std::make_shared<Wakeup>();
  std::map<std::string, GroupMember> members;
  std::int32_t generation = 0;
  bool server_assigned = false;
  GroupState state = GroupState::Empty;
  // The current generation's assignment was made by the server: a leader's SyncGroup does not
  // replace it. Every round of a server-assigned group, and a round without a member that
  // speaks the consumer protocol (nobody else could lead it).
  bool assigned_by_server = false;

  bool complete_rebalance(MonoTime now);
  void begin_rebalance(MonoTime now);
  JoinResult join_result(const std::string& member_id) const;
  GroupPending pending(std::string member_id = {}) const {
    return {wake_up, wake_up->generation(), std::move(member_id), generation};
  }
  const Bytes* metadata_for_protocol(const GroupMember& m) const;
};

struct MemberDescription {
  std::string member_id;
  std::string client_id;
  std::string client_host;
  Bytes metadata;
  Bytes assignment;
  std::optional<std::string> group_instance_id;
  std::map<std::string, std::vector<std::int32_t>> partitions;
  MemberFormat format = MemberFormat::consumer_protocol;
};

struct GroupDescription {
  std::string group_id;
  std::string state;
  std::string protocol_type;
  std::string protocol;
  std::string leader;
  std::vector<MemberDescription> members;
  std::int32_t generation = 0;
};

struct JoinRequest {
  std::string group_id;
  std::string member_id;
  std::optional<std::string> group_instance_id;
  std::string client_id;
  std::string client_host;
  std::chrono::nanoseconds session_timeout{};
  std::chrono::nanoseconds rebalance_timeout{};
  std::string protocol_type;
  std::vector<GroupProtocol> protocols;
  // The topics of a Kafka member's subscription with their partition counts, resolved by the
  // caller from the stream log (the consumer protocol carries no counts). An HTTP member's
  // counts travel in its JSON metadata instead.
  Subscription subscription;
  bool member_id_required = false;
  // From the HTTP join: the member speaks JSON, and a group this join creates is assigned by
  // the server.
  bool server_assigned = false;
};

class GroupCoordinator {
 public:
  using Clock = std::function<MonoTime()>;
  explicit GroupCoordinator(Clock clock = [] { return MonoClock::now(); }) : clock_(std::move(clock)) {}

  JoinOutcome join(JoinRequest req);
  // Asks again after a pending join. `waited_in` is the generation the pending outcome carried:
  // once a rebalance has completed past it, the join is answered with the group as it is, even
  // when a newer rebalance has begun meanwhile (the member's sync is then told to rejoin).
  JoinOutcome poll_join(const std::string& group_id, const std::string& member_id, std::int32_t waited_in);
  SyncOutcome sync(const std::string& group_id, std::int32_t generation, const std::string& member_id,
                   std::vector<std::pair<std::string, Bytes>> assignments);
  StreamResult<void> heartbeat(const std::string& group_id, std::int32_t generation, const std::string& member_id);
  StreamResult<std::vector<std::optional<StreamError>>> leave(const std::string& group_id,
                                                              const std::vector<std::string>& member_ids);
  StreamResult<void> check_commit(const std::string& group_id, std::int32_t generation,
                                  const std::string& member_id);
  // Takes out a member whose connection ended because the connection's login no longer holds,
  // whether it waited for its group or not. Unlike a leave, a round that gathers joins keeps the
  // members that have joined it (a new member's repeated join does not join again) and
  // completes if it waited for that member alone; a group past its round rebalances without it.
  void drop_member(const std::string& group_id, const std::string& member_id);

  std::optional<GroupDescription> describe(const std::string& group_id);
  std::vector<std::string> list();
  StreamResult<void> remove(const std::string& group_id);  // DeleteGroups
  void expire_sessions();

 private:
  std::string new_member_id(const std::string& client_id);

  Clock clock_;
  std::mutex groups_mu_;
  std::unordered_map<std::string, ConsumerGroup> groups_;
  std::mutex seq_mu_;
  std::uint64_t member_seq_ = 0;
};

using TopicAssignment = std::map<std::string, std::vector<std::uint32_t>>;

// Range assignment per topic over (member id, subscription) in member-id order.
std::map<std::string, TopicAssignment> assign_subscriptions(const std::vector<std::pair<std::string, Subscription>>& members);
// The same over (member id, first protocol's JSON metadata); unreadable metadata subscribes to nothing.
std::map<std::string, TopicAssignment> assign_partitions(const std::vector<std::pair<std::string, Bytes>>& members);
// Compact JSON of one member's assignment, "{}" when it holds nothing.
std::string assignment_json(const TopicAssignment& topics);
std::map<std::string, std::vector<std::int32_t>> decode_member_assignment(ByteView bytes, bool server_assigned);
// A decoded assignment as partitions held: negative numbers dropped, every topic kept.
TopicAssignment held_partitions(const std::map<std::string, std::vector<std::int32_t>>& decoded);

// An HTTP member's JSON subscription: {"topics":[[name,count],...]} or [[[name,count],...]].
std::optional<Subscription> read_json_subscription(ByteView metadata);
// The topic names of a consumer protocol subscription (any version; the fields after the
// topics are not read). None when the bytes do not hold one.
std::optional<std::vector<std::string>> read_consumer_subscription(ByteView metadata);
// Version 0 of the consumer protocol's subscription and assignment, user data null.
Bytes consumer_subscription_bytes(const Subscription& topics);
Bytes consumer_assignment_bytes(const TopicAssignment& topics);

}  // namespace tarvik::stream
