// Real clients over the SQL statement layer: libpq's simple and extended query, and psql.

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdio>
#include <memory>

#include "pg_test_server.hpp"

namespace {

using namespace tarvik_test;

struct Pg {
  explicit Pg(const PgTestServer& s)
      : c(PQconnectdb(s.conninfo("user=tester dbname=shop sslmode=disable password=" + s.shop_secret()).c_str())) {}
  ~Pg() { PQfinish(c); }
  // "status|value of the first cell" or "status|sqlstate"
  std::string run(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    std::string out = outcome(r);
    PQclear(r);
    return out;
  }
  static std::string outcome(PGresult* r) {
    const auto st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK) return PQntuples(r) ? PQgetvalue(r, 0, 0) : "<no rows>";
    if (st == PGRES_COMMAND_OK) return PQcmdStatus(r);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return std::string("error ") + (code ? code : "?");
  }
  PGconn* c;
};

std::string psql(const PgTestServer& s, const std::string& args) {
  const std::string cmd = "PGPASSWORD='" + s.shop_secret() + "' psql -X -A -t -q 'host=127.0.0.1 port=" +
                          std::to_string(s.port()) + " user=tester dbname=shop sslmode=disable' " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PgWithSql : public ::testing::Test {
 protected:
  PgTestServer server{{.tx_idle = std::chrono::seconds(60), .tls = nullptr, .real_sql = true}};
};

TEST_F(PgWithSql, SimpleQueriesAndTransactionStates) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE items (id int PRIMARY KEY, name text NOT NULL)"), "CREATE TABLE");
  EXPECT_EQ(pg.run("INSERT INTO items VALUES (1, 'one'), (2, 'two')"), "INSERT 0 2");
  EXPECT_EQ(pg.run("SELECT name FROM items WHERE id = 2"), "two");
  // A syntax error anywhere in the text runs nothing of it.
  EXPECT_EQ(pg.run("INSERT INTO items VALUES (3, 'three'); SELEC 1"), "error 42601");
  EXPECT_EQ(pg.run("SELECT count(*) FROM items"), "2");

  EXPECT_EQ(pg.run("BEGIN; INSERT INTO items VALUES (1, 'again'); INSERT INTO items VALUES (4, 'four')"),
            "error 23505");
  EXPECT_EQ(PQtransactionStatus(pg.c), PQTRANS_INERROR);
  EXPECT_EQ(pg.run("SELECT 1"), "error 25P02");
  EXPECT_EQ(pg.run("ROLLBACK"), "ROLLBACK");
  EXPECT_EQ(pg.run("SELECT count(*) FROM items"), "2");

  EXPECT_EQ(pg.run("BEGIN; INSERT INTO items VALUES (5, 'five'); SAVEPOINT a"), "SAVEPOINT");
  EXPECT_EQ(pg.run("INSERT INTO items VALUES (5, 'dup')"), "error 23505");
  EXPECT_EQ(pg.run("ROLLBACK TO SAVEPOINT a"), "ROLLBACK");
  EXPECT_EQ(PQtransactionStatus(pg.c), PQTRANS_INTRANS);
  EXPECT_EQ(pg.run("COMMIT"), "COMMIT");
  EXPECT_EQ(pg.run("SELECT name FROM items WHERE id = 5"), "five");
}

TEST_F(PgWithSql, BoundParametersTextAndBinary) {
  Pg pg(server);
  ASSERT_EQ(pg.run("CREATE TABLE m (id int PRIMARY KEY, x float, flag bool, note text)"), "CREATE TABLE");
  // float8 2.5, int4 7 and bool true in their binary forms, read by their declared types.
  const std::string f8("\x40\x04\x00\x00\x00\x00\x00\x00", 8), i4("\x00\x00\x00\x07", 4), b("\x01", 1);
  const char* values[] = {i4.data(), f8.data(), b.data(), "hi"};
  const int lens[] = {4, 8, 1, 2};
  const int formats[] = {1, 1, 1, 0};
  const Oid types[] = {23, 701, 16, 25};
  PGresult* r = PQexecParams(pg.c, "INSERT INTO m VALUES ($1, $2, $3, $4)", 4, types, values, lens, formats, 0);
  EXPECT_EQ(Pg::outcome(r), "INSERT 0 1");
  PQclear(r);
  EXPECT_EQ(pg.run("SELECT x FROM m WHERE id = 7 AND flag AND note = 'hi'"), "2.5");

  r = PQprepare(pg.c, "ins", "INSERT INTO m (id, note) VALUES ($1, $2)", 2, nullptr);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  for (const char* id : {"8", "9"}) {
    const char* p[] = {id, "n"};
    r = PQexecPrepared(pg.c, "ins", 2, p, nullptr, nullptr, 0);
    EXPECT_EQ(Pg::outcome(r), "INSERT 0 1");
    PQclear(r);
  }
  const char* key[] = {"9"};
  r = PQexecParams(pg.c, "SELECT id, note FROM m WHERE id = $1", 1, nullptr, key, nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "n");
  EXPECT_EQ(PQftype(r, 0), 23u);
  PQclear(r);
}

// The parameters of a prepared statement are its $n, not "$n" written in a string or a comment.
TEST_F(PgWithSql, ParseCountsTheParametersOfTheStatement) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  struct Case {
    const char* text;
    int parameters;
  };
  for (const Case& k : {Case{"SELECT '$3' AS a, $1::int AS b -- $5", 1}, Case{"SELECT /* $9 */ $2::text, $1::text", 2},
                        Case{"SELECT 'a$1'", 0}}) {
    PGresult* p = PQprepare(pg.c, "", k.text, 0, nullptr);
    ASSERT_EQ(PQresultStatus(p), PGRES_COMMAND_OK) << k.text << ": " << PQresultErrorMessage(p);
    PQclear(p);
    PGresult* d = PQdescribePrepared(pg.c, "");
    EXPECT_EQ(PQnparams(d), k.parameters) << k.text;
    PQclear(d);
  }
  PGresult* p = PQprepare(pg.c, "q", "SELECT '$3' AS a, $1::int AS b -- $5", 0, nullptr);
  PQclear(p);
  const char* values[] = {"7"};
  PGresult* r = PQexecPrepared(pg.c, "q", 1, values, nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "$3");
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "7");
  PQclear(r);
}

TEST_F(PgWithSql, PsqlRunsScriptsAndReportsErrors) {
  EXPECT_EQ(psql(server, "-c 'select 1; select 2'"), "1\n2\n");
  const std::string failed = psql(server, "-c 'select nothing_here'");
  EXPECT_NE(failed.find("ERROR:"), std::string::npos) << failed;
  EXPECT_EQ(psql(server, "-v ON_ERROR_STOP=1 -c 'CREATE TABLE t (a int)' -c 'INSERT INTO t VALUES (1), (2)' "
                         "-c 'SELECT sum(a) FROM t'"),
            "3\n");
}

}  // namespace
