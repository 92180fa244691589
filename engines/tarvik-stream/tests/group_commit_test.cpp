// Appends that wait for the writer are stored by one commit, each with its own outcome.

#include <chrono>
#include <thread>

#include "log_fixture.hpp"

namespace tarvik::stream::testing {
namespace {

using K = StreamError::Kind;
using GroupCommitTest = LogFixture;

TEST_F(GroupCommitTest, WaitingAppendsShareOneCommitAndKeepTheirOwnResults) {
  ASSERT_TRUE(log->create_topic("t", 1));
  auto [pid, epoch] = *log->init_producer_id(std::nullopt, 0);

  struct Caller {
    std::vector<NewRecord> records;
    std::optional<BatchProducer> producer;
    bool refused = false;
    std::optional<StreamResult<AppendResult>> result;
  };
  std::vector<Caller> callers;
  for (int c = 0; c < 6; ++c) {
    Caller& k = callers.emplace_back();
    for (int i = 0; i < 3; ++i) k.records.push_back(rec("k", "c" + std::to_string(c) + "-" + std::to_string(i)));
  }
  // A producer's first batch must start at sequence 0: refused, and it must leave no trace in
  // the commit it shares. The same producer's proper first batch goes through.
  callers.push_back({{rec("k", "gap")}, BatchProducer{pid, epoch, 5}, true});
  callers.push_back({{rec("k", "p-0"), rec("k", "p-1")}, BatchProducer{pid, epoch, 0}});

  // The writer is held until every caller waits, so that they all meet in one commit.
  auto held = log->store().begin_write();
  ASSERT_TRUE(held);
  const std::uint64_t before = log->store().begin_read().generation();
  std::vector<std::thread> threads;
  for (auto& k : callers)
    threads.emplace_back([&] { k.result = log->append("t", 0, k.records, k.producer, false); });
  while (log->store().waiting_writers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  held->abort();
  for (auto& t : threads) t.join();

  EXPECT_EQ(log->store().begin_read().generation(), before + 1);
  std::vector<bool> taken(20, false);
  for (const auto& k : callers) {
    ASSERT_TRUE(k.result);
    if (k.refused) {
      ASSERT_FALSE(*k.result);
      EXPECT_EQ(k.result->error().kind(), K::OUT_OF_ORDER_SEQUENCE_NUMBER);
      continue;
    }
    ASSERT_TRUE(*k.result) << k.result->error().fmt();
    const std::int64_t base = (*k.result)->base_offset;
    for (std::size_t i = 0; i < k.records.size(); ++i) {
      const auto off = base + static_cast<std::int64_t>(i);
      ASSERT_LT(off, 20);
      EXPECT_FALSE(taken[static_cast<std::size_t>(off)]) << off;
      taken[static_cast<std::size_t>(off)] = true;
      auto stored = log->record_at("t", 0, off);
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->value, k.records[i].value);
      EXPECT_EQ((*stored)->producer_id, k.producer ? pid : -1);
    }
  }
  auto st = log->partition_state("t", 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->next, 20);
  std::uint64_t size = 0;
  for (const auto& k : callers)
    for (const auto& r : k.records) size += k.refused ? 0 : accounted_size(r);
  EXPECT_EQ(st->size, size);
  // The producer's stored sequence is that of its accepted batch: the next one follows it.
  auto next = log->append("t", 0, {rec("k", "p-2")}, BatchProducer{pid, epoch, 2}, false);
  ASSERT_TRUE(next) << next.error().fmt();
  EXPECT_EQ(next->base_offset, 20);
}

}  // namespace
}  // namespace tarvik::stream::testing
