// Expression evaluation: each expression is compiled once and evaluated over 1,000,000 rows.
// Reports rows per second and, for the filter, heap allocations per row (expected 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/parser.hpp"

namespace {
// Counts calls to the operator new below, from any thread. Relaxed order is enough, as the number
// guards no other data.
std::atomic<std::uint64_t> g_allocations{0};
}

// Replaces the global operator new for the whole program, so allocations made inside strings and
// vectors count too. A size of 0 asks for 1 byte, because malloc(0) may return null and that would
// be taken for running out of memory.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tc = tarvik::core;

namespace {

constexpr std::size_t kRows = 1'000'000;

tc::Expr compile_or_die(const tc::CompileScope& scope, const char* text) {
  auto parsed = tarvik::sql::parse_expression(text);
  if (!parsed) std::abort();
  auto e = tc::compile_expr_ungrouped(scope, *parsed);
  if (!e) {
    std::fprintf(stderr, "%s: %s\n", text, e.error().message.c_str());
    std::abort();
  }
  return std::move(*e);
}

// Rows side by side in one array, as an executor holds a batch of decoded rows.
struct Rows {
  // Row i takes the cells from i * width up to, but not including, (i + 1) * width: with a width
  // of 3, row 2 is cells 6 to 8.
  std::vector<tarvik::Value> cells;
  std::size_t width = 0;
};

// `make` must return the same number of cells for every row: width is overwritten each time, and
// run_over cuts the array by that one value.
template <class MakeRow>
Rows make_rows(MakeRow make) {
  Rows rows;
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < kRows; ++i) {
    auto r = make(rng, i);
    rows.width = r.size();
    for (auto& v : r) rows.cells.push_back(std::move(v));
  }
  return rows;
}

void run_over(benchmark::State& state, const tc::Expr& e, const Rows& rows) {
  std::uint64_t allocs = 0;
  std::span<const tarvik::Value> all(rows.cells);
  for (auto _ : state) {
    // Read just before and after the pass over the rows, so that compiling the expression and
    // building the rows stay out of the count.
    std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
      auto v = tc::eval_expr(e, tc::EvalInput{all.subspan(i * rows.width, rows.width), {}, {}});
      if (!v) std::abort();
      // Counts results that are not null, so a false counts as well; the sum only gives the
      // evaluations a use.
      hits += !v->is_null();
    }
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["allocs_per_row"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * kRows);
}

void BM_FilterArithLike(benchmark::State& state) {
  tc::CompileScope scope;
  // In the order of the cells made below, since a row reaches eval_expr as a bare span without
  // names.
  scope.columns = {{"t", "a"}, {"t", "b"}, {"t", "name"}};
  auto e = compile_or_die(scope, "a + b * 2 > 10 AND name LIKE 'x%'");
  // Static, because the library may call this function several times while it settles the
  // iteration count; the million rows are built only once.
  static const auto rows = make_rows([](std::mt19937_64& rng, std::size_t i) {
    // Every third name begins with x and can match the LIKE. The sum runs from 0 to 37: a = 5, b =
    // 3 gives 11 and passes, a = 4, b = 3 gives 10 and does not.
    std::string name = (i % 3 == 0 ? "x" : "y") + std::to_string(rng() % 100000);
    return std::vector<tarvik::Value>{tarvik::Value::integer(static_cast<std::int64_t>(rng() % 20)),
                                  tarvik::Value::integer(static_cast<std::int64_t>(rng() % 10)),
                                  tarvik::Value::text(std::move(name))};
  });
  run_over(state, e, rows);
}

void BM_CoalesceNumeric(benchmark::State& state) {
  tc::CompileScope scope;
  scope.columns = {{"t", "price"}, {"t", "qty"}};
  auto e = compile_or_die(scope, "coalesce(price, 0) * qty::numeric");
  static const auto rows = make_rows([](std::mt19937_64& rng, std::size_t i) {
    // Rows 0, 10, 20 and so on have a null price, so coalesce falls back to its 0 in a tenth of
    // them.
    tarvik::Value price = i % 10 == 0 ? tarvik::Value() : tarvik::Value::numeric(*tarvik::Numeric::make(rng() % 100000, 2));
    return std::vector<tarvik::Value>{price, tarvik::Value::integer(static_cast<std::int64_t>(rng() % 50))};
  });
  run_over(state, e, rows);
}

void BM_JsonGetText(benchmark::State& state) {
  tc::CompileScope scope;
  scope.columns = {{"t", "data"}};
  auto e = compile_or_die(scope, "data ->> 'k' = 'v'");
  static const auto rows = make_rows([](std::mt19937_64& rng, std::size_t i) {
    tarvik::json::JsonObject o;
    // Odd rows hold the value compared with, so half of the comparisons are true.
    o.set("k", tarvik::json::JsonValue(i % 2 ? "v" : "w"));
    o.set("n", tarvik::json::JsonValue(static_cast<std::int64_t>(rng() % 1000)));
    o.set("tag", tarvik::json::JsonValue("item"));
    return std::vector<tarvik::Value>{tarvik::Value::json(tarvik::json::JsonValue(std::move(o)))};
  });
  run_over(state, e, rows);
}

void BM_VectorL2(benchmark::State& state) {
  tc::CompileScope scope;
  scope.columns = {{"t", "embedding"}};
  std::string lit = "[";
  // 128 elements, cycling through 0, 0.25 and so on to 1.5. The row vectors below have the same
  // length, as the distance pairs the elements; change both together.
  for (int i = 0; i < 128; ++i) lit += (i ? "," : "") + std::to_string((i % 7) * 0.25);
  lit += "]";
  std::string text = "embedding <-> '" + lit + "'";
  auto e = compile_or_die(scope, text.c_str());
  static const auto rows = make_rows([](std::mt19937_64& rng, std::size_t) {
    std::vector<float> v(128);
    for (auto& f : v) f = static_cast<float>(rng() % 1000) / 1000.0f;
    return std::vector<tarvik::Value>{tarvik::Value::vector(std::move(v))};
  });
  run_over(state, e, rows);
}

}  // namespace

// One iteration is a pass over all kRows rows, hence milliseconds; the rate per row comes from the
// items count.
BENCHMARK(BM_FilterArithLike)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoalesceNumeric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonGetText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorL2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
