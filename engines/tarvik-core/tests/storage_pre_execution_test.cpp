#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "storage_test_util.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-core/session/pre_execution.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using Answer = std::expected<std::vector<StatementResult>, SqlError>;

// Runs `batch` as one commit batch (the writer slot is held until every job is queued) and
// returns each job's answer.
std::vector<Answer> run_as_one_batch(Database& db, const std::vector<std::vector<std::string>>& batch) {
  auto gate = db.store().begin_write().value();
  std::promise<Answer> first;
  auto first_done = first.get_future();
  CommitQueue::submit(db.parts(), {}, {{"PUT warmup 0", {}}},
                      [&](Answer a) { first.set_value(std::move(a)); });
  while (db.store().waiting_writers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::promise<Answer>> ps(batch.size());
  std::vector<std::future<Answer>> fs;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    fs.push_back(ps[i].get_future());
    std::vector<StatementInput> in;
    for (auto& s : batch[i]) in.push_back({s, {}});
    CommitQueue::submit(db.parts(), {}, std::move(in),
                        [&ps, i](Answer a) { ps[i].set_value(std::move(a)); });
  }
  gate.abort();
  first_done.get();
  std::vector<Answer> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

std::string describe(const Answer& a) {
  if (!a) return "error " + a.error().code + " " + a.error().message;
  std::string s;
  for (auto& r : *a) {
    s += r.command + ":" + std::to_string(r.row_count);
    for (auto& row : r.rows)
      for (auto& v : row) s += "," + v.as_text();
    s += ";";
  }
  return s;
}

std::vector<KeyValue> contents(Database& db, const std::string& tree) {
  return db.begin_snapshot().value().scan_tree(tree).value();
}

}  // namespace

TEST(StoragePreExecution, ConflictTestOnKeysAndRanges) {
  WrittenKeys written;
  written.add("t", "m");
  written.add("u", "a");
  written.add("t", "b");
  struct Case {
    ReadCheck check;
    bool conflict;
  } cases[] = {
      {ReadKey{"t", "b"}, true},
      {ReadKey{"t", "c"}, false},
      {ReadKey{"u", "b"}, false},
      {ReadRange{"t", Bound::unbounded(), Bound::unbounded()}, true},
      {ReadRange{"t", Bound::included("c"), Bound::excluded("m")}, false},
      {ReadRange{"t", Bound::included("c"), Bound::included("m")}, true},
      {ReadRange{"t", Bound::excluded("m"), Bound::unbounded()}, false},
      {ReadRange{"t", Bound::included("m"), Bound::unbounded()}, true},
      {ReadRange{"t", Bound::unbounded(), Bound::excluded("b")}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(conflicts({cases[i].check}, written), cases[i].conflict) << i;
  EXPECT_FALSE(conflicts({ReadKey{"t", "b"}}, {}));
}

TEST(StoragePreExecution, ConflictingTransactionIsRunAgainAndSeesTheEarlierWrite) {
  TempDir dir;
  auto db = Database::make(fresh_store(dir), nullptr, test_executor());
  commit_queue(*db).parallel = true;
  auto answers = run_as_one_batch(*db, {{"PUT a 5"}, {"ADD a 1"}, {"PUT x 1"}, {"PUT y 1"}});
  EXPECT_EQ(describe(answers[1]), "UPDATE:1,6;");
  auto& q = commit_queue(*db);
  EXPECT_EQ(q.commit_rerun.load(), 1u);
  EXPECT_EQ(q.commit_parallel.load(), 3u);
  // A pre-executed failure that read nothing written earlier keeps its own error.
  auto more = run_as_one_batch(*db, {{"PUT p 1"}, {"FAIL 22012"}, {"PUT q 1"}, {"PUT r 1"}});
  EXPECT_EQ(more[1].error().code, "22012");
  EXPECT_EQ(q.commit_rerun.load(), 1u);
}

// Random batches over a few keys, so that many transactions conflict: the parallel run must
// give exactly the serial run's answers, table and change log.
TEST(StoragePreExecution, RandomConflictingBatchesGiveTheSerialResult) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::vector<std::string>>> batches;
    for (int b = 0; b < 3; ++b) {
      std::vector<std::vector<std::string>> batch;
      for (int t = 0; t < 12; ++t) {
        std::vector<std::string> tx;
        int n = 1 + static_cast<int>(rng() % 3);
        for (int s = 0; s < n; ++s) {
          std::string k = "k" + std::to_string(rng() % 6);
          switch (rng() % 6) {
            case 0: tx.push_back("PUT " + k + " " + std::to_string(rng() % 100)); break;
            case 1: tx.push_back("DEL " + k); break;
            case 2: tx.push_back("GET " + k); break;
            case 3: tx.push_back("COUNT"); break;
            case 4: tx.push_back(rng() % 3 == 0 ? "FAIL 23505" : "ADD " + k + " 3"); break;
            default: tx.push_back("ADD " + k + " 1"); break;
          }
        }
        batch.push_back(tx);
      }
      batches.push_back(batch);
    }
    TempDir dir;
    auto serial = Database::make(fresh_store(dir, "serial.tarvik"), nullptr, test_executor());
    auto parallel = Database::make(fresh_store(dir, "parallel.tarvik"), nullptr, test_executor());
    commit_queue(*serial).parallel = false;
    commit_queue(*parallel).parallel = true;
    for (auto& batch : batches) {
      auto a = run_as_one_batch(*serial, batch);
      auto b = run_as_one_batch(*parallel, batch);
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(describe(a[i]), describe(b[i])) << seed << " " << i;
    }
    EXPECT_EQ(contents(*serial, "t"), contents(*parallel, "t")) << seed;
    auto ca = serial->read_changes(0, 1000).value();
    auto cb = parallel->read_changes(0, 1000).value();
    ASSERT_EQ(ca.size(), cb.size()) << seed;
    for (std::size_t i = 0; i < ca.size(); ++i) {
      EXPECT_EQ(ca[i].seq, cb[i].seq);
      EXPECT_EQ(ca[i].commit, cb[i].commit);
      EXPECT_EQ(ca[i].old_row, cb[i].old_row);
      EXPECT_EQ(ca[i].new_row, cb[i].new_row);
    }
    EXPECT_GT(commit_queue(*parallel).commit_parallel.load(), 0u);
  }
}

TEST(StoragePreExecution, SequenceValuesStayUniqueAcrossReruns) {
  TempDir dir;
  auto db = Database::make(fresh_store(dir), nullptr, test_executor());
  commit_queue(*db).parallel = true;
  std::vector<std::vector<std::string>> batch;
  for (int i = 0; i < 16; ++i) batch.push_back(i % 3 ? std::vector<std::string>{"SEQ s", "ADD n 1"}
                                                     : std::vector<std::string>{"SEQ s"});
  auto answers = run_as_one_batch(*db, batch);
  std::set<std::uint64_t> seen;
  for (auto& a : answers) {
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(seen.insert(a->front().row_count).second) << a->front().row_count;
  }
  EXPECT_GT(commit_queue(*db).commit_rerun.load(), 0u);
}

// Jobs run ahead on an older snapshot: one that read what the batch committed just before
// wrote runs again, one that did not is applied, and one whose snapshot another writer has
// since moved past runs again even though the batch before did not touch its keys.
TEST(StoragePreExecution, JobRunAheadOfTheBatchBeforeIsCheckedAgainstWhatCameBetween) {
  TempDir dir;
  auto db = Database::make(fresh_store(dir), nullptr, test_executor());
  auto& q = commit_queue(*db);
  q.parallel = true;
  auto ahead = [&](const std::string& sql) {
    CommitJob j{{}, {{sql, {}}}, {test_executor()->parse_one_statement(sql).value()}, [](CommitAnswer) {}, nullptr};
    j.pre = pre_execute(db->parts(), j);
    EXPECT_TRUE(j.pre);
    return j;
  };
  auto commit = [&](std::vector<CommitJob> jobs) {
    auto answers = commit_jobs(db->parts(), db->store().begin_write().value(), jobs, false);
    std::vector<std::string> out;
    for (auto& a : answers) out.push_back(describe(a));
    return out;
  };
  auto one = [&](const std::string& sql) {
    std::vector<CommitJob> jobs;
    jobs.push_back(CommitJob{{}, {{sql, {}}}, {test_executor()->parse_one_statement(sql).value()}, [](CommitAnswer) {}, nullptr});
    return commit(std::move(jobs));
  };
  auto table = [&] { return contents(*db, "t"); };

  std::vector<CommitJob> second;
  second.push_back(ahead("ADD a 1"));
  second.push_back(ahead("ADD b 1"));
  one("PUT a 5");
  EXPECT_EQ(commit(std::move(second)), (std::vector<std::string>{"UPDATE:1,6;", "UPDATE:1,1;"}));
  EXPECT_EQ(q.commit_rerun.load(), 1u);
  EXPECT_EQ(q.commit_parallel.load(), 1u);

  // Between the batch before and this one, a writer outside the queue changed `a`.
  std::vector<CommitJob> third;
  third.push_back(ahead("ADD a 1"));
  one("PUT e 1");
  {
    auto tx = StorageTx::direct(db->store().begin_write().value(), nullptr);
    ASSERT_TRUE(tx.put("t", "a", "100"));
    ASSERT_TRUE(std::move(tx).commit());
  }
  EXPECT_EQ(commit(std::move(third)), std::vector<std::string>{"UPDATE:1,101;"});
  EXPECT_EQ(q.commit_rerun.load(), 2u);
  EXPECT_EQ(table(), (std::vector<KeyValue>{{"a", "101"}, {"b", "1"}, {"e", "1"}}));

  // Round after round, each batch is checked against the one right before it, whichever of
  // the queue's logs that one filled: the job over `a` runs again, the one over `b` does not.
  for (int round = 0; round < 4; ++round) {
    std::vector<CommitJob> next;
    next.push_back(ahead("ADD a 1"));
    next.push_back(ahead("ADD b 1"));
    one("PUT a " + std::to_string(round * 10));
    const std::string b = std::to_string(2 + round);
    EXPECT_EQ(commit(std::move(next)),
              (std::vector<std::string>{"UPDATE:1," + std::to_string(round * 10 + 1) + ";", "UPDATE:1," + b + ";"}))
        << round;
    EXPECT_EQ(q.commit_rerun.load(), 3u + round);
  }
}

// Jobs run ahead on a snapshot that another writer has since moved past, enough of them to be
// run ahead again on the batch's own snapshot: each is counted once, by how that second run is
// used, so the counters never add up to more transactions than the batch holds.
TEST(StoragePreExecution, JobsRunAheadAgainAreCountedOnce) {
  TempDir dir;
  auto db = Database::make(fresh_store(dir), nullptr, test_executor());
  auto& q = commit_queue(*db);
  q.parallel = true;
  std::vector<CommitJob> jobs;
  for (const char* sql : {"ADD a 1", "ADD b 1", "ADD c 1", "ADD d 1"}) {
    CommitJob j{{}, {{sql, {}}}, {test_executor()->parse_one_statement(sql).value()}, [](CommitAnswer) {}, nullptr};
    j.pre = pre_execute(db->parts(), j);
    ASSERT_TRUE(j.pre);
    jobs.push_back(std::move(j));
  }
  {
    auto tx = StorageTx::direct(db->store().begin_write().value(), nullptr);
    ASSERT_TRUE(tx.put("t", "z", "1"));
    ASSERT_TRUE(std::move(tx).commit());
  }
  auto answers = commit_jobs(db->parts(), db->store().begin_write().value(), jobs, false);
  for (auto& a : answers) EXPECT_EQ(describe(a), "UPDATE:1,1;");
  EXPECT_EQ(q.commit_parallel.load(), 4u);
  EXPECT_EQ(q.commit_rerun.load(), 0u);
}

// Jobs that queue while a batch waits for the writer slot join it instead of waiting for a
// commit of their own.
TEST(StoragePreExecution, JobsQueuedWhileABatchWaitsJoinItsCommit) {
  TempDir dir;
  auto db = Database::make(fresh_store(dir), nullptr, test_executor());
  commit_queue(*db).parallel = true;
  auto answers = run_as_one_batch(*db, {{"PUT a 1"}, {"ADD a 1"}, {"PUT b 1"}});
  EXPECT_EQ(describe(answers[1]), "UPDATE:1,2;");
  EXPECT_EQ(commit_queue(*db).commits.load(), 1u);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 4u);
}
