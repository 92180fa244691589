// Query execution over libpq, two servers in turns: every query runs on the first server, then
// on the second, REPEAT rounds (default 5), and prints each server's median wall time, their
// ratio (second / first) and whether the two answers agree. query_bench.sh starts the servers
// and loads the tables; this program only times.
//
//   sql_query_turns_bench <conninfo A> <conninfo B> [name filter]
//
// QUERY_TURNS_PID_B, when set, is the second server's process id: for the queries marked
// "memory", its peak resident set is reset before each run (clear_refs) and read after, so the
// figure is what that one query took on top of what the server already held.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Query {
  const char* name;
  const char* sql;
  bool memory = false;
};

// big: 1,000,000 rows; small: 100,000 rows; a, b, c: 3,000 rows each; fa, fb: 1,000,000 rows
// each (see query_bench.sh).
const Query kQueries[] = {
    {"count_big", "SELECT count(*) FROM big"},
    {"count_filtered", "SELECT count(*) FROM big WHERE g < 100"},
    {"group_1000", "SELECT g, count(*), sum(f), avg(f), sum(k) FROM big GROUP BY g ORDER BY g"},
    {"join_grouped", "SELECT s.g, count(*) FROM big b JOIN small s ON b.k = s.id GROUP BY s.g ORDER BY s.g"},
    {"join_counted", "SELECT count(*) FROM big b JOIN small s ON b.k = s.id"},
    {"order_limit_10", "SELECT id, f FROM big ORDER BY f DESC, id LIMIT 10"},
    {"sort_full_offset", "SELECT id, f FROM big ORDER BY f, id OFFSET 999990"},
    {"sort_full_fetched", "SELECT id, f FROM big ORDER BY f, id"},
    {"row_number", "SELECT id, row_number() OVER (PARTITION BY g ORDER BY id) FROM small ORDER BY id OFFSET 99990"},
    {"running_sum", "SELECT id, sum(g) OVER (ORDER BY id) FROM small ORDER BY id OFFSET 99990"},
    {"count_distinct_int", "SELECT count(DISTINCT k) FROM big"},
    {"count_distinct_text", "SELECT count(DISTINCT name) FROM small"},
    {"comma_unconnected", "SELECT count(*) FROM a, b, c WHERE a.x = c.x AND b.y = c.y", true},
    {"join_unconnected", "SELECT count(*) FROM a CROSS JOIN b JOIN c ON a.x = c.x AND b.y = c.y", true},
    {"group_text", "SELECT name, count(*) FROM small GROUP BY name ORDER BY name LIMIT 5"},
    {"group_two_keys", "SELECT g, k % 10, count(*), sum(f) FROM big GROUP BY g, k % 10 ORDER BY 1, 2 LIMIT 5"},
    {"join_two_keys", "SELECT count(*) FROM big b JOIN small s ON b.k = s.id AND b.g = s.g"},
    {"join_where_pushed", "SELECT count(*) FROM fa JOIN fb ON fa.k = fb.k WHERE fb.w < 50"},
};

using Clock = std::chrono::steady_clock;

PGconn* connect(const char* info) {
  PGconn* c = PQconnectdb(info);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

// The answer as text (every value, rows in the order they came) and the wall time in ms.
struct Run {
  double ms = 0;
  std::string answer;
  bool ok = true;
};

Run run(PGconn* c, const char* sql) {
  Run out;
  const auto t0 = Clock::now();
  PGresult* r = PQexec(c, sql);
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    out.ok = false;
    out.answer = PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int j = 0; j < PQnfields(r); ++j) {
        out.answer += PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j);
        out.answer += '|';
      }
      out.answer += '\n';
    }
  }
  PQclear(r);
  return out;
}

// Peak resident set of `pid` in MiB, reset by `reset`.
double peak_mib(const std::string& pid, bool reset) {
  if (pid.empty()) return 0;
  if (reset) {
    std::ofstream("/proc/" + pid + "/clear_refs") << "5\n";
    return 0;
  }
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double rss_mib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <conninfo A> <conninfo B> [name filter]\n", argv[0]);
    return 2;
  }
  const char* env_repeat = std::getenv("REPEAT");
  const int repeat = env_repeat && *env_repeat ? std::max(1, std::atoi(env_repeat)) : 5;
  const char* env_pid = std::getenv("QUERY_TURNS_PID_B");
  const std::string pid_b = env_pid ? env_pid : "";
  const std::string filter = argc > 3 ? argv[3] : "";
  PGconn* a = connect(argv[1]);
  PGconn* b = connect(argv[2]);
  std::printf("%-22s %10s %10s %7s %9s %s\n", "query", "A ms", "B ms", "B/A", "B +MiB", "answers");
  for (const Query& q : kQueries) {
    if (!filter.empty() && std::string(q.name).find(filter) == std::string::npos) continue;
    std::vector<double> ta, tb, mem;
    std::string answer_a, answer_b;
    bool ok_b = true;
    for (int round = 0; round < repeat; ++round) {
      // The server that goes first changes every round.
      for (int turn = 0; turn < 2; ++turn) {
        const bool first = (turn == 0) == (round % 2 == 0);
        if (first) {
          Run r = run(a, q.sql);
          ta.push_back(r.ms);
          answer_a = std::move(r.answer);
        } else {
          double before = 0;
          if (q.memory && !pid_b.empty()) {
            peak_mib(pid_b, true);
            before = rss_mib(pid_b);
          }
          Run r = run(b, q.sql);
          if (q.memory && !pid_b.empty()) mem.push_back(peak_mib(pid_b, false) - before);
          tb.push_back(r.ms);
          ok_b = ok_b && r.ok;
          answer_b = std::move(r.answer);
        }
      }
    }
    const double ma = median(ta), mb = median(tb);
    char memory[32] = "";
    if (!mem.empty()) std::snprintf(memory, sizeof memory, "%.1f", median(mem));
    std::printf("%-22s %10.1f %10.1f %7.2f %9s %s\n", q.name, ma, mb, ma > 0 ? mb / ma : 0, memory,
                !ok_b ? ("error: " + answer_b.substr(0, 60)).c_str() : answer_a == answer_b ? "same" : "differ");
    if (std::getenv("QUERY_TURNS_SHOW") && answer_a != answer_b)
      std::printf("--- A:\n%.400s--- B:\n%.400s", answer_a.c_str(), answer_b.c_str());
    std::fflush(stdout);
  }
  PQfinish(a);
  PQfinish(b);
  return 0;
}
