// The JSON reader on a 1 MB document of mixed content, side by side with simdjson's DOM
// parse and nlohmann::json's parse when those are installed.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "tarvik-json/reader.hpp"

#ifdef TARVIK_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#ifdef TARVIK_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// Records of texts (some with escapes and UTF-8), integers, floats, booleans, nulls and
// nested arrays and objects, repeated to about 1 MB.
const std::string& mixed_document() {
  // The lambda runs once, on the first call. Each benchmark fetches the string before its timing
  // loop, so building it is not measured and the readers all get the same bytes.
  static const std::string doc = [] {
    // A fixed seed, so that one build makes the same document on each run.
    std::mt19937_64 rng(42);
    std::string s = "[";
    // The size is tested before a record is added, so the text ends with the whole record that
    // crosses 1,000,000 bytes.
    for (int i = 0; s.size() < 1'000'000; ++i) {
      if (i) s += ",";
      s += "{\"id\":" + std::to_string(rng() % 1000000000) + ",\"name\":\"user " + std::to_string(i) +
           "\",\"email\":\"u" + std::to_string(rng() % 100000) + "@example.com\",\"score\":" +
           std::to_string(static_cast<double>(rng() % 100000) / 7.0) + ",\"active\":" + (rng() % 2 ? "true" : "false") +
           ",\"note\":" + (i % 3 ? "null" : "\"line\\nbreak \\\"quoted\\\" caf\xC3\xA9\"") + ",\"tags\":[\"a\",\"bb\",\"ccc\"]" +
           ",\"pos\":{\"x\":" + std::to_string(static_cast<int>(rng() % 2000) - 1000) + ",\"y\":-1.5e-3,\"deep\":[[1,2],[3,[4]]]}}";
    }
    s += "]";
    return s;
  }();
  return doc;
}

void BM_JsonRead_Tarvik(benchmark::State& state) {
  const std::string& doc = mixed_document();
  for (auto _ : state) {
    auto v = tarvik::json::parse_json_value(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonRead_Tarvik)->Unit(benchmark::kMillisecond);

#ifdef TARVIK_BENCH_SIMDJSON
void BM_JsonRead_SimdjsonDom(benchmark::State& state) {
  const std::string& doc = mixed_document();
  // Kept across passes, so that later ones parse into buffers already allocated.
  simdjson::dom::parser parser;
  // Copied once, outside the loop: simdjson may read past the end of the text and needs spare
  // bytes there.
  simdjson::padded_string padded(doc);
  for (auto _ : state) {
    simdjson::dom::element e;
    auto err = parser.parse(padded).get(e);
    if (err) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonRead_SimdjsonDom)->Unit(benchmark::kMillisecond);
#endif

#ifdef TARVIK_BENCH_NLOHMANN
void BM_JsonRead_Nlohmann(benchmark::State& state) {
  const std::string& doc = mixed_document();
  for (auto _ : state) {
    // No callback and no exceptions: bad input comes back as a discarded value, tested below.
    auto j = nlohmann::json::parse(doc, nullptr, false);
    if (j.is_discarded()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonRead_Nlohmann)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
