// The SQL engine in process beside SQLite (in memory, journal off), both holding a
// 100,000-row table with a primary key and a 100-row table it joins to:
//   point SELECT by key, a 1,000-row range SELECT, one-row INSERT and UPDATE transactions,
//   and a join of the two tables with GROUP BY.
// The pairs are named Tarvik/... and Sqlite/...; compare their times per iteration.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "tarvik-core/storage/database.hpp"
#include "vellistor/store.hpp"

namespace {

using tarvik::core::Database;
using tarvik::core::Principal;
using tarvik::core::Value;

constexpr int kRows = 100'000;
constexpr int kGroups = 100;

std::string row_text(int id) { return "'row " + std::to_string(id) + "'"; }

std::string values_batch(int from, int to) {
  std::string sql;
  for (int id = from; id < to; ++id) {
    if (id > from) sql += ",";
    sql += "(" + std::to_string(id) + "," + std::to_string(id % kGroups) + "," + row_text(id) + ")";
  }
  return sql;
}

const char* kSchema[] = {
    "CREATE TABLE t (id int PRIMARY KEY, k int, v text)",
    "CREATE TABLE g (id int PRIMARY KEY, name text)",
    "CREATE TABLE w (id int PRIMARY KEY, k int, v text)",
};

// One database of each kind for the whole run, filled on first use.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Database> db;
  Principal admin;
  // The statements measured run as an ordinary caller: an administrator's queries also write
  // an audit entry, which is not what these figures compare.
  Principal caller;
  sqlite3* lite = nullptr;
  int next_insert = 0;

  Fixture() {
    tarvik::core::install_sql_statements();
    dir = std::filesystem::temp_directory_path() / ("tarvik-sql-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = Database::make(vellistor::Store::create_path((dir / "db.tarvik").string()).value(), nullptr);
    admin.role = "admin";
    admin.admin = true;
    sqlite3_open(":memory:", &lite);
    lite_exec("PRAGMA journal_mode = OFF");
    lite_exec("PRAGMA synchronous = OFF");
    for (const char* s : kSchema) {
      sql(s);
      lite_exec(s);
    }
    for (int from = 0; from < kRows; from += 1000) {
      std::string batch = "INSERT INTO t VALUES " + values_batch(from, from + 1000);
      sql(batch);
      lite_exec(batch);
    }
    std::string groups = "INSERT INTO g VALUES ";
    for (int i = 0; i < kGroups; ++i) groups += (i ? ",(" : "(") + std::to_string(i) + ",'group " + std::to_string(i % 10) + "')";
    sql(groups);
    lite_exec(groups);
    open_tables_to_caller();
  }

  // Grants every privilege to public and switches row-level security off (their statements
  // are not in this build; the records are written directly).
  void open_tables_to_caller() {
    caller.role = "bench";
    auto tx = tarvik::core::StorageTx::direct(db->store().begin_write().value(), db->cipher());
    for (const char* name : {"t", "g", "w"}) {
      auto def = tarvik::core::load_table_def(tx, name).value().value();
      def.rls_enabled = false;
      def.grants["public"] = {tarvik::core::Privilege::Select, tarvik::core::Privilege::Insert,
                              tarvik::core::Privilege::Update, tarvik::core::Privilege::Delete};
      if (!tarvik::core::save_table_def(tx, def)) throw std::runtime_error("grant");
    }
    if (!std::move(tx).commit()) throw std::runtime_error("grant commit");
  }
  ~Fixture() {
    sqlite3_close(lite);
    db.reset();
    std::filesystem::remove_all(dir);
  }

  void sql(const std::string& text, const std::vector<Value>& params = {}) {
    auto r = db->run_sql(admin, text, params);
    if (!r) throw std::runtime_error(text + ": " + r.error().message);
  }
  void lite_exec(const std::string& text) {
    char* err = nullptr;
    if (sqlite3_exec(lite, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(text + ": " + m);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A prepared SQLite statement stepped to the end, reset for the next run.
struct Prepared {
  sqlite3_stmt* st = nullptr;
  explicit Prepared(const char* text) { sqlite3_prepare_v2(fixture().lite, text, -1, &st, nullptr); }
  ~Prepared() { sqlite3_finalize(st); }
  std::size_t run() {
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_reset(st);
    return n;
  }
};

void Tarvik_PointSelect(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, "SELECT v FROM t WHERE id = $1", {Value::integer(rng() % kRows)});
    benchmark::DoNotOptimize(r);
  }
}
void Sqlite_PointSelect(benchmark::State& state) {
  Prepared p("SELECT v FROM t WHERE id = ?1");
  std::mt19937 rng(1);
  for (auto _ : state) {
    sqlite3_bind_int64(p.st, 1, rng() % kRows);
    benchmark::DoNotOptimize(p.run());
  }
}

void Tarvik_RangeSelect(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937 rng(2);
  for (auto _ : state) {
    std::int64_t lo = rng() % (kRows - 1000);
    auto r = f.db->run_sql(f.caller, "SELECT id, v FROM t WHERE id >= $1 AND id < $2",
                           {Value::integer(lo), Value::integer(lo + 1000)});
    if (!r || r->rows.size() != 1000) state.SkipWithError("range select");
  }
}
void Sqlite_RangeSelect(benchmark::State& state) {
  Prepared p("SELECT id, v FROM t WHERE id >= ?1 AND id < ?2");
  std::mt19937 rng(2);
  for (auto _ : state) {
    std::int64_t lo = rng() % (kRows - 1000);
    sqlite3_bind_int64(p.st, 1, lo);
    sqlite3_bind_int64(p.st, 2, lo + 1000);
    if (p.run() != 1000) state.SkipWithError("range select");
  }
}

void Tarvik_InsertTx(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::int64_t id = f.next_insert++;
    auto r = f.db->run_sql(f.caller, "INSERT INTO w VALUES ($1, $2, $3)",
                           {Value::integer(id), Value::integer(id % kGroups), Value::text("new row")});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
void Sqlite_InsertTx(benchmark::State& state) {
  Prepared p("INSERT INTO w VALUES (?1, ?2, ?3)");
  std::int64_t id = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(p.st, 1, id);
    sqlite3_bind_int64(p.st, 2, id % kGroups);
    sqlite3_bind_text(p.st, 3, "new row", -1, SQLITE_STATIC);
    ++id;
    p.run();  // autocommit: one transaction per row
  }
}

void Tarvik_UpdateTx(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937 rng(3);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, "UPDATE t SET v = $2 WHERE id = $1",
                           {Value::integer(rng() % kRows), Value::text("changed")});
    if (!r || r->row_count != 1) state.SkipWithError("update");
  }
}
void Sqlite_UpdateTx(benchmark::State& state) {
  Prepared p("UPDATE t SET v = ?2 WHERE id = ?1");
  std::mt19937 rng(3);
  for (auto _ : state) {
    sqlite3_bind_int64(p.st, 1, rng() % kRows);
    sqlite3_bind_text(p.st, 2, "changed", -1, SQLITE_STATIC);
    p.run();
  }
}

constexpr const char* kJoin =
    "SELECT g.name, count(*), sum(t.k) FROM t JOIN g ON t.k = g.id GROUP BY g.name";

void Tarvik_JoinGroupBy(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, kJoin);
    if (!r || r->rows.size() != 10) state.SkipWithError("join");
  }
}
void Sqlite_JoinGroupBy(benchmark::State& state) {
  Prepared p(kJoin);
  for (auto _ : state)
    if (p.run() != 10) state.SkipWithError("join");
}

BENCHMARK(Tarvik_PointSelect);
BENCHMARK(Sqlite_PointSelect);
BENCHMARK(Tarvik_RangeSelect);
BENCHMARK(Sqlite_RangeSelect);
BENCHMARK(Tarvik_InsertTx);
BENCHMARK(Sqlite_InsertTx);
BENCHMARK(Tarvik_UpdateTx);
BENCHMARK(Sqlite_UpdateTx);
BENCHMARK(Tarvik_JoinGroupBy)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite_JoinGroupBy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
