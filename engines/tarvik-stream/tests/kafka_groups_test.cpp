/*
 * Runs the consumer group requests (join, sync, heartbeat, leave, describe, list, delete) and the
 * offset commit, fetch and delete requests against the fixture's session. A join yields the member
 * id and generation that later requests have to carry, so most steps in a test build on the answer
 * before them. Group state lives in the log's coordinator, not in a session, which lets a second
 * session or a direct coordinator call act as another member of the same group "g". Short answers
 * are compared as hex, longer ones read field by field.
 */
#include <fstream>

#include "kafka_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

namespace {

struct KafkaGroupsTest : KafkaFixture {
  KafkaWriter join_body(std::int16_t v, const std::string& member, std::int32_t session_ms = 10000,
                        std::optional<std::string> instance = std::nullopt) {
    KafkaWriter w;
    w.write_string("g");
    w.write_i32(session_ms);
    if (v >= 1) w.write_i32(20000);
    w.write_string(member);
    if (v >= 5) w.write_nullable_string(instance);
    w.write_string("consumer");
    w.write_i32(1);
    w.write_string("range");
    // The metadata is plain text, not an encoded subscription. It carries the member id sent in
    // this request, which is empty on a first join.
    w.write_bytes(bytes("sub-" + member));
    return w;
  }
  struct Join {
    std::int16_t error;
    std::int32_t generation;
    std::string protocol, leader, member;
    std::vector<std::string> members;
  };
  static Join read_join(const Bytes& b, std::int16_t v) {
    KafkaReader r(b);
    if (v >= 2) EXPECT_EQ(*r.read_i32(), 0);
    Join j{*r.read_i16(), *r.read_i32(), *r.read_string(), *r.read_string(), *r.read_string(), {}};
    std::size_t n = *r.read_array_len();
    for (std::size_t i = 0; i < n; ++i) {
      j.members.push_back(*r.read_string());
      if (v >= 5) r.read_nullable_string().value();
      r.read_bytes().value();
    }
    EXPECT_EQ(r.remaining(), 0u);
    return j;
  }
  // Lays out the versions before 3, which have no instance id; SyncHeartbeatLeave writes version 3
  // by hand.
  KafkaWriter sync_body(std::int32_t gen, const std::string& member,
                        std::vector<std::pair<std::string, std::string>> assignments) {
    KafkaWriter w;
    w.write_string("g");
    w.write_i32(gen);
    w.write_string(member);
    w.write_i32(static_cast<std::int32_t>(assignments.size()));
    for (auto& [m, a] : assignments) {
      w.write_string(m);
      w.write_bytes(bytes(a));
    }
    return w;
  }
  KafkaWriter member_body(std::int32_t gen, const std::string& member) {
    KafkaWriter w;
    w.write_string("g");
    w.write_i32(gen);
    w.write_string(member);
    return w;
  }
};

}  // namespace

TEST_F(KafkaGroupsTest, MemberIdRequiredFromVersionFour) {
  Join j = read_join(call(11, 4, join_body(4, "")), 4);
  // The refused join still hands out an id built from the client id. Repeating the request with
  // that id is what opens generation 1.
  EXPECT_EQ(j.error, 79);
  EXPECT_EQ(j.generation, -1);
  EXPECT_TRUE(j.member.starts_with("test-client-"));
  Join again = read_join(call(11, 4, join_body(4, j.member)), 4);
  EXPECT_EQ(again.error, 0);
  EXPECT_EQ(again.generation, 1);
  EXPECT_EQ(again.leader, j.member);
  EXPECT_EQ(again.members.size(), 1u);
}

TEST_F(KafkaGroupsTest, OldJoinsWithoutMemberIdComplete) {
  // First member, alone: answered at once.
  Join a = read_join(call(11, 3, join_body(3, "")), 3);
  ASSERT_EQ(a.error, 0);
  ASSERT_EQ(a.generation, 1);
  // The leader's sync ends the first rebalance, so the next join has to start a new one.
  KafkaWriter sync = sync_body(1, a.member, {{a.member, "A"}});
  call(14, 1, sync);
  // A second client joins without member id: its join must wait for the first to rejoin, and
  // handling the same request again must not add a third member.
  KafkaSession other("10.1.1.2", "broker.local", 9092, "tarvik-0123456789abcdef");
  other.stream_log = log;
  // The frame is built once and handled three times, with the same correlation id, no member id
  // and retry left false. The session has to recognise its waiting join, or each pass would add a
  // member.
  Bytes frame = kafka_request(11, 3, 50, "other", join_body(3, "").buffer());
  auto first = handle_kafka_request(other, frame, false);
  ASSERT_TRUE(std::holds_alternative<outcome::AwaitGroup>(first));
  auto second = handle_kafka_request(other, frame, false);
  ASSERT_TRUE(std::holds_alternative<outcome::AwaitGroup>(second));
  // The rejoin of the only other member completes generation 2. It is therefore answered at once,
  // and the third pass of the waiting request finds its answer.
  Join a2 = read_join(call(11, 3, join_body(3, a.member)), 3);
  EXPECT_EQ(a2.generation, 2);
  auto done = handle_kafka_request(other, frame, false);
  auto* r = std::get_if<outcome::Respond>(&done);
  ASSERT_NE(r, nullptr);
  Join b = read_join(Bytes(r->frame.begin() + 8, r->frame.end()), 3);
  EXPECT_EQ(b.error, 0);
  EXPECT_EQ(b.generation, 2);
  // Only the leader ("other-..." sorts first) gets the member list.
  EXPECT_EQ(b.leader, b.member);
  EXPECT_EQ(a2.leader, b.member);
  EXPECT_EQ(b.members.size(), 2u);
  EXPECT_TRUE(a2.members.empty());
  EXPECT_EQ(log->coordinator().describe("g")->members.size(), 2u);
}

TEST_F(KafkaGroupsTest, SyncHeartbeatLeave) {
  // An instance id does not spare a new member the extra round trip for its member id.
  Join a = read_join(call(11, 5, join_body(5, "", 10000, "inst-a")), 5);
  ASSERT_EQ(a.error, 79);
  a = read_join(call(11, 5, join_body(5, a.member, 10000, "inst-a")), 5);
  ASSERT_EQ(a.error, 0);
  Bytes s = call(14, 3, [&] {
    KafkaWriter w;
    w.write_string("g");
    w.write_i32(a.generation);
    w.write_string(a.member);
    w.write_nullable_string("inst-a");
    w.write_i32(1);
    w.write_string(a.member);
    w.write_bytes(bytes("ASSIGN"));
    return w;
  }());
  EXPECT_EQ(to_hex(s), "00 00 00 00 00 00 00 00 00 06 41 53 53 49 47 4e");
  // Generation 0 is older than the current one, so error 22 (0x16) comes back with an empty
  // assignment.
  Bytes stale = call(14, 0, sync_body(0, a.member, {}));
  EXPECT_EQ(to_hex(stale), "00 16 00 00 00 00");
  EXPECT_EQ(to_hex(call(12, 0, member_body(a.generation, a.member))), "00 00");
  EXPECT_EQ(to_hex(call(12, 1, member_body(a.generation, "ghost"))), "00 00 00 00 00 19");

  // Version 3 takes several members at once and gives each its own result: the unknown one gets 25
  // while the request as a whole reports 0.
  KafkaWriter leave;
  leave.write_string("g");
  leave.write_i32(2);
  leave.write_string(a.member);
  leave.write_nullable_string("inst-a");
  leave.write_string("ghost");
  leave.write_nullable_string(std::nullopt);
  Bytes l = call(13, 3, leave);
  KafkaReader r(l);
  EXPECT_EQ(*r.read_i32(), 0);
  EXPECT_EQ(*r.read_i16(), 0);
  EXPECT_EQ(*r.read_array_len(), 2u);
  EXPECT_EQ(*r.read_string(), a.member);
  EXPECT_EQ(**r.read_nullable_string(), "inst-a");
  EXPECT_EQ(*r.read_i16(), 0);
  EXPECT_EQ(*r.read_string(), "ghost");
  EXPECT_FALSE(*r.read_nullable_string());
  EXPECT_EQ(*r.read_i16(), 25);
  // Version 1 names a single member, so the error takes the one code after the throttle time. A
  // group that does not exist answers 25 (0x19), like an unknown member.
  KafkaWriter unknown_group;
  unknown_group.write_string("nope");
  unknown_group.write_string("m");
  EXPECT_EQ(to_hex(call(13, 1, unknown_group)), "00 00 00 00 00 19");
}

TEST_F(KafkaGroupsTest, DescribeListDelete) {
  ASSERT_TRUE(log->commit_offsets("stored", {{"t", 0, 1, ""}}));
  // One group for each state described below: "g" has a member that has not synced, "stored" has
  // offsets but no members, and "never" has neither.
  Join a = read_join(call(11, 3, join_body(3, "")), 3);
  KafkaWriter d;
  d.write_i32(3);
  d.write_string("g");
  d.write_string("stored");
  d.write_string("never");
  Bytes body = call(15, 3, d);  // no include_authorized_operations byte: accepted
  KafkaReader r(body);
  EXPECT_EQ(*r.read_i32(), 0);
  EXPECT_EQ(*r.read_array_len(), 3u);
  EXPECT_EQ(*r.read_i16(), 0);
  EXPECT_EQ(*r.read_string(), "g");
  EXPECT_EQ(*r.read_string(), "CompletingRebalance");
  EXPECT_EQ(*r.read_string(), "consumer");
  EXPECT_EQ(*r.read_string(), "range");
  EXPECT_EQ(*r.read_array_len(), 1u);
  EXPECT_EQ(*r.read_string(), a.member);
  EXPECT_EQ(*r.read_string(), "test-client");
  EXPECT_EQ(*r.read_string(), "10.1.1.1");
  // The member joined with an empty id, so join_body's text is just "sub-". No sync has come yet,
  // so the assignment is empty.
  EXPECT_EQ(*r.read_bytes(), bytes("sub-"));
  EXPECT_EQ(*r.read_bytes(), Bytes{});
  EXPECT_EQ(*r.read_i32(), -2147483648);
  for (auto [name, state, type] : {std::tuple{"stored", "Empty", "consumer"}, std::tuple{"never", "Dead", ""}}) {
    EXPECT_EQ(*r.read_i16(), 0);
    EXPECT_EQ(*r.read_string(), name);
    EXPECT_EQ(*r.read_string(), state);
    EXPECT_EQ(*r.read_string(), type);
    EXPECT_EQ(*r.read_string(), "");
    EXPECT_EQ(*r.read_array_len(), 0u);
    EXPECT_EQ(*r.read_i32(), -2147483648);
  }

  Bytes list = call(16, 1, KafkaWriter{});
  EXPECT_EQ(to_hex(list),
            "00 00 00 00 00 00 00 00 00 02 00 01 67 00 08 63 6f 6e 73 75 6d 65 72 00 06 73 74 6f 72 65 64 00 08 63 6f "
            "6e 73 75 6d 65 72");

  KafkaWriter del;
  del.write_i32(2);
  del.write_string("g");
  del.write_string("stored");
  Bytes dr = call(42, 1, del);
  // 0x44 is 68: "g" still has a member and is refused, while "stored" goes together with its
  // offsets.
  EXPECT_EQ(to_hex(dr), "00 00 00 00 00 00 00 02 00 01 67 00 44 00 06 73 74 6f 72 65 64 00 00");
  EXPECT_TRUE(log->committed_offsets("stored", std::nullopt)->empty());
  KafkaWriter none;
  none.write_i32(-1);
  EXPECT_EQ(to_hex(call(42, 0, none)), "00 00 00 00 00 00 00 00");
}

// A group the coordinator does not hold is looked up among the stored names; when those
// cannot be read the answer is the error, not a "Dead" group that a tool takes for gone.
TEST_F(KafkaGroupsTest, DescribeAnswersAnErrorWhenStoredNamesCannotBeRead) {
  // Long and distinctive, so that a plain search through the file's bytes finds the name.
  const std::string marker = "stored-group-" + std::string(200, 'q');
  ASSERT_TRUE(log->commit_offsets(marker, {{"t", 0, 1, ""}}));
  // Later commits, so that the damaged page is no longer one the newest header vouches for
  // (the store would fall back to the previous generation rather than fail a read).
  ASSERT_TRUE(log->create_topic("later", 1));
  ASSERT_TRUE(log->create_topic("later2", 1));
  session->stream_log.reset();  // the file closes with the last holder
  reopen();
  // Damage every copy of the page that holds the stored group names.
  const auto path = dir / "db-streams.tarvik";
  std::string file;
  {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t damaged = 0;
  // The changed byte lies 106 bytes into the 213 of the name, within the run of q, and becomes Q.
  // The search resumes one byte after each hit to reach the other copies.
  for (auto at = file.find(marker); at != std::string::npos; at = file.find(marker, at + 1), ++damaged)
    file[at + marker.size() / 2] ^= 0x20;
  // Without a hit the file would be intact and the checks below would prove nothing.
  ASSERT_GT(damaged, 0u);
  // The log has to let go of the file before it is replaced. The temporary stream below closes,
  // and so flushes, at the end of its statement, before reopen reads the file.
  log.reset();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  reopen();
  session->stream_log = log;
  ASSERT_FALSE(log->group_names());

  read_join(call(11, 3, join_body(3, "")), 3);  // "g" is held in memory and still described
  KafkaWriter d;
  d.write_i32(2);
  d.write_string("g");
  d.write_string("other");
  const Bytes answer = call(15, 0, d);
  KafkaReader r(answer);
  EXPECT_EQ(*r.read_array_len(), 2u);
  EXPECT_EQ(*r.read_i16(), 0);
  EXPECT_EQ(*r.read_string(), "g");
  EXPECT_EQ(*r.read_string(), "CompletingRebalance");
  r.read_string().value();
  r.read_string().value();
  for (std::size_t i = 0, n = *r.read_array_len(); i < n; ++i) {
    for (int f = 0; f < 3; ++f) r.read_string().value();
    for (int f = 0; f < 2; ++f) r.read_bytes().value();
  }
  EXPECT_EQ(*r.read_i16(), -1);
  EXPECT_EQ(*r.read_string(), "other");
  EXPECT_EQ(*r.read_string(), "");
  EXPECT_EQ(*r.read_string(), "");
  EXPECT_EQ(*r.read_string(), "");
  EXPECT_EQ(*r.read_array_len(), 0u);
  EXPECT_EQ(r.remaining(), 0u);
}

// A Kafka member joining a group an HTTP member made: the JoinGroup case reads its binary
// subscription and the log's partition count, its SyncGroup answers the consumer protocol's
// layout, and DescribeGroups shows the HTTP member in that layout too.
TEST_F(KafkaGroupsTest, KafkaAndHttpMembersInOneGroup) {
  ASSERT_TRUE(log->create_topic("t", 2));
  JoinRequest http;
  http.group_id = "g";
  http.client_id = "http";
  http.client_host = "http";
  http.session_timeout = std::chrono::seconds(10);
  http.rebalance_timeout = std::chrono::seconds(10);
  http.protocol_type = "consumer";
  // The HTTP member gives its subscription as JSON, topic name with partition count, unlike the
  // binary form sent further down.
  http.protocols = {{"range", bytes(R"({"topics":[["t",2]]})")}};
  http.server_assigned = true;
  auto first = log->coordinator().join(http);
  ASSERT_TRUE(first && std::holds_alternative<JoinResult>(*first));
  http.member_id = std::get<JoinResult>(*first).member_id;

  KafkaWriter j;
  j.write_string("g");
  j.write_i32(10000);
  j.write_i32(10000);
  j.write_string("");
  j.write_string("consumer");
  j.write_i32(1);
  j.write_string("range");
  // Version 0, one topic named "t", and null user data (length -1).
  j.write_bytes(hex("00 00 00 00 00 01 00 01 74 ff ff ff ff"));
  EXPECT_TRUE(std::holds_alternative<outcome::AwaitGroup>(send(11, 3, j)));  // the HTTP member must rejoin
  ASSERT_TRUE(log->coordinator().join(http));
  // The same body with retry set collects the answer to the waiting join. It still carries no
  // member id, yet adds no third member, as the count of 2 below shows.
  Join k = read_join(call(11, 3, j, true), 3);
  ASSERT_EQ(k.error, 0);
  EXPECT_EQ(k.generation, 2);

  // The Kafka member sends no assignments and still receives one, as the server works them out.
  // Two partitions over two members in id order give 0 to "http-..." and 1 to "test-client-...".
  Bytes synced = call(14, 0, sync_body(2, k.member, {}));
  KafkaReader sr(synced);
  EXPECT_EQ(*sr.read_i16(), 0);
  EXPECT_EQ(decode_member_assignment(*sr.read_bytes(), false).at("t"), (std::vector<std::int32_t>{1}));

  KafkaWriter d;
  d.write_i32(1);
  d.write_string("g");
  const Bytes described = call(15, 0, d);
  KafkaReader r(described);
  r.read_array_len().value();
  r.read_i16().value();
  for (int f = 0; f < 4; ++f) r.read_string().value();
  ASSERT_EQ(*r.read_array_len(), 2u);
  EXPECT_EQ(*r.read_string(), http.member_id);  // "http-..." sorts before "test-client-..."
  r.read_string().value();
  EXPECT_EQ(*r.read_string(), "http");
  EXPECT_EQ(read_consumer_subscription(*r.read_bytes()), (std::vector<std::string>{"t"}));
  EXPECT_EQ(decode_member_assignment(*r.read_bytes(), false).at("t"), (std::vector<std::int32_t>{0}));
}

TEST_F(KafkaGroupsTest, OffsetCommitFetchDeleteEveryVersion) {
  ASSERT_TRUE(log->create_topic("t", 1));
  for (std::int16_t v = 0; v <= 7; ++v) {
    KafkaWriter w;
    w.write_string("g");
    if (v >= 1) {
      // Generation -1 with an empty member id commits from outside the group's membership, so no
      // join is needed.
      w.write_i32(-1);
      w.write_string("");
    }
    if (v >= 7) w.write_nullable_string(std::nullopt);
    if (v >= 2 && v <= 4) w.write_i64(12345);
    w.write_i32(2);
    w.write_string("t");
    w.write_i32(3);
    for (std::int32_t idx : {0, -1, 9}) {
      w.write_i32(idx);
      // Each version overwrites the one before, so version 7 leaves 107, which the fetches below
      // expect.
      w.write_i64(100 + v);
      if (v == 1) w.write_i64(0);
      if (v >= 6) w.write_i32(-1);
      w.write_nullable_string(v == 3 ? std::nullopt : std::optional<std::string>("m"));
    }
    w.write_string("missing");
    w.write_i32(1);
    w.write_i32(0);
    w.write_i64(1);
    if (v == 1) w.write_i64(0);
    if (v >= 6) w.write_i32(-1);
    w.write_nullable_string("m");
    Bytes b = call(8, v, w);
    KafkaReader r(b);
    if (v >= 3) EXPECT_EQ(*r.read_i32(), 0);
    EXPECT_EQ(*r.read_array_len(), 2u);
    EXPECT_EQ(*r.read_string(), "t");
    EXPECT_EQ(*r.read_array_len(), 3u);
    std::vector<std::pair<std::int32_t, std::int16_t>> codes;
    for (int i = 0; i < 3; ++i) {
      std::int32_t idx = *r.read_i32();
      codes.emplace_back(idx, *r.read_i16());
    }
    // Partition 9 does not exist in the topic, but its commit is taken. Only -1 gets error 3, as
    // does the missing topic.
    EXPECT_EQ(codes, (std::vector<std::pair<std::int32_t, std::int16_t>>{{0, 0}, {-1, 3}, {9, 0}})) << v;
    r.read_string().value();
    r.read_array_len().value();
    r.read_i32().value();
    EXPECT_EQ(*r.read_i16(), 3);
    EXPECT_EQ(r.remaining(), 0u);
  }
  // Fetch: all topics (null array), a listed never-committed partition, and -3 read as 0.
  for (std::int16_t v = 0; v <= 5; ++v) {
    KafkaWriter all;
    all.write_string("g");
    all.write_i32(-1);
    Bytes b = call(9, v, all);
    KafkaReader r(b);
    if (v >= 3) EXPECT_EQ(*r.read_i32(), 0);
    EXPECT_EQ(*r.read_array_len(), 1u);
    EXPECT_EQ(*r.read_string(), "t");
    EXPECT_EQ(*r.read_array_len(), 2u);
    EXPECT_EQ(*r.read_i32(), 0);
    EXPECT_EQ(*r.read_i64(), 107);
    if (v >= 5) EXPECT_EQ(*r.read_i32(), -1);
    EXPECT_EQ(**r.read_nullable_string(), "m");
    EXPECT_EQ(*r.read_i16(), 0);
    // Skips partition 9's entry: index 4, offset 8, leader epoch 4 from version 5 on, metadata "m"
    // 3 and error 2, so 17 or 21 bytes.
    r.read_slice(v >= 5 ? 4 + 8 + 4 + 3 + 2 : 4 + 8 + 3 + 2).value();
    if (v >= 2) EXPECT_EQ(*r.read_i16(), 0);
    EXPECT_EQ(r.remaining(), 0u) << v;
  }
  KafkaWriter listed;
  listed.write_string("g");
  listed.write_i32(1);
  listed.write_string("t");
  listed.write_i32(2);
  listed.write_i32(-3);
  listed.write_i32(4);
  // 0x6b is 107, partition 0's offset, answered under the -3 that was asked for. Partition 4 was
  // never committed and gets offset -1 without an error.
  EXPECT_EQ(to_hex(call(9, 1, listed)),
            "00 00 00 01 00 01 74 00 00 00 02 ff ff ff fd 00 00 00 00 00 00 00 6b 00 01 6d 00 00 00 00 00 04 ff ff ff ff "
            "ff ff ff ff 00 00 00 00");

  KafkaWriter del;
  del.write_string("g");
  del.write_i32(1);
  del.write_string("t");
  del.write_i32(1);
  del.write_i32(-3);
  // Deleting under -3 removes partition 0's offset, which the lookup afterwards shows as -1.
  EXPECT_EQ(to_hex(call(47, 0, del)), "00 00 00 00 00 00 00 00 00 01 00 01 74 00 00 00 01 ff ff ff fd 00 00");
  auto after = log->committed_offsets("g", std::vector<StreamLog::TopicPartition>{{"t", 0}});
  EXPECT_EQ((*after)[0].committed.offset, -1);
}

TEST_F(KafkaGroupsTest, OffsetCommitRefusedByTheGroup) {
  ASSERT_TRUE(log->create_topic("t", 1));
  Join a = read_join(call(11, 3, join_body(3, "")), 3);
  KafkaWriter w;
  w.write_string("g");
  // The member does belong to the group, so the generation, five ahead of the real one, is what
  // causes the refusal.
  w.write_i32(a.generation + 5);
  w.write_string(a.member);
  w.write_i64(-1);
  w.write_i32(1);
  w.write_string("t");
  w.write_i32(1);
  w.write_i32(0);
  w.write_i64(5);
  w.write_nullable_string("");
  // Version 2 has no error for the whole request, so 22 (0x16) stands in the partition's entry.
  EXPECT_EQ(to_hex(call(8, 2, w)), "00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 16");
  EXPECT_EQ((*log->committed_offsets("g", std::vector<StreamLog::TopicPartition>{{"t", 0}}))[0].committed.offset, -1);
}
