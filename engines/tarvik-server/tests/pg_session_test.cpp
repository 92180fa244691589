// The PostgreSQL session in-process, through libpq and, for what libpq never sends, a raw
// socket client.

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <memory>
#include <thread>
#include <vector>

#include "pg_test_server.hpp"

namespace {

using namespace tarvik_test;
using namespace std::chrono_literals;
using namespace std::string_literals;

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, PgConnCloser>;
using Result = std::unique_ptr<PGresult, PgResultCloser>;

Conn connect(const PgTestServer& s, const std::string& db, const std::string& password, const std::string& extra = "") {
  return Conn(PQconnectdb(s.conninfo("user=tester sslmode=disable dbname='" + db + "' password='" + password +
                                     "' " + extra)
                              .c_str()));
}

Result exec(PGconn* c, const std::string& sql) { return Result(PQexec(c, sql.c_str())); }

std::string sqlstate(const PGresult* r) {
  const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return s ? s : "";
}

std::string value(PGconn* c, const std::string& sql) {
  Result r = exec(c, sql);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return "<none>";
  return PQgetvalue(r.get(), 0, 0);
}

class PgSession : public ::testing::Test {
 protected:
  PgTestServer server;
  Conn shop() { return connect(server, "shop", server.shop_secret()); }
};

TEST_F(PgSession, StartupChecksTheKeyAgainstTheRequestedDatabase) {
  // The engine also knows a database the shop key does not belong to.
  tarvik::Principal admin;
  admin.admin = true;
  ASSERT_TRUE(server.engine().create_database(admin, "other"));
  struct Case {
    std::string db, password, expected;  // expected: "" for success, else the error text
  };
  const Case cases[] = {
      {"shop", server.shop_secret(), ""},
      {"shop", "not a key", "password authentication failed for database \"shop\""},
      {"other", server.shop_secret(), "password authentication failed for database \"other\""},
      {"other", server.admin_secret(), ""},
      {"nowhere", server.admin_secret(), "database \"nowhere\" does not exist"},
      // A good key is told the name is wrong; a stranger is not told which names exist.
      {"nowhere", server.shop_secret(), "database \"nowhere\" does not exist"},
      {"nowhere", "not a key", "password authentication failed for database \"nowhere\""},
      {"", server.admin_secret(), "password authentication failed for database \"\""},
  };
  for (const Case& c : cases) {
    // An empty dbname makes libpq fall back to the user name, so send the start-up by hand.
    RawPgClient raw(server.port());
    raw.send(startup_packet({{"user", "tester"}, {"database", c.db}}));
    ASSERT_EQ(raw.read_message()->type, 'R');
    raw.send(typed_message('p', cstr(c.password)));
    auto answer = raw.read_until_ready();
    ASSERT_FALSE(answer.empty()) << c.db;
    if (c.expected.empty()) {
      EXPECT_EQ(answer.front().type, 'R') << c.db;
      EXPECT_EQ(answer.back().type, 'Z') << c.db;
    } else {
      ASSERT_EQ(answer.size(), 1u) << c.db;  // FATAL and nothing after it
      EXPECT_EQ(error_field(answer[0].body, 'S'), "FATAL");
      EXPECT_EQ(error_field(answer[0].body, 'M'), c.expected);
      EXPECT_FALSE(raw.read_message()) << "the connection is closed";
    }
  }
}

TEST_F(PgSession, GreetingAndTheUserAsDatabaseName) {
  RawPgClient raw(server.port());
  // No "database": the user name names it.
  raw.send(startup_packet({{"user", "shop"}, {"application_name", "probe"}}));
  ASSERT_EQ(raw.read_message()->body, be32(3));
  raw.send(typed_message('p', cstr(server.shop_secret())));
  auto g = raw.read_until_ready();
  std::string kinds;
  for (auto& m : g) kinds.push_back(m.type);
  EXPECT_EQ(kinds, "RSSSSSSSSKZ");
  EXPECT_EQ(g[1].body, cstr("server_version") + cstr("16.0"));
  EXPECT_EQ(g[8].body, cstr("application_name") + cstr("probe"));
  EXPECT_EQ(g.back().body, "I");
}

TEST_F(PgSession, StartupPacketsBeforeTheSession) {
  {  // SSLRequest without TLS, then GSSENCRequest: one 'N' each, then the start-up goes on.
    RawPgClient raw(server.port());
    raw.send(request_packet(80877103));
    EXPECT_EQ(raw.read_bytes(1), "N");
    raw.send(request_packet(80877104));
    EXPECT_EQ(raw.read_bytes(1), "N");
    EXPECT_TRUE(raw.log_in("shop", server.shop_secret()));
  }
  for (auto [code, text] : {std::pair{196610, "unsupported protocol 3.2"}, {131072, "unsupported protocol 2.0"}}) {
    RawPgClient raw(server.port());
    raw.send(startup_packet({{"user", "shop"}}, code));
    auto m = raw.read_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(error_field(m->body, 'C'), "08P01");
    EXPECT_EQ(error_field(m->body, 'M'), text);
  }
  {  // A length of 3 and a CancelRequest both end the connection without a byte.
    RawPgClient bad(server.port());
    bad.send(be32(3));
    EXPECT_EQ(bad.read_bytes(1), "");
    RawPgClient cancel(server.port());
    cancel.send(be32(16) + be32(80877102) + be32(1) + be32(2));
    EXPECT_EQ(cancel.read_bytes(1), "");
  }
  {  // The answer to the password request must be a password.
    RawPgClient raw(server.port());
    raw.send(startup_packet({{"user", "shop"}}));
    raw.read_message();
    raw.send(typed_message('Q', cstr("SELECT 1")));
    auto m = raw.read_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(error_field(m->body, 'M'), "expected a password message");
  }
}

TEST_F(PgSession, SimpleQueryAnswersEveryStatementAndStopsAtTheFirstError) {
  Conn c = shop();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  ASSERT_TRUE(PQsendQuery(c.get(), "SELECT 1; SELECT 2"));
  std::vector<std::string> got;
  while (PGresult* r = PQgetResult(c.get())) {
    got.push_back(PQgetvalue(r, 0, 0) + std::string(" ") + PQcmdStatus(r));
    PQclear(r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1 SELECT 1", "2 SELECT 1"}));
  // The text of several statements is parsed once, not split and then parsed piece by piece.
  const std::size_t parses = PgTestServer::stand_in_parses();
  EXPECT_EQ(value(c.get(), "PUT p 1; ADD p; GET p"), "2");
  EXPECT_EQ(PgTestServer::stand_in_parses() - parses, 1u);

  for (const char* blank : {"", "  \n\t "}) EXPECT_EQ(PQresultStatus(exec(c.get(), blank).get()), PGRES_EMPTY_QUERY);

  // A syntax error anywhere answers before anything runs.
  Result bad = exec(c.get(), "PUT a 1; SELEKT 2");
  EXPECT_EQ(sqlstate(bad.get()), "42601");
  EXPECT_EQ(value(c.get(), "GET a"), "<none>");
  // A failing statement stops the rest; what ran before it stays.
  EXPECT_EQ(sqlstate(exec(c.get(), "PUT a 1; FAIL 23505; PUT b 1").get()), "23505");
  EXPECT_EQ(value(c.get(), "GET a"), "1");
  EXPECT_EQ(value(c.get(), "GET b"), "<none>");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
}

// A statement's answer leaves before the next statement runs: here the next one waits for the
// writer slot another session holds, and the first answer is read while it waits.
TEST_F(PgSession, EachStatementsAnswerLeavesBeforeTheNextRuns) {
  Conn holder = shop();
  ASSERT_EQ(PQresultStatus(exec(holder.get(), "BEGIN").get()), PGRES_COMMAND_OK);
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  raw.send(typed_message('Q', cstr("SELECT 1; BEGIN; SELECT 2; COMMIT")));
  std::string first;
  for (int i = 0; i < 3; ++i)
    if (auto m = raw.read_message()) first += m->type;
  EXPECT_EQ(first, "TDC");
  exec(holder.get(), "COMMIT");
  EXPECT_EQ(raw.kinds_until_ready(), "CTDCCZ");
}

// The statements of one query do not run ahead of a client that does not read their answers,
// so the server never holds them all; once read, every answer is there in order.
TEST_F(PgSession, AQueryOfManyLargeAnswersWaitsForItsReader) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  constexpr int steps = 24;
  std::string query;
  for (int i = 0; i < steps; ++i) query += "ROWS 100000; ADD done; ";
  raw.send(typed_message('Q', cstr(query + "GET done")));

  Conn c = shop();
  auto done = [&] {
    const std::string v = value(c.get(), "GET done");
    return v == "<none>" ? 0 : std::stoi(v);
  };
  int seen = -1;
  for (int i = 0; i < 50 && seen != done(); ++i) {
    seen = done();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(seen, steps);

  std::size_t rows = 0, tags = 0;
  std::string last;
  for (auto m = raw.read_message(); m && m->type != 'Z'; m = raw.read_message()) {
    rows += m->type == 'D';
    tags += m->type == 'C';
    if (m->type == 'D') last = m->body;
  }
  EXPECT_EQ(tags, 2u * steps + 1);
  EXPECT_EQ(rows, 100000u * steps + 1);
  EXPECT_EQ(last, be16(1) + be32(2) + "24");  // the last GET saw every ADD
  EXPECT_EQ(done(), steps);
}

TEST_F(PgSession, TransactionStatesFollowTheSessionsTransaction) {
  Conn c = shop();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  Conn other = shop();
  // Without a transaction COMMIT and ROLLBACK answer with their tag and change nothing.
  EXPECT_STREQ(PQcmdStatus(exec(c.get(), "COMMIT").get()), "COMMIT");
  EXPECT_STREQ(PQcmdStatus(exec(c.get(), "ROLLBACK").get()), "ROLLBACK");

  Result r = exec(c.get(), "begin; FAIL 23505; PUT x 1");
  EXPECT_EQ(sqlstate(r.get()), "23505");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INERROR);
  EXPECT_EQ(sqlstate(exec(c.get(), "GET x").get()), "25P02");
  Result commit = exec(c.get(), "COMMIT");
  EXPECT_EQ(sqlstate(commit.get()), "25P02");
  EXPECT_STREQ(PQresultErrorField(commit.get(), PG_DIAG_MESSAGE_PRIMARY), "the transaction failed and was rolled back");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  EXPECT_EQ(value(c.get(), "GET x"), "<none>");

  // Mixed case with options opens one, a second BEGIN keeps it, "end" commits it.
  exec(c.get(), "Begin Transaction Isolation Level Serializable");
  exec(c.get(), "PUT y 1");
  EXPECT_STREQ(PQcmdStatus(exec(c.get(), "BEGIN").get()), "BEGIN");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INTRANS);
  EXPECT_EQ(value(other.get(), "GET y"), "<none>");  // not yet visible elsewhere
  EXPECT_STREQ(PQcmdStatus(exec(c.get(), "end").get()), "COMMIT");
  EXPECT_EQ(value(other.get(), "GET y"), "1");

  // A savepoint recovers a failed transaction, which stays open.
  exec(c.get(), "START TRANSACTION; PUT z 1; SAVEPOINT a");
  exec(c.get(), "FAIL 22012");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INERROR);
  EXPECT_STREQ(PQcmdStatus(exec(c.get(), "ROLLBACK TO SAVEPOINT a").get()), "ROLLBACK");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INTRANS);
  EXPECT_STREQ(PQcmdStatus(exec(c.get(), "abort").get()), "ROLLBACK");
  EXPECT_EQ(value(c.get(), "GET z"), "<none>");
}

TEST_F(PgSession, AnEndedConnectionGivesItsWriterSlotBack) {
  Conn other = shop();
  {
    Conn c = shop();
    exec(c.get(), "BEGIN; PUT k 1");
  }  // Terminate inside the transaction
  Result r = exec(other.get(), "BEGIN");
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
  EXPECT_EQ(value(other.get(), "GET k"), "<none>");
  exec(other.get(), "ROLLBACK");
}

TEST(PgIdleLimit, AnIdleTransactionIsEndedAndItsWriterGoesOn) {
  PgTestServer server({.tx_idle = 1s, .tls = nullptr});
  RawPgClient idle(server.port());
  ASSERT_TRUE(idle.log_in("shop", server.shop_secret()));
  idle.send(typed_message('Q', cstr("BEGIN")));
  EXPECT_EQ(idle.read_until_ready().back().body, "T");
  auto m = idle.read_message();  // after about a second of silence
  ASSERT_TRUE(m);
  EXPECT_EQ(error_field(m->body, 'S'), "FATAL");
  EXPECT_EQ(error_field(m->body, 'C'), "25P03");
  EXPECT_EQ(error_field(m->body, 'M'), "terminating connection due to idle-in-transaction timeout");
  EXPECT_FALSE(idle.read_message());
  Conn c = connect(server, "shop", server.shop_secret());
  Result r = exec(c.get(), "BEGIN");
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());

  // Without a transaction nobody is waiting for the client, so no limit applies.
  RawPgClient quiet(server.port());
  ASSERT_TRUE(quiet.log_in("shop", server.shop_secret()));
  std::this_thread::sleep_for(1500ms);
  quiet.send(typed_message('Q', cstr("SELECT 5")));
  auto answer = quiet.read_until_ready();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back().type, 'Z');
}

// A client that stops partway through a message keeps the writer slot as surely as one that
// sends nothing, so the idle limit covers the whole message, not only its first byte.
TEST(PgIdleLimit, AMessageLeftHalfSentInATransactionRunsOutOfTime) {
  PgTestServer server({.tx_idle = 1s, .tls = nullptr});
  const std::string query = typed_message('Q', cstr("PUT half 1"));
  for (const std::size_t sent : {std::size_t{1}, std::size_t{3}, query.size() - 1}) {
    RawPgClient stalled(server.port());
    ASSERT_TRUE(stalled.log_in("shop", server.shop_secret()));
    stalled.send(typed_message('Q', cstr("BEGIN")));
    ASSERT_EQ(stalled.read_until_ready().back().body, "T");
    stalled.send(query.substr(0, sent));
    auto m = stalled.read_message();
    ASSERT_TRUE(m) << sent << " bytes sent, still waiting";
    EXPECT_EQ(error_field(m->body, 'C'), "25P03") << sent;
    EXPECT_FALSE(stalled.read_message()) << sent;
  }
  Conn c = connect(server, "shop", server.shop_secret());
  Result r = exec(c.get(), "BEGIN");
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
  EXPECT_EQ(value(c.get(), "GET half"), "<none>");
}

// The same for a client that stops reading: an answer larger than the sockets hold, left
// untaken inside a transaction, ends the connection and gives the writer slot back.
TEST(PgIdleLimit, AnAnswerLeftUnreadInATransactionRunsOutOfTime) {
  PgTestServer server({.tx_idle = 1s, .tls = nullptr});
  RawPgClient stalled(server.port());
  ASSERT_TRUE(stalled.log_in("shop", server.shop_secret()));
  stalled.send(typed_message('Q', cstr("BEGIN; PUT unread 1; ROWS 2000000")));
  Conn c = connect(server, "shop", server.shop_secret());
  Result r = exec(c.get(), "BEGIN");
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
  EXPECT_EQ(value(c.get(), "GET unread"), "<none>");
}

TEST_F(PgSession, UnknownAndCopyMessages) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  auto value_of = [](RawPgClient& raw, const std::string& sql) {
    raw.send(typed_message('Q', cstr(sql)));
    std::string v = "<none>";
    for (auto& m : raw.read_until_ready())
      if (m.type == 'D' && m.body.size() > 6) v = m.body.substr(6);  // one column: count, length
    return v;
  };
  // COPY data that a client sends after its COPY was refused is dropped without an answer, so
  // the query behind it runs and answers as usual.
  raw.send(typed_message('d', "abc") + typed_message('c', "") + typed_message('f', cstr("gave up")) +
           typed_message('Q', cstr("PUT q 1")) + typed_message('S', ""));
  EXPECT_EQ(raw.kinds_until_ready(), "CZ");
  EXPECT_EQ(raw.kinds_until_ready(), "Z");
  EXPECT_EQ(value_of(raw, "GET q"), "1");
  // Inside error recovery it is dropped as everything else up to Sync is.
  raw.send(typed_message('E', cstr("nowhere") + be32(0)) + typed_message('d', "abc") +
           typed_message('Q', cstr("PUT q 2")) + typed_message('S', ""));
  EXPECT_EQ(raw.kinds_until_ready(), "EZ");
  EXPECT_EQ(value_of(raw, "GET q"), "1");

  raw.send(typed_message('F', ""));
  auto m = raw.read_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(error_field(m->body, 'S'), "FATAL");
  EXPECT_EQ(error_field(m->body, 'M'), "unknown message type F");
  EXPECT_FALSE(raw.read_message());
}

// ---- extended query ----

TEST_F(PgSession, ParametersTextAndBinaryByTheirDeclaredType) {
  Conn c = shop();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
  const char* text[] = {"hello"};
  Result t(PQexecParams(c.get(), "SELECT $1", 1, nullptr, text, nullptr, nullptr, 0));
  ASSERT_EQ(PQresultStatus(t.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(t.get());
  EXPECT_STREQ(PQgetvalue(t.get(), 0, 0), "hello");
  EXPECT_EQ(PQftype(t.get(), 0), 25u);

  // Eight bytes declared int8 are an integer; the same bytes undeclared are refused.
  const std::string eight = be32(0) + be32(42);
  const char* bin[] = {eight.data()};
  const int lens[] = {8};
  const int formats[] = {1};
  const Oid int8[] = {20};
  Result b(PQexecParams(c.get(), "SELECT $1", 1, int8, bin, lens, formats, 0));
  ASSERT_EQ(PQresultStatus(b.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(b.get());
  EXPECT_STREQ(PQgetvalue(b.get(), 0, 0), "42");
  EXPECT_EQ(PQftype(b.get(), 0), 23u);
  Result u(PQexecParams(c.get(), "SELECT $1", 1, nullptr, bin, lens, formats, 0));
  EXPECT_EQ(sqlstate(u.get()), "0A000");

  // Prepared once, run twice.
  Result p(PQprepare(c.get(), "get", "GET $1", 0, nullptr));
  ASSERT_EQ(PQresultStatus(p.get()), PGRES_COMMAND_OK);
  Result d(PQdescribePrepared(c.get(), "get"));
  EXPECT_EQ(PQnparams(d.get()), 1);
  EXPECT_EQ(PQparamtype(d.get(), 0), 25u);
  EXPECT_EQ(PQnfields(d.get()), 0);  // not known before it runs
}

// A parameter that Describe of its statement told the client is text may come in text's binary
// form, as asyncpg sends every value it was told is text; without that description an
// undeclared binary value is still refused, and so are bytes that are no text.
TEST_F(PgSession, BinaryTextForAParameterDescribedAsText) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const auto bind_binary = [](const std::string& bytes) {
    return typed_message('B', cstr("") + cstr("s") + be16(1) + be16(1) + be16(1) +
                                  be32(static_cast<std::int32_t>(bytes.size())) + bytes + be16(0));
  };
  const std::string parse = typed_message('P', cstr("s") + cstr("SELECT $1") + be16(0));
  const std::string execute = typed_message('D', "P" + cstr("")) + typed_message('E', cstr("") + be32(0));
  const std::string sync = typed_message('S', "");

  raw.send(parse + bind_binary("abc") + execute + sync);
  auto undescribed = raw.read_until_ready();
  ASSERT_EQ(undescribed.size(), 3u);
  EXPECT_EQ(error_field(undescribed[1].body, 'C'), "0A000");
  EXPECT_EQ(error_field(undescribed[1].body, 'M'),
            "binary parameter $1 has no type: declare its type in Parse, describe the statement first, or send it "
            "as text");

  raw.send(typed_message('D', "S" + cstr("s")) + sync);
  auto described = raw.read_until_ready();
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(described[0].body, be16(1) + be32(25));
  raw.send(bind_binary("h\xC3\xA9") + execute + sync);
  auto taken = raw.read_until_ready();
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(taken[2].type, 'D');
  EXPECT_EQ(taken[2].body, be16(1) + be32(3) + "h\xC3\xA9");
  for (const std::string bad : {"\xFF"s, "a\0b"s}) {
    raw.send(bind_binary(bad) + execute + sync);
    auto refused = raw.read_until_ready();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(error_field(refused[0].body, 'C'), "22021");
  }
  // Parsed again under its name, the statement has not been described.
  raw.send(parse + bind_binary("abc") + execute + sync);
  EXPECT_EQ(raw.kinds_until_ready(), "1EZ");
}

// An ORM's insert of many rows binds one parameter per value: PostgreSQL takes up to 65535,
// their counts read as 16 bits without a sign.
TEST_F(PgSession, UpTo65535Parameters) {
  Conn c = shop();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
  constexpr int n = 40000;
  std::vector<Oid> types(n, 25);
  Result p(PQprepare(c.get(), "wide", "SELECT $40000", n, types.data()));
  ASSERT_EQ(PQresultStatus(p.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(p.get());
  std::vector<std::string> held(n, "v");
  held.back() = "last";
  std::vector<const char*> values;
  for (const auto& h : held) values.push_back(h.c_str());
  Result r(PQexecPrepared(c.get(), "wide", n, values.data(), nullptr, nullptr, 0));
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "last");

  Result past(PQprepare(c.get(), "past", "SELECT $65536", 0, nullptr));
  EXPECT_EQ(sqlstate(past.get()), "54023");
  EXPECT_EQ(value(c.get(), "ROWS 1"), "1");
}

TEST_F(PgSession, AnEmptyStatementAnswersEmptyQuery) {
  // JDBC's Connection.isValid sends "" through Parse, Bind, Describe and Execute.
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const std::string bind = typed_message('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0));
  const std::string rest = bind + typed_message('D', "P" + cstr("")) + typed_message('E', cstr("") + be32(0)) +
                           typed_message('S', "");
  for (const char* text : {"", "  ", " ; ;"}) {
    raw.send(typed_message('P', cstr("") + cstr(text) + be16(0)) + rest);
    EXPECT_EQ(raw.kinds_until_ready(), "12nIZ") << '"' << text << '"';
  }
  Conn c = shop();
  Result r(PQexecParams(c.get(), "", 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_EMPTY_QUERY) << PQresultErrorMessage(r.get());
  EXPECT_EQ(value(c.get(), "ROWS 1"), "1");  // the session goes on
}

TEST_F(PgSession, ParseRefusesSeveralStatements) {
  Conn c = shop();
  Result p(PQprepare(c.get(), "two", "PUT m 1; PUT n 1", 0, nullptr));
  EXPECT_EQ(sqlstate(p.get()), "42601");
  EXPECT_STREQ(PQresultErrorField(p.get(), PG_DIAG_MESSAGE_PRIMARY),
               "send one statement per query; use a transaction to run several");
  // A trailing semicolon is still one statement.
  Result one(PQprepare(c.get(), "one", "PUT m 1;", 0, nullptr));
  EXPECT_EQ(PQresultStatus(one.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(one.get());
  EXPECT_EQ(value(c.get(), "GET m"), "<none>");
}

TEST_F(PgSession, DescribeRunsThePortalOnceAndExecuteSendsItsRows) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const std::string bind_unnamed = typed_message('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0));
  const std::string describe_portal = typed_message('D', "P" + cstr(""));
  const std::string execute = typed_message('E', cstr("") + be32(1));
  const std::string sync = typed_message('S', "");

  raw.send(typed_message('P', cstr("") + cstr("ADD k") + be16(0)) + bind_unnamed + describe_portal + execute +
           execute + sync);
  // ParseComplete, BindComplete, NoData (Describe ran it), then two CommandCompletes.
  EXPECT_EQ(raw.kinds_until_ready(), "12nCCZ");
  raw.send(typed_message('Q', cstr("GET k")));
  auto got = raw.read_until_ready();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].body, be16(1) + be32(1) + "2");  // ADD ran twice, not three times

  // A row limit of 1 sends one row and suspends the portal, which the next Execute goes on
  // with, after a Sync too; Execute alone sends no RowDescription.
  raw.send(typed_message('P', cstr("") + cstr("ROWS 5") + be16(0)) + bind_unnamed + execute + sync);
  EXPECT_EQ(raw.kinds_until_ready(), "12DsZ");
  raw.send(typed_message('E', cstr("") + be32(0)) + sync);
  EXPECT_EQ(raw.kinds_until_ready(), "DDDDCZ");
  raw.send(typed_message('P', cstr("") + cstr("ROWS 2") + be16(0)) + bind_unnamed + describe_portal + execute + sync);
  EXPECT_EQ(raw.kinds_until_ready(), "12TDsZ");
  raw.send(execute + sync);
  EXPECT_EQ(raw.kinds_until_ready(), "DCZ");

  // "$2" inside a quote counts; Describe of the statement shows that many text parameters.
  raw.send(typed_message('P', cstr("s") + cstr("SELECT '$9', $1") + be16(0)) + typed_message('D', "S" + cstr("s")) +
           sync);
  auto described = raw.read_until_ready();
  ASSERT_EQ(described.size(), 4u);
  EXPECT_EQ(described[1].body.substr(0, 2), be16(9));
  EXPECT_EQ(described[2].type, 'n');
}

TEST_F(PgSession, AnErrorDiscardsTheRestUntilSync) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const std::string sixteen(16, 'x');
  const std::string bind16 = typed_message('B', cstr("") + cstr("") + be16(1) + be16(1) + be16(1) + be32(16) + sixteen);
  raw.send(typed_message('P', cstr("") + cstr("PUT w $1") + be16(0)) + bind16 + typed_message('E', cstr("") + be32(0)) +
           typed_message('S', ""));
  auto answer = raw.read_until_ready();
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0].type, '1');
  EXPECT_EQ(error_field(answer[1].body, 'C'), "0A000");
  EXPECT_EQ(answer[2].type, 'Z');

  // Unknown names, a syntax error that shows only when the statement runs, Close of nothing.
  struct Case {
    std::string messages, code;
  };
  const Case cases[] = {
      {typed_message('B', cstr("") + cstr("nope") + be16(0) + be16(0) + be16(0)), "26000"},
      {typed_message('D', "S" + cstr("nope")), "26000"},
      {typed_message('E', cstr("nope") + be32(0)), "34000"},
      {typed_message('P', cstr("") + cstr("SELEKT 1") + be16(0)) +
           typed_message('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0)) + typed_message('E', cstr("") + be32(0)),
       "42601"},
      {typed_message('C', "S" + cstr("nope")), ""},
      // A Bind whose values do not fit its statement or its own length is answered, not dropped.
      {typed_message('P', cstr("") + cstr("SELECT 1") + be16(0)) +
           typed_message('B', cstr("") + cstr("") + be16(0) + be16(1) + be32(1) + "7" + be16(0)),
       "08P01"},
      {typed_message('P', cstr("") + cstr("SELECT $1::int") + be16(0)) +
           typed_message('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0)),
       "08P01"},
      {typed_message('B', cstr("") + cstr("") + be16(0) + be16(1) + be32(-2) + be16(0)), "08P01"},
      {typed_message('B', cstr("") + cstr("") + be16(0) + be16(1) + be32(1000) + "7" + be16(0)), "08P01"},
      // Counts are unsigned: 40000 declared values (or formats) that never come.
      {typed_message('B', cstr("") + cstr("") + be16(0) + be16(static_cast<std::int16_t>(std::uint16_t{40000}))), "08P01"},
      {typed_message('B', cstr("") + cstr("") + be16(static_cast<std::int16_t>(std::uint16_t{40000})) + be16(1)), "08P01"},
      {typed_message('B', cstr("") + cstr("") + be16(0) + be16(3) + be32(1) + "7"), "08P01"},
  };
  for (const Case& c : cases) {
    raw.send(c.messages + typed_message('S', ""));
    auto got = raw.read_until_ready();
    ASSERT_FALSE(got.empty());
    std::string code;
    for (auto& m : got)
      if (m.type == 'E') code = error_field(m.body, 'C');
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(got.back().type, 'Z');
  }
  raw.send(typed_message('Q', cstr("GET w")));
  EXPECT_EQ(raw.read_until_ready().size(), 3u);  // T, C, Z: the PUT never ran
}

// Messages that arrive together are handled in one run, and a failed pipeline stays failed
// across the reads that bring the rest of it.
TEST_F(PgSession, PipelinesTogetherAndInPieces) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  raw.send(typed_message('Q', cstr("PUT p 1")) + typed_message('Q', cstr("GET p")) +
           typed_message('P', cstr("") + cstr("ADD p") + be16(0)) +
           typed_message('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0)) +
           typed_message('E', cstr("") + be32(0)) + typed_message('S', ""));
  EXPECT_EQ(raw.kinds_until_ready(), "CZ");
  EXPECT_EQ(raw.kinds_until_ready(), "TDCZ");
  EXPECT_EQ(raw.kinds_until_ready(), "12CZ");

  // The error, the query that follows it and the Sync come one by one: the query never runs.
  raw.send(typed_message('E', cstr("nope") + be32(0)));
  std::this_thread::sleep_for(20ms);
  raw.send(typed_message('Q', cstr("ADD p")));
  std::this_thread::sleep_for(20ms);
  raw.send(typed_message('S', ""));
  EXPECT_EQ(raw.kinds_until_ready(), "EZ");
  raw.send(typed_message('Q', cstr("GET p")));
  auto got = raw.read_until_ready();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].body, be16(1) + be32(1) + "2");
}

// A pipeline of large answers without a Sync is answered as it runs: a client that does not
// read holds the pipeline up, instead of the server running all of it and holding every
// answer. Each Execute of ROWS answers about 1.7 MB; the ADDs count how far the pipeline got.
TEST_F(PgSession, ALargePipelineWaitsForItsReader) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  const std::string unnamed = cstr("") + cstr("");
  const std::string run = typed_message('B', unnamed + be16(0) + be16(0) + be16(0)) +
                          typed_message('E', cstr("") + be32(0));
  const std::string rows = typed_message('P', cstr("") + cstr("ROWS 100000") + be16(0)) + run;
  const std::string add = typed_message('P', cstr("") + cstr("ADD done") + be16(0)) + run;
  constexpr int steps = 24;
  std::string pipeline;
  for (int i = 0; i < steps; ++i) pipeline += rows + add;
  raw.send(pipeline);

  Conn c = shop();
  auto done = [&] {
    const std::string v = value(c.get(), "GET done");
    return v == "<none>" ? 0 : std::stoi(v);
  };
  // The count stops rising once the socket's buffers are full; wait until it holds still.
  int seen = -1;
  for (int i = 0; i < 50 && seen != done(); ++i) {
    seen = done();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(seen, steps);

  raw.send(typed_message('S', ""));
  std::size_t answers = 0;
  for (auto m = raw.read_message(); m && m->type != 'Z'; m = raw.read_message()) answers += m->type == 'C';
  EXPECT_EQ(answers, 2u * steps);
  EXPECT_EQ(done(), steps);
}

// A thread that answered a statement waits on the socket a moment for the next message; what
// comes then, later, in pieces on either side of that wait, or never, is answered as ever.
TEST_F(PgSession, MessagesRightAfterAnAnswerLaterAndInPieces) {
  RawPgClient raw(server.port());
  ASSERT_TRUE(raw.log_in("shop", server.shop_secret()));
  raw.send(typed_message('Q', cstr("PUT n 600")));
  ASSERT_EQ(raw.kinds_until_ready(), "CZ");
  const std::string query = typed_message('Q', cstr("GET n"));
  // More statements in a row than one wait-and-run stretch takes before it hands back.
  for (int i = 0; i < 600; ++i) {
    raw.send(query);
    ASSERT_EQ(raw.kinds_until_ready(), "TDCZ") << i;
  }
  for (std::chrono::microseconds pause : {200us, 5000us}) {
    raw.send(query.substr(0, 3));
    std::this_thread::sleep_for(pause);
    raw.send(query.substr(3));
    auto got = raw.read_until_ready();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].body, be16(1) + be32(3) + "600");
  }
  // The client goes away while its connection waits for more.
  {
    RawPgClient gone(server.port());
    ASSERT_TRUE(gone.log_in("shop", server.shop_secret()));
    gone.send(typed_message('Q', cstr("GET n")) + query.substr(0, 2));
  }
  std::this_thread::sleep_for(10ms);
  raw.send(query);
  EXPECT_EQ(raw.kinds_until_ready(), "TDCZ");
}

TEST_F(PgSession, TransactionsThroughTheExtendedProtocol) {
  Conn c = shop();
  Conn other = shop();
  for (const char* sql : {"BEGIN", "PUT e 1"}) {
    Result r(PQexecParams(c.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
  }
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INTRANS);
  EXPECT_EQ(value(other.get(), "GET e"), "<none>");
  Result r(PQexecParams(c.get(), "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  EXPECT_EQ(value(other.get(), "GET e"), "1");
}

}  // namespace
