// psql against the running executable's PostgreSQL listener.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>

#include "h2_client.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// `tarvik serve` with the PostgreSQL listener on a free port and the database "shop".
class PgServer {
 public:
  explicit PgServer(std::vector<std::string> extra = {}) : server_(with_pg(std::move(extra)), {{"TARVIK_NO_HARDEN", "1"}}) {
    auto out = server_.wait_for_output("Postgres protocol listening");
    if (!out) return;
    auto at = out->find("addr=127.0.0.1:", out->find("Postgres protocol listening"));
    if (at == std::string::npos) return;
    pg_port_ = static_cast<unsigned short>(std::stoi(out->substr(at + 15)));
    created_ = http_request(server_.port(), "POST", "/v1/databases", R"({"name":"shop"})",
                            {{"authorization", "Bearer " + server_.admin_key()},
                             {"content-type", "application/json"}})
                   .status;
  }
  bool ready() const { return pg_port_ != 0 && created_ / 100 == 2; }
  std::string output() {
    return "pg port " + std::to_string(pg_port_) + ", database made with " + std::to_string(created_) + "\n" +
           server_.output();
  }
  const std::string& admin_key() const { return server_.admin_key(); }
  HttpResponse http(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& credential) {
    return http_request(server_.port(), method, target, body,
                        {{"authorization", "Bearer " + credential}, {"content-type", "application/json"}});
  }
  unsigned short pg_port() const { return pg_port_; }
  pid_t pid() const { return server_.pid(); }
  int stop(int signal_number, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return server_.stop(signal_number, limit);
  }
  std::string conninfo(const std::string& password) const {
    return "host=127.0.0.1 port=" + std::to_string(pg_port_) + " user=tester dbname=shop sslmode=disable connect_timeout=10 password=" + password;
  }

  unsigned short http_port() const { return server_.port(); }
  std::string psql(const std::string& db, const std::string& password, const std::string& args,
                   const std::string& ssl = "disable") const {
    return shell("PGPASSWORD='" + password + "' PGCONNECT_TIMEOUT=10 psql -X -A -t -q 'host=127.0.0.1 port=" +
                 std::to_string(pg_port_) + " user=tester dbname=" + db + " sslmode=" + ssl + "' " + args);
  }

 private:
  static std::vector<std::string> with_pg(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--pg-listen", "127.0.0.1:0"});
    return extra;
  }
  Server server_;
  unsigned short pg_port_ = 0;
  int created_ = 0;
};

// The server's resident memory, from /proc.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A session's send buffer grows to its largest answer; once the answer is out and the session
// waits for its client, it gives that memory back instead of keeping it for as long as the
// connection lasts.
TEST(PgClients, IdleSessionsDoNotKeepTheRoomOfTheirLargestAnswers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in its quarantine";
#endif
  PgServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  const std::size_t before = resident_bytes(server.pid());
  constexpr int sessions = 8;
  std::vector<PGconn*> idle;
  for (int i = 0; i < sessions; ++i) {
    PGconn* c = PQconnectdb(server.conninfo(server.admin_key()).c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    idle.push_back(c);
    // About 40 MB of rows.
    PGresult* r = PQexec(c, "SELECT repeat('x', 1000) FROM generate_series(1, 40000)");
    EXPECT_EQ(PQntuples(r), 40000);
    PQclear(r);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t held = resident_bytes(server.pid()) - before;
  // Kept, the buffers alone would be over 8 times 40 MB.
  EXPECT_LT(held, std::size_t{240} << 20) << held / (1 << 20) << " MiB";
  for (PGconn* c : idle) PQfinish(c);
}

TEST(PgClients, PsqlQueriesAndTransactionStates) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  EXPECT_EQ(s.psql("shop", s.admin_key(), "-c 'select 1; select 2'"), "1\n2\n");
  // A failed statement inside a transaction: the rest is refused until ROLLBACK.
  TempDir dir;
  std::ofstream(dir.path() / "script.sql") << "BEGIN;\nselect no_such_column;\nselect 3;\nROLLBACK;\nselect 4;\n";
  const std::string out = s.psql("shop", s.admin_key(), "-f " + (dir.path() / "script.sql").string());
  EXPECT_NE(out.find("current transaction is aborted, commands ignored until end of transaction block"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - 2), "4\n") << out;
}

// COMMIT AND CHAIN and ROLLBACK AND CHAIN promise a transaction at once after the end. Taken as a
// plain COMMIT or ROLLBACK, the statements after them committed one by one while the client
// believed them inside a transaction, and its later ROLLBACK undid none of them. They are
// refused instead, and the transaction they were sent in fails as after any error.
TEST(PgClients, ChainedTransactionEndsAreRefused) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  ASSERT_EQ(s.psql("shop", s.admin_key(), "-c 'CREATE TABLE chained (id int PRIMARY KEY)'"), "");
  TempDir dir;
  for (const std::string end : {"COMMIT AND CHAIN", "ROLLBACK AND CHAIN", "commit   and\n  chain", "END AND CHAIN",
                                "ABORT AND CHAIN"}) {
    SCOPED_TRACE(end);
    std::ofstream(dir.path() / "chain.sql") << "BEGIN;\nINSERT INTO chained VALUES (1);\n" << end
                                            << ";\nINSERT INTO chained VALUES (2);\nROLLBACK;\n"
                                               "SELECT count(*) FROM chained;\n";
    const std::string out = s.psql("shop", s.admin_key(), "-f " + (dir.path() / "chain.sql").string());
    EXPECT_NE(out.find("AND CHAIN is not supported"), std::string::npos) << out;
    EXPECT_NE(out.find("current transaction is aborted"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "0\n") << out;
  }
  // Outside a transaction there is nothing to chain to, and nothing is ended.
  const std::string alone = s.psql("shop", s.admin_key(), "-c 'COMMIT AND CHAIN'");
  EXPECT_NE(alone.find("AND CHAIN is not supported"), std::string::npos) << alone;
  EXPECT_EQ(s.psql("shop", s.admin_key(), "-c 'SELECT count(*) FROM chained'"), "0\n");
}

// An error inside a transaction fails it, whether the statement ran or was refused before it
// could: a syntax error in psql's script, a parameter psycopg binds in a form the server does
// not read. Left open and sound, the COMMIT that followed kept the
// statements before the error, where a PostgreSQL client counts on all or nothing.
TEST(PgClients, ErrorsBeforeAStatementRunsFailItsTransaction) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  ASSERT_EQ(s.psql("shop", s.admin_key(), "-c 'CREATE TABLE partial (id int PRIMARY KEY, u text)'"), "");
  TempDir dir;
  std::ofstream(dir.path() / "script.sql") << "BEGIN;\nINSERT INTO partial VALUES (1);\nSELEC 1;\nCOMMIT;\n"
                                              "SELECT count(*) FROM partial;\n";
  const std::string out = s.psql("shop", s.admin_key(), "-f " + (dir.path() / "script.sql").string());
  EXPECT_NE(out.find("the transaction failed and was rolled back"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "0\n") << out;

  std::ofstream(dir.path() / "driver.py") << R"py(
import sys, uuid, psycopg
conn = psycopg.connect(host='127.0.0.1', port=int(sys.argv[1]), user='tester', dbname='shop', password=sys.argv[2],
                       sslmode='disable')
conn.execute("insert into partial values (2)")
try:
    # A uuid goes in binary, which the server does not read: Bind refuses it.
    conn.execute("insert into partial values (3, %s)", [uuid.uuid4()])
except psycopg.Error as e:
    print(e.sqlstate, conn.info.transaction_status.name)
try:
    conn.commit()
    print("committed")
except psycopg.Error as e:
    print(e.sqlstate)
print(conn.execute("select count(*) from partial").fetchone()[0])
)py";
  EXPECT_EQ(shell("timeout 60 /usr/bin/python3 " + (dir.path() / "driver.py").string() + " " +
                  std::to_string(s.pg_port()) + " '" + s.admin_key() + "'"),
            "0A000 INERROR\n25P02\n0\n");
}

TEST(PgClients, VectorAndSpatialIndexesThroughPsql) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  TempDir dir;
  std::ofstream(dir.path() / "script.sql")
      << "CREATE TABLE docs (id int PRIMARY KEY, v vector(3), g geometry);\n"
         "INSERT INTO docs VALUES (1, '[1,0,0]', 'POINT(0 0)'), (2, '[0,1,0]', 'POINT(5 5)'), (3, '[0,0,1]', NULL);\n"
         "CREATE INDEX ON docs USING hnsw (v vector_cosine_ops);\n"
         "CREATE INDEX ON docs USING gist (g);\n"
         "INSERT INTO docs VALUES (4, '[0,0.2,1]', 'POINT(10 10)');\n"
         "SET hnsw.ef_search = 10;\n"
         "SELECT id FROM docs ORDER BY v <=> '[0.9,0.1,0]' LIMIT 1;\n"
         "SELECT id FROM docs WHERE g && ST_MakeEnvelope(4, 4, 6, 6);\n"
         "SELECT id FROM docs ORDER BY g <-> 'POINT(9 9)' LIMIT 2;\n"
         "SELECT st_extent(g), st_astext(st_collect(g ORDER BY id DESC)) FROM docs;\n"
         "EXPLAIN SELECT id FROM docs ORDER BY v <=> '[0,0,1]' LIMIT 2;\n";
  const std::string out = s.psql("shop", s.admin_key(), "-f " + (dir.path() / "script.sql").string());
  EXPECT_EQ(out.substr(0, out.find("Limit")), "1\n2\n4\n2\nBOX(0 0,10 10)|MULTIPOINT((10 10),(5 5),(0 0))\n") << out;
  EXPECT_NE(out.find("HNSW index scan on docs using docs_v_idx (vector_cosine_ops, nearest 2, ef_search 10)"),
            std::string::npos)
      << out;
}

// SIGTERM while a client holds a transaction open (on the PostgreSQL protocol or the HTTP API)
// and another's write waits for it: the transaction is rolled back, a PostgreSQL client is told,
// the waiting write commits and gets its whole answer, and the server ends; the transaction's writer slot kept the
// stop waiting for ever before. A session idle between statements is told 57P01 as well.
TEST(PgClients, StopEndsOpenTransactions) {
  for (const bool over_http : {false, true}) {
    SCOPED_TRACE(over_http ? "HTTP transaction" : "PostgreSQL transaction");
    PgServer s;
    ASSERT_TRUE(s.ready()) << s.output();
    PGconn* open = PQconnectdb(s.conninfo(s.admin_key()).c_str());
    ASSERT_EQ(PQstatus(open), CONNECTION_OK) << PQerrorMessage(open);
    // A session between statements is told why it ends too.
    PGconn* idle = PQconnectdb(s.conninfo(s.admin_key()).c_str());
    ASSERT_EQ(PQstatus(idle), CONNECTION_OK) << PQerrorMessage(idle);
    std::vector<const char*> steps{"CREATE TABLE t (id int PRIMARY KEY)"};
    if (!over_http) steps.insert(steps.end(), {"BEGIN", "INSERT INTO t VALUES (1)"});
    for (const char* sql : steps) {
      PGresult* r = PQexec(open, sql);
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(open);
      PQclear(r);
    }
    if (over_http) {
      const auto begun = s.http("POST", "/v1/db/shop/tx", "{}", s.admin_key());
      ASSERT_EQ(begun.status, 201) << begun.body;
    }
    std::string answer = "no answer";
    std::thread writer([&] {
      PGconn* w = PQconnectdb(s.conninfo(s.admin_key()).c_str());
      // Sent as Parse, Bind, Execute and Sync: the answer is whole only with its ReadyForQuery.
      PGresult* r = PQexecParams(w, "INSERT INTO t VALUES (2)", 0, nullptr, nullptr, nullptr, nullptr, 0);
      answer = PQresultStatus(r) == PGRES_COMMAND_OK ? "INSERT " + std::string(PQcmdTuples(r)) : PQerrorMessage(w);
      PQclear(r);
      PQfinish(w);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.output();
    writer.join();
    EXPECT_EQ(answer, "INSERT 1");
    std::vector<PGconn*> told{idle};
    if (!over_http) told.push_back(open);
    for (PGconn* c : told) {
      PGresult* r = PQexec(c, "SELECT 1");
      EXPECT_NE(PQresultStatus(r), PGRES_TUPLES_OK);
      EXPECT_NE(std::string(PQerrorMessage(c)).find("terminating connection due to administrator command"),
                std::string::npos)
          << PQerrorMessage(c);
      PQclear(r);
    }
    PQfinish(idle);
    PQfinish(open);
  }
}

// The server's processor time so far, user and system, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// Whether the server falls idle within moments: a statement it ran has stopped.
bool falls_idle(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return cpu_ticks(pid) - before < sysconf(_SC_CLK_TCK);
}

constexpr const char* endless_join = "select count(*) from generate_series(1, 100000) a, generate_series(1, 100000) b";

// A statement that outlasts the stop's patience with busy sessions and requests (10 s each) is
// stopped, and its client told so, over PostgreSQL and over HTTP alike: the server exits rather
// than run it to its end.
TEST(PgClients, StopEndsStatementsThatOutlastIt) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  std::string over_pg = "no answer", over_http = "no answer";
  std::thread pg([&] {
    PGconn* c = PQconnectdb(s.conninfo(s.admin_key()).c_str());
    PGresult* r = PQexec(c, endless_join);
    over_pg = PQresultStatus(r) == PGRES_TUPLES_OK ? "rows" : PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  });
  std::thread http([&] {
    try {
      over_http = s.http("POST", "/v1/db/shop/query", std::string(R"({"sql":")") + endless_join + "\"}", s.admin_key()).body;
    } catch (const std::runtime_error& e) {
      over_http = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s.stop(SIGTERM, std::chrono::seconds(40)), 0) << s.output();
  pg.join();
  http.join();
  EXPECT_NE(over_pg.find("terminating connection due to administrator command"), std::string::npos) << over_pg;
  EXPECT_EQ(over_http, R"({"error":{"code":"57P01","message":"terminating connection due to administrator command"}})");
}

// psycopg2's cancel() stops a statement of 10^10 rows with PostgreSQL's error, and the
// connection goes on; a client that goes away mid-statement (a PostgreSQL connection, an HTTP
// request) stops its statement too.
TEST(PgClients, CancelAndAClientThatWentAway) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  TempDir dir;
  const std::string endless = endless_join;
  std::ofstream(dir.path() / "cancel.py") << R"py(
import sys, threading, time, psycopg2
conn = psycopg2.connect(host='127.0.0.1', port=int(sys.argv[1]), user='tester', dbname='shop', password=sys.argv[2], sslmode='disable')
cur = conn.cursor()
if sys.argv[3] == 'leave':
    threading.Timer(1.0, lambda: __import__('os')._exit(0)).start()
else:
    threading.Timer(1.0, conn.cancel).start()
begun = time.time()
try:
    cur.execute(sys.argv[4])
    print('finished')
except psycopg2.Error as e:
    print(e.pgcode, e.pgerror.strip().splitlines()[0], time.time() - begun < 30)
conn.rollback()
cur.execute('select 7')
print(cur.fetchone()[0])
)py";
  auto run = [&](const std::string& how) {
    return shell("timeout 60 /usr/bin/python3 " + (dir.path() / "cancel.py").string() + " " +
                 std::to_string(s.pg_port()) + " '" + s.admin_key() + "' " + how + " '" + endless + "'");
  };
  EXPECT_EQ(run("cancel"), "57014 ERROR:  canceling statement due to user request True\n7\n");

  // The statement of a client that left stops within moments: the server falls idle.
  EXPECT_EQ(run("leave"), "");
  EXPECT_TRUE(falls_idle(s.pid())) << "the statement of a closed connection ran on";
  // Every HTTP route that runs statements: /query served whole on a blocking thread, and on the
  // I/O thread when the request closes its connection; /transaction; a statement of an open
  // transaction, which can then be rolled back at once.
  std::ofstream(dir.path() / "drop.py") << R"py(
import http.client, json, socket, sys, time
port, key, how, sql = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def send(path, body, extra=b''):
    data = json.dumps(body).encode()
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'POST ' + path.encode() + b' HTTP/1.1\r\nhost: x\r\nauthorization: Bearer ' + key.encode() + extra +
              b'\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n' % len(data) + data)
    return s
def post(path):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
    c.request('POST', path, body='{}', headers={'authorization': 'Bearer ' + key, 'content-type': 'application/json'})
    return c.getresponse().read().decode()
tx = None
if how == 'query':
    s = send('/v1/db/shop/query', {'sql': sql})
elif how == 'close':
    s = send('/v1/db/shop/query', {'sql': sql}, b'\r\nconnection: close')
elif how == 'transaction':
    s = send('/v1/db/shop/transaction', {'statements': [{'sql': 'select 1'}, {'sql': sql}]})
else:
    tx = json.loads(post('/v1/db/shop/tx'))['id']
    s = send('/v1/tx/' + tx + '/query', {'sql': sql})
time.sleep(1)
s.close()
if tx:
    print(post('/v1/tx/' + tx + '/rollback'))
)py";
  for (const std::string how : {"query", "close", "transaction", "tx"}) {
    const std::string out = shell("timeout 60 /usr/bin/python3 " + (dir.path() / "drop.py").string() + " " +
                                  std::to_string(s.http_port()) + " '" + s.admin_key() + "' " + how + " '" +
                                  endless + "'");
    EXPECT_EQ(out, how == "tx" ? "{\"rolledBack\":true}\n" : "") << how;
    EXPECT_TRUE(falls_idle(s.pid())) << "the statement of a dropped " << how << " request ran on";
  }
}

// Over HTTP/2 a client leaves a request by resetting its stream, or by closing the connection
// that all its streams share: the request's statement stops either way, and the rollback of
// an open transaction whose statement was stopped is answered at once.
// statement_timeout set by the session or given by the server (which holds over HTTP too), and
// one session stopping another's statement with pg_cancel_backend; both stop it with 57014 and
// the session goes on.
TEST(PgClients, StatementTimeoutAndCancelBackend) {
  TempDir dir;
  std::ofstream(dir.path() / "limits.py") << R"py(
import sys, threading, time, psycopg2
port, key, sql = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def connect():
    c = psycopg2.connect(host='127.0.0.1', port=port, user='tester', dbname='shop', password=key, sslmode='disable')
    c.autocommit = True
    return c
def run(cur, statement):
    try:
        cur.execute(statement)
        return cur.fetchone()[0] if cur.description else 'ok'
    except psycopg2.Error as e:
        return e.pgcode + ' ' + e.pgerror.strip().splitlines()[0]
a = connect().cursor()
print(run(a, 'show statement_timeout'))
if sys.argv[4] == 'session':
    print(run(a, "set statement_timeout = '250ms'"), run(a, 'show statement_timeout'))
    for bad in ["'soon'", "'-5'", '-1', "'3 weeks'"]:
        print(run(a, 'set statement_timeout = ' + bad).split(':')[0])
    print(run(a, 'set statement_timeout = 90000'), run(a, 'show statement_timeout'))
    print(run(a, "set statement_timeout to '250ms'"))
begun = time.time()
print(run(a, sql), time.time() - begun < 20)
print(run(a, 'select 7'))
if sys.argv[4] == 'session':
    print(run(a, 'reset statement_timeout'), run(a, 'show statement_timeout'))
    b = connect().cursor()
    pid = run(b, 'select pg_backend_pid()')
    print(pid > 0 and pid != run(a, 'select pg_backend_pid()'))
    answer = []
    t = threading.Thread(target=lambda: answer.append(run(b, sql)))
    t.start()
    time.sleep(1)
    print(run(a, 'select pg_cancel_backend(%d)' % pid), run(a, 'select pg_cancel_backend(2000000000)'))
    t.join(30)
    print(answer)
)py";
  const std::string endless = endless_join;
  auto run = [&](PgServer& s, const std::string& how) {
    return shell("timeout 90 /usr/bin/python3 " + (dir.path() / "limits.py").string() + " " +
                 std::to_string(s.pg_port()) + " '" + s.admin_key() + "' '" + endless + "' " + how);
  };
  {
    PgServer s;
    ASSERT_TRUE(s.ready()) << s.output();
    EXPECT_EQ(run(s, "session"),
              "0\n"
              "ok 250ms\n"
              "22023 ERROR\n22023 ERROR\n22023 ERROR\n22023 ERROR\n"
              "ok 90s\n"
              "ok\n"
              "57014 ERROR:  canceling statement due to statement timeout True\n"
              "7\n"
              "ok 0\n"
              "True\n"
              "True False\n"
              "['57014 ERROR:  canceling statement due to user request']\n");
  }
  PgServer s({"--statement-timeout-ms", "300"});
  ASSERT_TRUE(s.ready()) << s.output();
  EXPECT_EQ(run(s, "server"), "300ms\n57014 ERROR:  canceling statement due to statement timeout True\n7\n");
  // The server's limit holds on every HTTP route that runs statements: a query, a statement of
  // an open transaction, and a transaction of statements, whose wait for the open one's writer
  // slot counts toward it, as a lock wait does.
  std::ofstream(dir.path() / "http_limits.py") << R"py(
import http.client, json, sys, threading, time
port, key, sql = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def post(path, body):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    c.request('POST', path, body=json.dumps(body), headers={'authorization': 'Bearer ' + key, 'content-type': 'application/json'})
    r = c.getresponse()
    return r.status, json.loads(r.read() or b'{}')
def show(path, body):
    begun = time.time()
    try:
        status, answer = post(path, body)
        return ' '.join(str(x) for x in (status, answer.get('error', {}).get('code'), answer.get('error', {}).get('message'),
                                         time.time() - begun < 20))
    except OSError as e:
        return 'no answer ' + type(e).__name__
print(show('/v1/db/shop/query', {'sql': sql}))
tx = post('/v1/db/shop/tx', {})[1]['id']
queued = []
waiter = threading.Thread(target=lambda: queued.append(show('/v1/db/shop/transaction',
                                                             {'statements': [{'sql': 'select 1'}, {'sql': sql}]})))
waiter.start()
time.sleep(0.5)
print(show('/v1/tx/' + tx + '/query', {'sql': sql}))
print(post('/v1/tx/' + tx + '/rollback', {})[0])
waiter.join()
print(queued[0])
print(post('/v1/db/shop/query', {'sql': 'select 7'})[1]['rows'])
)py";
  EXPECT_EQ(shell("timeout 120 /usr/bin/python3 " + (dir.path() / "http_limits.py").string() + " " +
                  std::to_string(s.http_port()) + " '" + s.admin_key() + "' '" + endless + "'"),
            "400 57014 canceling statement due to statement timeout True\n"
            "400 57014 canceling statement due to statement timeout True\n"
            "200\n"
            "400 57014 canceling statement due to statement timeout True\n"
            "[[7]]\n");
}

// pg_cancel_backend stops only what the caller may: process ids are handed out in turn, so a
// reader could otherwise stop every statement of the database, an admin's among them. A key
// stops the statements of its own sessions; an admin key stops any.
TEST(PgClients, CancelBackendStopsOnlyWhatTheCallerMay) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  std::string readers;
  for (const char* name : {"r1", "r2"}) {
    auto made = s.http("POST", "/v1/db/shop/keys", std::string(R"({"name":")") + name + R"(","role":"reader"})",
                       s.admin_key());
    ASSERT_EQ(made.status, 201) << made.body;
    readers += " '" + string_member(made.body, "key") + "'";
  }
  TempDir dir;
  std::ofstream(dir.path() / "cancel.py") << R"py(
import sys, threading, time, psycopg2
port, admin, mine, other, sql = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
def connect(key):
    c = psycopg2.connect(host='127.0.0.1', port=port, user='tester', dbname='shop', password=key, sslmode='disable')
    c.autocommit = True
    return c.cursor()
def run(cur, statement):
    try:
        cur.execute(statement)
        return cur.fetchone()[0]
    except psycopg2.Error as e:
        return e.pgcode + ' ' + e.pgerror.strip().splitlines()[0]
def endless(key):
    cur = connect(key)
    pid, answer = run(cur, 'select pg_backend_pid()'), []
    t = threading.Thread(target=lambda: answer.append(run(cur, sql)))
    t.start()
    return pid, t, answer
victims = {who: endless(key) for who, key in (('admin', admin), ('other', other), ('mine', mine))}
time.sleep(1)
cancel = lambda cur, who: run(cur, 'select pg_cancel_backend(%d)' % victims[who][0])
reader = connect(mine)
print(cancel(reader, 'admin'), cancel(reader, 'other'), cancel(reader, 'mine'))
victims['mine'][1].join(30)
time.sleep(0.5)
print(victims['mine'][2], victims['admin'][1].is_alive(), victims['other'][1].is_alive())
boss = connect(admin)
print(cancel(boss, 'admin'), cancel(boss, 'other'))
for who in ('admin', 'other'):
    victims[who][1].join(30)
    print(victims[who][2])
)py";
  const std::string out = shell("timeout 90 /usr/bin/python3 " + (dir.path() / "cancel.py").string() + " " +
                                std::to_string(s.pg_port()) + " '" + s.admin_key() + "'" + readers + " '" +
                                endless_join + "'");
  const std::string stopped = "['57014 ERROR:  canceling statement due to user request']";
  EXPECT_EQ(out, "False False True\n" + stopped + " True True\nTrue True\n" + stopped + "\n" + stopped + "\n");
}

// The statements drivers and pools send on their own, through psycopg 3: rollback() after a
// query was prepared sends DEALLOCATE ALL, a full statement cache DEALLOCATE _pg3_N, a pool's
// reset DISCARD ALL. Each releases what the session holds, as PostgreSQL 15 answers them.
TEST(PgClients, DeallocateAndDiscardFromDrivers) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  TempDir dir;
  std::ofstream(dir.path() / "driver.py") << R"py(
import sys, psycopg
from psycopg import pq
port, user, db, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
conn = psycopg.connect(host='127.0.0.1', port=port, user=user, dbname=db, password=key, sslmode='disable')
def state(e):
    return e.sqlstate
# A query run often enough is prepared (as _pg3_N); rollback() then sends DEALLOCATE ALL.
for i in range(6):
    conn.execute('select %s::int * 2', (i,)).fetchone()
conn.rollback()
print('rollback', conn.execute('select %s::int * 2', (21,)).fetchone()[0])
conn.rollback()
# Past prepared_max the least used statement goes with DEALLOCATE _pg3_N.
conn.prepared_max = 1
for q in ['select %s::int + 1', 'select %s::int + 2', 'select %s::int + 3']:
    for i in range(6):
        conn.execute(q, (i,)).fetchone()
print('evicted', conn.execute('select %s::int + 1', (1,)).fetchone()[0])
conn.rollback()
conn.autocommit = True
pg = conn.pgconn
def prepared_runs(name):
    r = pg.exec_prepared(name, [])
    return 'runs' if r.status == pq.ExecStatus.TUPLES_OK else r.error_field(pq.DiagnosticField.SQLSTATE).decode()
pg.prepare(b'mine', b'select 41 + 1')
print('before', prepared_runs(b'mine'))
conn.execute('DEALLOCATE mine')
print('after', prepared_runs(b'mine'))
for statement in ['DEALLOCATE mine', 'DEALLOCATE "Mine"']:
    try:
        conn.execute(statement)
        print('ok')
    except psycopg.Error as e:
        print(statement, state(e))
pg.prepare(b'a', b'select 1')
pg.prepare(b'b', b'select 2')
conn.execute('DEALLOCATE ALL')
print('all', prepared_runs(b'a'), prepared_runs(b'b'))
# DISCARD ALL: as a new session.
pg.prepare(b'c', b'select 3')
conn.execute("SET statement_timeout = '250ms'")
print(conn.execute('DISCARD ALL').statusmessage, conn.execute('SHOW statement_timeout').fetchone()[0], prepared_runs(b'c'))
for statement in ['DISCARD PLANS', 'DISCARD TEMP', 'DEALLOCATE PREPARE ALL']:
    print(conn.execute(statement).statusmessage)
try:
    with conn.transaction():
        try:
            conn.execute('DISCARD ALL')
        except psycopg.Error as e:
            print('in a transaction', state(e))
except psycopg.Error as e:
    print('its commit', state(e))
conn.autocommit = False
try:
    conn.execute('select 1 / 0')
except psycopg.Error as e:
    print('failed', state(e))
try:
    conn.execute('DEALLOCATE ALL')
except psycopg.Error as e:
    print('in a failed transaction', state(e))
conn.rollback()
print('done', conn.execute('select 7').fetchone()[0])
)py";
  EXPECT_EQ(shell("timeout 60 /usr/bin/python3 " + (dir.path() / "driver.py").string() + " " +
                  std::to_string(s.pg_port()) + " tester shop '" + s.admin_key() + "'"),
            "rollback 42\nevicted 2\nbefore runs\nafter 26000\nDEALLOCATE mine 26000\nDEALLOCATE \"Mine\" 26000\n"
            "all 26000 26000\nDISCARD ALL 0 26000\nDISCARD PLANS\nDISCARD TEMP\nDEALLOCATE ALL\n"
            "in a transaction 25001\nits commit 25P02\nfailed 22012\nin a failed transaction 25P02\ndone 7\n");
}

// A statement that would hold more than --statement-memory-mb fails with 53200, and the
// session and the server go on.
TEST(PgClients, AStatementPastTheMemoryBound) {
  PgServer s({"--statement-memory-mb", "16"});
  ASSERT_TRUE(s.ready()) << s.output();
  const std::string big = "select count(*) from (select g from generate_series(1, 2000000) g order by g desc) s";
  const std::string out =
      s.psql("shop", s.admin_key(), "-v VERBOSITY=verbose -c '" + big + "' -c 'select 41 + 1' 2>&1");
  EXPECT_NE(out.find("ERROR:  53200: out of memory"), std::string::npos) << out;
  EXPECT_NE(out.find("42\n"), std::string::npos) << out;
  EXPECT_EQ(s.psql("shop", s.admin_key(), "-c 'select count(*) from generate_series(1, 2000000)'"), "2000000\n");
}

TEST(PgClients, AnHttp2RequestWhoseClientWentAway) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  const std::string sql = std::string(R"({"sql":")") + endless_join + "\"}";
  struct Case {
    std::string what, path, body;
    bool drop;  // the connection, else the stream
  };
  const Case cases[] = {
      {"a reset query", "/v1/db/shop/query", sql, false},
      {"a query on a closed connection", "/v1/db/shop/query", sql, true},
      {"a reset transaction", "/v1/db/shop/transaction", std::string(R"({"statements":[{"sql":"select 1"},)") + sql + "]}", false},
      {"a reset statement of an open transaction", "/v1/tx/{id}/query", sql, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    H2Client c(s.http_port(), false);
    std::string path = t.path, tx;
    if (path.starts_with("/v1/tx/")) {
      tx = capture(c.request("POST", "/v1/db/shop/tx", s.admin_key(), "{}").data, R"re("id":"([^"]+)")re");
      ASSERT_FALSE(tx.empty());
      path = "/v1/tx/" + tx + "/query";
    }
    const std::int32_t id = c.open({{":method", "POST"}, {":path", path}, {"authorization", "Bearer " + s.admin_key()},
                                    {"content-type", "application/json"}});
    c.send(id, t.body);
    c.end(id);
    c.pump_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(c.seen(id).status, 0) << "answered before it was left: " << c.seen(id).data;
    if (t.drop) {
      c.drop();
    } else {
      c.reset(id);
      c.pump_until([] { return false; }, std::chrono::milliseconds(200));
    }
    if (!tx.empty()) {
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_EQ(c.request("POST", "/v1/tx/" + tx + "/rollback", s.admin_key(), "{}").data, R"({"rolledBack":true})");
      EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    }
    EXPECT_TRUE(falls_idle(s.pid())) << "the statement ran on";
  }
}

TEST(PgClients, RefusedPasswordsAndDatabases) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  const std::string wrong = s.psql("shop", "not-a-key", "-c 'select 1'");
  EXPECT_NE(wrong.find("password authentication failed for database \"shop\""), std::string::npos) << wrong;
  const std::string missing = s.psql("nowhere", s.admin_key(), "-c 'select 1'");
  EXPECT_NE(missing.find("database \"nowhere\" does not exist"), std::string::npos) << missing;
}

TEST(PgClients, RequiredTlsWithACertificateMadeByOpenssl) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
        key + " -out " + cert);
  PgServer s({"--protocol-tls-cert", cert, "--protocol-tls-key", key});
  ASSERT_TRUE(s.ready()) << s.output();
  EXPECT_NE(s.output().find("tls=true"), std::string::npos);
  EXPECT_EQ(s.psql("shop", s.admin_key(), "-c 'select 1'", "require"), "1\n");
}

TEST(PgClients, UnusableProtocolCertificateStopsServe) {
  TempDir dir;
  std::ofstream(dir.path() / "empty.pem") << "nothing here\n";
  const std::string empty = (dir.path() / "empty.pem").string();
  ASSERT_EQ(run_tarvik({"init", "--data", dir.path().string()}).status, 0);
  auto r = run_tarvik({"serve", "--data", dir.path().string(), "--listen", "127.0.0.1:0", "--pg-listen",
                       "127.0.0.1:0", "--protocol-tls-cert", empty, "--protocol-tls-key", empty},
                      {{"TARVIK_NO_HARDEN", "1"}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("TLS for the protocol listeners: " + empty + " holds no certificate"),
            std::string::npos)
      << r.out << r.err;
}

// The text of one string member of a flat JSON answer.
std::string json_member(const std::string& body, const std::string& name) {
  const std::string head = "\"" + name + "\":\"";
  auto at = body.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  return body.substr(at, body.find('"', at) - at);
}

// Grants and a tenant policy seen through every kind of caller: psql and psycopg2 with keys
// of a non-admin role, signed tokens over HTTP, and an admin running as a tenant.
TEST(PgClients, GrantsAndPoliciesGuardEveryCaller) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  const std::string admin = s.admin_key();
  auto key_for = [&](const std::string& body) {
    auto r = s.http("POST", "/v1/db/shop/keys", body, admin);
    EXPECT_EQ(r.status, 201) << r.body;
    return json_member(r.body, "key");
  };
  const std::string key_a = key_for(R"j({"name":"a","role":"app","tenant":"a"})j");
  const std::string key_b = key_for(R"j({"name":"b","role":"app","tenant":"b"})j");
  const std::string shop_admin = key_for(R"j({"name":"ops","admin":true})j");
  auto token_for = [&](const std::string& tenant) {
    auto r = s.http("POST", "/v1/db/shop/tokens", "{\"role\":\"app\",\"tenant\":\"" + tenant + "\"}", shop_admin);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_member(r.body, "token");
  };
  auto query = [&](const std::string& credential, const std::string& body) {
    return s.http("POST", "/v1/db/shop/query", body, credential);
  };

  EXPECT_EQ(s.psql("shop", admin,
                   "-c \"CREATE TABLE notes (id int PRIMARY KEY, tenant text, body text)\" "
                   "-c \"INSERT INTO notes VALUES (1, 'a', 'one'), (2, 'b', 'two'), (3, 'a', 'three')\""),
            "");
  const std::string denied = s.psql("shop", key_a, "-c 'SELECT id FROM notes'");
  EXPECT_NE(denied.find("permission denied for table notes"), std::string::npos) << denied;
  const std::string self_grant = s.psql("shop", key_a, "-c 'GRANT SELECT ON notes TO app'");
  EXPECT_NE(self_grant.find("granting privileges needs an admin key"), std::string::npos) << self_grant;

  EXPECT_EQ(s.psql("shop", admin, "-c 'GRANT SELECT, INSERT ON notes TO app'"), "");
  // Granted, but row-level security is on and no policy lets a row through yet.
  EXPECT_EQ(s.psql("shop", key_a, "-c 'SELECT count(*) FROM notes'"), "0\n");
  EXPECT_EQ(s.psql("shop", admin,
                   "-c \"CREATE POLICY own ON notes USING (tenant = current_setting('tarvik.tenant'))\""),
            "");
  EXPECT_EQ(s.psql("shop", key_a, "-c 'SELECT id FROM notes ORDER BY id'"), "1\n3\n");
  EXPECT_EQ(s.psql("shop", key_b, "-c 'SELECT id FROM notes ORDER BY id'"), "2\n");
  const std::string broke = s.psql("shop", key_a, "-v VERBOSITY=verbose -c \"INSERT INTO notes VALUES (4, 'b', 'x')\"");
  EXPECT_NE(broke.find("42501"), std::string::npos) << broke;
  EXPECT_NE(broke.find("new row violates row-level security policy for table \"notes\""), std::string::npos) << broke;

  TempDir dir;
  std::ofstream(dir.path() / "tenant.py") << R"py(import sys, psycopg2
conn = psycopg2.connect(host="127.0.0.1", port=int(sys.argv[1]), user="tester", dbname="shop",
                        password=sys.argv[2], sslmode="disable")
conn.autocommit = True
cur = conn.cursor()
cur.execute("SELECT id, body FROM notes ORDER BY id")
print(cur.fetchall())
cur.execute("INSERT INTO notes VALUES (%s, %s, %s)", (5, "b", "five"))
try:
    cur.execute("INSERT INTO notes VALUES (%s, %s, %s)", (6, "a", "six"))
    print("inserted")
except psycopg2.Error as e:
    print(e.pgcode)
cur.execute("SELECT count(*) FROM notes")
print(cur.fetchone()[0])
)py";
  const std::string py = shell("timeout 60 /usr/bin/python3 " + (dir.path() / "tenant.py").string() + " " + std::to_string(s.pg_port()) +
                               " " + key_b);
  EXPECT_EQ(py, "[(2, 'two')]\n42501\n2\n") << py;

  // Signed tokens carry role and tenant over HTTP; run-as gives an admin the same view.
  auto a_rows = query(token_for("a"), R"j({"sql":"SELECT id FROM notes ORDER BY id"})j");
  EXPECT_EQ(a_rows.status, 200) << a_rows.body;
  EXPECT_NE(a_rows.body.find(R"("rows":[[1],[3]])"), std::string::npos) << a_rows.body;
  auto b_insert = query(token_for("b"), R"j({"sql":"INSERT INTO notes VALUES (7, 'a', 'x')"})j");
  EXPECT_EQ(b_insert.status, 403) << b_insert.body;
  EXPECT_NE(b_insert.body.find("42501"), std::string::npos) << b_insert.body;
  auto as_b = query(shop_admin, R"j({"sql":"SELECT id FROM notes ORDER BY id","as":{"role":"app","tenant":"b"}})j");
  EXPECT_NE(as_b.body.find(R"("rows":[[2],[5]])"), std::string::npos) << as_b.body;
  auto as_guest = query(shop_admin, R"j({"sql":"SELECT id FROM notes","as":{"role":"guest","tenant":"b"}})j");
  EXPECT_EQ(as_guest.status, 403) << as_guest.body;

  EXPECT_EQ(s.psql("shop", admin, "-c 'REVOKE SELECT ON notes FROM app'"), "");
  const std::string revoked = s.psql("shop", key_b, "-c 'SELECT id FROM notes'");
  EXPECT_NE(revoked.find("permission denied for table notes"), std::string::npos) << revoked;
}

// asyncpg sends each value in the binary form of the type that Describe of the statement told
// it, text for every parameter here, and reads text columns in binary.
TEST(PgClients, AsyncpgTextParameters) {
  PgServer s;
  ASSERT_TRUE(s.ready()) << s.output();
  TempDir dir;
  std::ofstream(dir.path() / "asyncpg_text.py") << R"py(
import asyncio, sys, asyncpg
async def main():
    c = await asyncpg.connect(host='127.0.0.1', port=int(sys.argv[1]), user='tester', database='shop',
                              password=sys.argv[2], ssl=False)
    await c.execute("CREATE TABLE words (id text PRIMARY KEY, body text)")
    print(await c.execute("INSERT INTO words VALUES ($1, $2)", "a", "h\u00e9llo"))
    await c.executemany("INSERT INTO words VALUES ($1, $2)", [("b", "x" * 100000), ("c", None)])
    print(await c.fetchval("SELECT body FROM words WHERE id = $1", "a"))
    print([(r["id"], len(r["body"] or "")) for r in await c.fetch("SELECT id, body FROM words WHERE id > $1 ORDER BY id", "a")])
    try:
        await c.execute("INSERT INTO words VALUES ($1, $2)", "d", "a\x00b")
    except asyncpg.PostgresError as e:
        print(e.sqlstate)
    await c.close()
asyncio.run(main())
)py";
  const std::string out = shell("timeout 60 /usr/bin/python3 " + (dir.path() / "asyncpg_text.py").string() + " " +
                                std::to_string(s.pg_port()) + " '" + s.admin_key() + "'");
  EXPECT_EQ(out, "INSERT 0 1\nh\u00e9llo\n[('b', 100000), ('c', 0)]\n22021\n") << out;
}

}  // namespace
