/*
 * Sends admin requests through the fixture's Kafka handler and checks the answers and what became
 * of the topics. Bodies are written field by field, since the layout depends on the version passed
 * to call(); answers are decoded in order with KafkaReader or compared whole as hex. The fixture's
 * log is the shared state, read back to see that a change took effect or that a refused one left
 * nothing behind.
 */
#include "kafka_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using KafkaAdminTest = KafkaFixture;

namespace {

// Version 0 has no validate_only field, so the flag is dropped for it; writing it there would
// leave a stray byte in the body.
KafkaWriter create_body(std::int16_t v, std::vector<std::tuple<std::string, std::int32_t,
                                                            std::vector<std::pair<std::string, std::string>>>> topics,
                        bool validate_only = false) {
  KafkaWriter w;
  w.write_i32(static_cast<std::int32_t>(topics.size()));
  for (auto& [name, parts, configs] : topics) {
    w.write_string(name);
    w.write_i32(parts);
    w.write_i16(3);
    w.write_i32(0);
    w.write_i32(static_cast<std::int32_t>(configs.size()));
    for (auto& [k, val] : configs) {
      w.write_string(k);
      w.write_nullable_string(val);
    }
  }
  w.write_i32(1000);
  if (v >= 1) w.write_bool(validate_only);
  return w;
}

}  // namespace

TEST_F(KafkaAdminTest, CreateTopics) {
  // The topics are judged one by one: -1 partitions means the default of one, the second "one"
  // meets the topic made by the first entry, and 2000 partitions are too many. A refused entry
  // does not stop those after it.
  Bytes b = call(19, 1, create_body(1, {{"one", -1, {}}, {"bad", 3, {{"retention.ms", "x"}, {"max.message.bytes", "y"}}},
                                        {"one", 1, {}}, {"huge", 2000, {}}}));
  KafkaReader r(b);
  EXPECT_EQ(*r.read_array_len(), 4u);
  EXPECT_EQ(*r.read_string(), "one");
  EXPECT_EQ(*r.read_i16(), 0);
  EXPECT_FALSE(*r.read_nullable_string());
  EXPECT_EQ(*r.read_string(), "bad");
  EXPECT_EQ(*r.read_i16(), 40);
  // Both configs are bad, yet the message names the one sent second, which sorts first. The outer
  // dereference opens the read result, the inner one the nullable string.
  EXPECT_EQ(**r.read_nullable_string(), "invalid config: max.message.bytes: 'y'");
  EXPECT_EQ(*r.read_string(), "one");
  EXPECT_EQ(*r.read_i16(), 36);
  // Read without a check, to move the reader on to the next topic's name.
  r.read_nullable_string().value();
  EXPECT_EQ(*r.read_string(), "huge");
  EXPECT_EQ(*r.read_i16(), 37);
  EXPECT_EQ(log->topic("one")->partitions, 1u);
  EXPECT_FALSE(log->topic_exists("bad"));

  // Version 0 carries no message, so the answer ends with the code: 0x24 is 36, topic already
  // exists.
  Bytes v0 = call(19, 0, create_body(0, {{"one", 1, {}}}));
  EXPECT_EQ(to_hex(v0), "00 00 00 01 00 03 6f 6e 65 00 24");
  // Version 4 puts a four-byte throttle time before the array. With validate_only the answer reads
  // as success, but the topic must still be absent.
  Bytes val = call(19, 4, create_body(4, {{"fresh", 100000, {}}}, true));
  EXPECT_EQ(to_hex(val), "00 00 00 00 00 00 00 01 00 05 66 72 65 73 68 00 00 ff ff");
  EXPECT_FALSE(log->topic_exists("fresh"));
}

// An admin client that lays partitions out by hand (kafkajs replicaAssignment) sends
// num_partitions -1 and one assignment per partition; the count is the assignments'.
TEST_F(KafkaAdminTest, CreateTopicsCountsReplicaAssignments) {
  KafkaWriter w;
  w.write_i32(2);
  w.write_string("laid");
  w.write_i32(-1);
  w.write_i16(-1);
  w.write_i32(3);
  // An entry is a partition index and a list of one replica, broker 0. Three entries give "laid"
  // three partitions; "plain" sends none and falls back to one.
  for (std::int32_t p : {0, 1, 2}) {
    w.write_i32(p);
    w.write_i32(1);
    w.write_i32(0);
  }
  w.write_i32(0);
  w.write_string("plain");
  w.write_i32(-1);
  w.write_i16(-1);
  w.write_i32(0);
  w.write_i32(0);
  w.write_i32(1000);
  w.write_bool(false);
  Bytes b = call(19, 3, w);
  EXPECT_EQ(to_hex(b), "00 00 00 00 00 00 00 02 00 04 6c 61 69 64 00 00 ff ff 00 05 70 6c 61 69 6e 00 00 ff ff");
  EXPECT_EQ(log->topic("laid")->partitions, 3u);
  EXPECT_EQ(log->topic("plain")->partitions, 1u);
}

TEST_F(KafkaAdminTest, DeleteTopicsRecordsAndPartitions) {
  ASSERT_TRUE(log->create_topic("t", 1));
  put("t", 0, {rec("a", "1"), rec("b", "2")});
  KafkaWriter dr;
  dr.write_i32(2);
  dr.write_string("t");
  dr.write_i32(1);
  // Partition -1 is accepted here: the answer echoes it with low watermark 1 and code 0. The
  // unknown topic gets watermark -1 and code 3.
  dr.write_i32(-1);
  dr.write_i64(1);
  dr.write_string("nope");
  dr.write_i32(1);
  dr.write_i32(0);
  dr.write_i64(1);
  dr.write_i32(100);
  EXPECT_EQ(to_hex(call(21, 1, dr)),
            "00 00 00 00 00 00 00 02 00 01 74 00 00 00 01 ff ff ff ff 00 00 00 00 00 00 00 01 00 00 00 04 6e 6f 70 65 "
            "00 00 00 01 00 00 00 00 ff ff ff ff ff ff ff ff 00 03");

  KafkaWriter cp;
  cp.write_i32(1);
  cp.write_string("t");
  cp.write_i32(0);
  // An array length of -1 is null: no manual assignments.
  cp.write_i32(-1);
  cp.write_i32(100);
  cp.write_bool(true);
  EXPECT_EQ(to_hex(call(37, 0, cp)), "00 00 00 00 00 00 00 01 00 01 74 00 00 ff ff");
  KafkaWriter grow;
  grow.write_i32(1);
  grow.write_string("t");
  grow.write_i32(3);
  grow.write_i32(-1);
  grow.write_i32(100);
  grow.write_bool(false);
  call(37, 1, grow);
  EXPECT_EQ(log->topic("t")->partitions, 3u);

  KafkaWriter del;
  del.write_i32(2);
  del.write_string("nope");
  del.write_string("t");
  del.write_i32(100);
  // Answers keep the request's order, and the unknown topic's code 3 does not keep "t" from being
  // deleted.
  EXPECT_EQ(to_hex(call(20, 1, del)), "00 00 00 00 00 00 00 02 00 04 6e 6f 70 65 00 03 00 01 74 00 00");
  EXPECT_FALSE(log->topic_exists("t"));
  // The body stops before the timeout, so it cannot be read in full and the outcome is a close
  // instead of an error answer.
  KafkaWriter no_timeout;
  no_timeout.write_i32(0);
  EXPECT_TRUE(std::holds_alternative<outcome::Close>(send(20, 0, no_timeout)));
}

TEST_F(KafkaAdminTest, DescribeAndAlterConfigs) {
  ASSERT_TRUE(log->create_topic("t", 1));
  auto describe = [&](std::int16_t v, std::int8_t type, const std::string& name,
                      std::optional<std::vector<std::string>> keys) {
    KafkaWriter w;
    w.write_i32(1);
    w.write_i8(type);
    w.write_string(name);
    // A null list asks for all configs, while an empty list asks for none; the calls below rely on
    // the difference.
    if (!keys) w.write_i32(-1);
    else {
      w.write_i32(static_cast<std::int32_t>(keys->size()));
      for (auto& k : *keys) w.write_string(k);
    }
    if (v >= 1) w.write_bool(false);
    Bytes b = call(32, v, w);
    KafkaReader r(b);
    EXPECT_EQ(*r.read_i32(), 0);
    EXPECT_EQ(*r.read_array_len(), 1u);
    std::int16_t code = *r.read_i16();
    auto msg = *r.read_nullable_string();
    EXPECT_EQ(*r.read_i8(), type);
    EXPECT_EQ(*r.read_string(), name);
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t n = *r.read_array_len();
    for (std::size_t i = 0; i < n; ++i) {
      std::string k = *r.read_string();
      std::string val = **r.read_nullable_string();
      EXPECT_EQ(*r.read_bool(), type == 4);
      // Version 0 has a boolean is-default flag here; later versions have a source byte, 4 for
      // static broker configs and 1 for topic configs.
      if (v == 0) EXPECT_FALSE(*r.read_bool());
      else EXPECT_EQ(*r.read_i8(), type == 4 ? 4 : 1);
      EXPECT_FALSE(*r.read_bool());
      if (v >= 1) EXPECT_EQ(*r.read_array_len(), 0u);
      entries.emplace_back(k, val);
    }
    // Nothing may be left over, which catches a field too many for the version.
    EXPECT_EQ(r.remaining(), 0u);
    return std::tuple{code, msg, entries};
  };
  auto [c1, m1, broker] = describe(1, 4, "7", std::nullopt);
  ASSERT_EQ(broker.size(), 15u);
  EXPECT_EQ(broker[14].second, "SASL_PLAINTEXT://broker.local:9092");
  auto [c2, m2, one] = describe(0, 2, "t", std::vector<std::string>{"retention.ms"});
  EXPECT_EQ(one, (std::vector<std::pair<std::string, std::string>>{{"retention.ms", "604800000"}}));
  EXPECT_TRUE(std::get<2>(describe(2, 2, "t", std::vector<std::string>{})).empty());
  auto [c3, m3, none] = describe(1, 1, "x", std::nullopt);
  EXPECT_EQ(c3, 42);
  EXPECT_EQ(*m3, "resource type 1 is not supported");

  auto alter = [&](std::int8_t type, std::vector<std::pair<std::string, std::optional<std::string>>> changes,
                   bool validate) {
    KafkaWriter w;
    w.write_i32(1);
    w.write_i8(type);
    w.write_string("t");
    w.write_i32(static_cast<std::int32_t>(changes.size()));
    for (auto& [k, val] : changes) {
      w.write_string(k);
      w.write_nullable_string(val);
    }
    w.write_bool(validate);
    return call(33, 1, w);
  };
  // Set beforehand to show that altering retention.ms alone keeps the other override:
  // retention.bytes is still 5 afterwards.
  ASSERT_TRUE(log->alter_topic_config("t", {{"retention.bytes", "5"}}));
  EXPECT_EQ(to_hex(alter(2, {{"retention.ms", "9"}}, false)), "00 00 00 00 00 00 00 01 00 00 ff ff 02 00 01 74");
  EXPECT_EQ(log->topic("t")->config.retention_ms, 9);
  EXPECT_EQ(log->topic("t")->config.retention_bytes, 5);
  Bytes broker_alter = alter(4, {}, false);
  // Four bytes of throttle time and four of array length put the code at bytes 8 and 9; this is
  // its low byte.
  EXPECT_EQ(broker_alter[9], 42);

  KafkaWriter inc;
  inc.write_i32(1);
  inc.write_i8(2);
  inc.write_string("t");
  inc.write_i32(2);
  inc.write_string("cleanup.policy");
  inc.write_i8(2);
  inc.write_nullable_string("compact");
  inc.write_string("retention.ms");
  // Operation 1 is delete, so the "5" sent with it is ignored and retention.ms goes from 9 back to
  // the default, seven days in milliseconds.
  inc.write_i8(1);
  inc.write_nullable_string("5");
  inc.write_bool(false);
  call(44, 0, inc);
  EXPECT_EQ(log->topic("t")->config.cleanup_policy, "compact");
  EXPECT_EQ(log->topic("t")->config.retention_ms, 604800000);
}
