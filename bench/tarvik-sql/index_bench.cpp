// Secondary B-tree indexes of the SQL engine beside SQLite's, both durable on files in one
// folder (SQLite in WAL mode with synchronous=FULL, every Tarvik commit synced), both holding
// one 1,000,000-row table t (id int PRIMARY KEY, code text, n int, v text) with an index on
// the text column code and one on the integer column n:
//   CREATE INDEX over the filled table (timed once), a point SELECT through the text index,
//   a 1,000-row range through the integer index, a one-row INSERT that writes both indexes,
//   and an UPSERT (ON CONFLICT DO UPDATE) of an existing key.
// The pairs are named Tarvik_... and Sqlite_...; compare their times per iteration.

#include <random>
#include <string>

#include "sql_bench_support.hpp"

namespace {

using tarvik::values::Value;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kBatch = 2'000;

// n is a permutation of the ids, so that a range of n is spread over the whole table.
std::int64_t n_of(std::int64_t id) { return (id * 7919) % kRows; }
std::string code_of(std::int64_t id) { return "c" + std::to_string((id * 104729) % 9999991); }

struct Fixture : tarvik::bench::DurablePair {
  // New ids for each side, kept across the runs of a benchmark.
  std::int64_t next_insert = kRows, next_lite_insert = 2 * kRows;
  // The keys each side's UPSERTs pick, and a count that makes each write a new value: an
  // UPSERT of the value already held would leave a side nothing to write. Kept across the runs
  // too, so that a later run does not go over the same keys again.
  std::mt19937 upsert_keys{3}, lite_upsert_keys{3};
  std::int64_t upserts = 0, lite_upserts = 0;

  Fixture() : DurablePair("index") {
    fill("CREATE TABLE t (id int PRIMARY KEY, code text, n int, v text)", kRows, kBatch, [](std::int64_t id) {
      return "(" + std::to_string(id) + ",'" + code_of(id) + "'," + std::to_string(n_of(id)) + ",'row " +
             std::to_string(id) + "')";
    });
    tarvik::bench::open_to_public(*db, {"t"});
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

struct Prepared : tarvik::bench::LitePrepared {
  explicit Prepared(const char* text) : LitePrepared(indexed().lite, text) {}
};

void Tarvik_CreateIndexText(benchmark::State& state) {
  auto& f = fixture();
  tarvik::bench::time_each(state, [&] { f.sql("CREATE INDEX t_code ON t (code)"); });
  f.indexed_code = true;
}
void Sqlite_CreateIndexText(benchmark::State& state) {
  auto& f = fixture();
  tarvik::bench::time_each(state, [&] { f.lite_exec("CREATE INDEX t_code ON t (code)"); });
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
  std::int64_t& id = indexed().next_lite_insert;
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
  for (auto _ : state) {
    std::int64_t id = f.upsert_keys() % kRows;
    auto r = f.db->run_sql(f.caller,
                           "INSERT INTO t VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
                           {Value::integer(id), Value::text(code_of(id)), Value::integer(n_of(id)),
                            Value::text("up " + std::to_string(++f.upserts))});
    if (!r || r->row_count != 1) state.SkipWithError("upsert");
  }
}
void Sqlite_UpsertExisting(benchmark::State& state) {
  Prepared p("INSERT INTO t VALUES (?1, ?2, ?3, ?4) ON CONFLICT (id) DO UPDATE SET v = excluded.v");
  auto& f = indexed();
  for (auto _ : state) {
    std::int64_t id = f.lite_upsert_keys() % kRows;
    std::string code = code_of(id), value = "up " + std::to_string(++f.lite_upserts);
    sqlite3_bind_int64(p.st, 1, id);
    sqlite3_bind_text(p.st, 2, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(p.st, 3, n_of(id));
    sqlite3_bind_text(p.st, 4, value.c_str(), -1, SQLITE_TRANSIENT);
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
