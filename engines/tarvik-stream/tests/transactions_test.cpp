/*
 * Checks transactions both through StreamLog calls and through Kafka requests in bytes. A
 * transaction follows a fixed path: init_producer_id gives an id and epoch, partitions or a group
 * are added, records and offsets are written under that pair, and end_txn closes it with markers.
 * The tests follow what each step leaves in partition_state, the committed offsets and the
 * producer records. Batch sequences continue across the transactions of one producer, while
 * offsets also count the markers.
 */
#include "kafka_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using K = StreamError::Kind;
using TransactionsTest = KafkaFixture;

TEST_F(TransactionsTest, ProducerIdsAndEpochs) {
  // Each call without a transactional id takes a new producer id. A named one keeps its id, and a
  // repeated init raises the epoch, here from 0 to 1.
  EXPECT_EQ(*log->init_producer_id(std::nullopt, 0), (std::pair<std::int64_t, std::int16_t>{1, 0}));
  EXPECT_EQ(*log->init_producer_id(std::nullopt, 0), (std::pair<std::int64_t, std::int16_t>{2, 0}));
  EXPECT_EQ(*log->init_producer_id("t", 0), (std::pair<std::int64_t, std::int16_t>{3, 0}));
  EXPECT_EQ(*log->init_producer_id("t", 0), (std::pair<std::int64_t, std::int16_t>{3, 1}));
  EXPECT_EQ(log->init_producer_id("", 0).error().fmt(), "the transactional id must not be empty");
  // The refused empty name used up no number: the next id after 3 is 4.
  EXPECT_EQ(log->init_producer_id(std::nullopt, 0)->first, 4);
  // Epoch 32767 wraps to 0.
  {
    auto w = log->store().begin_write();
    auto p = *log->read_producer(*w, 3);
    // Writes the largest 16-bit epoch straight into the stored producer, since reaching it by
    // calls would take thousands of inits.
    p->epoch = 32767;
    ASSERT_TRUE(w->insert("producers", offset_key(3), encode_producer(*p)));
    ASSERT_TRUE(w->commit());
  }
  EXPECT_EQ(log->init_producer_id("t", 0)->second, 0);
  // The producer check order.
  EXPECT_EQ(log->add_partitions_to_txn(99, 0, "t", {}).error().kind(), K::INVALID_PRODUCER_ID_MAPPING);
  ASSERT_TRUE(log->create_topic("orders", 3));
  EXPECT_EQ(log->add_partitions_to_txn(3, 1, "t", {}).error().kind(), K::INVALID_PRODUCER_EPOCH);
  EXPECT_EQ(log->add_partitions_to_txn(1, 0, "t", {}).error().kind(), K::INVALID_PRODUCER_ID_MAPPING);
  // Three partitions are numbered 0 to 2, so 3 is unknown. The end_txn below shows that none of
  // the refused calls opened a transaction.
  EXPECT_EQ(log->add_partitions_to_txn(3, 0, "t", {{"orders", 3}}).error().fmt(),
            "unknown topic or partition: orders/3");
  EXPECT_EQ(log->end_txn(3, 0, "t", true).error().fmt(), "invalid transaction state: no transaction is open");
}

TEST_F(TransactionsTest, CommitAndAbortWriteMarkersAndOffsets) {
  ASSERT_TRUE(log->create_topic("t", 2));
  auto [pid, epoch] = *log->init_producer_id("tx", 0);
  ASSERT_TRUE(log->add_partitions_to_txn(pid, epoch, "tx", {{"t", 0}, {"t", 1}}));
  ASSERT_TRUE(log->append("t", 0, {rec("a", "1"), rec("b", "2")}, BatchProducer{pid, epoch, 0}, true));
  ASSERT_TRUE(log->txn_offset_commit(pid, epoch, "tx", "g", {{"in", 0, 10, ""}}));
  // A second commit for the same partition of "in" replaces the first while both are pending, so
  // offset 12 wins over 10.
  ASSERT_TRUE(log->txn_offset_commit(pid, epoch, "tx", "g", {{"in", 0, 12, "m"}}));
  // Read committed stops at the open transaction.
  EXPECT_EQ(log->read("t", 0, 0, 1 << 20, true)->records.size(), 0u);
  EXPECT_EQ(log->read("t", 0, 0, 1 << 20, true)->last_stable_offset, 0);
  // Timestamp -1 asks for the latest offset. For a committed reader that is the last stable
  // offset, 0, although two records are stored.
  EXPECT_EQ(log->list_offset("t", 0, -1, true).value()->offset, 0);
  ASSERT_TRUE(log->end_txn(pid, epoch, "tx", true));
  auto st0 = log->partition_state("t", 0);
  EXPECT_EQ(st0->next, 3);
  EXPECT_TRUE(st0->open.empty());
  auto marker = log->record_at("t", 0, 2).value();
  EXPECT_EQ(marker->control, std::optional<bool>(true));
  EXPECT_EQ(log->partition_state("t", 1)->next, 1);  // marker even without records
  // The marker has neither key nor value, so it accounts for the fixed 24 bytes alone.
  EXPECT_EQ(log->partition_state("t", 1)->size, 24u);
  auto offs = log->committed_offsets("g", std::nullopt);
  ASSERT_EQ(offs->size(), 1u);
  EXPECT_EQ((*offs)[0].committed.offset, 12);
  // Pending offsets take effect with the commit and carry the same time as the marker.
  EXPECT_EQ((*offs)[0].committed.committed_at, marker->timestamp);

  // An abort records the aborted range and drops pending offsets.
  ASSERT_TRUE(log->add_partitions_to_txn(pid, epoch, "tx", {{"t", 0}}));
  // The sequence is 2 because the first batch used 0 and 1; markers take offsets but no sequence
  // numbers.
  ASSERT_TRUE(log->append("t", 0, {rec("c", "3")}, BatchProducer{pid, epoch, 2}, true));
  ASSERT_TRUE(log->txn_offset_commit(pid, epoch, "tx", "g2", {{"in", 0, 99, ""}}));
  ASSERT_TRUE(log->end_txn(pid, epoch, "tx", false));
  EXPECT_EQ(log->partition_state("t", 0)->aborted, (std::vector<ProducerOffset>{{pid, 3}}));
  EXPECT_TRUE(log->committed_offsets("g2", std::nullopt)->empty());
  auto rc = log->read("t", 0, 0, 1 << 20, true);
  // Three records and two markers come back, the aborted record among them. The read does not
  // filter: it lists the aborted ranges and leaves the dropping to the consumer.
  EXPECT_EQ(rc->records.size(), 5u);
  EXPECT_EQ(rc->aborted, (std::vector<ProducerOffset>{{pid, 3}}));
}

// A read committed consumer drops a producer's records from an aborted transaction's first
// offset until it meets that producer's marker. A read that begins past the marker must not
// name that transaction, or every later committed record of the producer is dropped too.
TEST_F(TransactionsTest, ReadCommittedNamesOnlyAbortedTransactionsItCanMeet) {
  ASSERT_TRUE(log->create_topic("t", 1));
  auto [pid, epoch] = *log->init_producer_id("tx", 0);
  std::int32_t seq = 0;
  // The structured bindings pid and epoch are captured as copies under their own names. A failed
  // ASSERT inside the lambda leaves only the lambda, not the test.
  auto txn = [&, pid = pid, epoch = epoch](bool commit) {
    ASSERT_TRUE(log->add_partitions_to_txn(pid, epoch, "tx", {{"t", 0}}));
    ASSERT_TRUE(log->append("t", 0, {rec("k", "v"), rec("k", "w")}, BatchProducer{pid, epoch, seq}, true));
    // Each batch holds two records, so the next must start two sequence numbers later.
    seq += 2;
    ASSERT_TRUE(log->end_txn(pid, epoch, "tx", commit));
  };
  // Offsets: committed 0-1 (marker 2), aborted 3-4 (marker 5), committed 6-7 (marker 8),
  // aborted 9-10 (marker 11), committed 12-13 (marker 14).
  txn(true);
  txn(false);
  txn(true);
  txn(false);
  txn(true);
  ASSERT_EQ(log->partition_state("t", 0)->aborted, (std::vector<ProducerOffset>{{pid, 3}, {pid, 9}}));
  const std::vector<ProducerOffset> none;
  struct Case {
    std::int64_t from;
    std::vector<ProducerOffset> named;
  };
  for (const Case& c : std::vector<Case>{
           {0, {{pid, 3}, {pid, 9}}},  // meets both markers
           {4, {{pid, 3}, {pid, 9}}},  // inside the first aborted transaction
           {5, {{pid, 3}, {pid, 9}}},  // at the first marker
           {6, {{pid, 9}}},            // past the first marker
           {11, {{pid, 9}}},
           {12, none},                 // past both
           {14, none},
       }) {
    auto r = log->read("t", 0, c.from, 1 << 20, true);
    ASSERT_TRUE(r) << c.from;
    EXPECT_EQ(r->aborted, c.named) << "read from " << c.from;
  }
  // Reads that stop short of a transaction do not name it either.
  auto first = log->read("t", 0, 0, 1, true);
  ASSERT_EQ(first->records.size(), 1u);
  EXPECT_EQ(first->aborted, none);
}

TEST_F(TransactionsTest, InitAbortsTheOpenTransactionAndExpiryFences) {
  ASSERT_TRUE(log->create_topic("t", 1));
  auto [pid, epoch] = *log->init_producer_id("tx", 0);
  ASSERT_TRUE(log->add_partitions_to_txn(pid, epoch, "tx", {{"t", 0}}));
  ASSERT_TRUE(log->append("t", 0, {rec("a", "1")}, BatchProducer{pid, epoch, 0}, true));
  // A second init under the same name stands for a restarted producer: it aborts what the former
  // one left open.
  auto again = *log->init_producer_id("tx", 0);
  EXPECT_EQ(again.second, epoch + 1);
  auto st = log->partition_state("t", 0);
  EXPECT_EQ(st->aborted, (std::vector<ProducerOffset>{{pid, 0}}));
  // The abort marker at offset 1 carries the old epoch, that of the transaction it closes, not the
  // new one.
  EXPECT_EQ(log->record_at("t", 0, 1).value()->producer_epoch, epoch);

  ASSERT_TRUE(log->add_offsets_to_txn(pid, again.second, "tx", "g"));
  std::int64_t started = now_ms();
  // The timeout given to init was 0, yet the transaction is still open after one second; it has
  // expired after 61 seconds.
  EXPECT_EQ(*log->abort_expired_transactions(started + 1000), 0u);
  EXPECT_EQ(*log->abort_expired_transactions(started + 61000), 1u);
  // Expiry also shuts out the producer itself: the epoch it holds is refused from then on.
  EXPECT_EQ(log->add_offsets_to_txn(pid, again.second, "tx", "g").error().kind(), K::PRODUCER_FENCED);
}

TEST_F(TransactionsTest, KafkaTransactionApis) {
  ASSERT_TRUE(log->create_topic("t", 1));
  KafkaWriter init;
  init.write_string("tx");
  init.write_i32(-1);
  Bytes b = call(22, 1, init);
  // Four bytes of throttle time, error 0, producer id 1 and epoch 0.
  EXPECT_EQ(to_hex(b), "00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00");
  KafkaWriter empty;
  empty.write_string("");
  empty.write_i32(100);
  // Error 2a is 42, INVALID_REQUEST, with id and epoch both -1.
  EXPECT_EQ(to_hex(call(22, 0, empty)), "00 00 00 00 00 2a ff ff ff ff ff ff ff ff ff ff");

  KafkaWriter add;
  add.write_string("tx");
  add.write_i64(1);
  add.write_i16(0);
  add.write_i32(1);
  add.write_string("t");
  add.write_i32(1);
  add.write_i32(-2);
  // The answer repeats topic and partition number as they were sent, here ff ff ff fe for -2, each
  // partition followed by its error code.
  EXPECT_EQ(to_hex(call(24, 0, add)), "00 00 00 00 00 00 00 01 00 01 74 00 00 00 01 ff ff ff fe 00 00");

  // A transactional produce, then commit with a committed byte of 2.
  auto r = call(0, 3, produce_body(3, "t", {{0, batch_of({{"k", "v"}}, 1, 0, 0, true)}}, 1, "tx"));
  KafkaReader pr(r);
  // Skips the topic count, the name "t" with its two-byte length, the partition count and the
  // partition number, which leaves the reader at the error code.
  pr.read_slice(4 + 3 + 4 + 4).value();
  EXPECT_EQ(*pr.read_i16(), 0);
  KafkaWriter end;
  end.write_string("tx");
  end.write_i64(1);
  end.write_i16(0);
  end.write_i8(2);
  EXPECT_EQ(to_hex(call(26, 1, end)), "00 00 00 00 00 00");
  // The byte 2 was taken as true: the marker at offset 1 is a commit.
  EXPECT_EQ(log->record_at("t", 0, 1).value()->control, std::optional<bool>(true));

  KafkaWriter stale = add;
  KafkaWriter fenced;
  fenced.write_string("tx");
  fenced.write_i64(1);
  fenced.write_i16(5);
  fenced.write_i32(2);
  for (const char* name : {"a", "b"}) {
    fenced.write_string(name);
    fenced.write_i32(2);
    fenced.write_i32(0);
    fenced.write_i32(1);
  }
  Bytes fb = call(24, 1, fenced);
  // Epoch 5 is not the current 0, so every partition gets 2f, 47 for INVALID_PRODUCER_EPOCH.
  // Topics "a" and "b" do not exist, which shows that the producer is checked before them.
  EXPECT_EQ(to_hex(fb), "00 00 00 00 00 00 00 02 00 01 61 00 00 00 02 00 00 00 00 00 2f 00 00 00 01 00 2f 00 01 62 00 00 "
                        "00 02 00 00 00 00 00 2f 00 00 00 01 00 2f");

  KafkaWriter toc;
  toc.write_string("tx");
  toc.write_string("g");
  toc.write_i64(1);
  toc.write_i16(0);
  toc.write_i32(1);
  toc.write_string("t");
  toc.write_i32(1);
  toc.write_i32(0);
  toc.write_i64(5);
  toc.write_i32(-1);
  toc.write_nullable_string(std::nullopt);
  // The transaction was committed above and none is open, so the partition gets 30, 48 for
  // INVALID_TXN_STATE.
  EXPECT_EQ(to_hex(call(28, 2, toc)), "00 00 00 00 00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 30");

  KafkaWriter null_group;
  null_group.write_string("tx");
  null_group.write_i64(1);
  null_group.write_i16(0);
  // A length of -1 means a null string. The group id may not be null, so the request is answered
  // by closing the connection and not by an error code.
  null_group.write_i16(-1);
  EXPECT_TRUE(std::holds_alternative<outcome::Close>(send(25, 0, null_group)));
}

// Offsets of a transaction are keyed by their group when it commits: the group id rule of
// every other offset write holds, before the producer or its transaction is touched.
TEST_F(TransactionsTest, TransactionOffsetsNeedAValidGroupId) {
  auto [pid, epoch] = *log->init_producer_id("tx", 0);
  // Empty, too long, and holding a zero byte. The last one needs its explicit length, as the
  // string would otherwise end after "a".
  for (const std::string& bad : {std::string(), std::string(256, 'g'), std::string("a\0b", 3)}) {
    EXPECT_EQ(log->add_offsets_to_txn(pid, epoch, "tx", bad).error().fmt(), "invalid group id '" + bad + "'");
    EXPECT_EQ(log->txn_offset_commit(pid, epoch, "tx", bad, {{"in", 0, 1, ""}}).error().kind(), K::INVALID_GROUP_ID);
  }
  // No refused call may have opened a transaction on the way.
  EXPECT_EQ(log->end_txn(pid, epoch, "tx", true).error().fmt(), "invalid transaction state: no transaction is open");
  KafkaWriter add;
  add.write_string("tx");
  add.write_i64(pid);
  add.write_i16(epoch);
  add.write_string("");
  // Error 18 is 24, INVALID_GROUP_ID.
  EXPECT_EQ(to_hex(call(25, 1, add)), "00 00 00 00 00 18");
  EXPECT_TRUE(log->group_names()->empty());
}

// Producer ids are removed once unused for their idle limit, judged by their last use and not
// by their age; an open transaction keeps one, and a pruned transactional id starts afresh.
TEST_F(TransactionsTest, IdleProducersArePrunedByLastUse) {
  ASSERT_TRUE(log->create_topic("t", 1));
  // Sets the time of last use directly in the stored producer, so the test need not wait for the
  // idle limits.
  auto used_at = [&](std::int64_t pid, std::int64_t at) {
    auto w = log->store().begin_write();
    auto p = *log->read_producer(*w, pid);
    p->last_seen = at;
    ASSERT_TRUE(w->insert("producers", offset_key(pid), encode_producer(*p)));
    ASSERT_TRUE(w->commit());
  };
  const std::int64_t old = log->init_producer_id(std::nullopt, 0)->first;
  const std::int64_t young = log->init_producer_id(std::nullopt, 0)->first;
  auto [txp, txe] = *log->init_producer_id("tx", 0);
  const std::int64_t now = now_ms();
  used_at(young, now - kIdleProducerMs - 1);  // the later id, unused the longest
  used_at(old, now - kIdleProducerMs);        // exactly at the limit: kept
  ASSERT_TRUE(log->add_partitions_to_txn(txp, txe, "tx", {{"t", 0}}));
  // Set after add_partitions_to_txn, so that nothing this call writes to the producer can undo the
  // idle time.
  used_at(txp, now - kIdleTransactionalIdMs - 1);  // idle, but its transaction is open

  EXPECT_EQ(*log->prune_idle_producers(now), 1u);
  auto w = log->store().begin_write();
  EXPECT_TRUE(*log->read_producer(*w, old));
  EXPECT_FALSE(*log->read_producer(*w, young));
  EXPECT_TRUE(*log->read_producer(*w, txp));
  // The handle served only to look up the producers; it is given up unwritten before append starts
  // its own work.
  w->abort();
  EXPECT_EQ(log->append("t", 0, {rec("k", "v")}, BatchProducer{young, 0, 0}, false).error().kind(),
            K::INVALID_PRODUCER_ID_MAPPING);

  // With the transaction closed, the same idle time now removes the producer.
  ASSERT_TRUE(log->end_txn(txp, txe, "tx", false));
  used_at(txp, now - kIdleTransactionalIdMs - 1);
  EXPECT_EQ(*log->prune_idle_producers(now), 1u);
  auto again = *log->init_producer_id("tx", 0);
  // The name gets a fresh, higher id; the pruned one is not handed out again.
  EXPECT_GT(again.first, txp);
  EXPECT_EQ(again.second, 0);
}
