// Views of the SQL engine: a SELECT through a simple view over a 100,000-row table against the
// same SELECT on the table itself (a point SELECT by key and a 1,000-row range of keys), and
// REFRESH of a 100,000-row materialized view against SQLite making a table of the same query
// (DROP TABLE, CREATE TABLE AS in one transaction). Both engines are durable on files in one
// folder (SQLite in WAL mode with synchronous=FULL, every Tarvik commit synced).
// Compare Tarvik_ViewPointSelect with Tarvik_TablePointSelect, Tarvik_ViewRange with
// Tarvik_TableRange, and Tarvik_RefreshMaterialized with Sqlite_CreateTableAs.

#include <random>

#include "sql_bench_support.hpp"

namespace {

using tarvik::values::Value;

constexpr std::int64_t kRows = 100'000;
constexpr const char* kMaterializedQuery = "SELECT id, k * 2 AS k2, v FROM t";

struct Fixture : tarvik::bench::DurablePair {
  Fixture() : DurablePair("view") {
    fill("CREATE TABLE t (id int PRIMARY KEY, k int, v text)", kRows, 1000, [](std::int64_t id) {
      return "(" + std::to_string(id) + "," + std::to_string(id % 100) + ",'row " + std::to_string(id) + "')";
    });
    sql("CREATE VIEW tv AS SELECT id, k, v FROM t");
    sql(std::string("CREATE MATERIALIZED VIEW mv AS ") + kMaterializedQuery);
    tarvik::bench::open_to_public(*db, {"t", "mv"}, {"tv"});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void point_select(benchmark::State& state, const char* text) {
  auto& f = fixture();
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, text, {Value::integer(rng() % kRows)});
    if (!r || r->rows.size() != 1) state.SkipWithError(r ? "point select" : r.error().message.c_str());
  }
}
void Tarvik_TablePointSelect(benchmark::State& state) { point_select(state, "SELECT v FROM t WHERE id = $1"); }
void Tarvik_ViewPointSelect(benchmark::State& state) { point_select(state, "SELECT v FROM tv WHERE id = $1"); }

void range_select(benchmark::State& state, const char* text) {
  auto& f = fixture();
  std::mt19937 rng(2);
  for (auto _ : state) {
    std::int64_t lo = rng() % (kRows - 1000);
    auto r = f.db->run_sql(f.caller, text, {Value::integer(lo), Value::integer(lo + 1000)});
    if (!r || r->rows.size() != 1000) state.SkipWithError(r ? "range select" : r.error().message.c_str());
  }
}
void Tarvik_TableRange(benchmark::State& state) {
  range_select(state, "SELECT id, v FROM t WHERE id >= $1 AND id < $2");
}
void Tarvik_ViewRange(benchmark::State& state) {
  range_select(state, "SELECT id, v FROM tv WHERE id >= $1 AND id < $2");
}

void Tarvik_RefreshMaterialized(benchmark::State& state) {
  auto& f = fixture();
  tarvik::bench::time_each(state, [&] { f.sql("REFRESH MATERIALIZED VIEW mv"); });
}
void Sqlite_CreateTableAs(benchmark::State& state) {
  auto& f = fixture();
  tarvik::bench::time_each(state, [&] {
    f.lite_exec("BEGIN");
    f.lite_exec("DROP TABLE IF EXISTS mv");
    f.lite_exec(std::string("CREATE TABLE mv AS ") + kMaterializedQuery);
    f.lite_exec("COMMIT");
  });
}

BENCHMARK(Tarvik_TablePointSelect);
BENCHMARK(Tarvik_ViewPointSelect);
BENCHMARK(Tarvik_TableRange);
BENCHMARK(Tarvik_ViewRange);
BENCHMARK(Tarvik_RefreshMaterialized)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite_CreateTableAs)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
