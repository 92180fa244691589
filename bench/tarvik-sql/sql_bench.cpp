// The syntax front on three typical texts: a short SELECT, a 10-row INSERT and a 2 KB
// analytical query. "Grammar" is the grammar's own parse (its raw tree, unpacked), the floor
// under "Parse"; the transform should add less than 30% to it.

#include <benchmark/benchmark.h>
#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>

#include "tarvik-sql/sql.hpp"

namespace {

// The text is only tokenized, parsed and printed here, never executed, so $1 needs no bound value
// and the tables need not exist.
const std::string kSelect =
    "SELECT id, name, price * 1.2 AS gross FROM products WHERE category = $1 AND price > 10 ORDER BY name LIMIT 20";

// Builds one INSERT with ten rows, ids 1000 to 1009. std::to_string on a double writes six
// decimals, so the first total is 19.990000. The day is a single digit after a fixed 0, hence i %
// 9: i = 8 gives 09 and i = 9 wraps to 01, where plain 1 + i would give 010.
std::string insert10() {
  std::string s = "INSERT INTO orders (id, customer_id, total, status, created_at) VALUES ";
  for (int i = 0; i < 10; ++i) {
    if (i) s += ", ";
    s += "(" + std::to_string(1000 + i) + ", " + std::to_string(42 + i) + ", " + std::to_string(19.99 + i) +
         ", 'pending', '2024-01-0" + std::to_string(1 + i % 9) + " 10:00:00')";
  }
  return s;
}

// Spaces at the end bring the query up to at least 2048 bytes. They count in the bytes per second
// that label() reports but add no SQL to parse.
std::string analytical() {
  std::string s =
      "WITH monthly AS (SELECT date_trunc('month', o.created_at) AS month, c.region, p.category, "
      "sum(oi.quantity * oi.unit_price) AS revenue, count(DISTINCT o.id) AS orders, "
      "avg(oi.quantity * oi.unit_price) FILTER (WHERE o.status = 'paid') AS avg_paid "
      "FROM orders o JOIN customers c ON c.id = o.customer_id "
      "JOIN order_items oi ON oi.order_id = o.id LEFT JOIN products p ON p.id = oi.product_id "
      "WHERE o.created_at >= DATE '2023-01-01' AND o.created_at < DATE '2024-01-01' "
      "AND c.region IN ('north', 'south', 'east', 'west') AND p.category IS NOT NULL "
      "GROUP BY 1, 2, 3), ranked AS (SELECT month, region, category, revenue, orders, avg_paid, "
      "rank() OVER (PARTITION BY month, region ORDER BY revenue DESC) AS rnk, "
      "sum(revenue) OVER (PARTITION BY region ORDER BY month ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS rolling, "
      "lag(revenue) OVER (PARTITION BY region, category ORDER BY month) AS prev FROM monthly) "
      "SELECT r.month, r.region, r.category, r.revenue, r.orders, round(r.avg_paid, 2) AS avg_paid, r.rolling, "
      "CASE WHEN r.prev IS NULL THEN NULL WHEN r.prev = 0 THEN NULL "
      "ELSE round((r.revenue - r.prev) / r.prev * 100, 1) END AS growth_pct, "
      "coalesce((SELECT max(t.target) FROM targets t WHERE t.region = r.region AND t.month = r.month), 0) AS target, "
      "EXISTS (SELECT 1 FROM promotions pr WHERE pr.category = r.category AND pr.month = r.month) AS promoted "
      "FROM ranked r WHERE r.rnk <= 5 AND r.revenue > (SELECT avg(revenue) * 0.5 FROM monthly m2 WHERE m2.region = r.region) "
      "AND r.category NOT IN (SELECT category FROM excluded_categories WHERE active) "
      "AND (r.region = 'north' OR r.orders > 100 OR r.revenue BETWEEN 1000 AND 50000) "
      "ORDER BY r.month DESC, r.region, r.rnk, r.category NULLS LAST LIMIT 500 OFFSET 0";
  while (s.size() < 2048) s += " ";
  return s;
}

// The texts are built once, on the first call, and the reference stays valid for the rest of the
// run. The index is not checked, so it must be 0, 1 or 2.
const std::string& text_of(int which) {
  static const std::string texts[] = {kSelect, insert10(), analytical()};
  return texts[which];
}

// Runs after the timing loop, when state.iterations() holds the full count. The names follow the
// order of the array in text_of(), so both must change together.
void label(benchmark::State& state) {
  static const char* names[] = {"select_100b", "insert_10_rows", "analytical_2kb"};
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text_of(static_cast<int>(state.range(0))).size()));
}

void BM_Tokenize(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarvik::sql::tokenize(text));
  label(state);
}

void BM_Grammar(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PgQueryProtobufParseResult r = pg_query_parse_protobuf(text.c_str());
    // The null allocator means protobuf-c's default one. The unpacked tree has its own memory,
    // apart from the packed bytes in r, so each needs its own free. Both frees fall inside the
    // timed loop.
    auto* tree = pg_query__parse_result__unpack(nullptr, r.parse_tree.len,
                                                reinterpret_cast<const uint8_t*>(r.parse_tree.data));
    benchmark::DoNotOptimize(tree);
    pg_query__parse_result__free_unpacked(tree, nullptr);
    pg_query_free_protobuf_parse_result(r);
  }
  label(state);
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  // The result is a temporary, so destroying it is timed too, as the frees are in BM_Grammar.
  for (auto _ : state) benchmark::DoNotOptimize(tarvik::sql::parse_statements(text));
  label(state);
}

void BM_Print(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  // Parsed once before the loop, so that only to_sql() is timed. A failed parse ends the benchmark
  // with its error before any iteration.
  auto parsed = tarvik::sql::parse_statement(text);
  if (!parsed) {
    state.SkipWithError(parsed.error().describe().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tarvik::sql::to_sql(*parsed));
  label(state);
}

}  // namespace

// DenseRange includes both ends, giving runs 0, 1 and 2; a fourth text would need a wider range
// here and another name in label().
BENCHMARK(BM_Tokenize)->DenseRange(0, 2);
BENCHMARK(BM_Grammar)->DenseRange(0, 2);
BENCHMARK(BM_Parse)->DenseRange(0, 2);
BENCHMARK(BM_Print)->DenseRange(0, 2);

BENCHMARK_MAIN();
