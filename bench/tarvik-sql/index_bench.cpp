// Secondary B-tree indexes of the SQL engine beside SQLite's, both durable on files in one
// folder (SQLite in WAL mode with synchronous=FULL, every Tarvik commit synced), both holding
// one 1,000,000-row table t (id int PRIMARY KEY, code text, n int, v text) with an index on
// the text column code and one on the integer column n:
//   CREATE INDEX over the filled table (timed once), a point SELECT through the text index,
//   a 1,000-row range through the integer index, a one-row INSERT that writes both indexes,
//   and an UPSERT (ON CONFLICT DO UPDATE) of an existing key.
// The pairs are named Tarvik_... and Sqlite_...; compare their times per iteration.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/storage/database.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "vellistor/store.hpp"

namespace {

using tarvik::core::Database;
using tarvik::core::Principal;
using tarvik::core::Value;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kBatch = 2'000;

// n is a permutation of the ids, so that a range of n is spread over the whole table.
std::int64_t n_of(std::int64_t id) { return (id * 7919) % kRows; }
std::string code_of(std::int64_t id) { return "c" + std::to_string((id * 104729) % 9999991); }

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Database> db;
  Principal admin, caller;
  sqlite3* lite = nullptr;
  std::int64_t next_insert = kRows;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("tarvik-index-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = Database::make(vellistor::Store::create_path((dir / "db.tarvik").string()).value(), nullptr,
                        tarvik::core::sql_statement_engine());
    admin.role = "admin";
    admin.admin = true;
    caller.role = "bench";
    sqlite3_open((dir / "lite.db").c_str(), &lite);
    lite_exec("PRAGMA journal_mode = WAL");
    lite_exec("PRAGMA synchronous = FULL");
    const char* schema = "CREATE TABLE t (id int PRIMARY KEY, code text, n int, v text)";
    sql(schema);
    lite_exec(schema);
    for (std::int64_t from = 0; from < kRows; from += kBatch) {
      std::string batch = "INSERT INTO t VALUES ";
      for (std::int64_t id = from; id < from + kBatch; ++id)
        batch += (id > from ? ",(" : "(") + std::to_string(id) + ",'" + code_of(id) + "'," + std::to_string(n_of(id)) +
                 ",'row " + std::to_string(id) + "')";
      sql(batch);
      lite_exec("BEGIN");
      lite_exec(batch);
      lite_exec("COMMIT");
    }
    // Every privilege to public and row-level security off, so that the measured statements
    // run as an ordinary caller (an administrator's also write audit entries).
    auto tx = tarvik::core::StorageTx::direct(db->store().begin_write().value(), db->cipher());
    auto def = tarvik::core::load_table_def(tx, "t").value().value();
    def.rls_enabled = false;
    def.grants["public"] = {tarvik::core::Privilege::Select, tarvik::core::Privilege::Insert,
                            tarvik::core::Privilege::Update};
    if (!tarvik::core::save_table_def(tx, def) || !std::move(tx).commit()) throw std::runtime_error("grant");
  }
  ~Fixture() {
    sqlite3_close(lite);
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void sql(const std::string& text) {
    auto r = db->run_sql(admin, text);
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
  // The indexes the reads and writes below go through; made here unless the CREATE INDEX
  // runs already made them.
  bool indexed_code = false, indexed_n = false;
  void ensure_indexes() {
    if (!indexed_code) {
      sql("CREATE INDEX t_code ON t (code)");
      lite_exec("CREATE INDEX t_code ON t (code)");
      indexed_code = true;
    }
    if (!indexed_n) {
      sql("CREATE INDEX t_n ON t (n)");
      lite_exec("CREATE INDEX t_n ON t (n)");
      indexed_n = true;
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}
Fixture& indexed() {
  auto& f = fixture();
  f.ensure_indexes();
  return f;
}

struct Prepared {
  sqlite3_stmt* st = nullptr;
  explicit Prepared(const char* text) { sqlite3_prepare_v2(indexed().lite, text, -1, &st, nullptr); }
  ~Prepared() { sqlite3_finalize(st); }
  std::size_t run() {
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_reset(st);
    return n;
  }
};

void time_once(benchmark::State& state, const std::function<void()>& fn) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fn();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void Tarvik_CreateIndexText(benchmark::State& state) {
  auto& f = fixture();
  time_once(state, [&] { f.sql("CREATE INDEX t_code ON t (code)"); });
  f.indexed_code = true;
}
void Sqlite_CreateIndexText(benchmark::State& state) {
  auto& f = fixture();
  time_once(state, [&] { f.lite_exec("CREATE INDEX t_code ON t (code)"); });
}

void Tarvik_PointSelectByText(benchmark::State& state) {
  auto& f = indexed();
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, "SELECT id, v FROM t WHERE code = $1", {Value::text(code_of(rng() % kRows))});
    if (!r || r->rows.size() != 1) state.SkipWithError("point select");
  }
}
void Sqlite_PointSelectByText(benchmark::State& state) {
  Prepared p("SELECT id, v FROM t WHERE code = ?1");
  std::mt19937 rng(1);
  for (auto _ : state) {
    std::string code = code_of(rng() % kRows);
    sqlite3_bind_text(p.st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    if (p.run() != 1) state.SkipWithError("point select");
  }
}

void Tarvik_RangeByInt(benchmark::State& state) {
  auto& f = indexed();
  std::mt19937 rng(2);
  for (auto _ : state) {
    std::int64_t lo = rng() % (kRows - 1000);
    auto r = f.db->run_sql(f.caller, "SELECT id, v FROM t WHERE n >= $1 AND n < $2",
                           {Value::integer(lo), Value::integer(lo + 1000)});
    if (!r || r->rows.size() != 1000) state.SkipWithError("range select");
  }
}
void Sqlite_RangeByInt(benchmark::State& state) {
  Prepared p("SELECT id, v FROM t WHERE n >= ?1 AND n < ?2");
  std::mt19937 rng(2);
  for (auto _ : state) {
    std::int64_t lo = rng() % (kRows - 1000);
    sqlite3_bind_int64(p.st, 1, lo);
    sqlite3_bind_int64(p.st, 2, lo + 1000);
    if (p.run() != 1000) state.SkipWithError("range select");
  }
}

void Tarvik_InsertTwoIndexes(benchmark::State& state) {
  auto& f = indexed();
  for (auto _ : state) {
    std::int64_t id = f.next_insert++;
    auto r = f.db->run_sql(f.caller, "INSERT INTO t VALUES ($1, $2, $3, $4)",
                           {Value::integer(id), Value::text(code_of(id)), Value::integer(id), Value::text("new")});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
void Sqlite_InsertTwoIndexes(benchmark::State& state) {
  Prepared p("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  std::int64_t id = 2 * kRows;
  for (auto _ : state) {
    std::string code = code_of(id);
    sqlite3_bind_int64(p.st, 1, id);
    sqlite3_bind_text(p.st, 2, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(p.st, 3, id);
    sqlite3_bind_text(p.st, 4, "new", -1, SQLITE_STATIC);
    ++id;
    p.run();  // autocommit: one durable transaction per row
  }
}

void Tarvik_UpsertExisting(benchmark::State& state) {
  auto& f = indexed();
  std::mt19937 rng(3);
  for (auto _ : state) {
    std::int64_t id = rng() % kRows;
    auto r = f.db->run_sql(f.caller,
                           "INSERT INTO t VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
                           {Value::integer(id), Value::text(code_of(id)), Value::integer(n_of(id)), Value::text("up")});
    if (!r || r->row_count != 1) state.SkipWithError("upsert");
  }
}
void Sqlite_UpsertExisting(benchmark::State& state) {
  Prepared p("INSERT INTO t VALUES (?1, ?2, ?3, ?4) ON CONFLICT (id) DO UPDATE SET v = excluded.v");
  std::mt19937 rng(3);
  for (auto _ : state) {
    std::int64_t id = rng() % kRows;
    std::string code = code_of(id);
    sqlite3_bind_int64(p.st, 1, id);
    sqlite3_bind_text(p.st, 2, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(p.st, 3, n_of(id));
    sqlite3_bind_text(p.st, 4, "up", -1, SQLITE_STATIC);
    p.run();
  }
}

BENCHMARK(Tarvik_CreateIndexText)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite_CreateIndexText)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Tarvik_PointSelectByText);
BENCHMARK(Sqlite_PointSelectByText);
BENCHMARK(Tarvik_RangeByInt);
BENCHMARK(Sqlite_RangeByInt);
BENCHMARK(Tarvik_InsertTwoIndexes);
BENCHMARK(Sqlite_InsertTwoIndexes);
BENCHMARK(Tarvik_UpsertExisting);
BENCHMARK(Sqlite_UpsertExisting);

}  // namespace

BENCHMARK_MAIN();
