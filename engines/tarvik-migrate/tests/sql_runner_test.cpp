// The SQL runner against a real local database and a source of the test's own: a few tables
// held in memory, served page by page in key order, with a change list to follow, a fence that
// works or fails, and a record of what is written back.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "sql/followed_position.hpp"
#include "sql/local_rows.hpp"
#include "sql/local_schema.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/sql_runner.hpp"
#include "tarvik-migrate/target_names.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-values/datetime.hpp"
#include "vellistor/store.hpp"
// after the engine's headers, whose namespaces they reopen
#include "mariadb_test_server.hpp"
#include "postgres_test_cluster.hpp"
#include "sqlite_test_file.hpp"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

SourceColumn column(std::string name, Target target, std::string declared, bool nullable = true) {
  SourceColumn c;
  c.name = std::move(name);
  c.sourceType = declared;
  c.target = target;
  c.declared = std::move(declared);
  c.nullable = nullable;
  return c;
}

Value num(std::string_view text) { return Value::text(std::string(text)).cast(DataType::Numeric).value(); }
Value ts(std::string_view text) { return Value::timestamp(parse_timestamp(text).value()); }
Value js(std::string_view text) { return Value::json(parse_json_value(text).value()); }

// What the fake source holds; it outlives each opened source, as a server does.
struct FakeState {
  std::mutex mutex;
  SourceSchema schema;
  std::map<std::string, std::vector<std::vector<Value>>> rows;  // by table, in key order
  std::vector<SourceChange> changes;                            // position n: after the first n
  bool fence_works = true;
  bool read_only = false;
  std::vector<bool> fence_calls;
  std::string fail_rows_of;          // read_rows of this table fails ...
  std::uint64_t fail_after_rows = 0;  // ... once this many rows are copied
  std::vector<std::optional<std::vector<Value>>> page_requests;  // last keys asked for, per page
  std::map<std::string, std::vector<std::uint64_t>> copied_requests;  // rows already copied, per page
  std::vector<SourceChange> written_back;
  int releases = 0;
  std::function<void(FakeState&)> before_fence;  // a write that lands just before the fence
  std::function<void(FakeState&)> after_fence;   // a write that lands just after it
  std::vector<std::string> fenced_reads;           // "rows <table>", "keys <table> <n>" while fenced
  int lose_reads = 0;              // read_changes fails as a lost source this many times (< 0: always)
  std::atomic<bool> hang_reads{false};  // read_changes waits, as a silent source does, until a cancel
  bool write_after_fence = false;  // a session writes past the fence: the next change read shows it
  std::optional<std::string> left;  // what release cannot give back

  const SourceTable& table(const std::string& name) {
    for (const auto& t : schema.tables)
      if (t.name == name) return t;
    throw std::runtime_error("no table " + name);
  }
  static std::vector<Value> key(const SourceTable& t, const std::vector<Value>& row) {
    std::vector<Value> k;
    for (const auto& name : t.primaryKey)
      for (std::size_t i = 0; i < t.columns.size(); ++i)
        if (t.columns[i].name == name) k.push_back(row[i]);
    return k;
  }
  static bool less(const std::vector<Value>& a, const std::vector<Value>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const Value& x, const Value& y) { return x.sort_cmp(y) < 0; });
  }
  // A change made at the source: applied to its rows and queued for following.
  void apply(const SourceChange& c, bool queue) {
    const SourceTable& t = table(c.table);
    auto& rs = rows[c.table];
    auto same = [&](const std::vector<Value>& row, const std::vector<Value>& k) {
      return t.primaryKey.empty() ? row == k : key(t, row) == k;
    };
    if (c.kind == SourceChange::Kind::Truncate) rs.clear();
    if (c.kind == SourceChange::Kind::Delete) {
      // Without a key one of the equal rows goes, as at a real source.
      if (t.primaryKey.empty()) {
        if (auto it = std::ranges::find(rs, c.values); it != rs.end()) rs.erase(it);
      } else {
        std::erase_if(rs, [&](const auto& row) { return same(row, c.values); });
      }
    }
    if (c.kind == SourceChange::Kind::Upsert) {
      if (!t.primaryKey.empty()) std::erase_if(rs, [&](const auto& row) { return same(row, key(t, c.values)); });
      rs.push_back(c.values);
      if (!t.primaryKey.empty())
        std::sort(rs.begin(), rs.end(), [&](const auto& a, const auto& b) { return less(key(t, a), key(t, b)); });
    }
    if (queue) changes.push_back(c);
  }
};

class FakeSource : public SqlSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}

  SourceResult<SourceSchema> read_schema() override {
    std::lock_guard l(s_->mutex);
    return s_->schema;
  }
  SourceResult<std::vector<std::vector<Value>>> read_rows(const SourceTable& table,
                                                          const std::optional<std::vector<Value>>& last_key,
                                                          std::uint64_t copied, std::size_t page) override {
    std::lock_guard l(s_->mutex);
    s_->page_requests.push_back(last_key);
    s_->copied_requests[table.name].push_back(copied);
    if (s_->read_only) s_->fenced_reads.push_back("rows " + table.name);
    if (table.name == s_->fail_rows_of && copied >= s_->fail_after_rows) return std::unexpected("connection lost");
    const auto& rs = s_->rows[table.name];
    std::vector<std::vector<Value>> out;
    for (std::size_t i = 0; i < rs.size() && out.size() < page; ++i) {
      if (table.primaryKey.empty() ? i < copied : (last_key && !FakeState::less(*last_key, FakeState::key(table, rs[i]))))
        continue;
      out.push_back(rs[i]);
    }
    return out;
  }
  SourceResult<std::optional<std::vector<std::vector<Value>>>> read_keys(
      const SourceTable& table, const std::vector<std::vector<Value>>& keys) override {
    std::lock_guard l(s_->mutex);
    if (s_->read_only) s_->fenced_reads.push_back("keys " + table.name + " " + std::to_string(keys.size()));
    std::vector<std::vector<Value>> out;
    for (const auto& row : s_->rows[table.name])
      if (std::ranges::find(keys, FakeState::key(table, row)) != keys.end()) out.push_back(row);
    return std::optional(std::move(out));
  }
  SourceResult<std::uint64_t> count_rows(const std::string& table) override {
    std::lock_guard l(s_->mutex);
    return s_->rows[table].size();
  }
  SourceResult<std::string> start_capture() override {
    std::lock_guard l(s_->mutex);
    return std::to_string(s_->changes.size());
  }
  SourceResult<ChangeBatch> read_changes(const std::vector<SourceTable>&, const std::string& position) override {
    // A cancel shuts a real source's socket, and the read waiting on it then fails as a lost
    // stream does.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         s_->hang_reads && !source_io_cancelled() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard l(s_->mutex);
    lost_ = s_->lose_reads != 0 || source_io_cancelled();
    if (lost_) {
      if (s_->lose_reads > 0) --s_->lose_reads;
      return std::unexpected("the source ended the change stream");
    }
    std::size_t from = std::stoul(position);
    if (s_->read_only && s_->write_after_fence && from < s_->changes.size()) passed_fence_ = true;
    ChangeBatch b;
    // Small batches, so that following takes several rounds.
    for (std::size_t i = from; i < s_->changes.size() && b.changes.size() < 3; ++i) b.changes.push_back(s_->changes[i]);
    b.next = std::to_string(from + b.changes.size());
    return b;
  }
  void release() override {
    std::lock_guard l(s_->mutex);
    ++s_->releases;
  }
  std::optional<std::string> left_at_source() const override {
    std::lock_guard l(s_->mutex);
    return s_->left;
  }
  bool lost_source() const override { return lost_; }
  bool written_after_fence() const override { return passed_fence_; }
  SourceResult<std::string> set_read_only(bool read_only) override {
    std::lock_guard l(s_->mutex);
    s_->fence_calls.push_back(read_only);
    if (!s_->fence_works) return std::unexpected("permission denied to alter the database");
    if (read_only && s_->before_fence) std::exchange(s_->before_fence, nullptr)(*s_);
    s_->read_only = read_only;
    if (!read_only) passed_fence_ = false;
    if (read_only && s_->after_fence) std::exchange(s_->after_fence, nullptr)(*s_);
    return std::string(read_only ? "default_transaction_read_only = on" : "default_transaction_read_only = off");
  }
  SourceResult<std::uint64_t> write_back(const std::vector<SourceTable>&, const std::vector<SourceChange>& changes) override {
    std::lock_guard l(s_->mutex);
    for (const auto& c : changes) {
      s_->written_back.push_back(c);
      s_->apply(c, false);
    }
    return changes.size();
  }

 private:
  std::shared_ptr<FakeState> s_;
  bool lost_ = false;
  bool passed_fence_ = false;
};

class SqlRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() /
          ("tarvik-migrate-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = Database::make(vellistor::Store::create_path((dir / "db.tarvik").string()).value(), nullptr,
                              core::sql_statement_engine());
    admin.role = "admin";
    admin.admin = true;

    SourceTable customers;
    customers.name = "public.customers";
    customers.columns = {column("id", Target::Int, "BIGINT", false), column("name", Target::Text, "TEXT"),
                         column("born", Target::Date, "DATE"), column("vip", Target::Bool, "BOOLEAN")};
    customers.primaryKey = {"id"};
    customers.indexes = {{"customers_name_idx", {"name"}}};
    SourceTable orders;
    orders.name = "public.orders";
    orders.columns = {column("id", Target::Int, "BIGINT", false), column("customer", Target::Int, "BIGINT"),
                      column("amount", Target::Numeric, "NUMERIC"), column("at", Target::Timestamp, "TIMESTAMPTZ"),
                      column("doc", Target::Json, "JSONB"), column("ratio", Target::Float, "DOUBLE PRECISION")};
    orders.primaryKey = {"id"};
    orders.foreignKeys = {{"orders_customer_fk", {"customer"}, "public.customers", {"id"}, std::nullopt, std::nullopt}};
    SourceTable events;  // no primary key
    events.name = "events";
    events.columns = {column("msg", Target::Text, "TEXT"), column("n", Target::Int, "BIGINT")};
    state->schema = SourceSchema{"fake", "Fake 1.0", {customers, orders, events}, {{Level::Info, "", "a fake"}}, true,
                                 "a change list"};
    for (int i = 1; i <= 3; ++i)
      state->rows["public.customers"].push_back({Value::integer(i), i == 2 ? Value::null() : Value::text("c" + std::to_string(i)),
                                                 Value::date(19000 + i), Value::boolean(i == 1)});
    for (int i = 1; i <= 2500; ++i)
      state->rows["public.orders"].push_back(
          {Value::integer(i), Value::integer(1 + i % 3), num(std::to_string(i) + ".25"),
           ts("2024-05-01T12:00:00.5Z"), i == 7 ? Value::null() : js(R"({"n":)" + std::to_string(i) + R"(,"tags":["a"]})"),
           Value::real(i / 4.0)});
    for (int i = 0; i < 5; ++i)
      state->rows["events"].push_back({Value::text(i == 3 ? "same" : "e" + std::to_string(i)), Value::integer(i % 2)});
    state->rows["events"].push_back({Value::text("same"), Value::integer(1)});  // a repeated row
  }
  void TearDown() override {
    stop();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  SqlSourceOpener opener() {
    return [s = state]() -> SourceResult<std::unique_ptr<SqlSource>> { return std::make_unique<FakeSource>(s); };
  }
  void start(Job j) {
    shared = std::make_unique<SharedJob>(std::move(j));
    runner = std::thread([this] {
      const SourceIoScope io(shared->sockets);
      run_sql_migration(*shared, *db, opener(), save);
    });
  }
  void start(bool follow, std::vector<std::string> only = {}) {
    start(Job::create("mig_t", "shop", "fake://u:secret@h", follow, "m_", std::move(only)));
  }
  void stop() {
    if (!runner.joinable()) return;
    shared->cancel = true;
    runner.join();
  }
  // Waits (at most 20 seconds) until the job satisfies `pred`.
  bool wait_for(const std::function<bool(const Job&)>& pred) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (pred(snapshot_job(*shared))) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "timed out; job:\n" << job_file_text(snapshot_job(*shared));
    return false;
  }
  bool wait_phase(Phase p) { return wait_for([&](const Job& j) { return j.phase == p; }); }
  void join() {
    if (runner.joinable()) runner.join();
  }
  StatementResult run(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = db->run_sql(admin, sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : StatementResult{};
  }
  std::string cell(const std::string& sql) {
    auto r = run(sql);
    if (r.rows.empty() || r.rows[0].empty()) return "(no row)";
    const auto t = value_to_text(r.rows[0][0]);
    return t ? *t : "NULL";
  }
  void source_change(SourceChange c) {
    std::lock_guard l(state->mutex);
    state->apply(c, true);
  }
  static bool logged(const Job& j, std::string_view text) {
    return std::ranges::any_of(j.log, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::filesystem::path dir;
  std::shared_ptr<Database> db;
  Principal admin;
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::unique_ptr<SharedJob> shared;
  std::thread runner;
  std::atomic<int> saves{0};
  std::string last_saved;
  SaveFn save = [this](const Job& j) {
    ++saves;
    last_saved = job_file_text(j);
  };
};

}  // namespace

TEST_F(SqlRunner, CopiesTablesVerifiesAndCancels) {
  start(false);
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  EXPECT_TRUE(shared->running);
  Job j = snapshot_job(*shared);
  ASSERT_EQ(j.tables.size(), 3u);
  EXPECT_EQ(j.tables[1].target, "m_public_orders");
  EXPECT_EQ(j.tables[1].rowsCopied, 2500);
  EXPECT_TRUE(j.tables[1].done);
  ASSERT_TRUE(j.tables[1].lastKey);
  EXPECT_EQ(*j.tables[1].lastKey, (std::vector<JsonValue>{JsonValue(std::uint64_t{2500})}));
  EXPECT_EQ(j.tables[2].rowsCopied, 6);
  EXPECT_FALSE(j.tables[2].lastKey);
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
  EXPECT_EQ(j.verification->tables[1].compared, 2500);
  EXPECT_EQ(j.schema->kind, "fake");
  EXPECT_EQ(j.issues.front().message, "a fake");
  EXPECT_TRUE(logged(j, "public.orders: 2500 rows copied"));
  EXPECT_TRUE(logged(j, "verified: every row matches"));
  EXPECT_NE(last_saved.find("\"phase\": \"copied\""), std::string::npos);

  // The values arrived with their kinds: NULLs, numerics, timestamps, JSON, dates.
  EXPECT_EQ(cell("SELECT amount FROM m_public_orders WHERE id = 10"), "10.25");
  EXPECT_EQ(cell("SELECT at FROM m_public_orders WHERE id = 10"), "2024-05-01T12:00:00.500Z");
  EXPECT_EQ(cell("SELECT doc FROM m_public_orders WHERE id = 10"), R"({"n":10,"tags":["a"]})");
  EXPECT_EQ(cell("SELECT doc FROM m_public_orders WHERE id = 7"), "NULL");
  EXPECT_EQ(cell("SELECT ratio FROM m_public_orders WHERE id = 3"), "0.75");
  EXPECT_EQ(cell("SELECT name FROM m_public_customers WHERE id = 2"), "NULL");
  EXPECT_EQ(cell("SELECT count(*) FROM m_events WHERE msg = 'same'"), "2");
  EXPECT_EQ(cell("SELECT count(*) FROM m_public_customers WHERE vip"), "1");
  // The foreign key holds locally.
  auto bad = db->run_sql(admin, "INSERT INTO m_public_orders (id, customer) VALUES (9999, 42)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "23503");

  shared->cancel = true;
  join();
  j = snapshot_job(*shared);
  EXPECT_EQ(j.phase, Phase::Cancelled);
  EXPECT_FALSE(shared->running);
  EXPECT_TRUE(logged(j, "cancelled"));
  EXPECT_GE(state->releases, 1);
}

TEST_F(SqlRunner, ASourceErrorFailsTheJobAndARestartResumesAfterTheLastKey) {
  state->fail_rows_of = "public.orders";
  state->fail_after_rows = 1000;
  start(false, {"public.orders", "events"});
  ASSERT_TRUE(wait_phase(Phase::Failed));
  join();
  Job j = snapshot_job(*shared);
  EXPECT_EQ(j.error, "copying public.orders: connection lost");
  ASSERT_EQ(j.tables.size(), 2u);
  EXPECT_EQ(j.tables[0].rowsCopied, 1000);
  EXPECT_EQ(j.tables[0].error, "copying public.orders: connection lost");
  EXPECT_EQ(*j.tables[0].lastKey, (std::vector<JsonValue>{JsonValue(std::uint64_t{1000})}));
  EXPECT_TRUE(logged(j, "failed: copying public.orders: connection lost"));
  // Without the customers table the foreign key is left out, not fatal.

  // The job as it was saved before the failure, read back by a restarted server.
  j.phase = Phase::Copying;
  j.error.reset();
  auto reread = parse_job_file(job_file_text(j));
  ASSERT_TRUE(reread);
  {
    std::lock_guard l(state->mutex);
    state->fail_rows_of.clear();
    state->page_requests.clear();
  }
  // A page of the table without a key was committed here but not saved in the job: the copy
  // goes on from the rows the local table holds.
  run("INSERT INTO m_events (msg, n) VALUES ('e0', 0), ('e1', 1)");
  start(std::move(*reread));
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  j = snapshot_job(*shared);
  EXPECT_EQ(j.tables[0].rowsCopied, 2500);
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
  {
    std::lock_guard l(state->mutex);
    ASSERT_FALSE(state->page_requests.empty());
    ASSERT_TRUE(state->page_requests[0]);
    EXPECT_EQ(*state->page_requests[0], std::vector<Value>{Value::integer(1000)});
  }
  EXPECT_EQ(cell("SELECT count(*) FROM m_public_orders"), "2500");
  EXPECT_EQ(cell("SELECT count(*) FROM m_events"), "6");
  EXPECT_EQ(j.tables[1].rowsCopied, 6);
  {
    std::lock_guard l(state->mutex);
    EXPECT_EQ(state->copied_requests["events"].front(), 2u);
  }
  EXPECT_TRUE(std::ranges::any_of(j.issues, [](const migrate::Issue& i) {
    return i.message.find("refers to public.customers, which this migration does not copy") != std::string::npos;
  }));
}

TEST_F(SqlRunner, FollowsChangesAndCutsOverFenced) {
  start(true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  EXPECT_EQ(snapshot_job(*shared).position, "0");

  source_change({SourceChange::Kind::Upsert, "public.customers",
                 {Value::integer(4), Value::text("new"), Value::null(), Value::boolean(false)}});
  source_change({SourceChange::Kind::Upsert, "public.customers",
                 {Value::integer(2), Value::text("named"), Value::date(1), Value::boolean(true)}});
  source_change({SourceChange::Kind::Delete, "public.orders", {Value::integer(5)}});
  source_change({SourceChange::Kind::Delete, "events", {Value::text("same"), Value::integer(1)}});
  source_change({SourceChange::Kind::Upsert, "events", {Value::text("late"), Value::null()}});
  ASSERT_TRUE(wait_for([](const Job& j) { return j.changesApplied == 5; }));
  Job j = snapshot_job(*shared);
  EXPECT_EQ(j.position, "5");
  EXPECT_TRUE(j.lastChangeAt);
  EXPECT_EQ(cell("SELECT name FROM m_public_customers WHERE id = 4"), "new");
  EXPECT_EQ(cell("SELECT name FROM m_public_customers WHERE id = 2"), "named");
  EXPECT_EQ(cell("SELECT count(*) FROM m_public_orders WHERE id = 5"), "0");
  EXPECT_EQ(cell("SELECT count(*) FROM m_events WHERE msg = 'same'"), "1");  // one of the two equal rows
  EXPECT_EQ(cell("SELECT count(*) FROM m_events WHERE n IS NULL"), "1");

  // Changes still held at the source when the cut-over starts are drained first.
  source_change({SourceChange::Kind::Truncate, "events", {}});
  source_change({SourceChange::Kind::Upsert, "public.orders",
                 {Value::integer(5), Value::integer(1), num("1.5"), Value::null(), js("[1,2]"), Value::real(0.5)}});
  shared->fence = true;
  shared->cutover = true;
  ASSERT_TRUE(wait_phase(Phase::CutOver));
  join();
  j = snapshot_job(*shared);
  ASSERT_TRUE(j.cutover);
  EXPECT_TRUE(j.cutover->fenced);
  EXPECT_EQ(j.cutover->fence, "default_transaction_read_only = on");
  EXPECT_EQ(j.cutover->position, "7");
  EXPECT_EQ(j.cutover->feedSeq, db->latest_change_seq().value());
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
  EXPECT_EQ(j.changesApplied, 7u);
  EXPECT_TRUE(logged(j, "fence: default_transaction_read_only = on"));
  EXPECT_TRUE(logged(j, "cut over: every row matches; point the application at Tarvik"));
  EXPECT_EQ(cell("SELECT count(*) FROM m_events"), "0");
  EXPECT_EQ(cell("SELECT doc FROM m_public_orders WHERE id = 5"), "[1,2]");
  EXPECT_TRUE(state->read_only);

  // Rollback writes back what was changed here after the cut-over, then lifts the fence.
  run("INSERT INTO m_public_customers (id, name, born, vip) VALUES (10, 'ten', '2024-01-02', true)");
  run("UPDATE m_public_customers SET name = 'renamed' WHERE id = 1");
  run("UPDATE m_public_customers SET id = 11 WHERE id = 4");
  run("DELETE FROM m_public_orders WHERE id = 6");
  run("INSERT INTO m_events (msg, n) VALUES ('after', 1)");
  auto back = rollback_sql_migration(*shared, *db, opener(), save);
  ASSERT_TRUE(back) << back.error();
  j = snapshot_job(*shared);
  EXPECT_EQ(j.phase, Phase::RolledBack);
  EXPECT_TRUE(logged(j, "rolled back: " + std::to_string(*back) +
                            " changes made in Tarvik after the cutover written back to the source"));
  std::lock_guard l(state->mutex);
  ASSERT_EQ(state->written_back.size(), 6u);
  EXPECT_EQ(*back, 6u);
  const auto& w = state->written_back;
  EXPECT_EQ(w[0].kind, SourceChange::Kind::Upsert);
  EXPECT_EQ(w[0].table, "public.customers");
  EXPECT_EQ(w[0].values, (std::vector<Value>{Value::integer(10), Value::text("ten"),
                                             Value::date(static_cast<std::int32_t>(days_from_civil(2024, 1, 2))),
                                             Value::boolean(true)}));
  EXPECT_EQ(w[1].values[1], Value::text("renamed"));
  EXPECT_EQ(w[2].kind, SourceChange::Kind::Delete);  // the key moved: the old row goes first
  EXPECT_EQ(w[2].values, std::vector<Value>{Value::integer(4)});
  EXPECT_EQ(w[3].values[0], Value::integer(11));
  EXPECT_EQ(w[4].kind, SourceChange::Kind::Delete);
  EXPECT_EQ(w[4].table, "public.orders");
  EXPECT_EQ(w[4].values, std::vector<Value>{Value::integer(6)});
  EXPECT_EQ(w[5].table, "events");
  EXPECT_EQ(state->fence_calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(state->read_only);
}

// A fenced cut-over of a followed job compares the rows before the fence; under it, only
// what differed or changed since is read again, and a difference found before still counts.
TEST_F(SqlRunner, AFencedCutOverComparesOnlyChangedRowsUnderTheFence) {
  start(true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  {
    // A write that the source made but never logged: a difference for every verification.
    std::lock_guard l(state->mutex);
    state->rows["public.customers"][2][1] = Value::text("unlogged");
    // A write just before the fence, followed in the last catch-up.
    state->before_fence = [](FakeState& s) {
      s.apply({SourceChange::Kind::Upsert, "public.orders",
               {Value::integer(10), Value::integer(1), num("0.5"), Value::null(), js("{}"), Value::real(1)}},
              true);
    };
  }
  shared->fence = true;
  // The unlogged write stays a difference: the cut-over goes on only when asked to anyway.
  shared->force = true;
  shared->cutover = true;
  ASSERT_TRUE(wait_phase(Phase::CutOver));
  join();
  const Job j = snapshot_job(*shared);
  EXPECT_TRUE(logged(j, "compared while following in"));
  EXPECT_TRUE(logged(j, "compared again under the fence in"));
  EXPECT_EQ(cell("SELECT amount FROM m_public_orders WHERE id = 10"), "0.5");
  ASSERT_EQ(j.verification->tables.size(), 3u);
  EXPECT_EQ(j.verification->tables[0].mismatched, 1);
  EXPECT_EQ(j.verification->tables[0].examples, std::vector<std::string>{"(3): the rows differ"});
  EXPECT_EQ(j.verification->tables[1].mismatched, 0);
  EXPECT_EQ(j.verification->tables[1].compared, 2500);
  EXPECT_FALSE(j.verification->ok);
  // Under the fence: the two keys, and the table without a key whole.
  std::lock_guard l(state->mutex);
  EXPECT_EQ(state->fenced_reads, (std::vector<std::string>{"keys public.customers 1", "keys public.orders 1", "rows events"}));
}

// A keyless delete removes one of several equal rows, also when earlier changes of the same
// batch made them; a change the source cannot describe by rows is said, never dropped unseen.
TEST_F(SqlRunner, KeylessDeletesTakeOneTwinAndUnfollowedChangesAreReported) {
  start(true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  const std::vector<Value> twin{Value::text("twin"), Value::null()};
  source_change({SourceChange::Kind::Upsert, "events", twin});
  source_change({SourceChange::Kind::Upsert, "events", twin});
  source_change({SourceChange::Kind::Delete, "events", twin});
  source_change({SourceChange::Kind::Unfollowed, "events", {Value::text("an update of events was not logged")}});
  source_change({SourceChange::Kind::Unfollowed, "events", {Value::text("an update of events was not logged")}});
  source_change({SourceChange::Kind::Upsert, "public.customers", {Value::integer(8), Value::text("after"), Value::null(), Value::null()}});
  ASSERT_TRUE(wait_for([](const Job& j) { return j.position == "6"; }));
  Job j = snapshot_job(*shared);
  EXPECT_EQ(j.changesApplied, 4u);
  EXPECT_EQ(cell("SELECT count(*) FROM m_events WHERE msg = 'twin' AND n IS NULL"), "1");
  EXPECT_EQ(cell("SELECT name FROM m_public_customers WHERE id = 8"), "after");  // the others go on
  EXPECT_EQ(j.tables[2].error, "2 changes at the source could not be followed: an update of events was not logged");
  EXPECT_TRUE(std::ranges::any_of(j.issues, [](const migrate::Issue& i) {
    return i.level == Level::Error && i.object == "events" && i.message.find("could not be followed") != std::string::npos;
  }));
  EXPECT_EQ(std::ranges::count_if(j.log, [](const std::string& l) { return l.find("no longer mirrors") != std::string::npos; }), 1);
  EXPECT_EQ(j.phase, Phase::Following);
}

TEST_F(SqlRunner, AFailingFenceRefusesTheCutOverUntilItIsAskedUnfenced) {
  state->fence_works = false;
  start(true, {"public.customers"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  shared->fence = true;
  shared->cutover = true;
  ASSERT_TRUE(wait_for([](const Job& j) {
    return logged(j, "could not fence the source (permission denied to alter the database); stop the application's "
                     "writes and cut over without fencing");
  }));
  ASSERT_TRUE(wait_phase(Phase::Following));
  EXPECT_FALSE(snapshot_job(*shared).cutover);

  source_change({SourceChange::Kind::Upsert, "public.customers",
                 {Value::integer(9), Value::text("nine"), Value::null(), Value::null()}});
  shared->fence = false;
  shared->cutover = true;
  ASSERT_TRUE(wait_phase(Phase::CutOver));
  join();
  const Job j = snapshot_job(*shared);
  EXPECT_FALSE(j.cutover->fenced);
  EXPECT_EQ(j.cutover->fence, kNotFenced);
  EXPECT_TRUE(logged(j, std::string(kNotFenced)));
  EXPECT_TRUE(j.verification->ok);
  EXPECT_EQ(cell("SELECT name FROM m_public_customers WHERE id = 9"), "nine");

  // Unfenced, the rollback leaves the fence alone; refused where there is nothing to roll back.
  auto back = rollback_sql_migration(*shared, *db, opener(), save);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, 0u);
  EXPECT_EQ(state->fence_calls, std::vector<bool>{true});
  auto again = rollback_sql_migration(*shared, *db, opener(), save);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the migration is RolledBack, not cut over");
}

// Changes made here after the cut-over that the trim of the change log took cannot be written
// back: the rollback is refused, naming them, and leaves the job cut over and the source fenced.
TEST_F(SqlRunner, ARollbackRefusesWhenTheTrimTookChangesMadeAfterTheCutOver) {
  start(true, {"public.customers"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  shared->fence = true;
  shared->cutover = true;
  ASSERT_TRUE(wait_phase(Phase::CutOver));
  join();
  const std::uint64_t cut = snapshot_job(*shared).cutover->feedSeq;
  for (int id = 20; id < 23; ++id)
    run("INSERT INTO m_public_customers (id, name) VALUES (" + std::to_string(id) + ", 'after')");
  ASSERT_TRUE(db->trim_changes(1));

  auto back = rollback_sql_migration(*shared, *db, opener(), save);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "the change log no longer holds changes " + std::to_string(cut + 1) + " to " +
                              std::to_string(cut + 2) +
                              " made after the cut-over (trimmed), so the source cannot get them back; 0 changes "
                              "were written back before that");
  EXPECT_EQ(snapshot_job(*shared).phase, Phase::CutOver);
  std::lock_guard l(state->mutex);
  EXPECT_TRUE(state->written_back.empty());
  EXPECT_TRUE(state->read_only);
}

// A cut-over whose verification finds differences is refused with them listed, the fence
// lifted again, and the job goes on; asked with force, it cuts over all the same.
TEST_F(SqlRunner, VerificationShowsDifferencesAndTheCutOverRefusesThemUnlessForced) {
  start(false);
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  run("UPDATE m_public_orders SET amount = 0 WHERE id = 5");
  run("DELETE FROM m_public_orders WHERE id = 6");
  run("INSERT INTO m_public_orders (id, customer) VALUES (9000, 1)");
  run("INSERT INTO m_events (msg, n) VALUES ('extra', 0)");
  shared->fence = true;
  shared->cutover = true;
  ASSERT_TRUE(wait_for([](const Job& j) { return logged(j, "cutover refused: "); }));
  ASSERT_TRUE(wait_phase(Phase::Copied));
  Job refused = snapshot_job(*shared);
  EXPECT_FALSE(refused.cutover);
  EXPECT_FALSE(refused.verification->ok);
  EXPECT_TRUE(logged(refused, "cutover refused: the verification found differences (public.orders: 3 of "))
      << refused.log.back();
  EXPECT_TRUE(logged(refused, "rows differ (source 6, local 7)); mend them, or cut over anyway with --force"))
      << refused.log.back();
  EXPECT_EQ(state->fence_calls, (std::vector<bool>{true, false}));  // the source takes writes again
  EXPECT_FALSE(state->read_only);

  shared->fence = false;
  shared->force = true;
  shared->cutover = true;
  ASSERT_TRUE(wait_phase(Phase::CutOver));
  join();
  const Job j = snapshot_job(*shared);
  ASSERT_TRUE(j.verification);
  EXPECT_FALSE(j.verification->ok);
  const TableCheck& orders = j.verification->tables[1];
  EXPECT_EQ(orders.sourceRows, 2500);
  EXPECT_EQ(orders.targetRows, 2500);
  EXPECT_EQ(orders.mismatched, 3);
  EXPECT_EQ(orders.examples,
            (std::vector<std::string>{"(5): the rows differ", "(6): missing here", "(9000): not at the source"}));
  EXPECT_EQ(j.verification->tables[2].mismatched, 1);
  EXPECT_EQ(j.verification->tables[0].mismatched, 0);
  EXPECT_TRUE(logged(j, "cut over with differences, as asked: see the verification before switching the application"));
}

// A cancel cuts the follower's read short, which looks like a lost source: the job ends
// cancelled without logging a loss that never happened.
TEST_F(SqlRunner, ACancelWhileFollowingLogsNoLostSource) {
  start(true, {"public.customers"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  state->hang_reads = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a read is waiting by now
  shared->request_cancel();
  ASSERT_TRUE(wait_phase(Phase::Cancelled));
  join();
  const Job j = snapshot_job(*shared);
  EXPECT_TRUE(logged(j, "cancelled"));
  for (const auto& line : j.log) EXPECT_EQ(line.find("lost the source"), std::string::npos) << line;
}

// Following outlives a source that is lost for a while: the job waits with growing pauses,
// goes on from its last position, and fails only when the source stays lost too long.
TEST_F(SqlRunner, FollowingOutlivesALostSourceForABoundedTime) {
  start(true, {"public.customers"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  {
    std::lock_guard l(state->mutex);
    state->lose_reads = 2;  // the first pause is 1 s, the second 2 s
  }
  source_change({SourceChange::Kind::Upsert, "public.customers", {Value::integer(7), Value::text("seven"), Value::null(), Value::null()}});
  ASSERT_TRUE(wait_for([](const Job& j) { return j.changesApplied == 1; }));
  Job j = snapshot_job(*shared);
  EXPECT_EQ(j.phase, Phase::Following);
  EXPECT_TRUE(logged(j, "lost the source while following (the source ended the change stream); trying again from 0"));
  EXPECT_TRUE(logged(j, "the source answers again: following from 0"));
  EXPECT_EQ(cell("SELECT name FROM m_public_customers WHERE id = 7"), "seven");

  struct ShortRetries {
    ShortRetries() { set_source_retry_limit(1500ms); }
    ~ShortRetries() { set_source_retry_limit(0ms); }
  } short_retries;
  {
    std::lock_guard l(state->mutex);
    state->lose_reads = -1;
    state->left = "the replication slot s is left at the source: drop it there with SELECT pg_drop_replication_slot('s')";
  }
  ASSERT_TRUE(wait_phase(Phase::Failed));
  join();
  j = snapshot_job(*shared);
  ASSERT_TRUE(j.error);
  EXPECT_TRUE(j.error->starts_with("reading changes: the source was lost for ")) << *j.error;
  EXPECT_TRUE(j.error->ends_with(" s: the source ended the change stream")) << *j.error;
  // What the job could not give back at the source is in its record, with the statement.
  EXPECT_TRUE(std::ranges::any_of(j.issues, [&](const migrate::Issue& i) { return i.message == *state->left; }));
  EXPECT_TRUE(logged(j, *state->left));
}

// A write that passes the fence (a session that set it off for itself) refuses the cut-over;
// once the writes stop, it goes through.
TEST_F(SqlRunner, AWriteAfterTheFenceRefusesTheCutOver) {
  start(true, {"public.customers"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  {
    // Written once the fence is up, as by a client that lifted it for its session.
    std::lock_guard l(state->mutex);
    state->write_after_fence = true;
    state->after_fence = [](FakeState& s) {
      s.apply({SourceChange::Kind::Upsert, "public.customers",
               {Value::integer(50), Value::text("passed"), Value::null(), Value::null()}},
              true);
    };
  }
  shared->fence = true;
  shared->cutover = true;
  ASSERT_TRUE(wait_for([](const Job& j) { return logged(j, "cutover refused: "); }));
  ASSERT_TRUE(wait_phase(Phase::Following));
  Job j = snapshot_job(*shared);
  EXPECT_TRUE(logged(j, "cutover refused: a change was written at the source after the fence"));
  EXPECT_FALSE(j.cutover);
  EXPECT_FALSE(state->read_only);

  {
    std::lock_guard l(state->mutex);
    state->write_after_fence = false;
  }
  shared->cutover = true;
  ASSERT_TRUE(wait_phase(Phase::CutOver));
  join();
  EXPECT_EQ(cell("SELECT name FROM m_public_customers WHERE id = 50"), "passed");
}

TEST_F(SqlRunner, FailuresAreRecorded) {
  // A change that does not fit the table.
  start(true, {"public.customers"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  source_change({SourceChange::Kind::Upsert, "public.customers", {Value::integer(5), Value::text("x"), Value::null(), Value::null()}});
  ASSERT_TRUE(wait_for([](const Job& j) { return j.changesApplied == 1; }));
  // A key the local column cannot hold: that row is left out and named, the job goes on.
  {
    std::lock_guard l(state->mutex);
    state->changes.push_back({SourceChange::Kind::Upsert, "public.customers", {Value::text("not an id"), Value::null(),
                                                                                Value::null(), Value::null()}});
  }
  ASSERT_TRUE(wait_for([](const Job& j) {
    return std::ranges::any_of(j.issues, [](const migrate::Issue& i) {
      return i.object == "public.customers.id" &&
             i.message == "1 rows were left out: their key holds a value that the local BIGINT cannot hold (the first: "
                          "not an id)";
    });
  }));
  {
    std::lock_guard l(state->mutex);
    state->changes.push_back({SourceChange::Kind::Upsert, "public.customers", {Value::integer(6)}});
  }
  ASSERT_TRUE(wait_phase(Phase::Failed));
  join();
  Job j = snapshot_job(*shared);
  ASSERT_TRUE(j.error);
  EXPECT_TRUE(j.error->starts_with("applying changes: ")) << *j.error;
  EXPECT_EQ(j.changesApplied, 1u);

  // A local table that cannot be created.
  {
    std::lock_guard l(state->mutex);
    state->schema.tables[0].columns[1].declared = "NOSUCHTYPE";
  }
  start(Job::create("mig_u", "shop", "fake://h", false, "x_", {"public.customers"}));
  ASSERT_TRUE(wait_phase(Phase::Failed));
  join();
  j = snapshot_job(*shared);
  EXPECT_TRUE(j.error->starts_with("creating x_public_customers: ")) << *j.error;

  // A source that cannot be opened, and a name in `only` the source does not have.
  shared = std::make_unique<SharedJob>(Job::create("mig_v", "shop", "nosuch://h", false, "", {}));
  run_sql_migration(*shared, *db, std::string("nosuch://h"), save);
  EXPECT_EQ(snapshot_job(*shared).phase, Phase::Failed);
  EXPECT_FALSE(shared->running);
  start(Job::create("mig_w", "shop", "fake://h", false, "", {"public.nothing"}));
  ASSERT_TRUE(wait_phase(Phase::Failed));
  join();
  EXPECT_EQ(snapshot_job(*shared).error, "the source has no table public.nothing");

  // Only a cut-over job rolls back.
  auto r = rollback_sql_migration(*shared, *db, opener(), save);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "only a cut-over migration can be rolled back");
}

TEST_F(SqlRunner, ACopyStoresWhatItsInsertTextWould) {
  start(false);
  ASSERT_TRUE(wait_phase(Phase::Copied));
  stop();
  const Job j = snapshot_job(*shared);
  // The same tables in a second database, every page written as INSERT text.
  auto other = Database::make(vellistor::Store::create_path((dir / "other.tarvik").string()).value(), nullptr,
                              core::sql_statement_engine());
  const auto source_table = [&](const std::string& name) {
    return *std::ranges::find_if(state->schema.tables, [&](const SourceTable& t) { return t.name == name; });
  };
  for (const auto& p : j.tables) {
    const auto ddl = local_table_ddl(source_table(p.name), p.target);
    ASSERT_TRUE(other->run_sql(admin, ddl.create));
    for (const auto& st : ddl.indexes) ASSERT_TRUE(other->run_sql(admin, st));
  }
  for (const auto& p : j.tables) {
    const auto& rows = state->rows[p.name];
    for (std::size_t at = 0; at < rows.size(); at += 1000) {
      const std::vector<std::vector<Value>> page(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 1000));
      ASSERT_TRUE(other->apply_statements(admin, insert_statements(source_table(p.name), p.target, page)));
    }
  }
  for (const auto& p : j.tables)
    for (const auto& st : foreign_key_ddl(source_table(p.name), p.target, target_name_of(j.tables, j.prefix)).statements)
      ASSERT_TRUE(other->run_sql(admin, st));
  // Rows, keys and index entries, byte for byte.
  const auto stored = [](Database& d) {
    StorageTx tx = d.begin_snapshot().value();
    return tx.scan_data_prefix("").value();
  };
  const auto ours = stored(*db);
  EXPECT_GT(ours.size(), 2509u);
  EXPECT_TRUE(ours == stored(*other));
  // And the change log's records of them.
  const auto changes = [](Database& d) {
    std::vector<std::string> out;
    std::uint64_t after = 0;
    for (int round = 0; round < 100; ++round) {
      const auto read = d.read_changes(after, 1000).value();
      if (read.empty()) break;
      for (const auto& c : read) out.push_back(c.table + " " + c.op + " " + (c.new_row ? c.new_row->dump() : "-"));
      after = read.back().seq;
    }
    return out;
  };
  const auto logged = changes(*db);
  EXPECT_EQ(std::ranges::count_if(logged, [](const std::string& c) { return c.find(" insert ") != std::string::npos; }),
            2509);
  EXPECT_EQ(logged, changes(*other));
}

TEST_F(SqlRunner, AViolationInAPageFailsTheCopyWithTheInsertError) {
  // 2500 orders: the first two pages go into one transaction with the third, whose last row
  // repeats a unique value. The error is the one of the copy's INSERT (an upsert by key).
  state->schema.tables[1].uniques = {{"orders_ratio_key", {"ratio"}}};
  state->rows["public.orders"].back()[5] = Value::real(1.0);
  start(Job::create("mig_x", "shop", "fake://h", false, "", {"public.orders"}));
  ASSERT_TRUE(wait_phase(Phase::Failed));
  join();
  const Job j = snapshot_job(*shared);
  ASSERT_TRUE(j.error);
  auto text = db->run_sql(admin, "INSERT INTO \"public_orders\" (\"id\", \"ratio\") VALUES (4, 1.0), (2500, 1.0) "
                           "ON CONFLICT (\"id\") DO UPDATE SET \"ratio\" = excluded.\"ratio\"");
  ASSERT_FALSE(text);
  EXPECT_EQ(*j.error, "copying public.orders into public_orders: " + text.error().message);
  EXPECT_EQ(j.tables[0].error, j.error);
  // Nothing of the failed transaction is kept, and the progress says so.
  EXPECT_EQ(cell("SELECT count(*) FROM \"public_orders\""), "0");
  EXPECT_EQ(j.tables[0].rowsCopied, 0);
  EXPECT_FALSE(j.tables[0].done);
}

TEST_F(SqlRunner, RollbackThatCannotLiftTheFenceSaysSo) {
  start(true, {"public.customers"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  shared->cutover = true;  // fenced by default
  ASSERT_TRUE(wait_phase(Phase::CutOver));
  join();
  run("INSERT INTO m_public_customers (id, name) VALUES (20, 'twenty')");
  state->fence_works = false;
  auto back = rollback_sql_migration(*shared, *db, opener(), save);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(),
            "changes were written back, but the source still refuses writes: permission denied to alter the database");
  const Job j = snapshot_job(*shared);
  EXPECT_EQ(j.phase, Phase::RolledBack);
  EXPECT_EQ(j.issues.back(), (migrate::Issue{Level::Warning, "source",
                                    "the source still refuses writes: permission denied to alter the database"}));
  std::lock_guard l(state->mutex);
  ASSERT_EQ(state->written_back.size(), 1u);
  EXPECT_EQ(state->written_back[0].values[0], Value::integer(20));
}

TEST_F(SqlRunner, ACutOverCutShortByARestartIsAskedForAgain) {
  Job j = Job::create("mig_r", "shop", "fake://h", true, "m_", {"public.customers"});
  j.schema = state->schema;
  j.tables = target_tables(state->schema.tables, j.only, j.prefix);
  j.tables[0].done = true;
  j.position = "0";
  j.phase = Phase::CuttingOver;
  start(std::move(j));
  ASSERT_TRUE(wait_phase(Phase::Following));
  EXPECT_TRUE(logged(snapshot_job(*shared), "the cut-over was interrupted by a restart; ask for it again"));
  EXPECT_TRUE(state->fence_calls.empty());
  shared->cancel = true;
  join();
  EXPECT_EQ(snapshot_job(*shared).phase, Phase::Cancelled);
  EXPECT_FALSE(shared->running);
}

// A table without a key is exact across restarts and retries: a new job empties the rows an
// earlier one left, and a following job stopped inside its copy copies again from a new
// capture, since the rows it would resume outside the first snapshot could arrive twice.
TEST_F(SqlRunner, TablesWithoutAKeyAreExactAcrossRestartsAndRetries) {
  run("CREATE TABLE m_events (msg TEXT, n BIGINT)");
  run("INSERT INTO m_events (msg, n) VALUES ('left', 1), ('by', 2), ('a failed job', 3)");
  start(true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  Job j = snapshot_job(*shared);
  EXPECT_TRUE(logged(j, "m_events: emptied 3 rows an earlier migration left there"));
  EXPECT_EQ(cell("SELECT count(*) FROM m_events"), "6");
  stop();

  // The job as a SIGKILL inside the copy of events left it: its record says copying from the
  // capture's start, a row was written at the source since, and the local table holds part.
  source_change({SourceChange::Kind::Upsert, "events", {Value::text("written while copying"), Value::integer(9)}});
  j.phase = Phase::Copying;
  j.tables[2].done = false;
  j.tables[2].rowsCopied = 2;
  run("DELETE FROM m_events WHERE n = 0");
  const int releases = state->releases;
  start(std::move(j));
  ASSERT_TRUE(wait_phase(Phase::Following));
  j = snapshot_job(*shared);
  EXPECT_TRUE(logged(j, "the copy stopped before events (no primary key) was copied whole: every table is copied again"));
  EXPECT_EQ(j.position, "1");  // a new capture, after the change the copy already holds
  EXPECT_GT(state->releases, releases);
  EXPECT_EQ(cell("SELECT count(*) FROM m_events"), "7");
  EXPECT_EQ(cell("SELECT count(*) FROM m_events WHERE msg = 'written while copying'"), "1");
  EXPECT_EQ(cell("SELECT count(*) FROM m_public_orders"), "2500");
}

// A batch of a keyless table commits whole, with the position it ends at: a process killed
// after the commit and before the job file's save follows on from the committed position, not
// the saved one, and applies nothing twice. Within one batch the equal rows a delete finds
// are those the batch's own truncate and inserts left.
TEST_F(SqlRunner, KeylessBatchesCommitWithTheirPositionAndApplyNothingTwice) {
  start(true, {"events"});
  ASSERT_TRUE(wait_phase(Phase::Following));
  Job stale = snapshot_job(*shared);
  ASSERT_EQ(stale.position, "0");
  const std::vector<Value> same{Value::text("same"), Value::integer(1)}, kept{Value::text("kept"), Value::integer(5)};
  // The fake reads three changes a batch.
  source_change({SourceChange::Kind::Truncate, "events", {}});
  source_change({SourceChange::Kind::Upsert, "events", same});
  source_change({SourceChange::Kind::Delete, "events", same});
  source_change({SourceChange::Kind::Upsert, "events", kept});
  source_change({SourceChange::Kind::Upsert, "events", kept});
  source_change({SourceChange::Kind::Delete, "events", kept});
  ASSERT_TRUE(wait_for([](const Job& j) { return j.position == "6"; }));
  EXPECT_EQ(cell("SELECT count(*) FROM m_events"), "1");
  EXPECT_EQ(cell("SELECT count(*) FROM m_events WHERE msg = 'kept'"), "1");
  const std::string committed =
      cell("SELECT position FROM " + std::string(kFollowedPositions) + " WHERE job = '" + stale.id + "'");
  EXPECT_EQ(committed, "6");
  stop();
  EXPECT_EQ(cell("SELECT count(*) FROM m_events"), "1");

  // What a kill leaves: the rows and the position committed with them, the job file behind.
  ASSERT_FALSE(make_followed_positions(*db, admin));
  ASSERT_TRUE(db->apply_statements(admin, {followed_position_statement(stale.id, committed)}));
  start(std::move(stale));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.position == "6" && logged(j, "following on from 6"); }));
  source_change({SourceChange::Kind::Upsert, "events", same});
  ASSERT_TRUE(wait_for([](const Job& j) { return j.position == "7"; }));
  EXPECT_EQ(cell("SELECT count(*) FROM m_events WHERE msg = 'kept'"), "1");
  EXPECT_EQ(cell("SELECT count(*) FROM m_events"), "2");
  stop();
  // The position goes with the job that kept it.
  EXPECT_FALSE(db->run_sql(admin, "SELECT count(*) FROM " + std::string(kFollowedPositions)));
}

// The runner against real sources on loopback: a PostgreSQL 15 cluster of the suite's own,
// the shared MariaDB server and SQLite files.
namespace {

source_servers::PostgresCluster* pg_cluster = nullptr;

class SqlRunnerFromServers : public SqlRunner {
 public:
  static void SetUpTestSuite() {
    pg_cluster = new source_servers::PostgresCluster;
    if (!pg_cluster->start()) {
      pg_cluster->stop();
      delete pg_cluster;
      pg_cluster = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (pg_cluster) pg_cluster->stop();
    delete pg_cluster;
    pg_cluster = nullptr;
  }

 protected:
  void start_url(const std::string& url, bool follow, std::vector<std::string> only = {}) {
    shared = std::make_unique<SharedJob>(Job::create("mig_s", "shop", url, follow, "", std::move(only)));
    runner = std::thread([this, url] { run_sql_migration(*shared, *db, url, save); });
  }
  // Statements at the PostgreSQL source; any error fails the test.
  void pg(const std::string& sql, const std::string& database = "app") {
    const std::string out = pg_cluster->psql(sql, database);
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << sql << "\n" << out;
  }
  static const migrate::Issue* issue_of(const std::vector<migrate::Issue>& issues, const std::string& object, std::string_view part) {
    for (const auto& i : issues)
      if (i.object == object && i.message.find(part) != std::string::npos) return &i;
    return nullptr;
  }
  // With `force`, the cut-over goes on despite differences the verification found.
  void cut_over_unfenced(bool force = false) {
    shared->fence = false;
    shared->force = force;
    shared->cutover = true;
    ASSERT_TRUE(wait_phase(Phase::CutOver));
    join();
  }

  // The source at `url` holds held (id, label, n) with ids 1 to 5, n a value the local column
  // cannot hold in rows 1, 2, 3 and 5 and NULL in row 4. Copied, cut over and changed here
  // (labels, an n, a key moved, a row added), then rolled back: the source keeps its own n
  // wherever the changes here left the stand-in as it was. `rows` gives the source's rows as
  // "id|label|n" in id order, "NULL" for NULL; `seven` is how the source spells n = 7.
  void roll_back_over_stand_ins(const std::string& url, const std::function<std::vector<std::string>()>& rows,
                                const std::string& seven) {
    const std::vector<std::string> before = rows();
    ASSERT_EQ(before.size(), 5u);
    const auto n_of = [](const std::string& row) { return row.substr(row.rfind('|') + 1); };
    start_url(url, false, {"held"});
    ASSERT_TRUE(wait_phase(Phase::Copied));
    ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
    EXPECT_EQ(cell("SELECT count(*) FROM held WHERE n IS NULL"), "5");
    cut_over_unfenced(true);  // the stand-ins differ

    run("UPDATE held SET label = label || '!' WHERE id IN (1, 4)");
    run("UPDATE held SET n = 7 WHERE id = 2");
    run("UPDATE held SET id = 6 WHERE id = 5");
    run("INSERT INTO held VALUES (7, 'g', NULL)");
    run("UPDATE held SET label = 'g!' WHERE id = 7");
    auto back = rollback_sql_migration(*shared, *db, url, save);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, 7u);

    const std::vector<std::string> want = {
        "1|a!|" + n_of(before[0]), "2|b|" + seven, before[2], "4|d!|NULL", "6|e|NULL", "7|g!|NULL",
    };
    EXPECT_EQ(rows(), want);
    const Job j = snapshot_job(*shared);
    EXPECT_EQ(j.phase, Phase::RolledBack);
    EXPECT_TRUE(logged(j, "held.n: in 3 rows written back the source keeps its own value, where Tarvik holds NULL "
                          "or a stand-in for a value it could not hold and the changes here left it as it was"))
        << job_file_text(j);
    EXPECT_TRUE(issue_of(j.issues, "held.n",
                         "1 rows moved to another key in Tarvik went back with what Tarvik holds in place of source "
                         "values it could not hold: the source's values there are lost"))
        << job_file_text(j);
  }
};

}  // namespace

// Serial, bigserial and identity keys keep drawing from a sequence here, which goes on after
// the largest key copied or followed; values the source's sequence handed out past it are
// named.
TEST_F(SqlRunnerFromServers, SerialKeysContinueAfterTheSourceSequences) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"seq_serial", "id serial PRIMARY KEY"},
      {"seq_big", "id bigserial PRIMARY KEY"},
      {"seq_always", "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
      {"seq_small", "id smallint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"},
  };
  std::vector<std::string> names;
  for (const auto& [t, key] : tables) {
    // Three rows, the last deleted, and one value drawn and thrown away: the sequence stands at 4.
    pg("CREATE TABLE " + t + " (" + key + ", v text); INSERT INTO " + t + " (v) VALUES ('a'), ('b'), ('c');"
       "DELETE FROM " + t + " WHERE id = 3; SELECT nextval(pg_get_serial_sequence('" + t + "', 'id'))");
    names.push_back(t);
  }
  start_url(pg_cluster->url(), true, names);
  ASSERT_TRUE(wait_phase(Phase::Following));
  EXPECT_TRUE(logged(snapshot_job(*shared), "sequences: 4 read from the source"));
  for (const auto& t : names)
    pg("INSERT INTO " + t + " (v) VALUES ('during'); SELECT nextval(pg_get_serial_sequence('" + t + "', 'id'))");
  ASSERT_TRUE(wait_for([](const Job& j) { return j.changesApplied == 4; }));
  cut_over_unfenced();
  const Job j = snapshot_job(*shared);
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
  for (const auto& t : names) {
    EXPECT_EQ(cell("SELECT id FROM " + t + " WHERE v = 'during'"), "5") << t;
    // The application's first insert after the cut-over.
    EXPECT_EQ(cell("INSERT INTO " + t + " (v) VALUES ('after') RETURNING id"), "6") << t;
    const migrate::Issue* gap = issue_of(j.issues, t + ".id", "the source's sequence has handed out values up to ");
    ASSERT_TRUE(gap) << t;
    EXPECT_EQ(gap->message, "the source's sequence has handed out values up to 6; the local serial goes on after the "
                            "largest key here (5), so the values between may be handed out again");
  }
  EXPECT_TRUE(issue_of(j.schema->issues, "seq_always.id", "GENERATED ALWAYS AS IDENTITY is kept as a serial"));
}

// A NaN, a numeric past the local range and JSON numbers that a float only comes near are
// named at inspection (by column) and in the job's issues (with counts), copied as what the
// local column holds, and counted by verification; the job goes on.
TEST_F(SqlRunnerFromServers, ValuesTheLocalTypesCannotHoldAreNamedAndCounted) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE TABLE odd (id int PRIMARY KEY, n numeric, m numeric NOT NULL, doc jsonb, at timestamptz);"
     "INSERT INTO odd VALUES (1, 'NaN', 'NaN', '{\"a\": 12345678901234567890.123}', 'infinity'),"
     " (2, 1.5, 2, '{\"a\": 1, \"b\": [0.1, 18446744073709551615]}', '2024-05-01 00:00:00+00'),"
     " (3, 0.1234567890123456789012, 3, '{\"big\": 123456789012345678901234567890}', NULL),"
     " (4, 1e40, 4, NULL, NULL)");
  start_url(pg_cluster->url(), false, {"odd"});
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  const Job j = snapshot_job(*shared);
  EXPECT_FALSE(j.error) << *j.error;
  EXPECT_EQ(j.tables[0].rowsCopied, 4);
  // At inspection, by column and what will happen.
  const migrate::Issue* n_kind = issue_of(j.schema->issues, "odd.n", "cannot hold (NaN, Infinity, more than 38 digits");
  ASSERT_TRUE(n_kind);
  EXPECT_EQ(n_kind->level, Level::Warning);
  EXPECT_TRUE(issue_of(j.schema->issues, "odd.doc", "are copied rounded to the nearest"));
  // In the job, with counts and the first such value.
  struct Case {
    std::string object, message;
  };
  const Case cases[] = {
      {"odd.n", "3 values that the local NUMERIC cannot hold were copied as NULL (the first: NaN)"},
      {"odd.m",
       "1 values that the local NUMERIC cannot hold were copied as NULL, the local column taking NULL for them (the "
       "first: NaN)"},
      {"odd.doc", "2 JSON values hold numbers that the local JSON keeps only rounded to the nearest 64-bit float; they "
                  "were copied so (the first: {\"a\": 12345678901234567890.123})"},
      {"odd.at", "1 values that the local TIMESTAMPTZ cannot hold were copied as NULL (the first: infinity)"},
  };
  for (const auto& c : cases) {
    const migrate::Issue* i = issue_of(j.issues, c.object, c.message);
    ASSERT_TRUE(i) << c.object << "\n" << job_file_text(j);
    EXPECT_EQ(i->level, Level::Warning);
  }
  EXPECT_EQ(cell("SELECT count(*) FROM odd WHERE n IS NULL"), "3");
  EXPECT_EQ(cell("SELECT doc FROM odd WHERE id = 2"), R"({"a":1,"b":[0.1,18446744073709551615]})");
  // Every row but the second differs from its source.
  ASSERT_EQ(j.verification->tables.size(), 1u);
  EXPECT_EQ(j.verification->tables[0].compared, 4);
  EXPECT_EQ(j.verification->tables[0].mismatched, 3) << job_file_text(j);
  EXPECT_FALSE(j.verification->ok);
}

// Dates and times before year 1 and past 9999, which PostgreSQL writes as "0044-03-15 BC" and
// "10000-01-01", are values the local types hold: they are copied as they are, and verified.
TEST_F(SqlRunnerFromServers, DatesBeforeYearOneAndPast9999AreCopiedAsTheyAre) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE TABLE eras (id int PRIMARY KEY, d date, at timestamptz);"
     "INSERT INTO eras VALUES (1, '0044-03-15 BC', '0001-12-31 23:00:00+00 BC'),"
     " (2, '10000-01-01', '10000-01-01 12:30:00+00'), (3, '0001-01-01', '2024-05-01 00:00:00+00')");
  start_url(pg_cluster->url(), false, {"eras"});
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  const Job j = snapshot_job(*shared);
  EXPECT_FALSE(j.error) << *j.error;
  EXPECT_EQ(j.tables[0].rowsCopied, 3);
  for (const auto& i : j.issues) EXPECT_FALSE(i.object.starts_with("eras")) << i.object << ": " << i.message;
  EXPECT_EQ(cell("SELECT d FROM eras WHERE id = 1"), "-0043-03-15");
  EXPECT_EQ(cell("SELECT at FROM eras WHERE id = 1"), "0000-12-31T23:00:00Z");
  EXPECT_EQ(cell("SELECT d FROM eras WHERE id = 2"), "+10000-01-01");
  EXPECT_EQ(cell("SELECT at FROM eras WHERE id = 2"), "+10000-01-01T12:30:00Z");
  ASSERT_EQ(j.verification->tables.size(), 1u);
  EXPECT_EQ(j.verification->tables[0].compared, 3);
  EXPECT_EQ(j.verification->tables[0].mismatched, 0) << job_file_text(j);
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
}

// A job asked for a table the source shows but refused at inspection fails with the reason.
TEST_F(SqlRunnerFromServers, AnAskedForTableTheUserCannotCopyWhollyFailsWithTheReason) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE ROLE tenant_reader LOGIN; CREATE TABLE tenants (id int PRIMARY KEY, who text);"
     "INSERT INTO tenants VALUES (1, 'tenant_reader'), (2, 'other');"
     "ALTER TABLE tenants ENABLE ROW LEVEL SECURITY; CREATE POLICY own ON tenants USING (who = current_user);"
     "GRANT SELECT ON tenants TO tenant_reader");
  start_url("postgres://tenant_reader@127.0.0.1:" + std::to_string(pg_cluster->port()) + "/app", false, {"tenants"});
  ASSERT_TRUE(wait_phase(Phase::Failed));
  join();
  EXPECT_EQ(snapshot_job(*shared).error,
            "tenants: row-level security shows tenant_reader only some of this table's rows: copy it as its owner or "
            "as a role with BYPASSRLS");
}

// A job that follows leaves its session of queries idle; when the source ends that session
// (an idle time-out, a restart, the fence of another job) the stream goes on, and the
// cut-over verifies through a session opened afresh.
TEST_F(SqlRunnerFromServers, ACutOverVerifiesAfterTheSourceEndedTheIdleSession) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE DATABASE idle", "postgres");
  pg("CREATE TABLE kept (id int PRIMARY KEY, v text); INSERT INTO kept VALUES (1, 'a')", "idle");
  start_url(pg_cluster->url("idle"), true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  EXPECT_EQ(pg_cluster->psql("SELECT count(*) FROM (SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                             "WHERE datname = 'idle' AND pid <> pg_backend_pid() AND backend_type = 'client backend') t",
                             "idle"),
            "1\n");
  pg("INSERT INTO kept VALUES (2, 'b')", "idle");
  ASSERT_TRUE(wait_for([](const Job& j) { return j.changesApplied == 1; }));
  cut_over_unfenced();
  const Job j = snapshot_job(*shared);
  ASSERT_TRUE(j.verification) << job_file_text(j);
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
  EXPECT_EQ(j.verification->tables[0].compared, 2);
}

// A column added, dropped or retyped at the source while following stops that table with an
// error that names the change and what to run; a table created there is named too; the other
// tables go on, and verification counts the column.
TEST_F(SqlRunnerFromServers, SchemaChangesWhileFollowingAreNamed) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE DATABASE changing", "postgres");
  pg("CREATE TABLE sc_add (id int PRIMARY KEY, v text); CREATE TABLE sc_drop (id int PRIMARY KEY, v text, gone int);"
     "CREATE TABLE sc_type (id int PRIMARY KEY, v int); CREATE TABLE sc_kept (id int PRIMARY KEY, v text);"
     "CREATE TABLE sc_gone (id int PRIMARY KEY); CREATE TABLE sc_loose (v text, gone int);"
     "INSERT INTO sc_add VALUES (1, 'a'); INSERT INTO sc_drop VALUES (1, 'a', 1); INSERT INTO sc_type VALUES (1, 1);"
     "INSERT INTO sc_kept VALUES (1, 'a'); INSERT INTO sc_gone VALUES (1), (2); INSERT INTO sc_loose VALUES ('a', 1)",
     "changing");
  start_url(pg_cluster->url("changing"), true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  pg("ALTER TABLE sc_add ADD COLUMN c int; INSERT INTO sc_add VALUES (2, 'b', 5);"
     "ALTER TABLE sc_drop DROP COLUMN gone; INSERT INTO sc_drop VALUES (2, 'b');"
     "ALTER TABLE sc_type ALTER COLUMN v TYPE text; INSERT INTO sc_type VALUES (2, 'b');"
     "CREATE TABLE sc_new (id int PRIMARY KEY); INSERT INTO sc_new VALUES (1);"
     "INSERT INTO sc_kept VALUES (2, 'b'); DROP TABLE sc_gone; ALTER TABLE sc_loose DROP COLUMN gone",
     "changing");
  struct Case {
    std::string table, change;
  };
  const Case cases[] = {
      {"sc_add", "column c (integer) was added at the source"},
      {"sc_drop", "column gone was dropped at the source"},
      {"sc_type", "column v changed its type at the source from integer to text"},
      {"sc_new", "the table sc_new was created at the source after the job inspected it"},
  };
  ASSERT_TRUE(wait_for([&](const Job& j) {
    return std::ranges::all_of(cases, [&](const Case& c) { return issue_of(j.issues, c.table, c.change) != nullptr; });
  }));
  pg("INSERT INTO sc_add VALUES (3, 'c', 6); INSERT INTO sc_kept VALUES (3, 'c')", "changing");
  ASSERT_TRUE(wait_for([&](const Job&) { return cell("SELECT count(*) FROM sc_kept") == "3"; }));
  Job j = snapshot_job(*shared);
  for (const auto& c : cases) {
    const migrate::Issue* i = issue_of(j.issues, c.table, c.change);
    EXPECT_EQ(i->level, Level::Error);
    const std::string todo = c.table == "sc_new" ? "migrate it with a job of its own (only: sc_new)"
                                                 : "run DROP TABLE \"" + c.table + "\" here and migrate it";
    EXPECT_NE(i->message.find(todo), std::string::npos) << i->message;
  }
  EXPECT_EQ(cell("SELECT count(*) FROM sc_add"), "1");  // no row arrives without its new column
  EXPECT_EQ(cell("SELECT v FROM sc_type WHERE id = 1"), "1");
  EXPECT_TRUE(j.tables[0].error);
  // The columns that differ refuse the cut-over; asked again with force, it goes on.
  shared->fence = false;
  shared->cutover = true;
  ASSERT_TRUE(wait_for([](const Job& j) { return logged(j, "cutover refused: the verification found differences (sc_add: "); }));
  ASSERT_TRUE(wait_phase(Phase::Following));
  cut_over_unfenced(true);
  j = snapshot_job(*shared);
  EXPECT_FALSE(j.verification->ok);
  std::map<std::string, TableCheck> checks;
  for (const auto& c : j.verification->tables) checks[c.name] = c;
  EXPECT_EQ(checks["sc_kept"].mismatched, 0);
  ASSERT_FALSE(checks["sc_add"].examples.empty());
  EXPECT_EQ(checks["sc_add"].examples[0], "column c is at the source but not here");
  EXPECT_EQ(checks["sc_drop"].examples[0], "column gone is no longer at the source");
  EXPECT_EQ(checks["sc_type"].examples[0], "column v changed its type at the source from integer to text");
  // Rows that could not be compared are still counted on both sides.
  EXPECT_EQ(checks["sc_gone"].examples, std::vector<std::string>{"the table is no longer at the source"});
  EXPECT_EQ(std::pair(checks["sc_gone"].sourceRows, checks["sc_gone"].targetRows), std::pair(std::int64_t{0}, std::int64_t{2}));
  EXPECT_EQ(checks["sc_loose"].examples.back(), "the rows are not compared, since their columns differ");
  EXPECT_EQ(std::pair(checks["sc_loose"].sourceRows, checks["sc_loose"].targetRows), std::pair(std::int64_t{1}, std::int64_t{1}));
}

// AUTO_INCREMENT keys go on here; a column added while following stops the table with an
// error.
TEST_F(SqlRunnerFromServers, MariaDbAutoIncrementAndAColumnAdded) {
  auto& maria = source_servers::MariaDbServer::get();
  if (!maria.installed()) GTEST_SKIP() << maria.why_not();
  ASSERT_TRUE(maria.up()) << maria.why_not();
  maria.admin({"DROP DATABASE IF EXISTS counters", "CREATE DATABASE counters CHARACTER SET utf8mb4", "USE counters",
               "CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))",
               "INSERT INTO items (v) VALUES ('a'), ('b'), ('c')", "DELETE FROM items WHERE id = 3",
               "CREATE TABLE other (id INT PRIMARY KEY, v INT)", "INSERT INTO other VALUES (1, 1)"});
  start_url(maria.url("counters"), true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  maria.admin({"USE counters", "INSERT INTO items (v) VALUES ('d')", "ALTER TABLE other ADD COLUMN w INT",
               "INSERT INTO other VALUES (2, 2, 2)"});
  ASSERT_TRUE(wait_for([&](const Job& j) {
    return issue_of(j.issues, "other", "the columns of other changed at the source (3 now, 2 when the job inspected it)");
  }));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.changesApplied >= 1; }));
  cut_over_unfenced(true);  // the stopped table differs
  EXPECT_EQ(cell("SELECT id FROM items WHERE v = 'd'"), "4");
  EXPECT_EQ(cell("INSERT INTO items (v) VALUES ('e') RETURNING id"), "5");
  EXPECT_EQ(cell("SELECT count(*) FROM other"), "1");
}

// MySQL names the index it makes for a foreign key after the key; both arrive here, the key
// under a name of its own, and it holds.
TEST_F(SqlRunnerFromServers, MariaDbNamedForeignKeysArriveBesideTheirIndexes) {
  auto& maria = source_servers::MariaDbServer::get();
  if (!maria.installed()) GTEST_SKIP() << maria.why_not();
  ASSERT_TRUE(maria.up()) << maria.why_not();
  maria.admin({"DROP DATABASE IF EXISTS fknames", "CREATE DATABASE fknames CHARACTER SET utf8mb4", "USE fknames",
               "CREATE TABLE parent (id INT PRIMARY KEY)",
               "CREATE TABLE child (id INT PRIMARY KEY, parent_id INT, up_id INT, "
               "CONSTRAINT fk_parent FOREIGN KEY (parent_id) REFERENCES parent (id), "
               "CONSTRAINT fk_up FOREIGN KEY (up_id) REFERENCES child (id))",
               "INSERT INTO parent VALUES (1)", "INSERT INTO child VALUES (1, 1, NULL), (2, 1, 1)"});
  start_url(maria.url("fknames"), false);
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  const Job j = snapshot_job(*shared);
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
  EXPECT_FALSE(issue_of(j.issues, "child", "a foreign key could not be added")) << job_file_text(j);
  for (const char* orphan : {"INSERT INTO child VALUES (3, 99, NULL)", "INSERT INTO child VALUES (4, 1, 99)"})
    EXPECT_FALSE(db->run_sql(admin, orphan)) << orphan;
  EXPECT_TRUE(db->run_sql(admin, "INSERT INTO child VALUES (5, 1, 2)"));
}

// MariaDB ends a connection left idle past wait_timeout, as a following job leaves its
// connection of queries; the cut-over verifies through one opened afresh. Each pass of
// following opens a connection of its own for the binary log, which may be seen asleep for
// a moment too: the connection of queries is the oldest, opened with the job.
TEST_F(SqlRunnerFromServers, MariaDbCutOverVerifiesAfterTheServerEndedTheIdleConnection) {
  auto& maria = source_servers::MariaDbServer::get();
  if (!maria.installed()) GTEST_SKIP() << maria.why_not();
  ASSERT_TRUE(maria.up()) << maria.why_not();
  maria.admin({"DROP DATABASE IF EXISTS idle", "CREATE DATABASE idle CHARACTER SET utf8mb4", "USE idle",
               "CREATE TABLE kept (id INT PRIMARY KEY, v VARCHAR(10))", "INSERT INTO kept VALUES (1, 'a')"});
  start_url(maria.url("idle"), true);
  ASSERT_TRUE(wait_phase(Phase::Following));
  const auto idle = maria.admin(
      {"SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'mig' AND DB = 'idle' AND COMMAND = 'Sleep' "
       "ORDER BY ID"});
  ASSERT_FALSE(idle.empty());
  maria.admin({"KILL CONNECTION " + idle.front().value_or("0")});
  maria.admin({"INSERT INTO idle.kept VALUES (2, 'b')"});
  ASSERT_TRUE(wait_for([](const Job& j) { return j.changesApplied == 1; }));
  cut_over_unfenced();
  const Job j = snapshot_job(*shared);
  ASSERT_TRUE(j.verification) << job_file_text(j);
  EXPECT_TRUE(j.verification->ok) << job_file_text(j);
  EXPECT_EQ(j.verification->tables[0].compared, 2);
}

// INTEGER PRIMARY KEY goes on after its largest key, and an AUTOINCREMENT counter further on
// is named; a text in an int column is named and counted, not fatal.
TEST_F(SqlRunnerFromServers, SqliteAutoincrementAndATextInAnIntColumn) {
  tarvik::migrate::testing::SqliteTestFile file(
      "CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
      "INSERT INTO a (v) VALUES ('x'), ('y'), ('z'); DELETE FROM a WHERE id = 3;"
      "CREATE TABLE b (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO b (v) VALUES ('x'), ('y');"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, n INT); INSERT INTO c VALUES (1, 'abc'), (2, 5);");
  start_url(file.url(), false);
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  const Job j = snapshot_job(*shared);
  EXPECT_EQ(cell("INSERT INTO a (v) VALUES ('after') RETURNING id"), "3");
  EXPECT_TRUE(issue_of(j.issues, "a.id", "handed out values up to 3; the local serial goes on after the largest key here (2)"));
  EXPECT_EQ(cell("INSERT INTO b (v) VALUES ('after') RETURNING id"), "3");
  const migrate::Issue* text = issue_of(j.issues, "c.n", "cannot hold were copied as NULL (the first: abc)");
  ASSERT_TRUE(text) << job_file_text(j);
  EXPECT_EQ(text->message.substr(0, 2), "1 ");
  EXPECT_EQ(j.verification->tables[2].mismatched, 1);
  EXPECT_EQ(cell("SELECT n FROM c WHERE id = 2"), "5");
}

// A SQLite text holds any bytes: those that are not UTF-8 arrive with U+FFFD, named and
// counted by verification, never passed as equal.
TEST_F(SqlRunnerFromServers, SqliteTextsThatAreNotUtf8AreNamedAndCounted) {
  tarvik::migrate::testing::SqliteTestFile file(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, any_col);"
      "INSERT INTO t VALUES (1, CAST(x'66ff80' AS TEXT), 'ok'), (2, 'fine', x'ab'), (3, 'é', 'x');");
  start_url(file.url(), false);
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  const Job j = snapshot_job(*shared);
  EXPECT_EQ(cell("SELECT v FROM t WHERE id = 1"), "f\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(cell("SELECT any_col FROM t WHERE id = 2"), "\xEF\xBF\xBD");
  EXPECT_EQ(cell("SELECT v FROM t WHERE id = 3"), "é");
  for (const char* column : {"t.v", "t.any_col"}) {
    const migrate::Issue* named = issue_of(j.issues, column, "are not valid UTF-8");
    ASSERT_TRUE(named) << column << job_file_text(j);
    EXPECT_EQ(named->message.substr(0, 2), "1 ") << named->message;
    EXPECT_TRUE(tarvik::text::valid_utf8(named->message)) << named->message;
  }
  ASSERT_EQ(j.verification->tables.size(), 1u);
  EXPECT_EQ(j.verification->tables[0].mismatched, 2);
}

// A rollback gives the source back its values that Tarvik could only stand in for: a NaN and a
// numeric past 38 digits from PostgreSQL, a DECIMAL(65,30) past them from MariaDB, a text in an
// int column of a SQLite file.
TEST_F(SqlRunnerFromServers, ARollbackKeepsTheSourceValuesTheCopyCouldNotHold) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE TABLE held (id int PRIMARY KEY, label text, n numeric);"
     "INSERT INTO held VALUES (1, 'a', 'NaN'), (2, 'b', 1234567890123456789012345678901234567890),"
     " (3, 'c', 'NaN'), (4, 'd', NULL), (5, 'e', -9999999999999999999999999999999999999999.5)");
  roll_back_over_stand_ins(
      pg_cluster->url(),
      [] {
        std::vector<std::string> out;
        std::istringstream lines(pg_cluster->psql("SELECT id || '|' || label || '|' || coalesce(n::text, 'NULL') FROM held ORDER BY id"));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
      },
      "7");
}

TEST_F(SqlRunnerFromServers, AMariaDbRollbackKeepsTheSourceValuesTheCopyCouldNotHold) {
  auto& maria = source_servers::MariaDbServer::get();
  if (!maria.installed()) GTEST_SKIP() << maria.why_not();
  ASSERT_TRUE(maria.up()) << maria.why_not();
  const std::string big = "12345678901234567890123456789012345.123456789012345678901234567890";
  maria.admin({"DROP DATABASE IF EXISTS stand_ins", "CREATE DATABASE stand_ins CHARACTER SET utf8mb4", "USE stand_ins",
               "CREATE TABLE held (id INT PRIMARY KEY, label VARCHAR(10), n DECIMAL(65,30))",
               "INSERT INTO held VALUES (1, 'a', " + big + "), (2, 'b', -" + big + "), (3, 'c', " + big +
                   "), (4, 'd', NULL), (5, 'e', " + big + ")"});
  roll_back_over_stand_ins(
      maria.url("stand_ins"),
      [&] {
        std::vector<std::string> out;
        for (const auto& row : maria.admin({"USE stand_ins",
                                            "SELECT CONCAT_WS('|', id, label, COALESCE(n, 'NULL')) FROM held ORDER BY id"}))
          out.push_back(row.value_or("?"));
        return out;
      },
      "7.000000000000000000000000000000");
}

TEST_F(SqlRunnerFromServers, ASqliteRollbackKeepsTheSourceValuesTheCopyCouldNotHold) {
  tarvik::migrate::testing::SqliteTestFile file(
      "CREATE TABLE held (id INTEGER PRIMARY KEY, label TEXT, n INT);"
      "INSERT INTO held VALUES (1, 'a', 'abc'), (2, 'b', 'two'), (3, 'c', 'x y'), (4, 'd', NULL), (5, 'e', 'five');");
  roll_back_over_stand_ins(
      file.url(),
      [&] {
        std::vector<std::string> out;
        for (const auto& row : file.rows("SELECT id || '|' || label || '|' || coalesce(n, 'NULL') FROM held ORDER BY id"))
          out.push_back(row[0]);
        return out;
      },
      "7");
}

// Without a key a row is named by all its values: a change of one that holds a stand-in may
// not find its row at the source, and the job says so of those changes only.
TEST_F(SqlRunnerFromServers, AKeylessRollbackNamesTheChangesThatMayMissTheirRow) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE TABLE held_log (label text, n numeric); INSERT INTO held_log VALUES ('a', 'NaN'), ('b', 1)");
  start_url(pg_cluster->url(), false, {"held_log"});
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  cut_over_unfenced(true);
  run("UPDATE held_log SET label = 'a!' WHERE label = 'a'");
  run("DELETE FROM held_log WHERE label = 'b'");
  auto back = rollback_sql_migration(*shared, *db, pg_cluster->url(), save);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(pg_cluster->psql("SELECT count(*) FROM held_log WHERE label = 'b'"), "0\n");
  const Job j = snapshot_job(*shared);
  EXPECT_TRUE(issue_of(j.issues, "held_log",
                       "1 changes written back may not have found their row at the source: a table without a primary "
                       "key names its rows by all their values"))
      << job_file_text(j);
}

// An update here that leaves a row of a table without a key as it was changes nothing at the
// source either: written back, it would add a twin there.
TEST_F(SqlRunnerFromServers, AKeylessUpdateThatChangesNothingWritesNothingBack) {
  if (!pg_cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  pg("CREATE TABLE still_log (label text, n int); INSERT INTO still_log VALUES ('x', 1), ('y', 2)");
  start_url(pg_cluster->url(), false, {"still_log"});
  ASSERT_TRUE(wait_phase(Phase::Copied));
  ASSERT_TRUE(wait_for([](const Job& j) { return j.verification.has_value(); }));
  cut_over_unfenced();
  run("UPDATE still_log SET n = n WHERE label = 'x'");
  run("UPDATE still_log SET n = 3 WHERE label = 'y'");
  auto back = rollback_sql_migration(*shared, *db, pg_cluster->url(), save);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, 2u);  // the second update: its old row goes, its new one comes
  EXPECT_EQ(pg_cluster->psql("SELECT label, n FROM still_log ORDER BY label"), "x|1\ny|3\n");
}
