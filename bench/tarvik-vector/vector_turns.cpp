// HNSW search over libpq, Tarvik beside pgvector, both servers on loopback and reached the same
// way (pgvector_bench.sh starts them and passes their connection strings):
//
//   vector_turns_bench <conninfo pgvector> <conninfo tarvik> [vectors] [dimensions] [queries]
//
// The data: clustered vectors (64 centres drawn in [-1, 1], each point a centre plus Gaussian
// noise of 0.1), a fixed seed; the queries are further points of the same clusters, held out of
// the table, so that they meet the data where it lies. The ground truth is an exact scan.
// Both servers get the same rows by INSERT, then CREATE INDEX ... USING hnsw with m 16 and
// ef_construction 64 (pgvector with one maintenance worker), EXPLAIN of one query on each to
// show that the index answers it, one untimed pass of every query, and then the measured runs:
// for every ef_search in EFS (default "40 100") and every connection count in CONNS (default
// "1 8"), ROUNDS (default 3) turns of pgvector then Tarvik, each a run of SECONDS (default 2)
// that cycles over the queries with a prepared ORDER BY v <-> $1 LIMIT 10. Prints each side's
// median queries per second, its recall@10 over the first pass of the queries, and the median
// of the per-turn ratios of Tarvik's rate to pgvector's.

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTopK = 10;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

PGconn* connect(const std::string& info) {
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

PGresult* checked(PGconn* c, PGresult* r, const std::string& what) {
  auto s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s\n", what.substr(0, 160).c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  return r;
}

void exec(PGconn* c, const std::string& sql) { PQclear(checked(c, PQexec(c, sql.c_str()), sql)); }

std::string literal(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? ",%.9g" : "%.9g", static_cast<double>(v[i]));
    out += buf;
  }
  return out + "]";
}

// n + held points of the same clusters; the last `held` are the queries.
std::vector<std::vector<float>> clustered(std::size_t n, std::size_t dims, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, 0.1f);
  std::uniform_real_distribution<float> centre(-1, 1);
  std::vector<std::vector<float>> centres(64, std::vector<float>(dims));
  for (auto& c : centres)
    for (auto& x : c) x = centre(rng);
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (std::size_t d = 0; d < dims; ++d) v[d] = c[d] + noise(rng);
  }
  return out;
}

// The ids of the k nearest rows of every query by an exact scan, spread over a few threads.
std::vector<std::set<long>> exact_tops(const std::vector<std::vector<float>>& data,
                                       const std::vector<std::vector<float>>& queries) {
  std::vector<std::set<long>> tops(queries.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<std::pair<double, long>> all(data.size());
    for (std::size_t q; (q = next++) < queries.size();) {
      for (std::size_t i = 0; i < data.size(); ++i) {
        double s = 0;
        for (std::size_t d = 0; d < data[i].size(); ++d) {
          double t = double(queries[q][d]) - double(data[i][d]);
          s += t * t;
        }
        all[i] = {s, static_cast<long>(i)};
      }
      std::partial_sort(all.begin(), all.begin() + kTopK, all.end());
      for (int k = 0; k < kTopK; ++k) tops[q].insert(all[static_cast<std::size_t>(k)].second);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return tops;
}

struct Side {
  const char* name;
  std::string info;
  std::vector<PGconn*> conns;  // opened once, the most any run uses
};

const char* kQuery = "SELECT id FROM items ORDER BY v <-> $1::vector LIMIT 10";

void load(Side& side, const std::vector<std::vector<float>>& data, bool pgvector) {
  PGconn* c = side.conns.front();
  if (pgvector) exec(c, "CREATE EXTENSION IF NOT EXISTS vector");
  exec(c, "DROP TABLE IF EXISTS items");
  exec(c, "CREATE TABLE items (id int PRIMARY KEY, v vector(" + std::to_string(data.front().size()) + "))");
  auto t = Clock::now();
  constexpr std::size_t kBatch = 200;
  for (std::size_t from = 0; from < data.size(); from += kBatch) {
    std::string sql = "INSERT INTO items VALUES ";
    for (std::size_t i = from; i < std::min(data.size(), from + kBatch); ++i)
      sql += (i > from ? ",(" : "(") + std::to_string(i) + ",'" + literal(data[i]) + "')";
    exec(c, sql);
  }
  double load_s = seconds_since(t);
  if (pgvector) {
    exec(c, "SET max_parallel_maintenance_workers = 0");
    exec(c, "SET maintenance_work_mem = '2GB'");
  }
  t = Clock::now();
  exec(c, "CREATE INDEX items_v_idx ON items USING hnsw (v vector_l2_ops) WITH (m = 16, ef_construction = 64)");
  double build_s = seconds_since(t);
  if (pgvector) exec(c, "VACUUM ANALYZE items");
  std::printf("%-8s rows loaded in %.1f s, CREATE INDEX in %.1f s%s\n", side.name, load_s, build_s,
              pgvector ? " (one worker)" : "");
}

// The plan of one query, printed; the run stops when it does not name the index.
void explain(Side& side, const std::vector<float>& q) {
  PGconn* c = side.conns.front();
  std::string sql = "EXPLAIN SELECT id FROM items ORDER BY v <-> '" + literal(q) + "' LIMIT 10";
  PGresult* r = checked(c, PQexec(c, sql.c_str()), "EXPLAIN");
  bool uses = false;
  std::printf("%-8s EXPLAIN:\n", side.name);
  for (int i = 0; i < PQntuples(r); ++i) {
    std::string line = PQgetvalue(r, i, 0);
    uses |= line.find("items_v_idx") != std::string::npos;
    if (line.size() > 100) line = line.substr(0, 97) + "...";
    std::printf("           %s\n", line.c_str());
  }
  PQclear(r);
  if (!uses) {
    std::fprintf(stderr, "%s does not answer the query by its HNSW index\n", side.name);
    std::exit(1);
  }
}

struct Run {
  double rate = 0, recall = 0;
};

// `conns` connections cycle over the queries for `seconds`; the recall is that of the first
// answer to each query.
Run run(Side& side, const std::vector<std::string>& queries, const std::vector<std::set<long>>& truth,
        std::size_t conns, double seconds) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<long>> got(queries.size());
  auto work = [&](PGconn* c) {
    for (;;) {
      std::size_t i = next++;
      if (stop && i >= queries.size()) return;
      const char* values[1] = {queries[i % queries.size()].c_str()};
      PGresult* r = checked(c, PQexecPrepared(c, "knn", 1, values, nullptr, nullptr, 0), "query");
      if (i < queries.size())
        for (int row = 0; row < PQntuples(r); ++row) got[i].push_back(std::atol(PQgetvalue(r, row, 0)));
      PQclear(r);
    }
  };
  auto t = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < conns; ++k) threads.emplace_back(work, side.conns[k]);
  while (seconds_since(t) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& th : threads) th.join();
  Run out;
  out.rate = double(next.load() - conns) / seconds_since(t);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < queries.size(); ++i)
    for (long id : got[i]) hits += truth[i].count(id);
  out.recall = double(hits) / double(kTopK * queries.size());
  return out;
}

std::vector<std::size_t> numbers(const char* env, const char* fallback) {
  std::istringstream in(std::getenv(env) ? std::getenv(env) : fallback);
  std::vector<std::size_t> out;
  for (std::size_t v; in >> v;) out.push_back(v);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <conninfo pgvector> <conninfo tarvik> [vectors] [dimensions] [queries]\n", argv[0]);
    return 2;
  }
  std::size_t n = argc > 3 ? std::stoul(argv[3]) : 100000;
  std::size_t dims = argc > 4 ? std::stoul(argv[4]) : 128;
  std::size_t nq = argc > 5 ? std::stoul(argv[5]) : 1000;
  auto efs = numbers("EFS", "40 100"), conn_counts = numbers("CONNS", "1 8");
  std::size_t rounds = numbers("ROUNDS", "3").at(0);
  double seconds = std::getenv("SECONDS") ? std::atof(std::getenv("SECONDS")) : 2.0;

  auto points = clustered(n + nq, dims, 42);
  std::vector<std::vector<float>> queries(points.begin() + static_cast<long>(n), points.end());
  points.resize(n);
  auto t = Clock::now();
  auto truth = exact_tops(points, queries);
  std::printf("%zu vectors of %zu dimensions in 64 clusters, %zu held-out queries of the same clusters "
              "(exact scan %.1f s); m 16, ef_construction 64\n",
              n, dims, nq, seconds_since(t));
  std::vector<std::string> texts;
  for (const auto& q : queries) texts.push_back(literal(q));

  std::size_t most = *std::max_element(conn_counts.begin(), conn_counts.end());
  Side sides[2] = {{"pgvector", argv[1], {}}, {"tarvik", argv[2], {}}};
  for (int s = 0; s < 2; ++s) {
    for (std::size_t k = 0; k < most; ++k) sides[s].conns.push_back(connect(sides[s].info));
    load(sides[s], points, s == 0);
    explain(sides[s], queries.front());
    for (PGconn* c : sides[s].conns) PQclear(checked(c, PQprepare(c, "knn", kQuery, 1, nullptr), "prepare"));
  }
  for (auto& side : sides) {  // an untimed pass: the index is read into memory first
    for (PGconn* c : side.conns) exec(c, "SET hnsw.ef_search = " + std::to_string(efs.front()));
    run(side, texts, truth, most, 0);
  }

  std::printf("%5s %5s %12s %8s %12s %8s %8s %9s\n", "ef", "conns", "tarvik q/s", "recall", "pgvector q/s", "recall",
              "ratio", "recall -");
  for (std::size_t ef : efs) {
    for (auto& side : sides)
      for (PGconn* c : side.conns) exec(c, "SET hnsw.ef_search = " + std::to_string(ef));
    for (std::size_t conns : conn_counts) {
      std::vector<double> rates[2], ratios;
      double recalls[2] = {0, 0};
      for (std::size_t round = 0; round < rounds; ++round) {
        Run pg = run(sides[0], texts, truth, conns, seconds);
        Run tv = run(sides[1], texts, truth, conns, seconds);
        rates[0].push_back(pg.rate);
        rates[1].push_back(tv.rate);
        ratios.push_back(tv.rate / pg.rate);
        recalls[0] = pg.recall;
        recalls[1] = tv.recall;
      }
      std::printf("%5zu %5zu %12.0f %8.4f %12.0f %8.4f %8.2f %+9.4f\n", ef, conns, median(rates[1]), recalls[1],
                  median(rates[0]), recalls[0], median(ratios), recalls[1] - recalls[0]);
      std::fflush(stdout);
    }
  }
  for (auto& side : sides)
    for (PGconn* c : side.conns) PQfinish(c);
  return 0;
}
