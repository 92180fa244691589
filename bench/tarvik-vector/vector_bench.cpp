// Vector and spatial search in this process, one run that prints its figures:
//
//   HNSW: 100,000 clustered vectors of 128 dimensions (fixed seed) inserted through SQL into a
//   table with an HNSW index (m 16, ef_construction 64), and by CREATE INDEX over a filled
//   table, then 1,000 queries ORDER BY v <-> $1 LIMIT 10 at the default ef_search (40), timed
//   on their second pass. The queries are further points of the same clusters, held out of the
//   table. Beside it, in the same process, hnswlib with the same m, ef_construction and ef; an
//   exact scan gives the ground truth for the recall@10 of both. The comparison with pgvector,
//   both servers reached through libpq, is vector_turns_bench (pgvector_bench.sh).
//
//   Spatial: 1,000,000 random points in a table with a spatial index, 10,000 box queries
//   through the index, against the same boxes over a table without one (a sample of them:
//   each full scan reads every row), then CREATE INDEX over that table. Beside PostGIS too
//   when TARVIK_BENCH_PG names a PostgreSQL server: the same points and box queries.
//
// Arguments: [vectors] [points] [queries] to scale the run down, for example 20000 100000 1000.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef TARVIK_BENCH_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif
#ifdef TARVIK_BENCH_LIBPQ
#include <libpq-fe.h>
#endif

#include "../tarvik-sql/sql_bench_support.hpp"
#include "tarvik-values/vector.hpp"
#include "tarvik-spatial/st_functions.hpp"

namespace {

using tarvik::Database;
using tarvik::Principal;
using tarvik::values::Value;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDims = 128;
constexpr int kTopK = 10;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Db {
  std::filesystem::path dir = tarvik::bench::fresh_folder("vector");
  std::shared_ptr<Database> db = tarvik::bench::file_database(dir);
  Principal admin;
  Db() {
    admin.role = "admin";
    admin.admin = true;
  }
  ~Db() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  tarvik::StatementResult sql(const std::string& text, const std::vector<Value>& params = {}) {
    auto r = db->run_sql(admin, text, params);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", text.substr(0, 120).c_str(), r.error().message.c_str());
      std::exit(1);
    }
    return std::move(*r);
  }
};

std::vector<std::vector<float>> clustered(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, 0.1f);
  std::uniform_real_distribution<float> centre(-1, 1);
  std::vector<std::vector<float>> centres(64, std::vector<float>(kDims));
  for (auto& c : centres)
    for (auto& x : c) x = centre(rng);
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDims));
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (std::size_t d = 0; d < kDims; ++d) v[d] = c[d] + noise(rng);
  }
  return out;
}

std::set<std::int64_t> exact_top(const std::vector<std::vector<float>>& data, const std::vector<float>& q) {
  std::vector<std::pair<double, std::int64_t>> all;
  all.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i)
    all.emplace_back(tarvik::values::vector_distance(tarvik::values::Metric::L2, q, data[i]), static_cast<std::int64_t>(i));
  std::partial_sort(all.begin(), all.begin() + kTopK, all.end());
  std::set<std::int64_t> top;
  for (int i = 0; i < kTopK; ++i) top.insert(all[static_cast<std::size_t>(i)].second);
  return top;
}

double recall(const std::vector<std::set<std::int64_t>>& truth, const std::vector<std::vector<std::int64_t>>& got) {
  std::size_t hits = 0, total = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    for (auto id : got[i]) hits += truth[i].count(id);
    total += truth[i].size();
  }
  return total ? double(hits) / double(total) : 0;
}

#ifdef TARVIK_BENCH_LIBPQ
PGresult* pg_ok(PGconn* c, PGresult* r, const char* what) {
  auto s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(c));
    std::exit(1);
  }
  return r;
}
void pg_exec(PGconn* c, const char* sql) { PQclear(pg_ok(c, PQexec(c, sql), sql)); }
#endif

void hnsw_bench(std::size_t n, std::size_t queries) {
  auto data = clustered(n + queries, 42);
  std::vector<std::vector<float>> probes(data.begin() + static_cast<long>(n), data.end());
  data.resize(n);
  std::vector<std::set<std::int64_t>> truth;
  auto t = Clock::now();
  for (const auto& q : probes) truth.push_back(exact_top(data, q));
  double exact_s = seconds_since(t);

  Db db;
  db.sql("CREATE TABLE items (id int PRIMARY KEY, v vector(128))");
  db.sql("CREATE INDEX ON items USING hnsw (v) WITH (m = 16, ef_construction = 64)");
  t = Clock::now();
  constexpr std::size_t kBatch = 100;
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::string sql = "INSERT INTO items VALUES ";
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
      if (i > from) sql += ",";
      sql += "(" + std::to_string(i) + ",'" + tarvik::values::format_vector(data[i]) + "')";
    }
    db.sql(sql);
  }
  double build_s = seconds_since(t);
  // The same rows first, the index made over them after: a CREATE INDEX over a filled table.
  db.sql("CREATE TABLE filled (id int PRIMARY KEY, v vector(128))");
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::string sql = "INSERT INTO filled VALUES ";
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
      if (i > from) sql += ",";
      sql += "(" + std::to_string(i) + ",'" + tarvik::values::format_vector(data[i]) + "')";
    }
    db.sql(sql);
  }
  t = Clock::now();
  db.sql("CREATE INDEX ON filled USING hnsw (v) WITH (m = 16, ef_construction = 64)");
  double create_s = seconds_since(t);
  db.sql("DROP TABLE filled");
  // One untimed pass first: the rate is that of an index already read
  // into memory, not of its first reads from the store.
  for (const auto& q : probes) db.sql("SELECT id FROM items ORDER BY v <-> $1 LIMIT 10", {Value::vector(q)});
  std::vector<std::vector<std::int64_t>> got;
  t = Clock::now();
  for (const auto& q : probes) {
    auto r = db.sql("SELECT id FROM items ORDER BY v <-> $1 LIMIT 10", {Value::vector(q)});
    std::vector<std::int64_t> ids;
    for (const auto& row : r.rows) ids.push_back(row[0].as_int());
    got.push_back(std::move(ids));
  }
  double query_s = seconds_since(t);
  std::printf("hnsw sql: %zu vectors built in %.1f s by INSERT, %.1f s by CREATE INDEX; %zu queries at %.0f/s, "
              "recall@10 %.4f (exact scan %.0f/s)\n",
              n, build_s, create_s, queries, double(queries) / query_s, recall(truth, got), double(queries) / exact_s);

#ifdef TARVIK_BENCH_HNSWLIB
  hnswlib::L2Space space(kDims);
  t = Clock::now();
  hnswlib::HierarchicalNSW<float> peer(&space, n, 16, 64, 100);
  for (std::size_t i = 0; i < n; ++i) peer.addPoint(data[i].data(), i);
  double peer_build_s = seconds_since(t);
  peer.setEf(40);
  std::vector<std::vector<std::int64_t>> peer_got;
  t = Clock::now();
  for (const auto& q : probes) {
    auto found = peer.searchKnn(q.data(), kTopK);
    std::vector<std::int64_t> ids;
    while (!found.empty()) {
      ids.push_back(static_cast<std::int64_t>(found.top().second));
      found.pop();
    }
    peer_got.push_back(std::move(ids));
  }
  double peer_query_s = seconds_since(t);
  std::printf("hnswlib:  %zu vectors built in %.1f s, %zu queries at %.0f/s, recall@10 %.4f\n", n, peer_build_s, queries,
              double(queries) / peer_query_s, recall(truth, peer_got));
  std::printf("ratios:   recall %+.4f, query rate %.2f of hnswlib's, build %.2fx hnswlib's time\n",
              recall(truth, got) - recall(truth, peer_got), peer_query_s / query_s, build_s / peer_build_s);
#endif
}

void spatial_bench(std::size_t n, std::size_t queries) {
  Db db;
  db.sql("CREATE TABLE pts (id int PRIMARY KEY, g geometry)");
  db.sql("CREATE TABLE plain (id int PRIMARY KEY, g geometry)");
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> at(0, 100000);
  std::vector<std::string> batches;
  constexpr std::size_t kBatch = 1000;
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::string values;
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
      if (i > from) values += ",";
      values += "(" + std::to_string(i) + ",'POINT(" + std::to_string(at(rng)) + " " + std::to_string(at(rng)) + ")')";
    }
    batches.push_back(std::move(values));
  }
  // The index is made on the first rows so that its extent covers the whole area.
  db.sql("INSERT INTO pts VALUES (" + std::to_string(n) + ", 'POINT(0 0)'), (" + std::to_string(n + 1) +
         ", 'POINT(100000 100000)')");
  db.sql("CREATE INDEX ON pts USING gist (g)");
  auto t = Clock::now();
  for (const auto& b : batches) db.sql("INSERT INTO pts VALUES " + b);
  double build_s = seconds_since(t);
  for (const auto& b : batches) db.sql("INSERT INTO plain VALUES " + b);

  std::uniform_real_distribution<double> side(100, 2000);
  // The boxes, drawn once for every side of the comparison.
  std::vector<std::string> boxes(queries);
  for (auto& b : boxes) {
    double x = at(rng), y = at(rng), w = side(rng);
    b = "ST_MakeEnvelope(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(x + w) + ", " +
        std::to_string(y + w) + ")";
  }
  auto box_query = [&](const char* table, std::size_t i) {
    return std::string("SELECT count(*) FROM ") + table + " WHERE g && " + boxes[i % boxes.size()];
  };
  t = Clock::now();
  std::int64_t found = 0;
  for (std::size_t i = 0; i < queries; ++i) found += db.sql(box_query("pts", i)).rows[0][0].as_int();
  double indexed_s = seconds_since(t) / double(queries);
  const std::size_t sample = std::max<std::size_t>(queries / 500, 3);
  t = Clock::now();
  for (std::size_t i = 0; i < sample; ++i) db.sql(box_query("plain", i));
  double scan_s = seconds_since(t) / double(sample);
  t = Clock::now();
  db.sql("CREATE INDEX ON plain USING gist (g)");
  double create_s = seconds_since(t);
  std::printf("spatial:  %zu points indexed in %.1f s by INSERT, %.1f s by CREATE INDEX; box query %.3f ms through "
              "the index (%.1f rows each), %.1f ms by full scan: %.0fx faster\n",
              n, build_s, create_s, indexed_s * 1000, double(found) / double(queries), scan_s * 1000, scan_s / indexed_s);

#ifdef TARVIK_BENCH_LIBPQ
  // PostGIS beside it: the same points, its GiST index made by CREATE INDEX with one worker,
  // the same box queries through one connection.
  if (const char* conninfo = std::getenv("TARVIK_BENCH_PG")) {
    PGconn* c = PQconnectdb(conninfo);
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "postgis: %s\n", PQerrorMessage(c));
      std::exit(1);
    }
    pg_exec(c, "CREATE EXTENSION IF NOT EXISTS postgis");
    pg_exec(c, "DROP TABLE IF EXISTS pts");
    pg_exec(c, "CREATE TABLE pts (id int PRIMARY KEY, g geometry)");
    for (const auto& b : batches) pg_exec(c, ("INSERT INTO pts VALUES " + b).c_str());
    pg_exec(c, "SET max_parallel_maintenance_workers = 0");
    pg_exec(c, "SET maintenance_work_mem = '1GB'");
    t = Clock::now();
    pg_exec(c, "CREATE INDEX ON pts USING gist (g)");
    double pg_create_s = seconds_since(t);
    pg_exec(c, "VACUUM ANALYZE pts");
    std::int64_t pg_found = 0;
    t = Clock::now();
    for (std::size_t i = 0; i < queries; ++i) {
      PGresult* r = pg_ok(c, PQexec(c, box_query("pts", i).c_str()), "box query");
      pg_found += std::atoll(PQgetvalue(r, 0, 0));
      PQclear(r);
    }
    double pg_s = seconds_since(t) / double(queries);
    PQfinish(c);
    std::printf("postgis:  %zu points indexed in %.1f s by CREATE INDEX (one worker); box query %.3f ms through "
                "libpq (%.1f rows each)\n",
                n, pg_create_s, pg_s * 1000, double(pg_found) / double(queries));
    std::printf("ratios:   box query rate %.2f of PostGIS's, CREATE INDEX %.2fx PostGIS's time\n", pg_s / indexed_s,
                create_s / pg_create_s);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tarvik::spatial::install_spatial_services();
  std::size_t vectors = argc > 1 ? std::stoul(argv[1]) : 100000;
  std::size_t points = argc > 2 ? std::stoul(argv[2]) : 1000000;
  std::size_t queries = argc > 3 ? std::stoul(argv[3]) : 1000;
  if (vectors) hnsw_bench(vectors, queries);
  if (points) spatial_bench(points, queries * 10);
  return 0;
}
