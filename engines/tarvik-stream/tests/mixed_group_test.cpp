// HTTP and Kafka members in one consumer group: each reads its subscription and its share in
// its own form, and only a Kafka member ever leads a round the clients assign.

#include <gtest/gtest.h>

#include "tarvik-stream/group.hpp"
#include "test_bytes.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using namespace std::chrono_literals;
using K = StreamError::Kind;

namespace {

using Partitions = std::map<std::string, std::vector<std::int32_t>>;

struct MixedGroupTest : ::testing::Test {
  MonoTime now = MonoTime{} + 1000s;
  GroupCoordinator c{[this] { return now; }};

  // Client ids decide the order of generated member ids: "a-..." sorts before "z-...".
  static JoinRequest http(std::string member, std::uint32_t partitions = 4, std::string client = "a-http") {
    JoinRequest r;
    r.group_id = "g";
    r.member_id = std::move(member);
    r.client_id = std::move(client);
    r.client_host = "http";
    r.session_timeout = 10s;
    r.rebalance_timeout = 10s;
    r.protocol_type = "consumer";
    std::string sub = R"({"topics":[["t",)" + std::to_string(partitions) + "]]}";
    r.protocols = {{"range", bytes(sub)}};
    r.server_assigned = true;
    return r;
  }
  static JoinRequest kafka(std::string member, std::uint32_t partitions = 4, std::string client = "z-kafka") {
    JoinRequest r;
    r.group_id = "g";
    r.member_id = std::move(member);
    r.client_id = std::move(client);
    r.client_host = "10.0.0.9";
    r.session_timeout = 10s;
    r.rebalance_timeout = 10s;
    r.protocol_type = "consumer";
    // What a Kafka consumer sends: version 1 with owned partitions after the user data.
    Bytes v1 = hex("00 01 00 00 00 01 00 01 74 ff ff ff ff 00 00 00 00");
    r.protocols = {{"range", v1}, {"roundrobin", v1}};
    r.subscription = {{"t", partitions}};
    return r;
  }
  static JoinResult done(const JoinOutcome& o) {
    EXPECT_TRUE(o) << o.error().fmt();
    EXPECT_TRUE(o && std::holds_alternative<JoinResult>(*o));
    return o && std::holds_alternative<JoinResult>(*o) ? std::get<JoinResult>(*o) : JoinResult{};
  }
  static GroupPending waits(const JoinOutcome& o) {
    EXPECT_TRUE(o && std::holds_alternative<GroupPending>(*o));
    return std::get<GroupPending>(*o);
  }
  Bytes share(std::int32_t generation, const std::string& member) {
    auto s = c.sync("g", generation, member, {});
    EXPECT_TRUE(s && std::holds_alternative<Bytes>(*s)) << member;
    return s && std::holds_alternative<Bytes>(*s) ? std::get<Bytes>(*s) : Bytes{};
  }
};

}  // namespace

// A Kafka consumer joins a group that HTTP members made: the server assigns both, the Kafka
// member gets the consumer protocol's layout, and a Kafka leader's own assignment is ignored.
TEST_F(MixedGroupTest, KafkaMemberInAServerAssignedGroup) {
  const std::string h = done(c.join(http(""))).member_id;
  const std::string k = waits(c.join(kafka("", 4, "0-kafka"))).member_id;  // sorts first: it leads
  const JoinResult rejoined = done(c.join(http(h)));
  EXPECT_EQ(rejoined.generation, 2);
  const JoinResult kr = done(c.poll_join("g", k, 1));
  EXPECT_EQ(kr.leader, k);
  EXPECT_EQ(kr.protocol, "range");
  // The leader reads the HTTP member's subscription in the consumer protocol's layout.
  ASSERT_EQ(kr.members.size(), 2u);
  EXPECT_EQ(kr.members[1].member_id, h);
  EXPECT_EQ(read_consumer_subscription(kr.members[1].metadata), (std::vector<std::string>{"t"}));

  EXPECT_EQ(c.describe("g")->state, "Stable");
  ASSERT_TRUE(c.sync("g", 2, k, {{k, bytes("client-made")}, {h, bytes("client-made")}}));
  const Bytes mine = share(2, k);
  EXPECT_EQ(to_hex(mine), to_hex(consumer_assignment_bytes({{"t", {0, 1}}})));
  EXPECT_EQ(decode_member_assignment(mine, false), (Partitions{{"t", {0, 1}}}));
  EXPECT_EQ(share(2, h), bytes(R"({"t":[2,3]})"));

  auto d = c.describe("g");
  EXPECT_EQ(d->members[0].partitions, (Partitions{{"t", {0, 1}}}));
  EXPECT_EQ(d->members[1].partitions, (Partitions{{"t", {2, 3}}}));
}

// HTTP members join a Kafka consumers' group: the Kafka member leads even when an HTTP id sorts
// first, the HTTP member's share arrives with the leader's sync and is read as JSON.
TEST_F(MixedGroupTest, HttpMemberInAClientAssignedGroup) {
  const std::string k = done(c.join(kafka(""))).member_id;
  ASSERT_TRUE(c.sync("g", 1, k, {{k, consumer_assignment_bytes({{"t", {0, 1, 2, 3}}})}}));
  const std::string h = waits(c.join(http(""))).member_id;
  ASSERT_LT(h, k);
  const JoinResult kr = done(c.join(kafka(k)));
  EXPECT_EQ(kr.leader, k);
  EXPECT_EQ(done(c.poll_join("g", h, 1)).leader, k);

  auto early = c.sync("g", 2, h, {});
  ASSERT_TRUE(early && std::holds_alternative<GroupPending>(*early));  // waits for the leader
  ASSERT_TRUE(c.sync("g", 2, k,
                     {{k, consumer_assignment_bytes({{"t", {0, 1, 2}}})}, {h, consumer_assignment_bytes({{"t", {3}}})}}));
  EXPECT_EQ(share(2, h), bytes(R"({"t":[3]})"));
  auto d = c.describe("g");
  EXPECT_EQ(d->members[0].member_id, h);
  EXPECT_EQ(d->members[0].partitions, (Partitions{{"t", {3}}}));
  EXPECT_EQ(d->members[1].partitions, (Partitions{{"t", {0, 1, 2}}}));

  // Once the Kafka member is gone nobody could lead: the server assigns the HTTP member.
  ASSERT_TRUE(c.leave("g", {k}));
  const JoinResult alone = done(c.join(http(h)));
  EXPECT_EQ(alone.generation, 3);
  EXPECT_EQ(c.describe("g")->state, "Stable");
  EXPECT_EQ(share(3, h), bytes(R"({"t":[0,1,2,3]})"));
}

// kafkajs names its one protocol after its assigner ("RoundRobinAssigner"), which no HTTP member
// lists. An HTTP member takes its share in whatever protocol the Kafka members agree on, so it
// joins their group, and a kafkajs member joins a group of HTTP members, in either order.
TEST_F(MixedGroupTest, HttpMembersTakeTheKafkaMembersProtocol) {
  auto kafkajs = [](std::string member) {
    JoinRequest r = kafka(std::move(member));
    r.protocols = {{"RoundRobinAssigner", hex("00 01 00 00 00 01 00 01 74 00 00 00 00")}};
    return r;
  };
  const std::string k = done(c.join(kafkajs(""))).member_id;
  ASSERT_TRUE(c.sync("g", 1, k, {{k, consumer_assignment_bytes({{"t", {0, 1, 2, 3}}})}}));
  const std::string h = waits(c.join(http(""))).member_id;
  const JoinResult kr = done(c.join(kafkajs(k)));
  EXPECT_EQ(kr.leader, k);
  EXPECT_EQ(kr.protocol, "RoundRobinAssigner");
  ASSERT_EQ(kr.members.size(), 2u);
  EXPECT_EQ(kr.members[0].member_id, h);
  EXPECT_EQ(read_consumer_subscription(kr.members[0].metadata), (std::vector<std::string>{"t"}));
  ASSERT_TRUE(c.sync("g", 2, k,
                     {{k, consumer_assignment_bytes({{"t", {0, 2}}})}, {h, consumer_assignment_bytes({{"t", {1, 3}}})}}));
  EXPECT_EQ(share(2, h), bytes(R"({"t":[1,3]})"));

  // A group that HTTP members made: the server assigns, and a kafkajs leader is told the
  // protocol it knows.
  GroupCoordinator fresh{[this] { return now; }};
  JoinRequest first = http("");
  first.group_id = "s";
  const std::string h2 = done(fresh.join(first)).member_id;
  JoinRequest joining = kafkajs("");
  joining.group_id = "s";
  joining.client_id = "0-kafkajs";  // sorts first: it leads
  const std::string k2 = waits(fresh.join(joining)).member_id;
  first.member_id = h2;
  ASSERT_EQ(done(fresh.join(first)).generation, 2);
  const JoinResult led = done(fresh.poll_join("s", k2, 1));
  EXPECT_EQ(led.leader, k2);
  EXPECT_EQ(led.protocol, "RoundRobinAssigner");
  auto mine = fresh.sync("s", 2, k2, {});
  ASSERT_TRUE(mine && std::holds_alternative<Bytes>(*mine));
  EXPECT_EQ(decode_member_assignment(std::get<Bytes>(*mine), false), (Partitions{{"t", {0, 1}}}));
}

// The same subscription over a topic whose partition count grew is a change: the rejoin starts
// a rebalance, and the new partitions are handed out.
TEST_F(MixedGroupTest, GrownTopicRebalances) {
  const std::string h = done(c.join(http(""))).member_id;
  const std::string k = waits(c.join(kafka(""))).member_id;
  ASSERT_EQ(done(c.join(http(h))).generation, 2);
  EXPECT_EQ(decode_member_assignment(share(2, k), false), (Partitions{{"t", {2, 3}}}));

  EXPECT_EQ(done(c.join(kafka(k))).generation, 2);  // nothing changed: answered at once
  EXPECT_FALSE(std::holds_alternative<JoinResult>(*c.join(kafka(k, 6))));
  EXPECT_EQ(c.heartbeat("g", 2, h).error().kind(), K::REBALANCE_IN_PROGRESS);
  ASSERT_EQ(done(c.join(http(h, 6))).generation, 3);
  EXPECT_EQ(share(3, h), bytes(R"({"t":[0,1,2]})"));
  EXPECT_EQ(decode_member_assignment(share(3, k), false), (Partitions{{"t", {3, 4, 5}}}));
}

TEST(ConsumerProtocolTest, SubscriptionsAndAssignments) {
  // Versions 0 to 3 all start with the topics; what follows them is not read.
  EXPECT_EQ(read_consumer_subscription(hex("00 00 00 00 00 02 00 01 61 00 02 62 63 ff ff ff ff")),
            (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(read_consumer_subscription(hex("00 03 00 00 00 01 00 01 61 00 00 00 00 00 00 00 00")),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(read_consumer_subscription(hex("00 00 ff ff ff ff")), std::vector<std::string>{});
  for (const char* bad : {"", "00 00 00", "00 00 00 00 00 02 00 01 61", "00 00 00 00 00 01 ff ff", "ff ff 00 00 00 00"})
    EXPECT_FALSE(read_consumer_subscription(hex(bad))) << bad;
  EXPECT_FALSE(read_json_subscription(bytes("not json")));

  EXPECT_EQ(to_hex(consumer_subscription_bytes({{"t", 3}})), "00 00 00 00 00 01 00 01 74 ff ff ff ff");
  EXPECT_EQ(to_hex(consumer_assignment_bytes({{"a", {0, 2}}, {"b", {}}})),
            "00 00 00 00 00 02 00 01 61 00 00 00 02 00 00 00 00 00 00 00 02 00 01 62 00 00 00 00 ff ff ff ff");
}
