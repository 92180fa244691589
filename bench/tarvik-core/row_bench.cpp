// The stored form of a 10-column row (int, text, numeric, timestamp, json, float, bool, date,
// vector(8), null): encodes and decodes a second on one core.

#include <benchmark/benchmark.h>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/value.hpp"

namespace {

using tarvik::values::Value;

std::vector<Value> sample_row() {
  return {Value::integer(1234567),
          Value::text("a customer's name, \"quoted\""),
          Value::numeric(*tarvik::values::Numeric::parse("12345.678")),
          Value::timestamp(1704067200123456),
          Value::json(*tarvik::json::parse_json_value(R"({"plan":"pro","seats":12,"flags":[true,false]})")),
          Value::real(3.25),
          Value::boolean(true),
          Value::date(19723),
          Value::vector({0.1f, -0.25f, 1.5f, 2.0f, -3.75f, 0.001f, 42.0f, 7.5f}),
          Value()};
}

void BM_RowEncode(benchmark::State& state) {
  auto row = sample_row();
  for (auto _ : state) {
    std::string bytes = tarvik::values::encode_row(row);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowEncode);

void BM_RowDecode(benchmark::State& state) {
  std::string bytes = tarvik::values::encode_row(sample_row());
  for (auto _ : state) {
    auto row = tarvik::values::decode_row(bytes);
    if (!row) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowDecode);

// The same, when the statement then looks inside the json cell: a cell kept as its text
// builds its structure here.
void BM_RowDecodeJsonUse(benchmark::State& state) {
  std::string bytes = tarvik::values::encode_row(sample_row());
  for (auto _ : state) {
    auto row = tarvik::values::decode_row(bytes);
    if (!row) state.SkipWithError("decode failed");
    const tarvik::json::JsonValue* seats = (*row)[4].as_json().find("seats");
    benchmark::DoNotOptimize(seats);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowDecodeJsonUse);

// A catalog record of a small table, read on every statement that names the table.
void BM_TableDefDecode(benchmark::State& state) {
  const std::string text =
      R"({"id":1,"name":"t","columns":[{"name":"a","type":"int","not_null":true,"default":null,"serial":false},)"
      R"({"name":"b","type":"text","not_null":false,"default":"'x'","serial":false}],"primary_key":["a"],"uniques":[],)"
      R"("indexes":[{"id":2,"name":"i","columns":["b"],"method":{"kind":"hnsw","metric":"l2","m":16,"ef_construction":64}}],)"
      R"("foreign_keys":[],"checks":[],"rls_enabled":false,"policies":[],"grants":{"public":["select"]},)"
      R"("next_index_id":3,"created_at":"2024-01-01T00:00:00Z"})";
  for (auto _ : state) {
    auto t = tarvik::values::decode_table_def(text);
    if (!t) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableDefDecode);

}  // namespace

BENCHMARK_MAIN();
