// Full-text search beside SQLite FTS5 over the same generated text: 100,000 documents of 40
// words drawn from a Zipf vocabulary of 50,000 words (fixed seed).
//   Tarvik_Build: build_search_index over a table holding the documents (docs/s).
//   Tarvik_Query: 1,000 queries of one to three words, one in ten a prefix, top 20 with
//                 highlights (queries/s).
//   Fts5_Build:   inserts in transactions of 500 (WAL, synchronous FULL).
//   Fts5_Query:   the same queries, words joined by OR, highlight() and bm25(), ORDER BY rank
//                 LIMIT 20.
// Goals: the query rate at least FTS5's, the build rate at least half of it.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "endpoint/named_database.hpp"
#include "search/search_service.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/engine.hpp"

namespace {

using namespace tarvik;

// The loaders step through this in batches of 500 without checking the end of the texts, so it
// must stay a multiple of 500; 100,000 gives 200 batches.
constexpr int documents = 100000;
constexpr int words_per_document = 40;
constexpr int vocabulary = 50000;
constexpr int query_count = 1000;

// Letters only, so that every word is one token; "zq" before each keeps stop words out.
std::string word_of(int n) {
  std::string w = "zq";
  // Base 26 with the lowest digit first, so different numbers give different words: 0 gives "zqa",
  // 26 gives "zqab" and 27 gives "zqbb". The do loop gives 0 its one letter.
  do {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n);
  return w;
}

struct Corpus {
  std::vector<std::string> texts;
  std::vector<std::string> queries;  // words separated by spaces, a prefix ending in "*"

  // Everything comes from one generator, documents first and queries after them, so a change to
  // the number or length of the documents also changes the queries.
  Corpus() {
    std::mt19937_64 rng(20261228);
    std::vector<double> cdf(vocabulary);
    double sum = 0;
    // Running sums of 1/(i+1): 1, 1.5, 1.83 and so on. A uniform draw u picks the first entry not
    // below it, so u = 1.2 gives word 1, and word 0 is hit about twice as often as word 1.
    for (int i = 0; i < vocabulary; ++i) cdf[i] = sum += 1.0 / (i + 1);
    std::uniform_real_distribution<double> u(0, sum);
    auto draw = [&] { return static_cast<int>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()); };
    texts.reserve(documents);
    for (int d = 0; d < documents; ++d) {
      std::string t;
      for (int w = 0; w < words_per_document; ++w) (t += w ? " " : "") += word_of(draw());
      texts.push_back(std::move(t));
    }
    std::uniform_int_distribution<int> count(1, 3);
    for (int q = 0; q < query_count; ++q) {
      std::string text;
      const int n = count(rng);
      for (int i = 0; i < n; ++i) (text += i ? " " : "") += word_of(draw());
      // Every tenth query keeps only its first word, cut to "zq" and at most two letters. "zqabc"
      // becomes "zqab*", which can match 74 words of the vocabulary, those numbered 26, 702, 1378
      // and so on.
      if (q % 10 == 0) text = text.substr(0, text.find(' ')).substr(0, 4) + "*";
      this->queries.push_back(std::move(text));
    }
  }
};

// Built on the first call and shared by both sides; the texts stay in place until exit, which the
// SQLITE_STATIC bindings rely on.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// The process id keeps concurrent runs apart. A second call with the same name empties the
// directory, so each side asks for its own only once.
std::filesystem::path scratch(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("tarvik-search-bench-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

struct TarvikSide {
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Database> db;
  std::shared_ptr<search::SearchIndex> index;
  search::IndexConfig config{"docs", {"body"}, std::nullopt, {"id"}};
  double build_seconds = 0;

  TarvikSide() {
    auto dir = scratch("tarvik");
    Principal admin;
    admin.role = "admin";
    admin.admin = true;
    engine = std::move(Engine::init(dir, std::nullopt, core::sql_statement_engine())->first);
    (void)engine->create_database(admin, "bench");
    db = *engine->database("bench");
    (void)db->run_sql(admin, "CREATE TABLE docs (id int PRIMARY KEY, body text)");
    const auto& texts = corpus().texts;
    for (int from = 0; from < documents; from += 500) {
      std::string sql = "INSERT INTO docs VALUES ";
      for (int i = from; i < from + 500; ++i) sql += (i > from ? ", (" : "(") + std::to_string(i) + ", '" + texts[i] + "')";
      (void)db->run_sql(admin, sql);
    }
    index = *search::SearchIndex::open((dir / "databases" / "bench-search.tarvik").string());
    (void)index->create_index(config);
    // The table is already filled here, so the time covers only the index build over it and not
    // the inserts.
    auto t0 = std::chrono::steady_clock::now();
    auto built = server::build_search_index(server::DatabaseRef(db), *index, config);
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A build that failed or left documents out would give a meaningless rate, so the run stops.
    if (!built || built->indexed != documents) std::abort();
  }
};

TarvikSide& tarvik_side() {
  static TarvikSide t;
  return t;
}

struct Fts5Side {
  sqlite3* db = nullptr;
  double build_seconds = 0;

  Fts5Side() {
    auto dir = scratch("fts5");
    sqlite3_open((dir / "fts.db").string().c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE VIRTUAL TABLE fts USING fts5(body)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO fts(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
    const auto& texts = corpus().texts;
    // Unlike the other side, the clock here includes the inserts, since the FTS5 table is filled
    // and indexed by the same statements.
    auto t0 = std::chrono::steady_clock::now();
    for (int from = 0; from < documents; from += 500) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (int i = from; i < from + 500; ++i) {
        sqlite3_bind_int(ins, 1, i);
        // SQLITE_STATIC makes SQLite use the string where it lies instead of copying it, so the
        // text must not move or go before the step.
        sqlite3_bind_text(ins, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(ins);
  }
};

Fts5Side& fts5_side() {
  static Fts5Side f;
  return f;
}

// The first call builds the whole side, so the time the library prints includes preparation; the
// docs/s counter uses build_seconds instead.
void Tarvik_Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarvik_side().index.get());
  state.counters["docs/s"] = documents / tarvik_side().build_seconds;
}

void Fts5_Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fts5_side().db);
  state.counters["docs/s"] = documents / fts5_side().build_seconds;
}

void Tarvik_Query(benchmark::State& state) {
  auto& t = tarvik_side();
  std::size_t hits = 0;
  for (auto _ : state)
    for (const auto& q : corpus().queries) hits += t.index->search(q, std::nullopt, std::nullopt, 20)->size();
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(query_count) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["hits/query"] = static_cast<double>(hits) / (static_cast<double>(query_count) * state.iterations());
}

void Fts5_Query(benchmark::State& state) {
  auto& f = fts5_side();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.db,
                     "SELECT rowid, highlight(fts, 0, '<mark>', '</mark>'), bm25(fts) FROM fts WHERE fts MATCH ? "
                     "ORDER BY rank LIMIT 20",
                     -1, &st, nullptr);
  std::vector<std::string> matches;
  for (const auto& q : corpus().queries) {
    std::string m;
    // Cuts at spaces, with the end of the string as the last cut. "zqa zqb" takes from = 0 and 4,
    // then 8 ends the loop, giving "zqa OR zqb". It runs before the timed loop.
    for (std::size_t from = 0; from <= q.size();) {
      std::size_t sp = q.find(' ', from);
      if (sp == std::string::npos) sp = q.size();
      (m += m.empty() ? "" : " OR ") += q.substr(from, sp - from);
      from = sp + 1;
    }
    matches.push_back(std::move(m));
  }
  std::size_t hits = 0;
  for (auto _ : state)
    for (const auto& m : matches) {
      sqlite3_bind_text(st, 1, m.data(), static_cast<int>(m.size()), SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
        ++hits;
      }
      sqlite3_reset(st);
    }
  sqlite3_finalize(st);
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(query_count) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["hits/query"] = static_cast<double>(hits) / (static_cast<double>(query_count) * state.iterations());
}

// One iteration, because the side is static: a second would time only the return of a reference.
BENCHMARK(Fts5_Build)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Tarvik_Build)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Fts5_Query)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Tarvik_Query)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
