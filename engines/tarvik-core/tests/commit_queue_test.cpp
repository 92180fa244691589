#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "storage_test_util.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "tarvik-storage/log_tails.hpp"
#include "tarvik-values/catalog/records.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-core/session/pre_execution.hpp"
#include "tarvik-text/bytes.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class CommitQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::make(fresh_store(dir), nullptr, test_executor());
  }

  using Answer = std::expected<std::vector<StatementResult>, SqlError>;

  // Submits a transaction and returns the future of its answer.
  std::future<Answer> submit(std::vector<std::string> sqls, const Principal& p = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto f = promise->get_future();
    std::vector<StatementInput> in;
    for (auto& s : sqls) in.push_back({s, {}});
    CommitQueue::submit(db->parts(), p, std::move(in),
                        [promise](Answer a) { promise->set_value(std::move(a)); });
    return f;
  }

  // Holds the writer slot so that submissions pile up; the first one waits as a batch alone.
  struct Gate {
    std::optional<vellistor::WriteTxn> txn;
    void open() { txn->abort(); txn.reset(); }
  };
  Gate hold_writer() { return Gate{db->store().begin_write().value()}; }
  void wait_for_waiting_writer() {
    while (db->store().waiting_writers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::map<std::string, std::string> table() {
    auto tx = db->begin_snapshot().value();
    std::map<std::string, std::string> m;
    auto pairs = tx.scan_tree("t").value();
    for (auto& [k, v] : pairs) m[k] = v;
    return m;
  }

  TempDir dir;
  std::shared_ptr<Database> db;
};

int commit_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "tarvik-commit") ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

TEST_F(CommitQueueTest, OneTransactionCommitsAndCounts) {
  auto a = submit({"PUT a 1"}).get();
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->front().command, "INSERT");
  EXPECT_EQ(commit_queue(*db).commits.load(), 1u);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 1u);
  EXPECT_EQ(table()["a"], "1");
}

TEST_F(CommitQueueTest, RefusalsArriveBeforeAnythingIsQueued) {
  auto empty = submit({}).get();
  EXPECT_EQ(empty.error().message, "a transaction needs at least one statement");
  auto bad = submit({"PUT a 1", "NOPE"}).get();
  EXPECT_EQ(bad.error().code, "42601");
  EXPECT_EQ(bad.error().message, "statement 2 of 2: syntax error at or near \"NOPE\"");
  auto two = submit({"PUT a 1; PUT b 2"}).get();
  EXPECT_EQ(two.error().message, "send one statement per query; use a transaction to run several");
  commit_queue(*db).moved = true;
  auto moved = submit({"PUT a 1"}).get();
  EXPECT_EQ(moved.error().code, "40001");
  EXPECT_EQ(moved.error().message, "the database moved to the cluster; run again");
  EXPECT_EQ(commit_queue(*db).commits.load(), 0u);
  EXPECT_EQ(db->store().stats().generation, 0u);
}

TEST_F(CommitQueueTest, FailingTransactionLeavesNoTraceWhileTheBatchCommits) {
  commit_queue(*db).parallel = false;
  auto gate = hold_writer();
  auto first = submit({"PUT x 0"});
  wait_for_waiting_writer();
  auto ok1 = submit({"PUT a 1"});
  auto bad = submit({"PUT b 1", "FAIL 23505", "PUT c 1"});
  auto ok2 = submit({"PUT d 1"});
  commit_queue(*db).moved = false;
  gate.open();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(ok1.get());
  auto e = bad.get();
  EXPECT_EQ(e.error().code, "23505");
  EXPECT_EQ(e.error().message, "statement 2 of 3: asked to fail");
  ASSERT_TRUE(ok2.get());
  auto t = table();
  EXPECT_EQ(t.count("b"), 0u);
  EXPECT_EQ(t.count("c"), 0u);
  EXPECT_EQ(t.count("a") + t.count("d"), 2u);
  // The three queued behind the first joined its batch while it waited for the writer slot.
  EXPECT_EQ(commit_queue(*db).commits.load(), 1u);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 4u);
  // The change log holds the committed rows only, numbered without gaps.
  auto changes = db->read_changes(0, 100).value();
  ASSERT_EQ(changes.size(), 3u);
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].seq, i + 1);
}

// The audit and change logs' ends are carried from one transaction of a batch to the next: a
// transaction that fails in between takes nothing with it, and the commit after the batch goes
// on from where the batch left both logs. Records a caller wrote most of ahead of the commit
// read the same as those the commit thread wrote whole.
TEST_F(CommitQueueTest, BatchedTransactionsNumberTheAuditAndChangeLogsWithoutGapsOrRepeats) {
  // The texts of both logs, with the times left out.
  std::vector<std::vector<std::string>> texts;
  std::uint64_t applied_ahead = 0;
  auto without_times = [](std::string text) {
    return std::regex_replace(text, std::regex("\"at\":\"[^\"]*\""), "\"at\":\"\"");
  };
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "pre-executed" : "serial");
    TempDir fresh;
    db = Database::make(fresh_store(fresh), nullptr, test_executor());
    commit_queue(*db).parallel = parallel;
    Principal admin;
    admin.admin = true;
    auto gate = hold_writer();
    auto first = submit({"PUT a 1"}, admin);
    wait_for_waiting_writer();
    auto b = submit({"PUT b 1"}, admin);
    auto bad = submit({"PUT x 1", "FAIL 22012"}, admin);
    auto c = submit({"PUT c 1", "PUT d 1"}, admin);
    gate.open();
    for (auto* f : {&first, &b, &c}) ASSERT_TRUE(f->get());
    EXPECT_FALSE(bad.get());
    ASSERT_TRUE(submit({"PUT e 1"}, admin).get());
    EXPECT_EQ(commit_queue(*db).commits.load(), 2u);

    auto snap = db->begin_snapshot().value();
    auto audit = snap.scan_tree("audit").value();
    ASSERT_EQ(audit.size(), 5u);
    for (std::size_t i = 0; i < audit.size(); ++i) {
      EXPECT_EQ(read_be64(audit[i].first), i + 1);
      EXPECT_NE(audit[i].second.find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos);
    }
    auto changes = db->read_changes(0, 100).value();
    ASSERT_EQ(changes.size(), 5u);
    const std::uint64_t commits[] = {1, 2, 3, 3, 4};
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].seq, i + 1);
      EXPECT_EQ(changes[i].commit, commits[i]);
    }
    EXPECT_EQ(db->latest_change_seq().value(), 5u);
    if (parallel) applied_ahead = commit_queue(*db).commit_parallel.load();
    texts.emplace_back();
    for (const auto& [key, text] : audit) texts.back().push_back(without_times(text));
    auto records = snap.scan_tree("changes").value();
    for (const auto& [key, text] : records) texts.back().push_back(without_times(text));
    db.reset();
  }
  EXPECT_GT(applied_ahead, 0u);
  EXPECT_EQ(texts[0], texts[1]);
}

// A batch goes on from the log ends the batch before it left only while the store is still at
// that batch's commit: a writer outside the queue appends to both logs between batches, waiting
// audit entries are flushed by the next batch, and a batch that commits nothing leaves the ends
// where they were. Every entry keeps its own number, with none skipped.
TEST_F(CommitQueueTest, ABatchGoesOnFromTheLogEndsOnlyOfTheCommitRightBeforeIt) {
  commit_queue(*db).parallel = false;
  Principal admin;
  admin.admin = true;
  ASSERT_TRUE(submit({"PUT a 1"}, admin).get());
  {
    InteractiveTx outside = InteractiveTx::begin(db, admin, std::chrono::seconds(10)).value();
    ASSERT_TRUE(outside.execute("PUT z 1"));
    ASSERT_TRUE(std::move(outside).commit());
  }
  {
    std::lock_guard lock(db->parts().pending_audit->mutex);
    db->parts().pending_audit->entries.push_back({admin, {AuditNote{"waited", JsonValue("1")}}});
  }
  ASSERT_TRUE(submit({"PUT b 1"}, admin).get());
  ASSERT_TRUE(submit({"PUT c 1"}, admin).get());
  const auto generation = db->store().stats().generation;
  EXPECT_FALSE(submit({"FAIL 22012"}, admin).get());
  EXPECT_EQ(db->store().stats().generation, generation);
  ASSERT_TRUE(submit({"PUT d 1"}, admin).get());

  auto snap = db->begin_snapshot().value();
  auto audit = snap.scan_tree("audit").value();
  std::vector<std::string> actions;
  for (std::size_t i = 0; i < audit.size(); ++i) {
    EXPECT_EQ(read_be64(audit[i].first), i + 1);
    EXPECT_NE(audit[i].second.find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos);
    actions.push_back(audit[i].second.find("\"waited\"") != std::string::npos ? "waited" : "statement");
  }
  // The waiting entry comes after the outside transaction's and ahead of the next batch's.
  EXPECT_EQ(actions, (std::vector<std::string>{"statement", "statement", "waited", "statement", "statement",
                                                "statement"}));
  auto changes = db->read_changes(0, 100).value();
  ASSERT_EQ(changes.size(), 5u);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].seq, i + 1);
    EXPECT_EQ(changes[i].commit, i + 1);
  }
}

TEST_F(CommitQueueTest, JobsQueuedAtOnceCommitInBatchesOf512InOrder) {
  auto gate = hold_writer();
  auto first = submit({"PUT first 0"});
  wait_for_waiting_writer();
  std::vector<std::future<Answer>> rest;
  for (int i = 0; i < 600; ++i) rest.push_back(submit({"ADD n 1"}));
  gate.open();
  ASSERT_TRUE(first.get());
  for (int i = 0; i < 600; ++i) {
    auto a = rest[i].get();
    ASSERT_TRUE(a.has_value());
    // Queue order: the i-th increment saw i earlier ones.
    EXPECT_EQ(a->front().rows[0][0].as_text(), std::to_string(i + 1));
  }
  // The first and the 511 queued behind it, then the other 89.
  EXPECT_EQ(commit_queue(*db).commits.load(), 2u);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 601u);
}

// Callers answered together that come straight back commit together again: the first one
// back neither commits alone nor starts a batch that closes before the others are answered.
TEST_F(CommitQueueTest, CallersOfOneBatchThatComeBackShareTheNextCommit) {
  auto gate = hold_writer();
  auto first = submit({"PUT x 0"});
  wait_for_waiting_writer();
  std::promise<Answer> again[2];
  for (int i = 0; i < 2; ++i) {
    std::vector<StatementInput> in{{"PUT " + std::string(1, char('a' + i)) + " 1", {}}};
    CommitQueue::submit(db->parts(), {}, std::move(in), [this, &again, i](Answer) {
      std::vector<StatementInput> next{{"PUT " + std::string(1, char('c' + i)) + " 1", {}}};
      CommitQueue::submit(db->parts(), {}, std::move(next),
                          [&again, i](Answer a) { again[i].set_value(std::move(a)); });
    });
  }
  gate.open();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(again[0].get_future().get());
  ASSERT_TRUE(again[1].get_future().get());
  EXPECT_EQ(commit_queue(*db).commits.load(), 2u);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 5u);
  EXPECT_EQ(table().size(), 5u);
}

// Callers of one batch, each coming back `rounds` times: caller i puts "c<i>.<round>". A caller
// whose `delay` is set comes back that long after its answer, from a thread of its own. One
// whose `answering` is set holds the answering thread that long after its answer (then it
// comes back from a thread of its own too), as slow wake-ups of the callers answered first do.
struct ReturningCallers {
  struct Caller {
    int rounds = 1;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds answering{0};
    std::promise<void> done;
  };
  std::shared_ptr<Database> db;
  std::vector<Caller> callers;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;

  void submit(int i, int round) {
    std::vector<StatementInput> in{{"PUT c" + std::to_string(i) + "." + std::to_string(round) + " 1", {}}};
    CommitQueue::submit(db->parts(), {}, std::move(in), [this, i, round](CommitAnswer) {
      Caller& c = callers[i];
      if (round == c.rounds) return c.done.set_value();
      if (c.delay.count() == 0 && c.answering.count() == 0) return submit(i, round + 1);
      {
        std::lock_guard lock(threads_mutex);
        threads.emplace_back([this, i, round, delay = c.delay] {
          std::this_thread::sleep_for(delay);
          submit(i, round + 1);
        });
      }
      std::this_thread::sleep_for(c.answering);
    });
  }
  // Runs every caller from its first round, all answered by one batch: the writer is held
  // until the first caller waits for it alone and the others have queued behind it.
  void run_as_one_batch() {
    std::optional<vellistor::WriteTxn> held = db->store().begin_write().value();
    submit(0, 1);
    while (db->store().waiting_writers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 1; i < static_cast<int>(callers.size()); ++i) submit(i, 1);
    held->abort();
    held.reset();
    wait();
  }
  void wait() {
    for (auto& c : callers) c.done.get_future().wait();
    std::lock_guard lock(threads_mutex);
    for (auto& t : threads) t.join();
  }
};

// The callers of a batch commit together again when one of them comes back late: the batch the
// first ones start waits for it instead of closing without it.
struct LateReturn {
  const char* name;
  std::chrono::milliseconds bound;      // the queue's bound on the wait for returning callers
  std::chrono::milliseconds answering;  // how long the first caller's answer holds the answerer
  std::chrono::milliseconds delay;      // how long after its answer the last caller comes back
};
void PrintTo(const LateReturn& r, std::ostream* os) { *os << r.name; }
class CommitQueueLateReturn : public CommitQueueTest, public ::testing::WithParamInterface<LateReturn> {};

TEST_P(CommitQueueLateReturn, CallersOfOneBatchStillShareTheNextCommit) {
  auto& q = commit_queue(*db);
  q.return_wait = GetParam().bound;
  ReturningCallers rc{db, std::vector<ReturningCallers::Caller>(3)};
  for (auto& c : rc.callers) c.rounds = 2;
  rc.callers[0].answering = GetParam().answering;
  rc.callers[2].delay = GetParam().delay;
  rc.run_as_one_batch();
  EXPECT_EQ(q.commits.load(), 2u);
  EXPECT_EQ(q.commit_requests.load(), 6u);
  EXPECT_EQ(q.return_waits_expired.load(), 0u);
  EXPECT_EQ(table().size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Returns, CommitQueueLateReturn,
    ::testing::Values(
        // The wait ends by the slow caller's return, not by the bound.
        LateReturn{"SlowCaller", std::chrono::seconds(30), std::chrono::milliseconds(0), std::chrono::milliseconds(50)},
        // Answering the batch takes longer than the bound: the wait is counted from the last
        // answer, so the caller answered last still joins the others instead of committing alone.
        LateReturn{"SlowAnswers", std::chrono::milliseconds(400), std::chrono::milliseconds(600),
                   std::chrono::milliseconds(100)}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller that does not come back holds up one batch, for the bound only; the batch after it
// waits for those who did come back, and a caller left alone commits on its own thread at once.
TEST_F(CommitQueueTest, ACallerThatWentAwayCostsOneBoundedWaitAndALoneCallerNone) {
  auto& q = commit_queue(*db);
  q.return_wait = std::chrono::milliseconds(300);
  ReturningCallers rc{db, std::vector<ReturningCallers::Caller>(3)};
  rc.callers[0].rounds = 3;
  rc.callers[1].rounds = 3;
  rc.run_as_one_batch();  // caller 2 is answered once and never comes back
  EXPECT_EQ(q.commits.load(), 3u);
  EXPECT_EQ(q.commit_requests.load(), 7u);
  EXPECT_EQ(q.return_waits_expired.load(), 1u);

  // The two went away after their last round: the next caller is held up once, then never.
  ASSERT_TRUE(submit({"ADD n 1"}).get());
  EXPECT_LE(q.return_waits_expired.load(), 2u);
  const auto waits = q.return_waits.load();
  const auto commits = q.commits.load();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(submit({"ADD n 1"}).get());
  EXPECT_EQ(q.return_waits.load(), waits);
  EXPECT_EQ(q.commits.load(), commits + 5);
  EXPECT_EQ(table().size(), 8u);
  EXPECT_EQ(table()["n"], "6");
}

// A commit that waits for its synchronous replicas has given the commit turn back: the
// writers after it commit meanwhile, whether inline or in the commit thread's batches, and
// each caller is answered, with the wait's warning, only once its own wait has ended.
TEST_F(CommitQueueTest, WritersCommitWhileEarlierCommitsWaitForTheirReplicas) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  set_replica_wait([&]() -> ReplicaWait {
    return [&]() -> std::optional<std::string> {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      return "not confirmed";
    };
  });
  struct Uninstall {
    ~Uninstall() { set_replica_wait({}); }
  } uninstall;
  constexpr int kCallers = 8;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kCallers; ++i) {
    // An inline commit waits on its caller's thread.
    answers.push_back(std::async(std::launch::async, [this, i] { return submit({"PUT k" + std::to_string(i) + " 1"}).get(); }));
    // One at a time, so that each finds the one before waiting for its replicas.
    for (int spins = 0; spins < 2000 && commit_queue(*db).commit_requests.load() < std::uint64_t(i + 1); ++spins)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(commit_queue(*db).commit_requests.load(), std::uint64_t(i + 1));
  }
  // Every job is committed and visible, and nobody is answered yet.
  EXPECT_EQ(table().size(), std::size_t(kCallers));
  for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Queued behind a caller committing inline, jobs go through the commit thread and its waiter.
  {
    auto gate = hold_writer();
    for (int i = kCallers; i < 2 * kCallers; ++i)
      answers.push_back(std::async(std::launch::async, [this, i] { return submit({"PUT k" + std::to_string(i) + " 1"}).get(); }));
    for (int spins = 0; spins < 2000 && db->store().waiting_writers() == 0; ++spins)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
  }
  for (int spins = 0; spins < 2000 && commit_queue(*db).commit_requests.load() < std::uint64_t(2 * kCallers); ++spins)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), std::uint64_t(2 * kCallers));
  EXPECT_EQ(table().size(), std::size_t(2 * kCallers));
  for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& f : answers) {
    auto a = f.get();
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->back().warnings, std::vector<std::string>{"not confirmed"});
  }
  commit_queue(*db).wait_idle();
}

// A write queued behind a held writer slot (an open transaction's, say) is given up when its
// caller's cancel comes or its time limit passes: the caller is answered 57014 at once, and the
// write never happens, while a write queued beside it commits once the slot is free. The same
// holds for a single statement and for a transaction of several (the HTTP /transaction).
TEST_F(CommitQueueTest, AQueuedWriteItsCallerStopsIsAnsweredAtOnceAndNeverRuns) {
  auto gate = hold_writer();
  using Outcome = std::expected<void, SqlError>;
  auto stopped_write = [&](std::vector<std::string> sqls, std::int64_t limit_ms, StatementInterrupt*& out) {
    auto p = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> f = p->get_future();
    auto ready = std::make_shared<std::promise<StatementInterrupt*>>();
    std::thread([db = db, sqls, limit_ms, p, ready] {
      StatementInterrupt interrupt;
      interrupt.limit_to(limit_ms);
      InterruptScope scope(&interrupt);
      ready->set_value(&interrupt);
      if (sqls.size() == 1) {
        auto r = db->run_sql({}, sqls.front());
        p->set_value(r ? Outcome{} : Outcome(std::unexpected(r.error())));
      } else {
        std::vector<StatementInput> in;
        for (auto& s : sqls) in.push_back({s, {}});
        auto r = db->apply_statements({}, in);
        p->set_value(r ? Outcome{} : Outcome(std::unexpected(r.error())));
      }
    }).detach();
    out = ready->get_future().get();
    return f;
  };
  struct Case {
    std::vector<std::string> sqls;
    std::int64_t limit_ms;  // 0: stopped by a cancel instead
    const char* message;
  };
  const Case cases[] = {
      {{"PUT a 1"}, 50, "canceling statement due to statement timeout"},
      {{"PUT b 1"}, 0, "canceling statement due to user request"},
      {{"PUT d 1", "PUT e 1"}, 50, "canceling statement due to statement timeout"},
      {{"PUT f 1", "PUT g 1"}, 0, "canceling statement due to user request"},
  };
  std::vector<StatementInterrupt*> interrupts(std::size(cases));
  std::vector<std::future<Outcome>> outcomes;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    outcomes.push_back(stopped_write(cases[i].sqls, cases[i].limit_ms, interrupts[i]));
  auto beside = submit({"PUT c 1"});
  wait_for_waiting_writer();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (!cases[i].limit_ms) interrupts[i]->request();
  bool answered = true;
  for (auto& f : outcomes) answered = answered && f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  gate.open();
  ASSERT_TRUE(answered) << "the stopped writes waited for the writer slot";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = outcomes[i].get();
    ASSERT_FALSE(r.has_value()) << cases[i].sqls.front();
    EXPECT_EQ(r.error().code, "57014") << cases[i].sqls.front();
    EXPECT_EQ(r.error().message, cases[i].message) << cases[i].sqls.front();
  }
  ASSERT_TRUE(beside.get().has_value());
  auto rows = table();
  for (const char* k : {"a", "b", "d", "e", "f", "g"}) EXPECT_EQ(rows.count(k), 0u) << k;
  EXPECT_EQ(rows["c"], "1");
}

TEST_F(CommitQueueTest, BatchStartingAfterTheMoveIsRefused) {
  auto gate = hold_writer();
  auto first = submit({"PUT a 1"});
  wait_for_waiting_writer();
  commit_queue(*db).moved = true;
  gate.open();
  EXPECT_EQ(first.get().error().code, "40001");
  commit_queue(*db).moved = false;
  EXPECT_TRUE(submit({"PUT a 1"}).get().has_value());
  EXPECT_EQ(table().size(), 1u);
}

TEST_F(CommitQueueTest, IdleCommitThreadEndsAndTheNextSubmissionStartsOne) {
  commit_queue(*db).linger = std::chrono::milliseconds(50);
  ASSERT_TRUE(submit({"PUT a 1"}).get());
  for (int i = 0; i < 200 && commit_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(commit_threads(), 0);
  ASSERT_TRUE(submit({"PUT b 1"}).get());
  EXPECT_EQ(table().size(), 2u);
}

TEST_F(CommitQueueTest, DroppingTheHandleCommitsQueuedJobsFirst) {
  auto gate = hold_writer();
  std::vector<std::future<Answer>> answers;
  answers.push_back(submit({"PUT a 1"}));
  wait_for_waiting_writer();
  for (int i = 0; i < 10; ++i) answers.push_back(submit({"ADD n 1"}));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
  });
  auto store = db->store();
  db.reset();  // returns only once the queue is drained
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(a.get().has_value());
  }
  opener.join();
  EXPECT_EQ(StorageTx::snapshot(store.begin_read(), nullptr).get("t", "n").value(), "10");
}

TEST(CommitQueueAudit, AdminQueryNoteCutsLongTextAndOnlyAdminsGetOne) {
  std::string sql = "ADD k 1" + std::string(2493, ' ');
  ASSERT_EQ(sql.size(), 2500u);
  StatementResult r;
  r.command = "UPDATE";
  r.row_count = 1;
  AuditNote n = admin_query_audit_detail(sql, r);
  EXPECT_EQ(n.action, "admin.query");
  const JsonValue detail = parse_json_value(n.detail_json).value();
  const std::string& text = detail.find("sql")->as_string();
  EXPECT_EQ(text, sql.substr(0, 2000) + "\u2026");
  EXPECT_EQ(detail.find("rowLevelSecurity")->as_string(), "bypassed");
  EXPECT_EQ(detail.find("rows")->as_u64(), 1u);
  EXPECT_EQ(detail.find("command")->as_string(), "UPDATE");
  // Written as its object would be; a text of no more characters than the cut is kept whole,
  // also one of more bytes than that.
  EXPECT_EQ(n.detail_json, encode_json(detail));
  std::string wide = "\"";
  for (int i = 1; i < 2000; ++i) wide += "\u00e9";
  const auto sql_of = [&](const std::string& s) {
    return parse_json_value(admin_query_audit_detail(s, r).detail_json)->find("sql")->as_string();
  };
  EXPECT_EQ(sql_of(wide), wide);
  EXPECT_EQ(sql_of(wide + "\u00e9!"), wide + "\u2026");
  EXPECT_EQ(sql_of(""), "");

  TempDir dir;
  auto store = fresh_store(dir);
  auto run = [&](bool admin) {
    StorageTx tx = StorageTx::direct(store.begin_write().value(), nullptr);
    Principal p;
    p.admin = admin;
    auto parsed = test_executor()->parse_statements(sql).value();
    auto out = execute_transaction_statements(*test_executor(), tx, p, {{sql, {}}}, parsed).value();
    return out.audit_notes.size();
  };
  EXPECT_EQ(run(true), 1u);
  EXPECT_EQ(run(false), 0u);
}

// An entry is stored in exactly its record's form, whether written whole or from a tail made
// ahead of the commit, and under a cipher it opens to those bytes.
TEST(CommitQueueAudit, EntriesAreStoredInTheirRecordsFormWholeOrFromTails) {
  StatementResult r;
  r.command = "INSERT";
  r.row_count = 3;
  Principal labelled;
  labelled.role = "ops \"night\"";
  labelled.label = "key-7";
  Principal plain;
  plain.role = "app";
  const std::vector<AuditNote> notes = {admin_query_audit_detail("INSERT INTO t VALUES ('\u00e9\n', 1)", r),
                                        AuditNote{"waited", JsonValue()}, AuditNote{"ddl", JsonValue("x")}};
  for (bool sealed : {false, true})
    for (bool from_tails : {false, true})
      for (const Principal* who : {&labelled, &plain}) {
        SCOPED_TRACE(std::string(sealed ? "sealed " : "") + (from_tails ? "tails " : "whole ") + who->role);
        TempDir dir;
        auto store = fresh_store(dir);
        Key32 key;
        key.fill(42);
        auto cipher = sealed ? ValueCipher::make(key) : std::shared_ptr<const ValueCipher>();
        StorageTx tx = StorageTx::direct(store.begin_write().value(), cipher);
        LogEnds ends;
        const auto tails = audit_note_tails(notes);
        ASSERT_TRUE(append_audit(tx, *who, notes, ends, from_tails ? std::span<const std::string>(tails)
                                                                   : std::span<const std::string>()));
        ASSERT_TRUE(append_audit(tx, *who, {notes[0]}, ends));
        auto stored = tx.scan_tree("audit").value();
        ASSERT_EQ(stored.size(), 4u);
        for (std::size_t i = 0; i < stored.size(); ++i) {
          std::string text = stored[i].second;
          if (cipher) text = cipher->open(text, stored[i].first).value();
          auto entry = decode_audit_entry(text);
          ASSERT_TRUE(entry) << text;
          EXPECT_EQ(entry->seq, i + 1);
          EXPECT_EQ(entry->key_id, who->label);
          EXPECT_EQ(entry->role, who->role);
          EXPECT_EQ(entry->action, notes[i % 3].action);
          const AuditNote& note = notes[i % 3];
          EXPECT_EQ(entry->detail, note.detail_json.empty() ? note.detail : parse_json_value(note.detail_json).value());
          EXPECT_EQ(text, encode_json(*entry));
        }
        std::move(tx).abort();
      }
}

// Many threads submit increments, some transactions failing halfway; the final table and the
// change log must match a serial replay of what committed.
TEST_F(CommitQueueTest, ConcurrentSubmittersMatchASerialModel) {
  constexpr int kThreads = 16, kPerThread = 40, kKeys = 5;
  std::atomic<long> committed_adds{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; ++i) {
        std::string k = "k" + std::to_string(rng() % kKeys);
        bool fail = rng() % 4 == 0;
        std::vector<std::string> sqls = {"ADD " + k + " 1"};
        if (fail) sqls.push_back("FAIL 22012");
        sqls.push_back("ADD " + k + " 1");
        auto a = submit(sqls).get();
        EXPECT_EQ(a.has_value(), !fail);
        if (a) committed_adds += 2;
      }
    });
  for (auto& t : ts) t.join();

  auto t = table();
  long total = 0;
  for (auto& [k, v] : t) total += std::stol(v);
  EXPECT_EQ(total, committed_adds.load());

  // Replay the log: every update's old value is the current one, sequences have no gaps and
  // the two records of a transaction share its commit number.
  std::map<std::string, long> model;
  std::uint64_t after = 0, last_commit = 0;
  std::size_t records = 0;
  for (;;) {
    auto page = db->read_changes(after, 1000).value();
    if (page.empty()) break;
    for (std::size_t i = 0; i < page.size(); ++i) {
      const Change& c = page[i];
      EXPECT_EQ(c.seq, after + 1);
      after = c.seq;
      const std::string k = c.new_row->find("k")->as_string();
      long old = c.old_row ? std::stol(c.old_row->find("v")->as_string()) : 0;
      EXPECT_EQ(old, model[k]);
      model[k] = std::stol(c.new_row->find("v")->as_string());
      if (records % 2 == 0) {
        EXPECT_GT(c.commit, last_commit);
      } else {
        EXPECT_EQ(c.commit, last_commit);
      }
      last_commit = c.commit;
      ++records;
    }
  }
  EXPECT_EQ(static_cast<long>(records), committed_adds.load());
  for (auto& [k, v] : t) EXPECT_EQ(std::to_string(model[k]), v);
}

// A lone writer commits on its own thread without starting the commit thread; writers arriving
// while such a commit runs queue behind it and share the next commit, in submission order.
TEST_F(CommitQueueTest, IdleQueueCommitsOnTheCallerAndLaterCallersShareOneBatch) {
  using Id = std::thread::id;
  auto submit_on = [&](std::promise<std::pair<Answer, Id>>& p) {
    CommitQueue::submit(db->parts(), {}, {{"ADD n 1", {}}},
                        [&p](Answer a) { p.set_value({std::move(a), std::this_thread::get_id()}); });
  };
  std::promise<std::pair<Answer, Id>> alone;
  submit_on(alone);
  auto [a0, id0] = alone.get_future().get();
  ASSERT_TRUE(a0.has_value());
  EXPECT_EQ(id0, std::this_thread::get_id());
  EXPECT_EQ(commit_threads(), 0);

  // The next inline commit is held inside the store commit until the others have queued.
  FirstCommitHold hold;
  hold.install(db->store());
  std::promise<std::pair<Answer, Id>> held;
  Id held_thread;
  std::thread holder([&] {
    held_thread = std::this_thread::get_id();
    submit_on(held);
  });
  hold.wait_until_entered();
  std::vector<std::promise<std::pair<Answer, Id>>> later(5);
  for (auto& p : later) submit_on(p);  // each returns at once: its job is queued
  hold.release();
  holder.join();

  auto [a1, id1] = held.get_future().get();
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ(a1->front().rows[0][0].as_text(), "2");
  EXPECT_EQ(id1, held_thread);
  for (std::size_t i = 0; i < later.size(); ++i) {
    auto [a, id] = later[i].get_future().get();
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->front().rows[0][0].as_text(), std::to_string(i + 3));
    EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_EQ(commit_queue(*db).commits.load(), 3u);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 7u);
  EXPECT_EQ(hold.commits(), 2);
  db->store().set_commit_hook({});
}

namespace {

// A store file whose page writes fail while `failing` is set. The header pages are left alone,
// so a failed commit leaves the store as it was and later commits go through.
class FlakyDisk final : public vellistor::Disk {
 public:
  FlakyDisk(std::unique_ptr<vellistor::Disk> inner, std::shared_ptr<std::atomic<bool>> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  vellistor::Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    return inner_->read_at(page, buf);
  }
  vellistor::Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) override {
    if (page > 1 && failing_->load()) return refused();
    return inner_->write_at(page, bytes);
  }
  vellistor::Result<void> write_pages(std::uint64_t first, std::span<const std::uint8_t* const> pages) override {
    if (failing_->load()) return refused();
    return inner_->write_pages(first, pages);
  }
  vellistor::Result<void> sync() override { return inner_->sync(); }
  vellistor::Result<std::uint64_t> len_pages() override { return inner_->len_pages(); }
  vellistor::Result<void> set_len_pages(std::uint64_t pages) override { return inner_->set_len_pages(pages); }

 private:
  static vellistor::Result<void> refused() {
    return std::unexpected(vellistor::StoreError{vellistor::StoreErrorKind::Io, "no space left on device"});
  }
  std::unique_ptr<vellistor::Disk> inner_;
  std::shared_ptr<std::atomic<bool>> failing_;
};

}  // namespace

// Entries that waited for the writer slot record work already done: a queued, inline or
// interactive commit that took them and then failed must leave them for a later writer.
TEST(CommitQueueAudit, EntriesTakenByACommitThatFailsAreWrittenLater) {
  TempDir dir;
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto disk = std::make_unique<FlakyDisk>(vellistor::FileDisk::create(dir.file("db.tarvik")).value(), failing);
  auto db = Database::make(vellistor::Store::create(std::move(disk)).value(), nullptr, test_executor());
  Principal admin;
  admin.admin = true;
  admin.role = "admin";
  ASSERT_TRUE(db->run_sql(admin, "PUT a 0"));

  failing->store(true);
  CommitQueue::queue_audit(db->parts(), admin, {AuditNote{"waited.first", JsonValue()}});
  EXPECT_FALSE(db->run_sql(admin, "PUT a 1"));
  CommitQueue::queue_audit(db->parts(), admin, {AuditNote{"waited.second", JsonValue()}});
  InteractiveTx tx = InteractiveTx::begin(db, admin, std::chrono::seconds(10)).value();
  ASSERT_TRUE(tx.execute("PUT b 1"));
  EXPECT_FALSE(std::move(tx).commit());

  failing->store(false);
  ASSERT_TRUE(db->run_sql(admin, "PUT c 1"));
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) {
    seen.clear();
    const std::vector<AuditEntry> entries = db->audit_entries(100).value();
    for (const AuditEntry& e : entries) ++seen[e.action];
    if (seen.contains("waited.first") && seen.contains("waited.second")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen["waited.first"], 1);
  EXPECT_EQ(seen["waited.second"], 1);
  auto snapshot = db->begin_snapshot().value();
  EXPECT_FALSE(snapshot.get("t", "b").value().has_value());  // the failed commit left nothing
}
