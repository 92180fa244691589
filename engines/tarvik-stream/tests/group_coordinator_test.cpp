#include <gtest/gtest.h>

#include "tarvik-stream/group.hpp"
#include "test_bytes.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using namespace std::chrono_literals;
using K = StreamError::Kind;

namespace {

struct GroupTest : ::testing::Test {
  MonoTime now = MonoTime{} + 1000s;
  GroupCoordinator c{[this] { return now; }};

  JoinRequest req(std::string member, std::vector<std::string> protocols = {"range"}) {
    JoinRequest r;
    r.group_id = "g";
    r.member_id = std::move(member);
    r.client_id = "cli";
    r.client_host = "10.0.0.1";
    r.session_timeout = 10s;
    r.rebalance_timeout = 20s;
    r.protocol_type = "consumer";
    for (auto& p : protocols) r.protocols.push_back({p, bytes("md-" + p)});
    return r;
  }
  static const JoinResult& done(const JoinOutcome& o) {
    EXPECT_TRUE(o) << o.error().fmt();
    EXPECT_TRUE(std::holds_alternative<JoinResult>(*o));
    return std::get<JoinResult>(*o);
  }
  static bool pending(const JoinOutcome& o) { return o && std::holds_alternative<GroupPending>(*o); }
  std::string first_member() {
    auto r = done(c.join(req("")));
    return r.member_id;
  }
};

}  // namespace

TEST_F(GroupTest, JoinChecks) {
  for (auto t : {5999ms, 1800001ms}) {
    auto r = req("");
    r.session_timeout = t;
    EXPECT_EQ(c.join(r).error().kind(), K::INVALID_SESSION_TIMEOUT);
  }
  for (auto t : {6000ms, 1800000ms}) {
    auto r = req("");
    r.group_id = "ok" + std::to_string(t.count());
    r.session_timeout = t;
    EXPECT_TRUE(c.join(r)) << t.count();
  }
  for (std::string id : {std::string(256, 'x'), std::string(), std::string("a\0b", 3)}) {
    auto r = req("");
    r.group_id = id;
    auto o = c.join(r);
    EXPECT_EQ(o.error().kind(), K::INVALID_GROUP_ID);
    EXPECT_EQ(o.error().fmt(), "invalid group id '" + id + "'");
    EXPECT_FALSE(c.describe(id));
  }
  EXPECT_EQ(c.join(req("nobody")).error().kind(), K::UNKNOWN_MEMBER_ID);
}

TEST_F(GroupTest, MemberIdRequiredThenRejoin) {
  auto r = req("");
  r.member_id_required = true;
  auto o = c.join(r);
  ASSERT_EQ(o.error().kind(), K::MEMBER_ID_REQUIRED);
  std::string id = o.error().text();
  EXPECT_TRUE(id.starts_with("cli-"));
  EXPECT_TRUE(id.ends_with("-1"));
  auto d = c.describe("g");
  EXPECT_EQ(d->state, "Empty");
  EXPECT_TRUE(d->members.empty());

  auto res = done(c.join(req(id)));
  EXPECT_EQ(res.generation, 1);
  EXPECT_EQ(res.leader, id);
  EXPECT_EQ(c.describe("g")->state, "CompletingRebalance");
}

TEST_F(GroupTest, LongClientIdStillFitsTheWire) {
  auto r = req("");
  r.client_id = std::string(32767, 'c');
  auto res = done(c.join(r));
  EXPECT_LE(res.member_id.size(), 32767u);
}

TEST_F(GroupTest, RebalanceWithTwoMembersAndSync) {
  std::string a = first_member();
  ASSERT_TRUE(c.sync("g", 1, a, {{a, bytes("A")}}));
  EXPECT_EQ(c.describe("g")->state, "Stable");

  auto joinb = c.join(req(""));
  ASSERT_TRUE(pending(joinb));
  EXPECT_EQ(c.heartbeat("g", 1, a).error().kind(), K::REBALANCE_IN_PROGRESS);
  auto resa = done(c.join(req(a)));
  EXPECT_EQ(resa.generation, 2);
  EXPECT_EQ(resa.leader, a);  // "cli-...-1" sorts before "cli-...-2"
  ASSERT_EQ(resa.members.size(), 2u);
  std::string b = resa.members[1].member_id;
  EXPECT_EQ(resa.members[1].metadata, bytes("md-range"));
  auto resb = done(c.poll_join("g", b, 1));
  EXPECT_EQ(resb.generation, 2);

  // A follower's sync waits for the leader's.
  auto fs = c.sync("g", 2, b, {});
  ASSERT_TRUE(fs && std::holds_alternative<GroupPending>(*fs));
  auto wake = std::get<GroupPending>(*fs);
  ASSERT_TRUE(c.sync("g", 2, a, {{a, bytes("A2")}, {b, bytes("B2")}, {"ghost", bytes("x")}}));
  EXPECT_NE(wake.wake->generation(), wake.seen);
  EXPECT_EQ(std::get<Bytes>(*c.sync("g", 2, b, {})), bytes("B2"));
  EXPECT_EQ(c.sync("g", 1, b, {}).error().kind(), K::ILLEGAL_GENERATION);
  EXPECT_TRUE(c.heartbeat("g", 2, b));

  // Stale generation still refreshes the session.
  now += 9s;
  EXPECT_EQ(c.heartbeat("g", 1, b).error().kind(), K::ILLEGAL_GENERATION);
  now += 9s;
  c.expire_sessions();  // a silent for 18 s, b for 9 s
  auto d = c.describe("g");
  EXPECT_EQ(d->state, "PreparingRebalance");
  ASSERT_EQ(d->members.size(), 1u);
  EXPECT_EQ(d->members[0].member_id, b);
}

TEST_F(GroupTest, ProtocolSelectionAndChecks) {
  auto one = req("", {"A", "B"});
  std::string a = done(c.join(one)).member_id;
  auto two = req("", {"B"});
  auto o = c.join(two);
  ASSERT_TRUE(pending(o));
  EXPECT_EQ(c.join(req("", {"C"})).error().kind(), K::INCONSISTENT_GROUP_PROTOCOL);
  auto other_type = req("", {"B"});
  other_type.protocol_type = "connect";
  EXPECT_EQ(c.join(other_type).error().kind(), K::INCONSISTENT_GROUP_PROTOCOL);
  auto res = done(c.join(req(a, {"A", "B"})));
  EXPECT_EQ(res.protocol, "B");
}

TEST_F(GroupTest, StaticMemberKeepsItsId) {
  auto r = req("");
  r.group_instance_id = "static-1";
  std::string id = done(c.join(r)).member_id;
  auto again = req("some-other-id");
  again.group_instance_id = "static-1";
  EXPECT_EQ(done(c.join(again)).member_id, id);
}

TEST_F(GroupTest, DeadlineDropsMembersThatDidNotRejoin) {
  std::string a = first_member();
  ASSERT_TRUE(c.sync("g", 1, a, {{a, {}}}));
  ASSERT_TRUE(pending(c.join(req(""))));  // b joins, a must rejoin within 20 s
  now += 21s;
  c.expire_sessions();
  auto d = c.describe("g");
  EXPECT_EQ(d->generation, 2);
  ASSERT_EQ(d->members.size(), 1u);
  EXPECT_NE(d->members[0].member_id, a);
  EXPECT_EQ(d->state, "CompletingRebalance");
}

// A member that leaves while the others are rejoining must not undo their joins: the round
// ends at once with those who are left instead of waiting out the deadline and dropping them.
TEST_F(GroupTest, LeaveDuringRebalanceKeepsJoinedMembers) {
  std::string a = first_member();
  ASSERT_TRUE(c.sync("g", 1, a, {{a, {}}}));
  auto jb = c.join(req(""));  // b joins, a must rejoin
  ASSERT_TRUE(pending(jb));
  std::string b = std::get<GroupPending>(*jb).member_id;
  ASSERT_TRUE(c.leave("g", {a}));
  auto r = done(c.poll_join("g", b, 1));
  EXPECT_EQ(r.generation, 2);
  EXPECT_EQ(r.leader, b);
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(c.describe("g")->state, "CompletingRebalance");
}

TEST_F(GroupTest, LeaveAndDelete) {
  std::string a = first_member();
  auto r = c.leave("g", {a, "ghost"});
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0]);
  EXPECT_EQ((*r)[1]->kind(), K::UNKNOWN_MEMBER_ID);
  auto d = c.describe("g");
  EXPECT_EQ(d->state, "Empty");
  EXPECT_EQ(d->generation, 1);
  EXPECT_EQ(d->leader, "");
  EXPECT_EQ(c.leave("nope", {a}).error().kind(), K::UNKNOWN_MEMBER_ID);

  // An emptied group of generation 1 stays; one that never got going goes.
  EXPECT_EQ(c.join(req("unknown-member")).error().kind(), K::UNKNOWN_MEMBER_ID);
  auto other = req("x");
  other.group_id = "never";
  c.join(other);
  c.expire_sessions();
  EXPECT_TRUE(c.describe("g"));
  EXPECT_FALSE(c.describe("never"));

  first_member();
  EXPECT_EQ(c.remove("g").error().fmt(), "group 'g' still has members");
  EXPECT_TRUE(c.remove("absent"));
}

TEST_F(GroupTest, SessionExpiryBoundaries) {
  auto r = req("");
  r.session_timeout = 6s;
  std::string a = done(c.join(r)).member_id;
  ASSERT_TRUE(c.sync("g", 1, a, {{a, {}}}));
  now += 7s;
  c.expire_sessions();
  EXPECT_EQ(c.describe("g")->members.size(), 1u);
  now += 500ms;
  c.expire_sessions();
  EXPECT_EQ(c.describe("g")->members.size(), 0u);

  auto p = req("");
  p.group_id = "p";
  p.member_id_required = true;
  c.join(p);
  now += 30s;
  c.expire_sessions();
  EXPECT_TRUE(c.describe("p"));
  now += 500ms;
  c.expire_sessions();
  EXPECT_FALSE(c.describe("p"));
}

TEST_F(GroupTest, CheckCommit) {
  EXPECT_TRUE(c.check_commit("g", -1, ""));
  EXPECT_EQ(c.check_commit("g", 3, "m").error().kind(), K::ILLEGAL_GENERATION);
  std::string a = first_member();
  EXPECT_EQ(c.check_commit("g", -1, "").error().kind(), K::UNKNOWN_MEMBER_ID);
  // Joined, but the new generation has no shares until the sync hands them out.
  EXPECT_EQ(c.check_commit("g", 1, a).error().kind(), K::REBALANCE_IN_PROGRESS);
  ASSERT_TRUE(c.sync("g", 1, a, {{a, bytes("A")}}));
  EXPECT_TRUE(c.check_commit("g", 1, a));
  EXPECT_EQ(c.check_commit("g", 2, a).error().kind(), K::ILLEGAL_GENERATION);
}

// Through a rebalance: the old generation still commits while members rejoin (kafka-python
// commits then, and on a refusal drops its member id and joins again as a stranger); once
// the joins are done the new generation waits for its shares before it commits.
TEST_F(GroupTest, CommitsDuringARebalance) {
  std::string a = first_member();
  ASSERT_TRUE(c.sync("g", 1, a, {{a, bytes("A")}}));
  ASSERT_TRUE(pending(c.join(req(""))));
  EXPECT_EQ(c.describe("g")->state, "PreparingRebalance");
  EXPECT_TRUE(c.check_commit("g", 1, a));
  EXPECT_EQ(c.check_commit("g", 1, "nobody").error().kind(), K::UNKNOWN_MEMBER_ID);

  auto joined = done(c.join(req(a)));
  ASSERT_EQ(joined.generation, 2);
  EXPECT_EQ(c.describe("g")->state, "CompletingRebalance");
  EXPECT_EQ(c.check_commit("g", 1, a).error().kind(), K::ILLEGAL_GENERATION);
  EXPECT_EQ(c.check_commit("g", 2, a).error().kind(), K::REBALANCE_IN_PROGRESS);
  ASSERT_TRUE(c.sync("g", 2, a, {{a, bytes("A2")}, {joined.members[1].member_id, bytes("B2")}}));
  EXPECT_TRUE(c.check_commit("g", 2, a));
}

TEST_F(GroupTest, ServerAssignedGroupsAreStableAtOnce) {
  auto sub = [](std::string json) {
    JoinRequest r;
    r.group_id = "h";
    r.client_id = "http";
    r.client_host = "http";
    r.session_timeout = 10s;
    r.rebalance_timeout = 10s;
    r.protocol_type = "consumer";
    r.protocols = {{"range", bytes(json)}};
    r.server_assigned = true;
    return r;
  };
  auto res = done(c.join(sub(R"({"topics":[["orders",2],["audit",1]]})")));
  auto d = c.describe("h");
  EXPECT_EQ(d->state, "Stable");
  ASSERT_EQ(d->members.size(), 1u);
  EXPECT_EQ(d->members[0].assignment, bytes(R"({"audit":[0],"orders":[0,1]})"));
  EXPECT_EQ(d->members[0].partitions.at("orders"), (std::vector<std::int32_t>{0, 1}));
}

// A first join waits in one round; the round completes, and a newcomer begins the next before
// the waiter asks again. The waiter is answered with the round it joined and rejoins when its
// sync meets the new rebalance; the new round's deadline never drops it while it still waits.
TEST_F(GroupTest, AWaitingJoinIsAnsweredByTheRoundItJoined) {
  auto sub = [this](std::string member) {
    JoinRequest r = req(std::move(member));
    r.protocols = {{"range", bytes(R"({"topics":[["t",4]]})")}};
    r.server_assigned = true;
    return r;
  };
  const std::string a = done(c.join(sub(""))).member_id;
  auto waiting = c.join(sub(""));
  ASSERT_TRUE(pending(waiting));
  const GroupPending x = std::get<GroupPending>(*waiting);
  EXPECT_EQ(x.generation, 1);
  EXPECT_EQ(done(c.join(sub(a))).generation, 2);  // a rejoins: the round with x completes
  ASSERT_TRUE(pending(c.join(sub(""))));          // z begins the next round before x asks again

  now += 21s;  // past the new round's deadline: still x is answered, not forgotten
  auto answered = c.poll_join("g", x.member_id, x.generation);
  ASSERT_TRUE(answered && std::holds_alternative<JoinResult>(*answered));
  EXPECT_EQ(std::get<JoinResult>(*answered).generation, 2);
  EXPECT_EQ(std::get<JoinResult>(*answered).member_id, x.member_id);
  EXPECT_EQ(c.sync("g", 2, x.member_id, {}).error().kind(), K::REBALANCE_IN_PROGRESS);

  // x rejoins; a, silent past the deadline, is dropped and the round completes with x and z.
  EXPECT_EQ(done(c.join(sub(x.member_id))).generation, 3);
  auto d = c.describe("g");
  ASSERT_EQ(d->members.size(), 2u);
  EXPECT_EQ(d->members[0].member_id, x.member_id);
  EXPECT_EQ(d->members[0].partitions.at("t"), (std::vector<std::int32_t>{0, 1}));

  // A join that still waits in its own round stays pending.
  auto next = c.join(sub(""));
  ASSERT_TRUE(pending(next));
  const GroupPending w = std::get<GroupPending>(*next);
  EXPECT_TRUE(pending(c.poll_join("g", w.member_id, w.generation)));
}

TEST(AssignmentTest, RangePerTopic) {
  auto s = [](const char* j) { return bytes(j); };
  auto r = assign_partitions({{"a", s(R"({"topics":[["t",5]]})")},
                              {"b", s(R"([[["t",5]]])")},
                              {"c", s(R"({"x":1,"topics":[["t",5]]})")},
                              {"d", s(R"({"topics":[["t",-1]]})")},
                              {"e", s(R"({"topics":[["t"]]})")},
                              {"f", s("")}});
  EXPECT_EQ(r["a"]["t"], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(r["b"]["t"], (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(r["c"]["t"], (std::vector<std::uint32_t>{4}));
  EXPECT_FALSE(r.count("d") || r.count("e") || r.count("f"));

  auto few = assign_partitions({{"m9", s(R"({"topics":[["t",2]]})")}, {"m10", s(R"({"topics":[["t",2]]})")},
                                {"B", s(R"({"topics":[["t",2]]})")}});
  EXPECT_EQ(few["B"]["t"], (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(few["m10"]["t"], (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(assignment_json(few["m9"]), R"({"t":[]})");
  EXPECT_EQ(assignment_json({}), "{}");
}

TEST(AssignmentTest, DifferentCountsNeverShareAPartition) {
  auto r = assign_partitions({{"a", bytes(R"({"topics":[["t",3]]})")}, {"b", bytes(R"({"topics":[["t",4]]})")}});
  EXPECT_EQ(r["a"]["t"], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(r["b"]["t"], (std::vector<std::uint32_t>{2, 3}));
}

TEST(AssignmentTest, DecodeKafkaLayout) {
  // version 0, two topics: "a" [0,1], "b" cut after one partition.
  Bytes full = hex("00 00 00 00 00 02 00 01 61 00 00 00 02 00 00 00 00 00 00 00 01 00 01 62 00 00 00 03 00 00 00 07 00 00");
  auto m = decode_member_assignment(full, false);
  EXPECT_EQ(m["a"], (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(m["b"], (std::vector<std::int32_t>{7}));
  EXPECT_TRUE(decode_member_assignment(hex("00 00 00 00 01"), false).empty());
  EXPECT_TRUE(decode_member_assignment(hex("00 00 ff ff ff ff"), false).empty());
  EXPECT_TRUE(decode_member_assignment(bytes("not json"), true).empty());
}
