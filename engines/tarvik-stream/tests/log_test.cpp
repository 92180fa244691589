/*
 * Tests the stream log from its stored encodings up to whole-log behaviour. The first tests check
 * JSON layouts, topic settings and the key hash without a log; the LogTest cases run against a
 * real file through LogFixture. They follow records through append, publish or import into a
 * partition, and then through reads, offset lookups, deletion and reopening. Many expectations
 * depend on the state left by earlier lines of the same test, above all on the next offset, so
 * inserting an append shifts the numbers after it.
 */
#include "log_fixture.hpp"
#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/records.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using K = StreamError::Kind;

using LogTest = LogFixture;

TEST(LogRecordsTest, JsonLayouts) {
  EXPECT_EQ(state_key("t1", 10), "pm:t1:10");
  EXPECT_EQ(record_tree("t1", 10), "p:t1:10");
  // NUL separates the parts and the partition is written as decimal text. The separator keeps the
  // key prefix of topic "orders" from matching keys of "orders2".
  EXPECT_EQ(to_hex(bytes(offsets_key("g", "t", 0))), "67 00 74 00 30");

  PartitionState s;
  s.next = 5;
  s.aborted = {{7, 120}};
  EXPECT_EQ(encode_partition_state(s),
            R"({"next":5,"start":0,"size":0,"aborted":[[7,120]],"open":[],"last_compaction":0,"records_since_compaction":0})");
  // Missing fields take their defaults and unknown ones are skipped, while a duplicate field or a
  // negative size makes the whole record undecodable.
  EXPECT_EQ(decode_partition_state("{}"), PartitionState{});
  EXPECT_EQ(decode_partition_state(R"({"next":3,"x":1})")->next, 3);
  EXPECT_FALSE(decode_partition_state(R"({"next":3,"next":4})"));
  EXPECT_FALSE(decode_partition_state(R"({"size":-1})"));

  // Unlike the partition state, a topic record has a required field: without an id it does not
  // decode. An empty config is fine and yields the default retention of seven days.
  EXPECT_FALSE(decode_topic(R"({"name":"t","partitions":1,"config":{},"createdAt":0})"));
  auto t = decode_topic(R"({"name":"t","partitions":1,"config":{},"createdAt":0,"id":"x"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->config.retention_ms, 604800000);

  Producer p;
  p.id = 7;
  // The literal is split because "\02" would be read as one octal escape. The key is three bytes:
  // the topic, a NUL and the partition digit.
  p.seqs[std::string("t\0" "2", 3)] = {4, 10};
  std::string pj = encode_producer(p);
  EXPECT_NE(pj.find(R"("t\u00002":[4,10])"), std::string::npos) << pj;
  EXPECT_EQ(decode_producer(pj)->seqs, p.seqs);
  EXPECT_FALSE(decode_producer(pj)->txn);

  p.txn = Txn{{{"t", 0}}, {{"g", "t", 0, 5, "m"}}, {"g"}, TxnState::PrepareCommit, 1, 60000};
  std::string tj = encode_producer(p);
  EXPECT_NE(tj.find(R"("txn":{"partitions":[["t",0]],"offsets":[["g","t",0,5,"m"]],"groups":["g"],"state":"PrepareCommit","started_at":1,"timeout_ms":60000})"),
            std::string::npos)
      << tj;
  auto back = decode_producer(tj);
  ASSERT_TRUE(back && back->txn);
  EXPECT_EQ(back->txn->offsets[0].metadata, "m");
  std::string no_timeout = tj;
  // 19 is the length of the removed text, comma included. A transaction without its timeout is
  // refused, not given a default.
  no_timeout.replace(no_timeout.find(R"(,"timeout_ms":60000)"), 19, "");
  EXPECT_FALSE(decode_producer(no_timeout));
  std::string bad_state = tj;
  bad_state.replace(bad_state.find("PrepareCommit"), 13, "Done");
  EXPECT_FALSE(decode_producer(bad_state));
}

TEST(TopicConfigTest, SetAndDescribe) {
  // retention.ms takes the signed 64-bit range and max.message.bytes the unsigned one, so each has
  // a case at its maximum and one just above. Policy lists allow spaces after the comma and
  // repeated names, but no empty item, and case counts.
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"retention.ms", "-1", true},
      {"retention.ms", "+5", true},
      {"retention.ms", "9223372036854775807", true},
      {"retention.ms", "9223372036854775808", false},
      {"retention.ms", "", false},
      {"retention.ms", " 5", false},
      {"retention.ms", "5ms", false},
      {"retention.ms", "-", false},
      {"max.message.bytes", "-1", false},
      {"max.message.bytes", "18446744073709551615", true},
      {"max.message.bytes", "18446744073709551616", false},
      {"cleanup.policy", "compact, delete", true},
      {"cleanup.policy", "delete,", false},
      {"cleanup.policy", "Compact", false},
      {"cleanup.policy", "", false},
      {"cleanup.policy", "delete,delete", true},
      {"message.timestamp.type", "LogAppendTime", true},
      {"message.timestamp.type", "logappendtime", false},
  };
  for (const auto& c : cases) {
    TopicConfig cfg;
    auto r = cfg.set(c.name, c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << "=" << c.value;
    if (!r) {
      EXPECT_EQ(r.error().fmt(), std::string("invalid config: ") + c.name + ": '" + c.value + "'");
    }
  }
  TopicConfig cfg;
  ASSERT_TRUE(cfg.set("cleanup.policy", "compact, delete"));
  // The stored form is normalized: the space after the comma is gone.
  EXPECT_EQ(cfg.cleanup_policy, "compact,delete");
  auto d = TopicConfig{}.describe();
  ASSERT_EQ(d.size(), 12u);
  EXPECT_EQ(d[0], (std::pair<std::string, std::string>{"retention.ms", "604800000"}));
  EXPECT_EQ(d[3], (std::pair<std::string, std::string>{"max.message.bytes", "1048576"}));
  ASSERT_TRUE(cfg.set("segment.ms", "1"));
  ASSERT_TRUE(cfg.set("retention.check.interval.ms", "x"));
  auto d2 = cfg.describe();
  // Two settings were made but the list grew by just one. The unrecognized name is kept and listed
  // last, and its value "x" is not checked as a number.
  ASSERT_EQ(d2.size(), 13u);
  EXPECT_EQ(d2[9].second, "604800000");
  EXPECT_EQ(d2[12].first, "retention.check.interval.ms");
}

TEST_F(LogTest, TopicLifecycle) {
  EXPECT_TRUE(log->list_topics()->empty());
  // The limits sit between 249 and 250 characters, and just the exact names "." and ".." are
  // reserved, since "..." passes below.
  for (std::string bad : {std::string(250, 'a'), std::string(), std::string("."), std::string(".."),
                          std::string("a b"), std::string("\xC3\xA9")})
    EXPECT_EQ(log->create_topic(bad, 1).error().kind(), K::INVALID_TOPIC_EXCEPTION) << bad;
  for (std::string good : {std::string(249, 'a'), std::string("..."), std::string("a.b")})
    EXPECT_TRUE(log->create_topic(good, 1)) << good;
  EXPECT_EQ(log->create_topic("t", 0).error().fmt(), "a topic has 1\u20131024 partitions");
  EXPECT_EQ(log->create_topic("t", 1025).error().kind(), K::INVALID_PARTITIONS);
  auto t = log->create_topic("orders", 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id.size(), 32u);
  EXPECT_EQ(log->create_topic("orders", 1).error().fmt(), "topic 'orders' already exists");
  // The argument is the new total, not the number to add: asking for 3 on a topic with 3 is
  // refused, and 5 gives 5.
  EXPECT_EQ(log->add_partitions("orders", 3).error().fmt(),
            "topic 'orders' already has 3 partitions; the new count must be greater");
  EXPECT_EQ(log->add_partitions("orders", 1025).error().fmt(), "a topic has at most 1024 partitions");
  EXPECT_EQ(log->add_partitions("orders", 5)->partitions, 5u);
  EXPECT_EQ(log->topic_partition("orders", 5).error().fmt(), "unknown topic or partition: orders/5");
  // The partition is unsigned, so -1 wraps to 4294967295 and fails as out of range like any other
  // large number.
  EXPECT_EQ(log->topic_partition("orders", -1).error().fmt(), "unknown topic or partition: orders/4294967295");

  auto altered = log->alter_topic_config("orders", {{"retention.ms", "5"}, {"x.y", "1"}});
  ASSERT_TRUE(altered);
  EXPECT_EQ(altered->config.retention_ms, 5);
  // nullopt removes a setting: retention returns to its default and the unknown name x.y
  // disappears, so the config equals a new one.
  altered = log->alter_topic_config("orders", {{"retention.ms", std::nullopt}, {"x.y", std::nullopt}});
  EXPECT_EQ(altered->config, TopicConfig{});
  EXPECT_EQ(log->alter_topic_config("orders", {{"retention.ms", "x"}}).error().kind(), K::INVALID_CONFIG);

  // Deletion takes committed offsets of the topic with it, not those of orders2.
  ASSERT_TRUE(log->create_topic("orders2", 1));
  put("orders", 0, {rec("k", "v")});
  {
    // Writes the offsets straight into the store, since the test needs just their keys and not a
    // consumer group. The block ends the transaction's scope before delete_topic runs.
    auto w = log->store().begin_write();
    ASSERT_TRUE(w->insert("offsets", offsets_key("g", "orders", 0), encode_committed_offset({1, "", 0, -1})));
    ASSERT_TRUE(w->insert("offsets", offsets_key("g", "orders2", 0), encode_committed_offset({1, "", 0, -1})));
    ASSERT_TRUE(w->commit());
  }
  std::string old_id = log->topic("orders")->id;
  ASSERT_TRUE(log->delete_topic("orders"));
  auto rd = log->store().begin_read();
  EXPECT_FALSE(*rd.get("offsets", offsets_key("g", "orders", 0)));
  EXPECT_TRUE(*rd.get("offsets", offsets_key("g", "orders2", 0)));
  auto again = log->create_topic("orders", 1);
  // A topic created again under the same name is a new topic: it has another id and starts at
  // offset 0, although the old one held a record.
  EXPECT_NE(again->id, old_id);
  EXPECT_EQ(log->partition_state("orders", 0)->next, 0);

  // A topic record that is not JSON is invisible.
  {
    auto w = log->store().begin_write();
    ASSERT_TRUE(w->insert("topics", "junk", "not json"));
    ASSERT_TRUE(w->commit());
  }
  // The insert went around the log's own methods, so the log has to be told that its topics
  // changed before the lookup means anything.
  log->invalidate_topics();
  EXPECT_FALSE(log->topic_exists("junk"));
  EXPECT_EQ(log->ensure_topic("auto")->partitions, 1u);
  // The partition count applies just when the topic is created; an existing one keeps its own.
  EXPECT_EQ(log->ensure_topic("orders2", 7)->partitions, 1u);
}

TEST_F(LogTest, AppendReadAndLimits) {
  ASSERT_TRUE(log->create_topic("t", 1));
  ASSERT_TRUE(log->alter_topic_config("t", {{"max.message.bytes", "30"}}));
  EXPECT_EQ(log->append("t", 0, {}, std::nullopt, false).error().fmt(), "invalid record: an empty batch");
  // 24 + 3 + 3 = 30 passes; 31 fails, nothing stored.
  auto big = log->append("t", 0, {rec("a", "b"), rec("abc", "def"), rec("abc", "defg")}, std::nullopt, false);
  EXPECT_EQ(big.error().fmt(), "a record of 31 bytes is over the topic's max.message.bytes");
  // The first two records fit the limit, so a next offset of 0 shows that a batch is stored whole
  // or not at all.
  EXPECT_EQ(log->partition_state("t", 0)->next, 0);

  // Timestamps are out of order and 9 occurs twice, which the lookups below rely on. Each record
  // counts 24 + 1 + 1 = 26 bytes.
  EXPECT_EQ(put("t", 0, {rec("a", "1", 5), rec("b", "2", 9), rec("c", "3", 9), rec("d", "4", 7)}), 0);
  auto st = log->partition_state("t", 0);
  EXPECT_EQ(st->next, 4);
  EXPECT_EQ(st->size, 4u * 26);

  auto all = log->read("t", 0, 0, 1 << 20, false);
  ASSERT_EQ(all->records.size(), 4u);
  EXPECT_EQ(all->records[2].key, bytes("c"));
  EXPECT_EQ(all->records[2].timestamp, 9);
  // A limit smaller than the first record still returns that record; otherwise a reader with a
  // small limit could never advance.
  EXPECT_EQ(log->read("t", 0, 1, 1, false)->records.size(), 1u);
  // Reading at the end offset 4 is valid and empty, which is how a caught-up consumer polls. One
  // past it is an error.
  EXPECT_TRUE(log->read("t", 0, 4, 100, false)->records.empty());
  EXPECT_EQ(log->read("t", 0, 5, 100, false).error().fmt(), "offset 5 is out of range for t/0 (the log holds 0..4)");

  // -3 asks for the highest timestamp. Offsets 1 and 2 both have 9, and the earlier one wins.
  EXPECT_EQ(log->list_offset("t", 0, -3, false).value()->offset, 1);
  // A time finds the first record at or after it: 8 finds offset 1, and 10 finds nothing, which is
  // an empty result and not an error.
  EXPECT_EQ(log->list_offset("t", 0, 8, false).value()->offset, 1);
  EXPECT_FALSE(*log->list_offset("t", 0, 10, false));
  // -1 is the end of the log and -2 its start; neither points at a particular record, hence the
  // timestamp of -1.
  EXPECT_EQ(log->list_offset("t", 0, -1, false).value()->offset, 4);
  EXPECT_EQ(log->list_offset("t", 0, -2, false).value()->timestamp, -1);

  // Deletes everything below offset 2 and returns the new start. Offsets are not renumbered, so
  // reading at 1 is now out of range.
  EXPECT_EQ(*log->delete_records("t", 0, 2), 2);
  EXPECT_FALSE(*log->record_at("t", 0, 1));
  EXPECT_EQ(log->read("t", 0, 1, 100, false).error().kind(), K::OFFSET_OUT_OF_RANGE);
  // -1 deletes up to the end, so the start moves to 4 and the accounted size falls to 0.
  EXPECT_EQ(*log->delete_records("t", 0, -1), 4);
  EXPECT_EQ(log->partition_state("t", 0)->size, 0u);
  ASSERT_TRUE(log->alter_topic_config("t", {{"cleanup.policy", "delete,compact"}}));
  // Having compact in the policy is enough for a refusal, even with delete beside it.
  EXPECT_EQ(log->delete_records("t", 0, 4).error().kind(), K::POLICY_VIOLATION);
}

// Fetch answers encode records where the read left them; they must come out as decoded ones do.
TEST_F(LogTest, RecordsReadInPlaceEncodeLikeDecodedOnes) {
  ASSERT_TRUE(log->create_topic("t", 1));
  NewRecord no_value;
  // An empty key next to a null value: the two must stay distinct through storage and encoding.
  no_value.key = Bytes{};
  no_value.timestamp = 3;
  NewRecord headed = rec("h", "v", 9);
  // The second header name is not valid UTF-8. Decoding replaces the bad byte with U+FFFD, and the
  // in-place path has to produce the same bytes.
  headed.headers = {{"n", bytes("x")}, {"\xc3\x28", bytes("y")}, {"", {}}};
  put("t", 0, {rec("a", "1", 5), no_value, headed});
  auto [pid, epoch] = *log->init_producer_id(std::nullopt, 0);
  // A separate append with a producer id, so the read spans two appends that differ in producer.
  ASSERT_TRUE(log->append("t", 0, {rec("p", "q", 7)}, BatchProducer{pid, epoch, 0}, false));

  auto decoded = log->read("t", 0, 0, 1 << 20, false);
  ASSERT_TRUE(decoded);
  StoredRead in_place;
  ASSERT_TRUE(log->read_stored("t", 0, 0, 1 << 20, false, in_place));
  ASSERT_EQ(in_place.records.size(), 4u);
  ASSERT_EQ(decoded->records.size(), 4u);
  // The byte limit works on these sizes, so both read paths must agree on them to stop at the same
  // record.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(in_place.records[i].size, accounted_size(decoded->records[i])) << i;
  EXPECT_TRUE(decoded->records[1].key && decoded->records[1].key->empty());
  EXPECT_FALSE(decoded->records[1].value);
  EXPECT_EQ(decoded->records[2].headers[1].name, "\xEF\xBF\xBD(");
  EXPECT_EQ(decoded->records[3].producer_id, pid);
  KafkaWriter w;
  encode_stored_batches(w, in_place.records);
  EXPECT_EQ(std::move(w).finish(), encode_record_batch(decoded->records));
  // The byte limit stops both reads at the same record, and the reused buffers hold no stale one.
  ASSERT_TRUE(log->read_stored("t", 0, 1, 1, false, in_place));
  ASSERT_EQ(in_place.records.size(), 1u);
  EXPECT_EQ(in_place.records[0].offset, 1);
  EXPECT_EQ(log->read("t", 0, 1, 1, false)->records.size(), 1u);
}

TEST_F(LogTest, ReadCapsAtTenThousandRecords) {
  ASSERT_TRUE(log->create_topic("t", 1));
  std::vector<NewRecord> many;
  for (int i = 0; i < 12000; ++i) many.push_back(rec("", "v"));
  put("t", 0, std::move(many));
  // With the byte limit at its maximum, just the record cap can end the read, 2000 records short.
  EXPECT_EQ(log->read("t", 0, 0, UINT64_MAX, false)->records.size(), 10000u);
}

TEST_F(LogTest, LogAppendTimeOverridesProducerTime) {
  ASSERT_TRUE(log->create_topic("t", 1));
  ASSERT_TRUE(log->alter_topic_config("t", {{"message.timestamp.type", "LogAppendTime"}}));
  auto r = log->append("t", 0, {rec("k", "v", 1)}, std::nullopt, false);
  EXPECT_EQ(log->record_at("t", 0, 0).value()->timestamp, r->append_time);
}

TEST_F(LogTest, PublishChoosesPartitions) {
  // The topic does not exist yet; publish creates it with one partition, so all three records land
  // in partition 0.
  auto offs = log->publish("fresh", {rec("", ""), rec("", ""), rec("", "")});
  ASSERT_TRUE(offs);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*offs)[i].first, 0u);
    EXPECT_EQ((*offs)[i].second, i);
  }
  // Keyless records without partition go round robin.
  NewRecord none;
  ASSERT_TRUE(log->create_topic("three", 3));
  auto rr = log->publish("three", {none, none, none, none});
  EXPECT_EQ((*rr)[0].first, 0u);
  EXPECT_EQ((*rr)[1].first, 1u);
  EXPECT_EQ((*rr)[3].first, 0u);
  NewRecord p2 = none, p0 = none;
  p2.partition = 2;
  p0.partition = 0;
  auto named = log->publish("three", {p2, p0, p2});
  // The round robin above left two records in partition 0 and one in partition 2, so the next
  // offsets are 2 and 1. Results come back in the order of the input.
  EXPECT_EQ((*named)[0], (std::pair<std::uint32_t, std::int64_t>{2, 1}));
  EXPECT_EQ((*named)[1], (std::pair<std::uint32_t, std::int64_t>{0, 2}));
  EXPECT_EQ((*named)[2], (std::pair<std::uint32_t, std::int64_t>{2, 2}));
  NewRecord p9 = none;
  p9.partition = 9;
  EXPECT_EQ(log->publish("three", {p9}).error().fmt(), "unknown topic or partition: three/9");
  EXPECT_EQ(log->publish("three", {}).error().fmt(), "publish at least one record");
}

TEST(Murmur2Test, MatchesTheDefaultPartitioner) {
  // Known values of the Kafka default partitioner's hash.
  EXPECT_EQ(murmur2(bytes("21")), -973932308);
  EXPECT_EQ(murmur2(bytes("foobar")), -790332482);
  EXPECT_EQ(murmur2(bytes("a-little-bit-long-string")), -985981536);
  EXPECT_EQ(murmur2(bytes("")), 275646681);
}

TEST_F(LogTest, ImportAtSourceOffsets) {
  ASSERT_TRUE(log->create_topic("t", 1));
  auto mk = [](std::int64_t off) {
    StreamRecord r;
    r.offset = off;
    r.value = bytes("v");
    r.producer_id = 9;
    return r;
  };
  // Importing into an empty partition moves its start to the first source offset, 100. The result
  // is the new end, 105 + 1.
  EXPECT_EQ(*log->import_records("t", 0, std::nullopt, {mk(100), mk(101), mk(105)}, 0), 106);
  auto st = log->partition_state("t", 0);
  EXPECT_EQ(st->start, 100);
  // The source's producer id 9 is dropped, as it means nothing among this log's own producers.
  EXPECT_EQ(log->record_at("t", 0, 105).value()->producer_id, -1);
  EXPECT_FALSE(*log->record_at("t", 0, 103));
  EXPECT_EQ(log->import_records("t", 0, std::nullopt, {mk(5)}, 0).error().fmt(),
            "invalid record: t/0: offset 5 is below the partition's end 106");
  // With no records, the last argument alone moves the end forward to 200. The 0 passed earlier
  // did not pull the end below 106.
  EXPECT_EQ(*log->import_records("t", 0, std::nullopt, {}, 200), 200);
  // Imports are stored in runs: reads starting inside one, across the gaps, and past a run's
  // end into the next one see every record once, in order.
  auto offsets = [&](std::int64_t from) {
    std::vector<std::int64_t> out;
    auto got = log->read("t", 0, from, 1 << 20, false);
    for (const auto& r : got->records) out.push_back(r.offset);
    return out;
  };
  EXPECT_EQ(offsets(101), (std::vector<std::int64_t>{101, 105}));
  EXPECT_EQ(offsets(102), (std::vector<std::int64_t>{105}));
  ASSERT_TRUE(log->create_topic("big", 1));
  std::vector<StreamRecord> many;
  for (std::int64_t i = 0; i < 3000; ++i) {
    StreamRecord r = mk(10 + 2 * i);
    // The fill byte is the index modulo 256, so the check below can rebuild it from the offset:
    // 526 gives index 258 and byte 2.
    r.value = Bytes(300, static_cast<std::uint8_t>(i));
    many.push_back(std::move(r));
  }
  EXPECT_EQ(*log->import_records("big", 0, std::nullopt, many, 0), 10 + 2 * 2999 + 1);
  std::vector<std::int64_t> seen;
  for (std::int64_t at = 10; seen.size() < 3000;) {
    auto got = log->read("big", 0, at, 1 << 20, false);
    ASSERT_TRUE(got) << got.error().fmt();
    // An empty read ends the loop, so a lost record shows up in the count below and not as an
    // endless loop.
    if (got->records.empty()) break;
    for (const auto& r : got->records) {
      EXPECT_EQ(r.value, Bytes(300, static_cast<std::uint8_t>((r.offset - 10) / 2)));
      seen.push_back(r.offset);
    }
    at = got->records.back().offset + 1;
  }
  ASSERT_EQ(seen.size(), 3000u);
  EXPECT_EQ(seen.back(), 10 + 2 * 2999);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The accounted size is the sum over the records, whatever runs they are stored in. All values
  // are 300 bytes long, so the first record stands for each.
  EXPECT_EQ(log->partition_state("big", 0)->size, 3000 * accounted_size(many[0]));
}

TEST_F(LogTest, DataSurvivesReopen) {
  ASSERT_TRUE(log->create_topic("t", 2));
  // Uses partition 1, so a partition number lost on disk would show.
  put("t", 1, {rec("k", "v")});
  reopen();
  EXPECT_EQ(log->topic("t")->partitions, 2u);
  EXPECT_EQ(log->record_at("t", 1, 0).value()->value, bytes("v"));
}
