// Group commit and parallel pre-execution of the storage layer.
//
//   BM_DurableWrites/W    single-row durable write transactions from W concurrent writers,
//                         each through the database's commit queue; items/s is commits of
//                         transactions per second (group commit makes it grow with W).
//   BM_Batch/parallel:P   one batch of 256 independent transactions queued at once, each
//                         scanning 1000 rows of its own range and writing one row, with
//                         pre-execution on (P=1) or off (P=0).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-storage/storage_tx.hpp"

using namespace tarvik;
using namespace tarvik::core;

namespace {

// PUT key value | WORK from to key: sums the values of keys [from, to) and writes key.
class BenchExecutor : public StatementEngine {
 public:
  // Nothing is parsed here: the whole text, PUT or WORK alike, becomes one statement marked
  // Insert, and execute_statement splits it into words later.
  std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(const std::string& sql) override {
    ParsedStatement st;
    st.sql = sql;
    st.kind = StatementKind::Insert;
    return std::vector<ParsedStatement>{st};
  }
  std::expected<StatementResult, SqlError> execute_statement(ExecContext& ctx,
                                                             const ParsedStatement& st) override {
    // Words are split at white space, so keys and values may hold none. Any first word other than
    // PUT is taken as WORK, which reads a third key.
    std::istringstream in(st.sql);
    std::string op, a, b, c;
    in >> op >> a >> b;
    StatementResult r;
    r.command = "INSERT";
    r.row_count = 1;
    if (op == "PUT") {
      if (auto p = ctx.tx.put("t", a, b); !p) return std::unexpected(p.error());
      return r;
    }
    in >> c;
    long sum = 0;
    auto v = ctx.tx.visit("t", Bound::included(a), Bound::excluded(b), false,
                          [&](const std::string&, const std::string& val) {
                            for (char ch : val) sum = sum * 31 + ch;
                            return true;
                          });
    if (!v) return std::unexpected(v.error());
    if (auto p = ctx.tx.put("t", c, std::to_string(sum)); !p) return std::unexpected(p.error());
    return r;
  }
  std::expected<std::vector<std::string>, SqlError> explain_statement(ExecContext&, const ParsedStatement&) override {
    return std::vector<std::string>{};
  }
  std::expected<VerifyReport, SqlError> verify_database(ExecContext&) override { return VerifyReport{}; }
  std::shared_ptr<StatementRunner> make_runner() override { return std::make_shared<CommitQueue>(); }
};

// Zero padding to eight digits makes the order of the key strings the order of the numbers, which
// the range scans of WORK need: key(9) is k00000009 and sorts before k00000010, whereas k9 would
// sort after k10.
std::string key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%08d", i);
  return buf;
}

// A database in a file of its own, in a folder named after the process id. A file of the same name
// is removed first, so each benchmark starts empty. The destructor removes the whole folder, so
// two of these must not be alive at once in one process.
struct BenchDb {
  std::filesystem::path dir;
  std::shared_ptr<Database> db;
  explicit BenchDb(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / ("tarvik-storage-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / name);
    static const std::shared_ptr<StatementEngine> statements = std::make_shared<BenchExecutor>();
    db = Database::make(vellistor::Store::create_path((dir / name).string()).value(), nullptr, statements);
  }
  ~BenchDb() {
    // Drops this hold on the database before its file is removed.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_DurableWrites(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  // About the same number of writes for each W: 2048 for one writer, 256 each for 8, 32 each for
  // 64 and 8 each for 256.
  const int per_writer = std::max(4, 2048 / writers);
  BenchDb b("writes.tarvik");
  Principal p;
  // Shared by the writers and kept across iterations, so each PUT has a key not used before and
  // adds a row rather than replacing one.
  std::atomic<int> next{0};
  std::int64_t done = 0;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; ++w)
      ts.emplace_back([&] {
        for (int i = 0; i < per_writer; ++i) {
          auto r = b.db->run_sql(p, "PUT " + key(next++) + " v");
          if (!r) std::abort();
        }
      });
    for (auto& t : ts) t.join();
    done += static_cast<std::int64_t>(writers) * per_writer;
  }
  state.SetItemsProcessed(done);
  auto& q = tarvik::core::commit_queue(*b.db);
  // Commit requests for each store commit: 1 means that nothing was grouped, and 8 that eight
  // requests shared a commit on average.
  state.counters["per_commit"] = static_cast<double>(q.commit_requests.load()) / static_cast<double>(q.commits.load());
}
// Real time is needed because the work runs on other threads, while the timing thread mostly waits
// in join.
BENCHMARK(BM_DurableWrites)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Batch(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  constexpr int kTx = 256, kRange = 1000;
  BenchDb b(parallel ? "parallel.tarvik" : "serial.tarvik");
  // Set before the first statement is submitted, so the whole run has one setting.
  tarvik::core::commit_queue(*b.db).parallel = parallel;
  {
    // Fills 256,000 rows straight through the store in one write transaction, past the commit
    // queue, so the filling does not count in the queue's figures.
    auto w = b.db->store().begin_write().value();
    for (int i = 0; i < kTx * kRange; ++i) (void)w.insert("t", key(i), std::string(40, 'x'));
    (void)w.commit();
  }
  using Answer = std::expected<std::vector<StatementResult>, SqlError>;
  for (auto _ : state) {
    // Hold the writer slot while the batch queues up, so it commits as one.
    state.PauseTiming();
    auto gate = b.db->store().begin_write().value();
    std::promise<Answer> first;
    auto first_f = first.get_future();
    // The queue needs something to commit before it will wait for the writer slot. This PUT
    // supplies it, and the loop below holds back the batch until a writer is seen waiting.
    CommitQueue::submit(b.db->parts(), {}, {{"PUT warm v", {}}}, [&](Answer a) { first.set_value(std::move(a)); });
    while (b.db->store().waiting_writers() == 0) std::this_thread::yield();
    std::vector<std::promise<Answer>> ps(kTx);
    std::vector<std::future<Answer>> fs;
    for (int i = 0; i < kTx; ++i) {
      fs.push_back(ps[i].get_future());
      // Transaction 2 scans from k00002000 up to but not including k00003000 and writes out2. The
      // out keys and warm sort after every k key, so no transaction writes into a range that
      // another scans; this keeps the batch independent.
      std::string sql = "WORK " + key(i * kRange) + " " + key((i + 1) * kRange) + " out" + std::to_string(i);
      CommitQueue::submit(b.db->parts(), {}, {{sql, {}}}, [&ps, i](Answer a) { ps[i].set_value(std::move(a)); });
    }
    // Giving up the gate lets the waiting PUT go on, and its answer is awaited outside the timed
    // part.
    gate.abort();
    first_f.get();
    state.ResumeTiming();
    for (auto& f : fs)
      if (!f.get()) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTx);
  // The queue's total over all iterations of this run, not a figure per batch.
  state.counters["reused"] = static_cast<double>(tarvik::core::commit_queue(*b.db).commit_parallel.load());
}
BENCHMARK(BM_Batch)->ArgName("parallel")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
