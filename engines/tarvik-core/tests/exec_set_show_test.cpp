#include <future>

#include "sql_fixture.hpp"
#include "tarvik-core/session/interactive_tx.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
using namespace std::chrono_literals;

namespace {

using ExecSetShowTest = SqlTest;

std::string shown(const StatementResult& r) {
  return r.rows.size() == 1 && r.rows[0].size() == 1 ? r.rows[0][0].to_text() : "<no single value>";
}

TEST_F(ExecSetShowTest, OtherSettingsAreAcceptedWithoutEffect) {
  for (const char* sql : {"SET client_min_messages TO warning", "SET TIME ZONE 'UTC'", "SET NAMES 'UTF8'",
                          "SET \"tarvik\".role = 'x'"})
    EXPECT_EQ(run(sql, user).command, "SET") << sql;
  auto e = fail("SHOW client_min_messages", user);
  EXPECT_EQ(e.code, "42704");
  EXPECT_EQ(e.message, "unrecognized configuration parameter \"client_min_messages\"");
}

// Times are shown in UTC whatever zone is asked for: a SET of another zone is accepted with a
// warning that names it, one of UTC (or the server's own, DEFAULT, LOCAL) without.
TEST_F(ExecSetShowTest, TimeZoneBeyondUtcIsNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"SET TIME ZONE 'UTC'", ""},
      {"SET timezone TO 'Etc/UTC'", ""},
      {"SET TimeZone = utc", ""},
      {"SET TIME ZONE LOCAL", ""},
      {"SET TIME ZONE DEFAULT", ""},
      {"SET SESSION TIME ZONE 0", ""},
      {"SET TIME ZONE INTERVAL '+00:00' HOUR TO MINUTE", ""},
      {"RESET TIME ZONE", ""},
      {"SET TIME ZONE 'Europe/Paris'", "Europe/Paris"},
      {"SET LOCAL TIME ZONE 'America/New_York'", "America/New_York"},
      {"SET timezone = 'Asia/Tokyo'", "Asia/Tokyo"},
      {"SET TIME ZONE -7", "-7"},
      {"SET TIME ZONE INTERVAL '+02:00' HOUR TO MINUTE", "interval +02:00 hour to minute"},
  };
  for (const auto& [sql, zone] : cases) {
    auto r = run(sql, user);
    EXPECT_EQ(r.command, std::string_view(sql).starts_with("RESET") ? "RESET" : "SET") << sql;
    std::vector<std::string> want;
    if (*zone) want.push_back("TimeZone is not applied: times are still shown in UTC, not in \"" + std::string(zone) + "\"");
    EXPECT_EQ(r.warnings, want) << sql;
    EXPECT_EQ(shown(run("SHOW TimeZone", user)), "UTC") << sql;
  }
}

// application_name is the session's: what the client named at start-up until SET changes it,
// and back to that with RESET.
TEST_F(ExecSetShowTest, ApplicationNameIsKeptPerSession) {
  user.session->default_application_name = "startapp";
  const std::pair<const char*, const char*> steps[] = {
      {"SHOW application_name", "startapp"},
      {"SET application_name = 'my app'", ""},
      {"SHOW application_name", "my app"},
      {"SET application_name TO Worker", ""},
      {"SHOW application_name", "worker"},
      {"SET application_name = \"Worker\"", ""},
      {"SHOW application_name", "Worker"},
      {"SET application_name = 42", ""},
      {"SHOW application_name", "42"},
      {"RESET application_name", ""},
      {"SHOW application_name", "startapp"},
  };
  for (const auto& [sql, value] : steps) {
    auto r = run(sql, user);
    if (*value) EXPECT_EQ(shown(r), value) << sql;
  }
  EXPECT_EQ(shown(run("SHOW application_name", admin)), "");  // another session, named nothing
  EXPECT_EQ(fail("SET application_name = 'a', 'b'", user).message, "SET application_name takes only one argument");
}

// Statements run with the rights of the key or token the session signed in with: a role
// change is refused rather than answered as done, and asking for the session's own role back
// is done already.
TEST_F(ExecSetShowTest, RoleChangesAreRefusedNotIgnored) {
  struct Case {
    const char* sql;
    bool refused;
  };
  const Case cases[] = {
      {"SET ROLE reader", true},
      {"SET LOCAL ROLE 'reader'", true},
      {"SET SESSION ROLE reader", true},
      {"SET role = 'reader'", true},
      {"SET role TO reader", true},
      {"SET SESSION AUTHORIZATION reader", true},
      {"SET SESSION AUTHORIZATION 'reader'", true},
      {"SET ROLE NONE", false},
      {"SET ROLE 'none'", false},
      {"SET role = 'none'", false},
      {"SET role TO DEFAULT", false},
      {"SET SESSION AUTHORIZATION DEFAULT", false},
      {"RESET ROLE", false},
      {"RESET SESSION AUTHORIZATION", false},
  };
  for (const Case& c : cases) {
    if (c.refused) {
      auto e = fail(c.sql, user);
      EXPECT_EQ(e.code, "0A000") << c.sql;
      EXPECT_NE(e.message.find("is not supported: a session keeps the rights of the key or token it signed in with"),
                std::string::npos)
          << c.sql << ": " << e.message;
    } else {
      EXPECT_EQ(run(c.sql, user).command, std::string_view(c.sql).starts_with("RESET") ? "RESET" : "SET") << c.sql;
    }
  }
  EXPECT_EQ(fail("SET ROLE reader", user).message,
            "SET ROLE is not supported: a session keeps the rights of the key or token it signed in with");
}

// Answers always go out as UTF8: a SET of another client encoding is refused, not answered as
// done and then ignored; UTF8 under any of its spellings is accepted as before.
TEST_F(ExecSetShowTest, ClientEncodingOtherThanUtf8IsRefused) {
  for (const char* sql : {"SET client_encoding TO 'UTF8'", "SET client_encoding = utf8", "SET client_encoding TO 'UTF-8'",
                          "SET client_encoding TO 'unicode'", "SET client_encoding TO DEFAULT", "SET NAMES 'utf_8'",
                          "SET NAMES DEFAULT", "RESET client_encoding"})
    EXPECT_TRUE(run(sql, user).command == "SET" || std::string_view(sql).starts_with("RESET")) << sql;
  for (const char* sql : {"SET client_encoding TO 'LATIN1'", "SET client_encoding = win1252", "SET SESSION client_encoding TO 'SQL_ASCII'",
                          "SET NAMES 'EUC_JP'", "SET LOCAL NAMES 'latin9'"}) {
    auto e = fail(sql, user);
    EXPECT_EQ(e.code, "0A000") << sql;
    EXPECT_NE(e.message.find("is not supported: text is always sent and read as UTF8"), std::string::npos) << sql << ": " << e.message;
  }
  EXPECT_EQ(fail("SET client_encoding TO 'LATIN1'", user).message,
            "client_encoding \"LATIN1\" is not supported: text is always sent and read as UTF8");
  EXPECT_EQ(shown(run("SHOW client_encoding", user)), "UTF8");
}

// A path that puts another schema first is accepted with a warning: unqualified names stay in
// public, so a client that meant another schema's tables learns it reads public's.
TEST_F(ExecSetShowTest, SearchPathBeyondPublicIsNamed) {
  struct Case {
    const char* sql;
    bool warned;
  };
  const Case cases[] = {
      {"SET search_path TO public", false},
      {"SET search_path = \"$user\", public", false},
      {"SET search_path TO '$user', pg_catalog, public", false},
      {"SET search_path TO app, public", true},
      {"SET LOCAL search_path = 'tenant_1'", true},
      {"SET search_path TO \"App\"", true},
      {"SET SEARCH_PATH TO DEFAULT", false},
  };
  for (const Case& c : cases) {
    auto r = run(c.sql, user);
    EXPECT_EQ(r.command, "SET") << c.sql;
    EXPECT_EQ(!r.warnings.empty(), c.warned) << c.sql;
  }
  EXPECT_EQ(run("SET search_path TO \"App\"", user).warnings.at(0),
            "search_path is not applied: names without a schema still resolve in public, not in \"App\"");
}

TEST_F(ExecSetShowTest, SearchBreadthIsKeptPerSession) {
  EXPECT_EQ(shown(run("SHOW hnsw.ef_search", user)), "40");
  run("SET HNSW.EF_SEARCH TO 200", user);
  auto r = run("SHOW hnsw.ef_search", user);
  EXPECT_EQ(shown(r), "200");
  ASSERT_EQ(r.columns.size(), 1u);
  EXPECT_EQ(r.columns[0].name, "hnsw.ef_search");
  EXPECT_EQ(shown(run("SHOW hnsw.ef_search", admin)), "40");  // another identity, another session
  run("SET hnsw.ef_search = '64'", user);
  EXPECT_EQ(shown(run("SHOW hnsw.ef_search", user)), "64");
  for (const char* bad : {"SET hnsw.ef_search = 0", "SET hnsw.ef_search = 1001"})
    EXPECT_EQ(fail(bad, user).code, "22023") << bad;
  EXPECT_EQ(fail("SET hnsw.ef_search = 10, 20", user).message, "SET hnsw.ef_search takes one value");
  EXPECT_EQ(shown(run("SHOW hnsw.ef_search", user)), "64");  // failed SETs changed nothing
}

TEST_F(ExecSetShowTest, IdentitySettingsAreReadOnly) {
  for (const Principal* who : {&user, &admin}) {
    auto e = fail("SET tarvik.role = 'admin'", *who);
    EXPECT_EQ(e.code, "42501");
    EXPECT_EQ(e.message, "tarvik.* settings come from the verified key or token and cannot be set");
  }
  EXPECT_EQ(shown(run("SHOW tarvik.role", user)), "app");
  EXPECT_EQ(shown(run("SHOW tarvik.user_id", user)), "");
  EXPECT_EQ(shown(run("SHOW tarvik.anything", user)), "");
}

// A replica's sessions set and read their settings as a primary's do, and tell the clients
// that pick a server by its mode (libpq's target_session_attrs) that it takes no writes.
TEST_F(ExecSetShowTest, SettingsOfAReplicasSession) {
  run("CREATE TABLE t (id int PRIMARY KEY)");
  db->store().set_replica(true);
  const std::pair<const char*, const char*> steps[] = {
      {"SET statement_timeout = '2s'", ""},
      {"SHOW statement_timeout", "2s"},
      {"SET application_name = 'x'", ""},
      {"SHOW transaction_read_only", "on"},
      {"SHOW default_transaction_read_only", "off"},
  };
  for (const auto& [sql, value] : steps) {
    auto r = run(sql, user);
    if (*value) EXPECT_EQ(shown(r), value) << sql;
  }
  EXPECT_EQ(fail("INSERT INTO t VALUES (1)", user).code, "25006");
  db->store().set_replica(false);
}

// Settings inside BEGIN ... COMMIT behave as PostgreSQL's: SET LOCAL lasts until the
// transaction ends, and a rollback, of the whole or to a savepoint, takes back every SET made
// since. Each case runs in one session from the defaults: BEGIN, COMMIT and ROLLBACK begin and
// end an interactive transaction, a SHOW names the value it must answer, "error" a statement
// that fails.
TEST_F(ExecSetShowTest, SettingsFollowTheTransaction) {
  using Steps = std::vector<std::pair<const char*, const char*>>;
  const Steps cases[] = {
      {{"BEGIN", ""},
       {"SET LOCAL default_transaction_read_only = on", ""},
       {"SHOW default_transaction_read_only", "on"},
       {"SHOW transaction_read_only", "off"},
       {"COMMIT", ""},
       {"SHOW default_transaction_read_only", "off"}},
      {{"BEGIN", ""}, {"SET default_transaction_read_only = on", ""}, {"ROLLBACK", ""}, {"SHOW default_transaction_read_only", "off"}},
      {{"BEGIN", ""},
       {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", ""},
       {"ROLLBACK", ""},
       {"SHOW default_transaction_read_only", "off"}},
      {{"BEGIN", ""}, {"SET statement_timeout = '5s'", ""}, {"SHOW statement_timeout", "5s"}, {"ROLLBACK", ""},
       {"SHOW statement_timeout", "0"}},
      {{"BEGIN", ""}, {"SET LOCAL statement_timeout = '5s'", ""}, {"COMMIT", ""}, {"SHOW statement_timeout", "0"}},
      {{"SET statement_timeout = 1000", ""},
       {"BEGIN", ""},
       {"SET LOCAL statement_timeout = 2000", ""},
       {"SHOW statement_timeout", "2s"},
       {"COMMIT", ""},
       {"SHOW statement_timeout", "1s"}},
      // A plain SET after SET LOCAL outlasts the transaction; SET LOCAL after a SET does not.
      {{"BEGIN", ""}, {"SET LOCAL statement_timeout = 1000", ""}, {"SET statement_timeout = 2000", ""}, {"COMMIT", ""},
       {"SHOW statement_timeout", "2s"}},
      {{"BEGIN", ""},
       {"SET statement_timeout = 3000", ""},
       {"SET LOCAL statement_timeout = 4000", ""},
       {"SHOW statement_timeout", "4s"},
       {"COMMIT", ""},
       {"SHOW statement_timeout", "3s"}},
      {{"BEGIN", ""},
       {"SET statement_timeout = 5000", ""},
       {"SAVEPOINT a", ""},
       {"SET statement_timeout = 6000", ""},
       {"ROLLBACK TO SAVEPOINT a", ""},
       {"SHOW statement_timeout", "5s"},
       {"SAVEPOINT b", ""},
       {"SET LOCAL statement_timeout = 7000", ""},
       {"RELEASE SAVEPOINT b", ""},
       {"SHOW statement_timeout", "7s"},
       {"COMMIT", ""},
       {"SHOW statement_timeout", "5s"}},
      {{"SET statement_timeout = 5000", ""}, {"BEGIN", ""}, {"RESET statement_timeout", ""}, {"SHOW statement_timeout", "0"},
       {"ROLLBACK", ""}, {"SHOW statement_timeout", "5s"}},
      {{"SET hnsw.ef_search = 64", ""}, {"BEGIN", ""}, {"RESET ALL", ""}, {"SHOW hnsw.ef_search", "40"}, {"ROLLBACK", ""},
       {"SHOW hnsw.ef_search", "64"}},
      // A failed transaction's COMMIT is a rollback.
      {{"BEGIN", ""}, {"SET statement_timeout = 8000", ""}, {"SELECT 1/0", "error"}, {"COMMIT", "error"},
       {"SHOW statement_timeout", "0"}},
      {{"BEGIN", ""}, {"SET LOCAL hnsw.ef_search = 7", ""}, {"SHOW hnsw.ef_search", "7"}, {"COMMIT", ""},
       {"SHOW hnsw.ef_search", "40"}},
      {{"SET hnsw.ef_search = 200", ""}, {"RESET hnsw.ef_search", ""}, {"SHOW hnsw.ef_search", "40"}},
      // Outside a transaction a statement is a transaction of its own: SET LOCAL would end with it.
      {{"SET LOCAL statement_timeout = 9000", ""}, {"SHOW statement_timeout", "0"}},
  };
  for (const Steps& steps : cases) {
    SCOPED_TRACE(steps[0].first + std::string(" ... ") + steps.back().first);
    run("RESET ALL");
    std::optional<InteractiveTx> tx;
    for (const auto& [sql, want] : steps) {
      const std::string text = sql;
      SqlResult<StatementResult> r = StatementResult{};
      if (text == "BEGIN") {
        tx.emplace(InteractiveTx::begin(db, admin, 10s).value());
      } else if (text == "COMMIT") {
        auto done = std::move(*tx).commit();
        if (!done) r = std::unexpected(done.error());
        tx.reset();
      } else if (text == "ROLLBACK") {
        ASSERT_TRUE(std::move(*tx).rollback());
        tx.reset();
      } else {
        r = tx ? tx->execute(text) : db->run_sql(admin, text, {});
      }
      if (std::string(want) == "error") {
        EXPECT_FALSE(r.has_value()) << sql;
      } else if (!r) {
        ADD_FAILURE() << sql << " -> " << r.error().code << " " << r.error().message;
      } else if (*want) {
        EXPECT_EQ(shown(*r), want) << sql;
      }
    }
  }
  auto outside = run("SET LOCAL statement_timeout = 9000");
  ASSERT_EQ(outside.warnings.size(), 1u);
  EXPECT_EQ(outside.warnings[0], "SET LOCAL can only be used in transaction blocks");
}

// current_setting answers from SHOW's table, whatever the name's case; an unknown name fails
// unless missing_ok is true, and a NULL argument gives NULL.
TEST_F(ExecSetShowTest, CurrentSettingReadsWhatShowReads) {
  run("SET statement_timeout = '2s'", user);
  run("SET default_transaction_read_only = on", user);
  for (const char* name : {"transaction_read_only", "default_transaction_read_only", "server_version_num",
                           "server_version", "statement_timeout", "search_path", "TimeZone", "client_encoding",
                           "standard_conforming_strings", "DateStyle", "integer_datetimes", "is_superuser",
                           "transaction_isolation", "hnsw.ef_search", "tarvik.role", "application_name"}) {
    const std::string shown_value = shown(run(std::string("SHOW ") + name, user));
    EXPECT_EQ(shown(run(std::string("SELECT current_setting('") + name + "')", user)), shown_value) << name;
  }
  EXPECT_EQ(shown(run("SELECT current_setting('statement_timeout')", user)), "2s");
  EXPECT_EQ(shown(run("SELECT current_setting('IS_SUPERUSER')", user)), "off");
  EXPECT_EQ(shown(run("SELECT current_setting('is_superuser')", admin)), "on");
  InteractiveTx tx = InteractiveTx::begin(db, user, 10s).value();
  tx.set_read_only();
  EXPECT_EQ(shown(tx.execute("SELECT current_setting('transaction_read_only')").value()), "on");
  ASSERT_TRUE(std::move(tx).rollback());

  struct Case {
    const char* sql;
    const char* answer;  // the value, "NULL", or an error's SQLSTATE
  };
  const Case cases[] = {
      {"SELECT current_setting('nope')", "42704"},
      {"SELECT current_setting('nope', false)", "42704"},
      {"SELECT current_setting('nope', true)", "NULL"},
      {"SELECT current_setting('nope', $1)", "NULL"},
      {"SELECT current_setting(NULL)", "NULL"},
      {"SELECT current_setting('statement_timeout', NULL)", "NULL"},
      {"SELECT current_setting('statement_timeout', true)", "2s"},
      {"SELECT current_setting('tarvik.tenant')", "NULL"},
      {"SELECT current_setting('statement_timeout', true, 1)", "42883"},
  };
  for (const Case& c : cases) {
    auto r = db->run_sql(user, c.sql, {Value::boolean(true)});
    if (!r) {
      EXPECT_EQ(r.error().code, c.answer) << c.sql << ": " << r.error().message;
      continue;
    }
    ASSERT_EQ(r->rows.size(), 1u) << c.sql;
    EXPECT_EQ(r->rows[0][0].is_null() ? "NULL" : r->rows[0][0].to_text(), c.answer) << c.sql;
  }
  EXPECT_EQ(fail("SELECT current_setting('nope')", user).message, "unrecognized configuration parameter \"nope\"");
}

// The command tags PostgreSQL answers, which libpq clients read and psql shows.
TEST_F(ExecSetShowTest, ResetIsTaggedReset) {
  const std::pair<const char*, const char*> cases[] = {
      {"RESET statement_timeout", "RESET"},
      {"RESET ALL", "RESET"},
      {"reset hnsw.ef_search", "RESET"},
      {"RESET TIME ZONE", "RESET"},
      {"RESET default_transaction_read_only", "RESET"},
      {"RESET work_mem", "RESET"},
      {"SET statement_timeout TO DEFAULT", "SET"},
      {"SET TRANSACTION READ ONLY", "SET"},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "SET"},
  };
  for (const auto& [sql, tag] : cases) EXPECT_EQ(run(sql, user).command, tag) << sql;
}

// Settings are the session's own: another session's open transaction, which holds the
// database's writer slot until it ends, does not make them wait.
TEST_F(ExecSetShowTest, SettingsDoNotWaitForAnotherSessionsTransaction) {
  InteractiveTx open = InteractiveTx::begin(db, admin, 10s).value();
  const std::pair<const char*, const char*> steps[] = {
      {"SET statement_timeout = '2s'", ""},
      {"SHOW statement_timeout", "2s"},
      {"SET application_name = 'x'", ""},
      {"SHOW application_name", "x"},
      {"RESET application_name", ""},
      {"SHOW transaction_read_only", "off"},
  };
  auto answers = std::async(std::launch::async, [&] {
    std::vector<std::expected<StatementResult, SqlError>> out;
    for (const auto& [sql, value] : steps) out.push_back(db->run_sql(user, sql));
    return out;
  });
  const bool quick = answers.wait_for(5s) == std::future_status::ready;
  ASSERT_TRUE(std::move(open).rollback());
  ASSERT_TRUE(quick) << "the settings waited for the open transaction";
  auto got = answers.get();
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].has_value()) << steps[i].first << ": " << got[i].error().message;
    if (*steps[i].second) EXPECT_EQ(shown(*got[i]), steps[i].second) << steps[i].first;
  }
}

TEST_F(ExecSetShowTest, FixedValues) {
  auto tz = run("SHOW TimeZone");
  EXPECT_EQ(shown(tz), "UTC");
  EXPECT_EQ(tz.columns[0].name, "timezone");
  EXPECT_EQ(shown(run("SHOW TIME ZONE")), "UTC");
  EXPECT_EQ(shown(run("SHOW TRANSACTION ISOLATION LEVEL")), "serializable");
  EXPECT_EQ(shown(run("SHOW server_version")), "16.0");
  EXPECT_EQ(fail("SHOW \"TimeZone\"").code, "42704");
}

}  // namespace
