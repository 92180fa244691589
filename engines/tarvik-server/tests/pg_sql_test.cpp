// Real clients over the SQL statement layer: libpq's simple and extended query, and psql.

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "access/key_admin.hpp"
#include "pg_test_server.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-storage/key_store.hpp"

namespace {

using namespace tarvik_test;

struct Pg {
  explicit Pg(const PgTestServer& s) : Pg(s, s.shop_secret()) {}
  Pg(const PgTestServer& s, const std::string& password)
      : c(PQconnectdb(s.conninfo("user=tester dbname=shop sslmode=disable password=" + password).c_str())) {}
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

// Revoking a key ends the connections that logged in with it at their next statement; the
// connections of the other keys go on.
// An answer a client has not read yet is still in the server's memory, and counts against the
// memory all statements share until it is out: a statement that would fit alone is refused
// while a slow client holds a large answer, and runs once that answer is read.
TEST_F(PgWithSql, AnAnswerOnItsWayToAClientCountsInTheSharedMemoryLimit) {
  struct Limits {
    std::size_t per_statement = tarvik::core::statement_memory_limit();
    std::size_t all = tarvik::core::all_statements_memory_limit();
    ~Limits() { tarvik::core::set_statement_memory_limits(per_statement, all); }
  } restored;
  tarvik::core::set_statement_memory_limits(std::size_t{40} << 20, std::size_t{48} << 20);
  Pg pg(server);
  const std::string second = "SELECT count(*) FROM (SELECT repeat('y', 1000) AS v FROM generate_series(1, 12000) "
                             "ORDER BY v) AS s";
  EXPECT_EQ(pg.run(second), "12000");

  RawPgClient slow(server.port());
  ASSERT_TRUE(slow.log_in("shop", server.shop_secret()));
  slow.send(typed_message('Q', cstr("SELECT repeat('x', 1000) FROM generate_series(1, 20000)")));
  // Its RowDescription comes once the statement has ended and its answer is being written.
  auto first = slow.read_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, 'T');
  EXPECT_EQ(pg.run(second), "error 53200");

  std::size_t rows = 0;
  for (auto m = slow.read_message(); m && m->type != 'Z'; m = slow.read_message()) rows += m->type == 'D';
  EXPECT_EQ(rows, 20000u);
  EXPECT_EQ(pg.run(second), "12000");
}

TEST_F(PgWithSql, ARevokedKeyEndsTheConnectionsThatLoggedInWithIt) {
  tarvik::Principal admin;
  admin.admin = true;
  admin.role = "admin";
  auto db = server.engine().database("shop");
  ASSERT_TRUE(db);
  auto second = server.engine().create_database_key(admin, "shop", tarvik::admin_identity("second"));
  ASSERT_TRUE(second);
  Pg kept(server);
  Pg revoked(server, second->secret);
  Pg server_admin(server, server.admin_secret());
  for (Pg* pg : {&kept, &revoked, &server_admin}) {
    ASSERT_EQ(PQstatus(pg->c), CONNECTION_OK) << PQerrorMessage(pg->c);
    EXPECT_EQ(pg->run("SELECT 1"), "1");
  }

  ASSERT_TRUE(tarvik::server::revoke_key(**db, admin, second->key.id));
  EXPECT_NE(revoked.run("SELECT 1"), "1");
  EXPECT_NE(std::string(PQerrorMessage(revoked.c)).find("the key it logged in with was revoked"), std::string::npos)
      << PQerrorMessage(revoked.c);
  EXPECT_EQ(PQstatus(revoked.c), CONNECTION_BAD);
  EXPECT_EQ(kept.run("SELECT 1"), "1");
  EXPECT_EQ(server_admin.run("SELECT 1"), "1");
}

TEST_F(PgWithSql, AReadOnlyTransactionRefusesWrites) {
  Pg pg(server);
  ASSERT_EQ(pg.run("CREATE TABLE ro (id int PRIMARY KEY)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO ro VALUES (1)"), "INSERT 0 1");
  struct Case {
    std::string begin, write, command;
  };
  const Case cases[] = {
      {"BEGIN READ ONLY", "INSERT INTO ro VALUES (2)", "INSERT"},
      {"START TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY", "UPDATE ro SET id = 3", "UPDATE"},
      {"begin transaction read write, read only", "DELETE FROM ro", "DELETE"},
      {"BEGIN READ ONLY", "CREATE TABLE ro2 (a int)", "CREATE TABLE"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(pg.run(c.begin), "BEGIN") << c.begin;
    EXPECT_EQ(pg.run("SELECT count(*) FROM ro"), "1") << c.begin;  // reads go on
    PGresult* r = PQexec(pg.c, c.write.c_str());
    EXPECT_EQ(Pg::outcome(r), "error 25006") << c.write;
    EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY),
                 ("cannot execute " + c.command + " in a read-only transaction").c_str());
    PQclear(r);
    EXPECT_EQ(pg.run("SELECT 1"), "error 25P02");  // the transaction failed
    EXPECT_EQ(pg.run("COMMIT"), "error 25P02");
  }
  EXPECT_EQ(pg.run("SELECT count(*) FROM ro WHERE id = 1"), "1");
  EXPECT_EQ(pg.run("SELECT count(*) FROM ro"), "1");
  EXPECT_EQ(pg.run("SELECT count(*) FROM ro2"), "error 42P01");
  // READ WRITE, a later READ WRITE and a plain BEGIN write as before.
  for (const char* begin : {"BEGIN READ WRITE", "BEGIN READ ONLY, READ WRITE", "BEGIN"}) {
    ASSERT_EQ(pg.run(begin), "BEGIN") << begin;
    EXPECT_EQ(pg.run("INSERT INTO ro VALUES (9)"), "INSERT 0 1") << begin;
    EXPECT_EQ(pg.run("ROLLBACK"), "ROLLBACK");
  }
  ASSERT_EQ(pg.run("BEGIN READ WRITE"), "BEGIN");
  EXPECT_EQ(pg.run("INSERT INTO ro VALUES (5)"), "INSERT 0 1");
  EXPECT_EQ(pg.run("COMMIT"), "COMMIT");
  EXPECT_EQ(pg.run("SELECT count(*) FROM ro"), "2");
}

// The session's default access mode, as psycopg's read_only and JDBC's setReadOnly set it:
// every later BEGIN and every statement outside one is read-only until READ WRITE is named
// for one transaction or the default is set back. Each step: a statement and its outcome
// ("error" and the SQLSTATE, the command tag, or the first cell), in one session.
TEST_F(PgWithSql, TheSessionsDefaultAccessModeHoldsForEveryTransaction) {
  // libpq asks a server that does not announce its mode before it takes it as one that writes.
  PGconn* rw = PQconnectdb(
      server.conninfo("user=tester dbname=shop sslmode=disable target_session_attrs=read-write password=" +
                      server.shop_secret())
          .c_str());
  EXPECT_EQ(PQstatus(rw), CONNECTION_OK) << PQerrorMessage(rw);
  PQfinish(rw);

  Pg pg(server);
  ASSERT_EQ(pg.run("CREATE TABLE rd (id int PRIMARY KEY)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("CREATE FUNCTION f_ins(i int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN INSERT INTO rd VALUES (i); "
                   "RETURN i; END $$"),
            "CREATE FUNCTION");
  ASSERT_EQ(pg.run("CREATE FUNCTION f_read() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN (SELECT count(*) FROM rd); "
                   "END $$"),
            "CREATE FUNCTION");
  ASSERT_EQ(pg.run("CREATE PROCEDURE p_ins(i int) LANGUAGE plpgsql AS $$ BEGIN INSERT INTO rd VALUES (i); END $$"),
            "CREATE PROCEDURE");
  const std::pair<const char*, const char*> steps[] = {
      {"SHOW transaction_read_only", "off"},
      {"SHOW default_transaction_read_only", "off"},
      {"SHOW server_version_num", "160000"},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", "SET"},
      {"SHOW default_transaction_read_only", "on"},
      {"SHOW transaction_read_only", "on"},
      // Outside a transaction: writes refused, whatever makes them; reads go on.
      {"INSERT INTO rd VALUES (1)", "error 25006"},
      {"SELECT f_ins(2)", "error 25006"},
      {"CALL p_ins(3)", "error 25006"},
      {"DO $$ BEGIN INSERT INTO rd VALUES (4); END $$", "error 25006"},
      {"CREATE TABLE rd2 (a int)", "error 25006"},
      {"SELECT f_read()", "0"},
      {"BEGIN", "BEGIN"},
      {"SHOW transaction_read_only", "on"},
      {"INSERT INTO rd VALUES (5)", "error 25006"},
      {"ROLLBACK", "ROLLBACK"},
      // READ WRITE named for one transaction.
      {"BEGIN READ WRITE", "BEGIN"},
      {"SHOW transaction_read_only", "off"},
      {"INSERT INTO rd VALUES (6)", "INSERT 0 1"},
      {"COMMIT", "COMMIT"},
      {"BEGIN", "BEGIN"},
      {"SET TRANSACTION READ WRITE", "SET"},
      {"SELECT f_ins(7)", "7"},
      {"COMMIT", "COMMIT"},
      {"INSERT INTO rd VALUES (8)", "error 25006"},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "SET"},
      {"INSERT INTO rd VALUES (9)", "INSERT 0 1"},
      // The setting's own spellings, and the ways back to its default.
      {"SET default_transaction_read_only = on", "SET"},
      {"DELETE FROM rd", "error 25006"},
      {"BEGIN READ WRITE", "BEGIN"},
      {"SHOW transaction_read_only", "off"},  // the open transaction keeps its own mode
      {"SHOW default_transaction_read_only", "on"},
      {"ROLLBACK", "ROLLBACK"},
      {"RESET default_transaction_read_only", "RESET"},
      {"INSERT INTO rd VALUES (10)", "INSERT 0 1"},
      {"SET default_transaction_read_only TO true", "SET"},
      {"UPDATE rd SET id = id", "error 25006"},
      {"SET default_transaction_read_only = DEFAULT", "SET"},
      {"INSERT INTO rd VALUES (11)", "INSERT 0 1"},
      {"SET default_transaction_read_only = 'maybe'", "error 22023"},
      {"SET default_transaction_read_only = yes, no", "error 22023"},
      {"SET default_transaction_read_only = 'of'", "SET"},
      {"SHOW default_transaction_read_only", "off"},
      {"SET LOCAL default_transaction_read_only = on", "SET"},  // lasts no longer than its transaction
      {"INSERT INTO rd VALUES (12)", "INSERT 0 1"},
      {"SET default_transaction_read_only = 1", "SET"},
      {"RESET ALL", "RESET"},
      {"INSERT INTO rd VALUES (13)", "INSERT 0 1"},
      {"SET default_transaction_read_only = 't'", "SET"},
      {"DISCARD ALL", "DISCARD ALL"},
      {"INSERT INTO rd VALUES (14)", "INSERT 0 1"},
  };
  for (const auto& [sql, outcome] : steps) EXPECT_EQ(pg.run(sql), outcome) << sql;
  EXPECT_EQ(pg.run("SELECT string_agg(id::text, ',' ORDER BY id) FROM rd"), "6,7,9,10,11,12,13,14");

  ASSERT_EQ(pg.run("SET default_transaction_read_only = on"), "SET");
  PGresult* r = PQexec(pg.c, "INSERT INTO rd VALUES (20)");
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY), "cannot execute INSERT in a read-only transaction");
  PQclear(r);
  EXPECT_EQ(PQtransactionStatus(pg.c), PQTRANS_IDLE);
}

// Text that is not UTF-8 is refused with 22021, as a query and as a parameter; the session
// goes on, and inside a transaction the error fails it as any other does.
TEST_F(PgWithSql, InvalidUtf8IsRefusedNotReplaced) {
  Pg pg(server);
  ASSERT_EQ(pg.run("CREATE TABLE u (id int PRIMARY KEY, t text)"), "CREATE TABLE");
  PGresult* r = PQexec(pg.c, "SELECT 'a\xff" "b'");
  EXPECT_EQ(Pg::outcome(r), "error 22021");
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY), "invalid byte sequence for encoding \"UTF8\": 0xff");
  PQclear(r);
  EXPECT_EQ(pg.run("SELECT 'still here'"), "still here");

  // The same text through Parse, and a text parameter.
  r = PQprepare(pg.c, "", "SELECT 'a\xff" "b'", 0, nullptr);
  EXPECT_EQ(Pg::outcome(r), "error 22021");
  PQclear(r);
  const char* bad[] = {"1", "x\xff"};
  r = PQexecParams(pg.c, "INSERT INTO u (id, t) VALUES ($1, $2)", 2, nullptr, bad, nullptr, nullptr, 0);
  EXPECT_EQ(Pg::outcome(r), "error 22021");
  PQclear(r);
  EXPECT_EQ(pg.run("SELECT count(*) FROM u"), "0");

  ASSERT_EQ(pg.run("BEGIN"), "BEGIN");
  EXPECT_EQ(pg.run("INSERT INTO u (id, t) VALUES (4, 'ok')"), "INSERT 0 1");
  EXPECT_EQ(pg.run("SELECT 'a\xff" "b'"), "error 22021");
  EXPECT_EQ(PQtransactionStatus(pg.c), PQTRANS_INERROR);
  EXPECT_EQ(pg.run("COMMIT"), "error 25P02");
  EXPECT_EQ(pg.run("SELECT count(*) FROM u WHERE id = 4"), "0");
}

// A text value may hold a zero byte (a JSON text carries one); quoted in an error, it must not
// end the message's field and pass what follows for fields of the client's own. A text
// parameter with one is refused before it is read at all.
TEST_F(PgWithSql, AZeroByteInAValueCannotForgeErrorFields) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  const std::string value("1\0C00000\0Mall is well", 21);
  const char* values[] = {value.data()};
  const int lens[] = {static_cast<int>(value.size())};
  const int formats[] = {1};
  const Oid types[] = {25};
  PGresult* r = PQexecParams(pg.c, "SELECT $1::int", 1, types, values, lens, formats, 0);
  EXPECT_EQ(Pg::outcome(r), "error 22021");
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY), "invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_EQ(PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED), std::string("ERROR"));
  PQclear(r);
  // A JSON string may hold one, and is refused before it becomes a text an error could quote.
  r = PQexec(pg.c, R"(SELECT ('{"a": "2\u0000C00000"}'::json ->> 'a')::int)");
  EXPECT_EQ(Pg::outcome(r), "error 22P05");
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY), "unsupported Unicode escape sequence");
  PQclear(r);
  EXPECT_EQ(pg.run("SELECT 'still here'"), "still here");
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

namespace {

std::string parse_message(const std::string& name, const std::string& text) {
  return typed_message('P', cstr(name) + cstr(text) + be16(0));
}
const std::string bind_unnamed = typed_message('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0));
const std::string describe_portal = typed_message('D', "P" + cstr(""));
const std::string execute_portal = typed_message('E', cstr("") + be32(0));
const std::string sync_message = typed_message('S', "");

// A RowDescription's column names and type OIDs, "name:oid" each.
std::vector<std::string> described(const std::string& body) {
  std::vector<std::string> out;
  const auto count = static_cast<std::size_t>((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]));
  std::size_t at = 2;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = body.find('\0', at);
    std::string name = body.substr(at, end - at);
    at = end + 1 + 4 + 2;  // table OID and column number
    const auto* oid = reinterpret_cast<const unsigned char*>(body.data() + at);
    out.push_back(name + ":" + std::to_string((oid[0] << 24) | (oid[1] << 16) | (oid[2] << 8) | oid[3]));
    at += 4 + 2 + 4 + 2;
  }
  return out;
}

}  // namespace

// Describe answers a SELECT of plain columns from its parse and the table's definition: a
// read that would fail does not run before Execute. Columns that only a run tells are still
// learnt by running the portal at Describe.
TEST_F(PgWithSql, DescribeAnswersPlainColumnsWithoutRunning) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE d (id int PRIMARY KEY, name text, big bigint)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO d VALUES (0, 'zero', 1)"), "INSERT 0 1");
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));

  const std::string failing = "SELECT name, id AS n FROM d WHERE 1 / id = 1";
  raw.send(parse_message("", failing) + bind_unnamed + describe_portal + execute_portal + sync_message);
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].type, 'T');
  EXPECT_EQ(described(got[2].body), (std::vector<std::string>{"name:25", "n:23"}));
  EXPECT_EQ(got[3].type, 'E');
  EXPECT_EQ(error_field(got[3].body, 'C'), "22012");

  raw.send(parse_message("s", failing) + typed_message('D', "S" + cstr("s")) + sync_message);
  got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].type, 't');
  ASSERT_EQ(got[2].type, 'T');
  EXPECT_EQ(described(got[2].body), (std::vector<std::string>{"name:25", "n:23"}));

  // A computed column and a 64-bit column are typed by their values; a write without
  // RETURNING answers no rows and runs at Execute alone.
  for (const char* text : {"SELECT 1 / id FROM d", "SELECT big FROM d WHERE 1 / id = 1"}) {
    raw.send(parse_message("", text) + bind_unnamed + describe_portal + execute_portal + sync_message);
    EXPECT_EQ(raw.kinds_until_ready(), "12EZ") << text;
  }
  raw.send(parse_message("", "INSERT INTO d VALUES (1, 'one', 2)") + bind_unnamed + describe_portal + execute_portal +
           sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "12nCZ");
  EXPECT_EQ(pg.run("SELECT count(*) FROM d"), "2");
}

// A write reaches the commit queue once, whether sent as a simple or an extended query, and a
// query commits nothing.
TEST_F(PgWithSql, AWriteReachesTheCommitQueueOnce) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE w (id int PRIMARY KEY, v int)"), "CREATE TABLE");
  auto db = server.engine().database("shop");
  ASSERT_TRUE(db);
  tarvik::core::CommitQueue& queue = tarvik::core::commit_queue(**db);
  std::uint64_t before = queue.commit_requests.load();
  EXPECT_EQ(pg.run("INSERT INTO w VALUES (1, 1)"), "INSERT 0 1");
  EXPECT_EQ(queue.commit_requests.load(), before + 1);
  const char* key[] = {"1"};
  PGresult* r = PQexecParams(pg.c, "UPDATE w SET v = v + 1 WHERE id = $1", 1, nullptr, key, nullptr, nullptr, 0);
  EXPECT_EQ(Pg::outcome(r), "UPDATE 1");
  PQclear(r);
  EXPECT_EQ(queue.commit_requests.load(), before + 2);
  r = PQexecParams(pg.c, "SELECT v FROM w WHERE id = $1", 1, nullptr, key, nullptr, nullptr, 0);
  EXPECT_EQ(Pg::outcome(r), "2");
  PQclear(r);
  EXPECT_EQ(pg.run("SELECT v FROM w WHERE id = 1"), "2");
  EXPECT_EQ(queue.commit_requests.load(), before + 2);
}

namespace {

// A client that described a prepared statement reads the rows of its later runs by that
// description; once the table's columns change, binding it is refused until it is described
// again, while a statement never described simply answers the new shape.
TEST_F(PgWithSql, APreparedStatementKeepsTheShapeItWasDescribedWith) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE sh (id int PRIMARY KEY, name text)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO sh VALUES (1, 'one')"), "INSERT 0 1");
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const std::string describe_s = typed_message('D', "S" + cstr("s"));
  const std::string bind_s = typed_message('B', cstr("") + cstr("s") + be16(0) + be16(0) + be16(0));
  raw.send(parse_message("s", "SELECT * FROM sh") + describe_s + sync_message);
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 4u);
  ASSERT_EQ(got[2].type, 'T');
  EXPECT_EQ(described(got[2].body), (std::vector<std::string>{"id:23", "name:25"}));
  raw.send(parse_message("u", "SELECT * FROM sh") + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "1Z");

  // Dropped and made again with the same columns: the description still holds.
  ASSERT_EQ(pg.run("DROP TABLE sh"), "DROP TABLE");
  ASSERT_EQ(pg.run("CREATE TABLE sh (id int PRIMARY KEY, name text)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO sh VALUES (1, 'one')"), "INSERT 0 1");
  raw.send(bind_s + execute_portal + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "2DCZ");

  for (const char* change : {"ALTER TABLE sh ADD COLUMN extra int", "ALTER TABLE sh DROP COLUMN name"}) {
    ASSERT_EQ(pg.run(change), "ALTER TABLE");
    raw.send(bind_s + execute_portal + sync_message);
    got = raw.read_until_ready();
    ASSERT_EQ(got.size(), 2u) << change;
    EXPECT_EQ(error_field(got[0].body, 'C'), "0A000") << change;
    EXPECT_EQ(error_field(got[0].body, 'M'), "cached plan must not change result type");
  }
  // Inside a transaction too, by the transaction's own view of the table.
  ASSERT_EQ(pg.run("ALTER TABLE sh DROP COLUMN extra"), "ALTER TABLE");
  ASSERT_EQ(pg.run("ALTER TABLE sh ADD COLUMN name text"), "ALTER TABLE");
  raw.send(typed_message('Q', cstr("BEGIN")));
  EXPECT_EQ(raw.kinds_until_ready(), "CZ");
  raw.send(typed_message('Q', cstr("ALTER TABLE sh ADD COLUMN late int")));
  EXPECT_EQ(raw.kinds_until_ready(), "CZ");
  raw.send(bind_s + execute_portal + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "EZ");
  raw.send(typed_message('Q', cstr("ROLLBACK")));
  EXPECT_EQ(raw.kinds_until_ready(), "CZ");
  raw.send(bind_s + execute_portal + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "2DCZ");

  // Described again, it binds with the new shape; the statement never described follows the
  // table without a word.
  ASSERT_EQ(pg.run("ALTER TABLE sh ADD COLUMN extra int"), "ALTER TABLE");
  raw.send(describe_s + bind_s + execute_portal + sync_message);
  got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(described(got[1].body), (std::vector<std::string>{"id:23", "name:25", "extra:23"}));
  EXPECT_EQ(got[3].type, 'D');
  raw.send(typed_message('B', cstr("") + cstr("u") + be16(0) + be16(0) + be16(0)) + describe_portal + execute_portal +
           sync_message);
  got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(described(got[1].body), (std::vector<std::string>{"id:23", "name:25", "extra:23"}));
}

}  // namespace

namespace {

// A table replaced by a view under its name: the view's shape is known only by a run, so Bind
// cannot compare it with the shape the client was told. The run's rows are held to that shape
// instead; those of another shape are refused, never sent under the old description.
TEST_F(PgWithSql, RowsOfAShapeOnlyARunTellsAreHeldToTheDescribedOne) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE rv (id int PRIMARY KEY, name text, n int)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO rv VALUES (1, 'one', 10)"), "INSERT 0 1");
  ASSERT_EQ(pg.run("CREATE TABLE base (id int PRIMARY KEY, n int, name text, extra text)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO base VALUES (1, 10, 'one', 'x')"), "INSERT 0 1");
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const std::string bind_s = typed_message('B', cstr("") + cstr("s") + be16(0) + be16(0) + be16(0));
  raw.send(parse_message("s", "SELECT * FROM rv") + typed_message('D', "S" + cstr("s")) + sync_message);
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(described(got[2].body), (std::vector<std::string>{"id:23", "name:25", "n:23"}));

  struct Case {
    const char* view;
    std::string kinds;  // of the answer to Bind, Execute and Sync
  };
  for (const Case& c : {Case{"CREATE VIEW rv AS SELECT id, n, name, extra FROM base", "2EZ"},
                        Case{"CREATE VIEW rv AS SELECT id, name, n FROM base", "2DCZ"}}) {
    ASSERT_EQ(pg.run("DROP VIEW IF EXISTS rv"), "DROP VIEW");
    ASSERT_EQ(pg.run("DROP TABLE IF EXISTS rv"), "DROP TABLE");
    ASSERT_EQ(pg.run(c.view), "CREATE VIEW");
    raw.send(bind_s + execute_portal + sync_message);
    got = raw.read_until_ready();
    std::string kinds;
    for (const auto& m : got) kinds += m.type;
    EXPECT_EQ(kinds, c.kinds) << c.view;
    if (kinds == "2EZ") {
      EXPECT_EQ(error_field(got[1].body, 'C'), "0A000") << c.view;
      EXPECT_EQ(error_field(got[1].body, 'M'), "cached plan must not change result type");
    }
  }
  // Described again, the portal answers the view's own shape.
  ASSERT_EQ(pg.run("DROP VIEW rv"), "DROP VIEW");
  ASSERT_EQ(pg.run("CREATE VIEW rv AS SELECT id, n, name, extra FROM base"), "CREATE VIEW");
  raw.send(bind_s + describe_portal + execute_portal + sync_message);
  got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(described(got[1].body), (std::vector<std::string>{"id:23", "n:23", "name:25", "extra:25"}));
  EXPECT_EQ(got[2].type, 'D');
}

// A client that declared its parameters' types at Parse holds to them: JDBC fails a batch
// whose statement is described with other types than it declared.
TEST_F(PgWithSql, DescribeKeepsTheParameterTypesParseDeclared) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE pt (id bigint PRIMARY KEY, name text)"), "CREATE TABLE");
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  raw.send(typed_message('P', cstr("ins") + cstr("INSERT INTO pt VALUES ($1, $2)") + be16(2) + be32(20) + be32(0)) +
           typed_message('D', "S" + cstr("ins")) + sync_message);
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 4u);
  ASSERT_EQ(got[1].type, 't');
  EXPECT_EQ(got[1].body, be16(2) + be32(20) + be32(25));
  raw.send(typed_message('B', cstr("") + cstr("ins") + be16(0) + be16(2) + be32(1) + "7" + be32(3) + "one" + be16(0)) +
           execute_portal + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "2CZ");
  EXPECT_EQ(pg.run("SELECT name FROM pt WHERE id = 7"), "one");
}

// Drivers send a decimal as text declared numeric (psycopg 3 does for every Decimal). One with
// more places than a numeric holds is stored rounded, and the client hears of it as it does for
// the same number written in the SQL; a parameter that fits says nothing.
TEST_F(PgWithSql, ARoundedNumericParameterIsNamedToTheClient) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  std::vector<std::string> notices;
  PQsetNoticeReceiver(
      pg.c,
      [](void* into, const PGresult* r) {
        const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
        const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        static_cast<std::vector<std::string>*>(into)->push_back(std::string(severity ? severity : "?") + " " +
                                                                (message ? message : "?"));
      },
      &notices);
  ASSERT_EQ(pg.run("CREATE TABLE money (id int PRIMARY KEY, amount numeric)"), "CREATE TABLE");
  const Oid types[] = {23, 1700};
  struct Case {
    const char* id;
    const char* amount;
    const char* stored;
    bool named;
  };
  const Case cases[] = {
      {"1", "0.1234567890123456789012", "0.123456789012345679", true},
      {"2", "1E-30", "0", true},
      {"3", "2.50", "2.5", false},
  };
  for (const Case& c : cases) {
    notices.clear();
    const char* values[] = {c.id, c.amount};
    PGresult* r = PQexecParams(pg.c, "INSERT INTO money VALUES ($1, $2)", 2, types, values, nullptr, nullptr, 0);
    EXPECT_EQ(Pg::outcome(r), "INSERT 0 1") << c.amount;
    PQclear(r);
    EXPECT_EQ(pg.run(std::string("SELECT amount FROM money WHERE id = ") + c.id), c.stored);
    if (!c.named) {
      EXPECT_TRUE(notices.empty()) << c.amount << ": " << notices.front();
      continue;
    }
    ASSERT_EQ(notices.size(), 1u) << c.amount;
    EXPECT_TRUE(notices[0].starts_with("WARNING the parameter $2")) << notices[0];
    EXPECT_NE(notices[0].find(c.amount), std::string::npos) << notices[0];
    EXPECT_TRUE(notices[0].ends_with("it is taken as " + std::string(c.stored))) << notices[0];
  }
  // A query answers the parameter as it took it, with the same word.
  notices.clear();
  const Oid numeric[] = {1700};
  const char* tiny[] = {"1E-30"};
  PGresult* r = PQexecParams(pg.c, "SELECT $1", 1, numeric, tiny, nullptr, nullptr, 0);
  EXPECT_EQ(Pg::outcome(r), "0");
  PQclear(r);
  EXPECT_EQ(notices.size(), 1u);
}

// Statements that change nothing stored are refused or answered at once, while another
// session's transaction holds the writer slot: psycopg 2 closes a named cursor with CLOSE after
// a failure, and SQLAlchemy's stream_results declares one, and neither may wait for a writer
// that can keep its transaction open for as long as it likes.
TEST_F(PgWithSql, StatementsThatStoreNothingDoNotWaitForTheWriter) {
  Pg holder(server);
  ASSERT_EQ(PQstatus(holder.c), CONNECTION_OK) << PQerrorMessage(holder.c);
  ASSERT_EQ(holder.run("BEGIN"), "BEGIN");
  ASSERT_EQ(holder.run("SELECT 1"), "1");
  Pg other(server);
  ASSERT_EQ(PQstatus(other.c), CONNECTION_OK) << PQerrorMessage(other.c);
  // The answer, or none when it has not come in the time: the holder's transaction is still
  // open then, and only its end would let a queued statement go on.
  auto answer_while_held = [&](const std::string& sql) -> std::optional<std::string> {
    if (!PQsendQuery(other.c, sql.c_str())) return "send failed";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (PQisBusy(other.c)) {
      pollfd p{PQsocket(other.c), POLLIN, 0};
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      ::poll(&p, 1, 100);
      if (!PQconsumeInput(other.c)) return "connection lost";
    }
    std::string out;
    while (PGresult* r = PQgetResult(other.c)) {
      out = Pg::outcome(r);
      PQclear(r);
    }
    return out;
  };
  for (const char* sql : {"DECLARE c CURSOR FOR SELECT 1", "FETCH 1 FROM c", "CLOSE c", "NOTIFY chan"}) {
    auto got = answer_while_held(sql);
    if (!got) {
      ADD_FAILURE() << sql << " waited for the other transaction";
      holder.run("ROLLBACK");  // lets it go on, so that its answer is read before the next
      while (PGresult* r = PQgetResult(other.c)) PQclear(r);
      ASSERT_EQ(holder.run("BEGIN"), "BEGIN");
      continue;
    }
    EXPECT_EQ(*got, "error 0A000") << sql;
  }
  EXPECT_EQ(holder.run("ROLLBACK"), "ROLLBACK");
}

// Rows always leave as text. A client that asked Bind for binary columns reads them as text
// once Describe of the portal told it so; one that was not told would take the text's bytes
// for binary values (the text "1234" of an int4 read as 825373492), so its Execute is refused,
// before the statement runs when its shape is known.
TEST_F(PgWithSql, BinaryResultsAreRefusedUnlessTheClientWasToldTheyComeAsText) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE bn (id int PRIMARY KEY, v int)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO bn VALUES (1, 1234)"), "INSERT 0 1");
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  // Result formats: none, one for every column, or one for each.
  const auto bind = [](const std::string& statement, const std::string& results) {
    return typed_message('B', cstr("") + cstr(statement) + be16(0) + be16(0) + results);
  };
  const std::string all_binary = be16(1) + be16(1);
  const std::string text_then_binary = be16(2) + be16(0) + be16(1);
  const std::string all_text = be16(1) + be16(0);
  raw.send(parse_message("q", "SELECT id, v FROM bn") + typed_message('D', "S" + cstr("q")) + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "1tTZ");
  for (const std::string& results : {all_binary, text_then_binary}) {
    raw.send(bind("q", results) + execute_portal + sync_message);
    auto got = raw.read_until_ready();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].type, 'E');
    EXPECT_EQ(error_field(got[1].body, 'C'), "0A000");
    EXPECT_EQ(error_field(got[1].body, 'M'),
              "results in binary format are not supported: ask for text results (with JDBC, binaryTransfer=false)");
  }
  // Told by the portal's description, the client reads text; formats of text go as before.
  raw.send(bind("q", all_binary) + describe_portal + execute_portal + sync_message);
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].type, 'T');
  EXPECT_EQ(got[2].body, be16(2) + be32(1) + "1" + be32(4) + "1234");
  raw.send(bind("q", all_text) + execute_portal + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "2DCZ");
  // A shape only a run tells: a query runs and is refused; a write is refused before it runs.
  raw.send(parse_message("", "SELECT count(*) FROM bn") + bind("", all_binary) + execute_portal + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "12EZ");
  raw.send(parse_message("", "INSERT INTO bn VALUES (2, 5) RETURNING v") + bind("", all_binary) + execute_portal +
           sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "12EZ");
  EXPECT_EQ(pg.run("SELECT count(*) FROM bn"), "1");
  // A text that does not parse answers its own error, not a refusal of the formats asked.
  raw.send(parse_message("", "SELEC id FROM bn") + bind("", all_binary) + execute_portal + sync_message);
  got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(error_field(got[2].body, 'C'), "42601");
  // Text is its own binary form; a statement without rows takes any formats.
  raw.send(parse_message("", "SELECT 'n' || v FROM bn") + bind("", all_binary) + execute_portal + sync_message);
  got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].body, be16(1) + be32(5) + "n1234");
  raw.send(parse_message("", "INSERT INTO bn VALUES (3, 5)") + bind("", all_binary) + execute_portal + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "12CZ");
  EXPECT_EQ(pg.run("SELECT count(*) FROM bn"), "2");
}

}  // namespace

namespace {

// A client that prepares with Describe of the statement alone (postgres.js: Parse, Describe,
// Bind, Execute, Sync) reads the rows by that description. Where the columns are known only by
// a run, the description announces none, and rows sent anyway would reach it without their
// columns: such an Execute is refused, before a write with RETURNING runs, and after a query
// that changed nothing runs, so that one that fails tells why; a statement that answers no
// rows, and one whose portal was described, go on as before.
TEST_F(PgWithSql, RowsADescriptionDidNotAnnounceAreRefused) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE ua (id int PRIMARY KEY, bal bigint)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO ua VALUES (1, 10)"), "INSERT 0 1");
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const std::string refused =
      "the columns of this statement are known only when it runs, and its description announced none: describe "
      "the portal before Execute, or send it as a simple query";
  struct Case {
    const char* text;
    const char* kinds;  // from ParseComplete to ReadyForQuery
    const char* error = "";
  };
  const Case cases[] = {
      {"SELECT count(*) FROM ua", "1tn2EZ", "0A000"},
      {"SELECT id, bal FROM ua WHERE id = 1", "1tn2EZ", "0A000"},
      {"INSERT INTO ua VALUES (2, 20) RETURNING id", "1tn2EZ", "0A000"},
      {"SHOW statement_timeout", "1tn2EZ", "0A000"},
      {"SELECT nocol FROM ua", "1tn2EZ", "42703"},
      {"SELECT id FROM ua", "1tT2DCZ"},
      {"UPDATE ua SET bal = bal + 1 WHERE id = 1", "1tn2CZ"},
      {"CREATE TABLE ub (id int)", "1tn2CZ"},
  };
  for (const Case& c : cases) {
    raw.send(parse_message("s", c.text) + typed_message('D', "S" + cstr("s")) +
             typed_message('B', cstr("") + cstr("s") + be16(0) + be16(0) + be16(0)) + execute_portal + sync_message);
    auto got = raw.read_until_ready();
    std::string kinds;
    for (const auto& m : got) kinds += m.type;
    EXPECT_EQ(kinds, c.kinds) << c.text;
    if (got.size() != 6 || got[4].type != 'E') continue;
    EXPECT_EQ(error_field(got[4].body, 'C'), c.error) << c.text;
    if (c.error == std::string("0A000")) EXPECT_EQ(error_field(got[4].body, 'M'), refused) << c.text;
  }
  EXPECT_EQ(pg.run("SELECT count(*) FROM ua"), "1");
  EXPECT_EQ(pg.run("SELECT bal FROM ua WHERE id = 1"), "11");
  // Described as a portal, the same statement sends its rows.
  raw.send(parse_message("c", "SELECT count(*) FROM ua") + typed_message('D', "S" + cstr("c")) +
           typed_message('B', cstr("") + cstr("c") + be16(0) + be16(0) + be16(0)) + describe_portal + execute_portal +
           sync_message);
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[2].type, 'n');
  EXPECT_EQ(got[4].type, 'T');
  EXPECT_EQ(got[5].body, be16(1) + be32(1) + "1");
}

}  // namespace

namespace {

// A Describe that runs its portal's statement starts that statement: the session's time limit
// counts from there, not from the statement before, however long ago that one began.
TEST_F(PgWithSql, AStatementRunAtDescribeHasItsOwnTimeLimit) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  raw.send(typed_message('Q', cstr("SET statement_timeout = 300")));
  ASSERT_EQ(raw.kinds_until_ready(), "CZ");
  raw.send(typed_message('Q', cstr("SELECT 1")));
  ASSERT_EQ(raw.kinds_until_ready(), "TDCZ");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  raw.send(parse_message("", "SELECT count(*) FROM generate_series(1, 200000)") + bind_unnamed + describe_portal +
           execute_portal + sync_message);
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[2].type, 'T');
  EXPECT_EQ(got[3].body, be16(1) + be32(6) + "200000");
  // The limit still holds for the statement the Describe runs.
  raw.send(parse_message("", "SELECT count(*) FROM generate_series(1, 1000000000)") + bind_unnamed +
           describe_portal + execute_portal + sync_message);
  got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(error_field(got[2].body, 'C'), "57014");
}

}  // namespace

namespace {

// application_name as the client named it at start-up, SET, SHOW and RESET as PostgreSQL's: a
// change is announced in a ParameterStatus before ReadyForQuery, also when the end of a
// transaction takes a SET LOCAL back; a value that ends as it was is not announced again.
TEST_F(PgWithSql, ApplicationNameChangesAreAnnounced) {
  RawPgClient raw(server.port());
  raw.send(startup_packet({{"user", "tester"}, {"database", "shop"}, {"application_name", "startapp"}}));
  ASSERT_EQ(raw.read_message().value().type, 'R');
  raw.send(typed_message('p', cstr(server.shop_secret())));
  ASSERT_EQ(raw.read_until_ready().back().type, 'Z');
  // The message kinds up to ReadyForQuery, then the application_name announced or shown.
  const auto answer = [&](const std::string& sql) {
    raw.send(typed_message('Q', cstr(sql)));
    std::string out;
    std::string value;
    for (const auto& m : raw.read_until_ready()) {
      out += m.type;
      if (m.type == 'S') value = m.body;
      if (m.type == 'D') value = m.body.substr(6);
    }
    return value.empty() ? out : out + " " + value;
  };
  const std::string announced = cstr("application_name");
  const std::pair<const char*, std::string> steps[] = {
      {"SHOW application_name", "TDCZ startapp"},
      {"SET application_name = 'x'", "CSZ " + announced + cstr("x")},
      {"SELECT current_setting('application_name')", "TDCZ x"},
      {"BEGIN", "CZ"},
      {"SET LOCAL application_name = 'y'", "CSZ " + announced + cstr("y")},
      {"COMMIT", "CSZ " + announced + cstr("x")},
      {"BEGIN; SET application_name = 'z'; ROLLBACK", "CCCZ"},
      {"SHOW application_name", "TDCZ x"},
      {"RESET application_name", "CSZ " + announced + cstr("startapp")},
      {"SET application_name TO Worker_1", "CSZ " + announced + cstr("worker_1")},
      {"DISCARD ALL", "CSZ " + announced + cstr("startapp")},
      {"SET application_name = 'a', 'b'", "EZ"},
  };
  for (const auto& [sql, want] : steps) EXPECT_EQ(answer(sql), want) << sql;
}

// A statement_timeout sent at start-up, as node-postgres sends its setting or in "options" as
// libpq's PGOPTIONS does, is the session's default: it stops a long statement and RESET goes
// back to it. A value SET would refuse ends the login with SET's error.
TEST_F(PgWithSql, AStatementTimeoutAskedForAtStartUp) {
  const auto log_in = [&](RawPgClient& raw, const std::string& name, const std::string& value) {
    raw.send(startup_packet({{"user", "tester"}, {"database", "shop"}, {name, value}}));
    auto req = raw.read_message();
    if (!req || req->type != 'R') return std::vector<RawPgClient::Message>{};
    raw.send(typed_message('p', cstr(server.shop_secret())));
    return raw.read_until_ready();
  };
  const auto shown = [](RawPgClient& raw) {
    raw.send(typed_message('Q', cstr("SHOW statement_timeout")));
    auto got = raw.read_until_ready();
    return got.size() == 4 ? got[1].body.substr(6) : std::string("?");
  };
  {
    RawPgClient raw(server.port());
    ASSERT_EQ(log_in(raw, "statement_timeout", "300").back().type, 'Z');
    EXPECT_EQ(shown(raw), "300ms");
    raw.send(typed_message('Q', cstr("SELECT count(*) FROM generate_series(1, 1000000000)")));
    auto got = raw.read_until_ready();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(error_field(got[0].body, 'C'), "57014");
    raw.send(typed_message('Q', cstr("SET statement_timeout = '1min'")));
    EXPECT_EQ(raw.kinds_until_ready(), "CZ");
    EXPECT_EQ(shown(raw), "1min");
    raw.send(typed_message('Q', cstr("RESET statement_timeout")));
    EXPECT_EQ(raw.kinds_until_ready(), "CZ");
    EXPECT_EQ(shown(raw), "300ms");
  }
  {
    RawPgClient raw(server.port());
    ASSERT_EQ(log_in(raw, "options", "-c statement_timeout=2s").back().type, 'Z');
    EXPECT_EQ(shown(raw), "2s");
  }
  RawPgClient raw(server.port());
  auto got = log_in(raw, "statement_timeout", "soon");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(error_field(got[0].body, 'S'), "FATAL");
  EXPECT_EQ(error_field(got[0].body, 'C'), "22023");
  EXPECT_EQ(error_field(got[0].body, 'M'), "invalid value for parameter \"statement_timeout\": \"soon\"");
  EXPECT_FALSE(raw.read_message());
}

// Each statement of a query has the whole statement_timeout, as in PostgreSQL: neither the
// statements before it nor the time its client takes to read their answers count against it.
TEST_F(PgWithSql, EachStatementOfAQueryHasItsOwnTimeLimit) {
  RawPgClient raw(server.port());
  raw.send(startup_packet({{"user", "tester"}, {"database", "shop"}, {"statement_timeout", "500"}}));
  ASSERT_EQ(raw.read_message()->type, 'R');
  raw.send(typed_message('p', cstr(server.shop_secret())));
  ASSERT_EQ(raw.read_until_ready().back().type, 'Z');
  raw.send(typed_message('Q', cstr("SELECT repeat('x', 1000) FROM generate_series(1, 20000); SELECT 2")));
  // Past the limit of the whole text before the client reads any of the first answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string kinds, last;
  for (auto m = raw.read_message(); m; m = raw.read_message()) {
    if (m->type != 'D' || kinds.empty() || kinds.back() != 'D') kinds += m->type;
    if (m->type == 'D') last = m->body;
    if (m->type == 'E') last = error_field(m->body, 'C');
    if (m->type == 'Z') break;
  }
  EXPECT_EQ(kinds, "TDCTDCZ");
  EXPECT_EQ(last, be16(1) + be32(1) + "2");
}

}  // namespace

namespace {

// An Execute with a row limit sends that many rows and suspends the portal (node-postgres'
// cursors and postgres.js' cursor() read so); the next Execute of the portal goes on without
// running the statement again, whatever ran meanwhile, and the tag that ends it counts its
// last piece, as PostgreSQL's does.
TEST_F(PgWithSql, ARowLimitSuspendsThePortal) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE rl (id int PRIMARY KEY)"), "CREATE TABLE");
  ASSERT_EQ(pg.run("INSERT INTO rl SELECT g FROM generate_series(1, 5) g"), "INSERT 0 5");
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const auto execute = [](const std::string& portal, std::int32_t rows) {
    return typed_message('E', cstr(portal) + be32(rows));
  };
  const auto rows_and_tag = [](const std::vector<RawPgClient::Message>& got) {
    std::string out;
    for (const auto& m : got) {
      if (m.type == 'D') out += m.body.substr(6) + ",";
      if (m.type == 's') out += "suspended,";
      if (m.type == 'C') out += m.body.substr(0, m.body.size() - 1) + ",";
    }
    return out;
  };
  const std::string query = "SELECT id FROM rl ORDER BY id";
  raw.send(parse_message("", query) + bind_unnamed + describe_portal + execute("", 2) + execute("", 2) +
           execute("", 2) + sync_message);
  EXPECT_EQ(rows_and_tag(raw.read_until_ready()), "1,2,suspended,3,4,suspended,5,SELECT 1,");
  // Exactly as many rows as the limit end the portal at once.
  raw.send(parse_message("", query) + bind_unnamed + execute("", 5) + sync_message);
  EXPECT_EQ(rows_and_tag(raw.read_until_ready()), "1,2,3,4,5,SELECT 5,");

  raw.send(parse_message("", query) + typed_message('B', cstr("c") + cstr("") + be16(0) + be16(0) + be16(0)) +
           execute("c", 2) + sync_message);
  EXPECT_EQ(rows_and_tag(raw.read_until_ready()), "1,2,suspended,");
  // Described now, a suspended write answers its shape without running again.
  raw.send(parse_message("", "INSERT INTO rl VALUES (6), (7), (8) RETURNING id") +
           typed_message('B', cstr("w") + cstr("") + be16(0) + be16(0) + be16(0)) + execute("w", 1) +
           typed_message('D', "P" + cstr("w")) + execute("w", 0) + sync_message);
  EXPECT_EQ(raw.kinds_until_ready(), "12DsTDDCZ");
  ASSERT_EQ(pg.run("DELETE FROM rl WHERE id > 5"), "DELETE 3");
  ASSERT_EQ(pg.run("DELETE FROM rl WHERE id = 4"), "DELETE 1");
  raw.send(typed_message('Q', cstr("SELECT 42")));
  EXPECT_EQ(raw.kinds_until_ready(), "TDCZ");
  raw.send(execute("c", 0) + sync_message);
  EXPECT_EQ(rows_and_tag(raw.read_until_ready()), "3,4,5,SELECT 3,");
  // Ended, the portal runs its statement again, as before.
  raw.send(execute("c", 0) + sync_message);
  EXPECT_EQ(rows_and_tag(raw.read_until_ready()), "1,2,3,5,SELECT 4,");
}

}  // namespace

namespace {

// DISCARD ALL closes every named portal, the one it runs through among them, whether Execute
// or a Describe that has to run it does so: the message that ran it answers, a later Execute of
// that portal finds none, and the session goes on.
TEST_F(PgWithSql, DiscardAllRunThroughANamedPortalClosesIt) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const auto bind = [](const std::string& statement) {
    return typed_message('B', cstr("p") + cstr(statement) + be16(0) + be16(0) + be16(0));
  };
  const std::string execute = typed_message('E', cstr("p") + be32(0));
  const std::string describe = typed_message('D', "P" + cstr("p"));
  for (const std::string statement : {"d", ""}) {
    raw.send(parse_message(statement, "DISCARD ALL") + bind(statement) + execute + execute + sync_message);
    auto got = raw.read_until_ready();
    std::string kinds;
    for (const auto& m : got) kinds += m.type;
    ASSERT_EQ(kinds, "12CEZ") << "statement '" << statement << "'";
    EXPECT_EQ(error_field(got[3].body, 'C'), "34000");
    raw.send(parse_message(statement, "DISCARD ALL") + bind(statement) + describe + execute + sync_message);
    EXPECT_EQ(raw.kinds_until_ready().back(), 'Z') << "statement '" << statement << "'";
  }
  raw.send(typed_message('Q', cstr("SELECT 42")));
  EXPECT_EQ(raw.kinds_until_ready(), "TDCZ");
}

}  // namespace

namespace {

// A row counts its columns in 16 bits, which clients read unsigned: 65535 columns go out, one
// more is refused whole rather than sent with a count that wraps, by the simple and the
// extended query alike.
TEST_F(PgWithSql, AResultWiderThanARowCanCountIsRefused) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  auto select_of = [](std::size_t n) {
    std::string sql = "SELECT 7";
    for (std::size_t i = 1; i < n; ++i) sql += ", 7";
    return sql;
  };
  for (std::size_t n : {std::size_t{65535}, std::size_t{65536}, std::size_t{70000}}) {
    const std::string sql = select_of(n);
    for (bool extended : {false, true}) {
      PGresult* r = extended ? PQexecParams(pg.c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                             : PQexec(pg.c, sql.c_str());
      if (n <= 65535) {
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        EXPECT_EQ(PQnfields(r), static_cast<int>(n));
        EXPECT_STREQ(PQgetvalue(r, 0, static_cast<int>(n) - 1), "7");
      } else {
        EXPECT_EQ(Pg::outcome(r), "error 54011") << n << (extended ? " extended" : " simple");
      }
      PQclear(r);
    }
  }
  EXPECT_EQ(pg.run("SELECT 'still here'"), "still here");
}

}  // namespace

namespace {

// A routine body nested far deeper than any real one is refused as it is read, by DO and by
// CREATE FUNCTION alike, and the session goes on; one nested as deep as allowed runs.
TEST_F(PgWithSql, ADeeplyNestedRoutineBodyIsRefused) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  auto body = [](int levels) {
    std::string b = "BEGIN ";
    for (int i = 0; i < levels; ++i) b += "IF true THEN ";
    b += "RETURN 7; ";
    for (int i = 0; i < levels; ++i) b += "END IF; ";
    return b + "RETURN 0; END";
  };
  const std::string deep = body(100000);
  EXPECT_EQ(pg.run("DO $$" + deep + "$$"), "error 42601");
  EXPECT_EQ(pg.run("CREATE FUNCTION deep() RETURNS int LANGUAGE plpgsql AS $$" + deep + "$$"), "error 42601");
  EXPECT_EQ(pg.run("CREATE FUNCTION deep() RETURNS int LANGUAGE plpgsql AS $$" + body(199) + "$$"), "CREATE FUNCTION");
  EXPECT_EQ(pg.run("SELECT deep()"), "7");
}

}  // namespace

namespace {

// A JSON string may hold U+0000 (written \u0000), which no text can: every way of taking a
// string out of a JSON value as text refuses it with 22P05, as PostgreSQL does, instead of
// handing the client a text with a zero byte in it. The JSON value itself keeps the escape.
TEST_F(PgWithSql, AJsonStringHoldingUPlus0000IsNoText) {
  Pg pg(server);
  ASSERT_EQ(PQstatus(pg.c), CONNECTION_OK) << PQerrorMessage(pg.c);
  ASSERT_EQ(pg.run("CREATE TABLE docs (id int PRIMARY KEY, j json)"), "CREATE TABLE");
  ASSERT_EQ(pg.run(R"(INSERT INTO docs VALUES (1, '{"a":"x\u0000y","b":"ok"}'))"), "INSERT 0 1");
  struct Case {
    std::string sql, outcome;
  };
  const Case cases[] = {
      {R"(SELECT '{"a":"x\u0000y"}'::json ->> 'a')", "error 22P05"},
      {R"(SELECT '{"a":["x\u0000y"]}'::jsonb #>> '{a,0}')", "error 22P05"},
      {R"(SELECT ('"x\u0000y"'::json)::text)", "error 22P05"},
      {R"(SELECT j ->> 'a' FROM docs)", "error 22P05"},
      {R"(SELECT count(*) FROM docs WHERE j ->> 'a' = 'x')", "error 22P05"},
      {R"(SELECT value FROM json_each_text('{"a":"\u0000"}'))", "error 22P05"},
      {R"(SELECT value FROM jsonb_array_elements_text('["\u0000"]'))", "error 22P05"},
      {R"(SELECT * FROM json_object_keys('{"\u0000":1}'))", "error 22P05"},
      // The rest are no text of such a string.
      {R"(SELECT j ->> 'b' FROM docs)", "ok"},
      {R"(SELECT j -> 'a' FROM docs)", R"("x\u0000y")"},
      {R"(SELECT j::text FROM docs)", R"({"a":"x\u0000y","b":"ok"})"},
      {R"(SELECT '{"a":"x\\u0000y"}'::json ->> 'a')", R"(x\u0000y)"},
      {R"(SELECT '{"a":"\u00e9"}'::json ->> 'a')", "\xc3\xa9"},
      {R"(SELECT json_typeof('"\u0000"'))", "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(pg.run(c.sql), c.outcome) << c.sql;
  PGresult* r = PQexec(pg.c, R"(SELECT '{"a":"\u0000"}'::json ->> 'a')");
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY), "unsupported Unicode escape sequence");
  PQclear(r);
}

// The rows a portal keeps for its next Execute outlive the statement that made them. They are
// counted in the memory all statements share while they are kept: a statement that would fit
// alone is refused with 53200 while another portal keeps them, and runs once it is closed.
TEST_F(PgWithSql, RowsASuspendedPortalKeepsCountInTheSharedMemoryLimit) {
  struct Limits {
    std::size_t per_statement = tarvik::core::statement_memory_limit();
    std::size_t all = tarvik::core::all_statements_memory_limit();
    ~Limits() { tarvik::core::set_statement_memory_limits(per_statement, all); }
  } restored;
  // The statement below needs about 6 MiB while it runs and its rows past the first about 5.5
  // MiB while they are kept: it fits alone, not beside them.
  tarvik::core::set_statement_memory_limits(std::size_t{8} << 20, std::size_t{8} << 20);
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const auto bind = [](const std::string& portal) {
    return typed_message('B', cstr(portal) + cstr("big") + be16(0) + be16(0) + be16(0));
  };
  const auto execute = [](const std::string& portal, std::int32_t rows) {
    return typed_message('E', cstr(portal) + be32(rows));
  };
  const auto outcome = [&raw] {
    std::string out;
    std::size_t rows = 0;
    for (const auto& m : raw.read_until_ready()) {
      if (m.type == 'D') ++rows;
      if (m.type == 's') out += std::to_string(rows) + " suspended,";
      if (m.type == 'C') out += std::to_string(rows) + " complete,";
      if (m.type == 'E') out += error_field(m.body, 'C') + " " + error_field(m.body, 'M') + ",";
    }
    return out;
  };
  const std::string big = "SELECT repeat('x', 1000) FROM generate_series(1, 5000)";
  raw.send(parse_message("big", big) + bind("") + execute("", 0) + sync_message);
  ASSERT_EQ(outcome(), "5000 complete,");

  raw.send(bind("kept") + execute("kept", 1) + sync_message);
  ASSERT_EQ(outcome(), "1 suspended,");
  raw.send(bind("") + execute("", 0) + sync_message);
  EXPECT_EQ(outcome(), "53200 out of memory,");
  // Closed, the portal gives its room back.
  raw.send(typed_message('C', "P" + cstr("kept")) + bind("") + execute("", 0) + sync_message);
  EXPECT_EQ(outcome(), "5000 complete,");
  // Gone on to its end, too.
  raw.send(bind("kept") + execute("kept", 1) + execute("kept", 0) + sync_message);
  EXPECT_EQ(outcome(), "1 suspended,5000 complete,");
  raw.send(bind("") + execute("", 0) + sync_message);
  EXPECT_EQ(outcome(), "5000 complete,");

  // The rows a Describe ran the statement for wait for their Execute, counted alike.
  raw.send(bind("described") + typed_message('D', "P" + cstr("described")) + sync_message);
  ASSERT_EQ(raw.kinds_until_ready(), "2TZ");
  raw.send(bind("") + execute("", 0) + sync_message);
  EXPECT_EQ(outcome(), "53200 out of memory,");
  raw.send(execute("described", 0) + bind("") + execute("", 0) + sync_message);
  EXPECT_EQ(outcome(), "5000 complete,10000 complete,");
}

}  // namespace
