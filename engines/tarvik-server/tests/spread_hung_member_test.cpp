// A spread database over three real members, one of which hangs (SIGSTOP) while a statement at
// the home waits on it: the statement's cancel and its time limit end it as they end one of a
// single server, and a cancelled commit is never applied.

#include <csignal>
#include <future>
#include <thread>

#include <libpq-fe.h>

#include "cluster_support.hpp"

namespace tarvik_test::cluster {
namespace {

using Clock = std::chrono::steady_clock;

struct PgMember {
  Member m;
  unsigned short pg_port = free_port();
  bool started = false;
  bool start() { return started = m.start({"--pg-listen", "127.0.0.1:" + std::to_string(pg_port)}); }
};

// A stopped process goes on whatever ends the test.
struct Hung {
  pid_t pid;
  explicit Hung(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~Hung() { go_on(); }
  void go_on() {
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = 0;
  }
};

struct Answer {
  std::string state;  // SQLSTATE, empty on success
  std::string text;   // the first value, the command tag or the error's message
};

Answer answer_of(PGresult* r) {
  Answer a;
  const auto status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK) {
    a.text = PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
  } else if (status == PGRES_COMMAND_OK) {
    a.text = PQcmdStatus(r);
  } else {
    const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    a.state = s ? s : "?";
    a.text = m ? m : "";
  }
  PQclear(r);
  return a;
}

class SpreadHungMember : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(members_[0].start());
    for (std::size_t i = 1; i < 3; ++i) {
      const std::string link = Member::link_of(members_[0].m.invite());
      ASSERT_FALSE(link.empty());
      auto joined = members_[i].m.join(link);
      ASSERT_EQ(joined.status, 0) << joined.err;
      ASSERT_TRUE(members_[i].start());
    }
    ASSERT_TRUE(eventually([&] { return all_online(); }, 120s));
    auto made = home().request("POST", "/v1/databases", "{\"name\":\"bank\"}", {{"content-type", "application/json"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const JsonValue answer = json_of(made.body);
    const JsonValue* key = at(answer, "key");
    ASSERT_TRUE(key);
    key_ = text_at(*key, "key");
    ASSERT_EQ(exec(connect().get(), "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL)").state, "");
    ASSERT_EQ(exec(connect().get(), "INSERT INTO accounts SELECT g, 100 FROM generate_series(0, 89) g").state, "");
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto& pm : members_) {
      if (!pm.started) continue;
      const std::string out = pm.m.server().output();
      std::printf("---- member on %u ----\n%s\n", pm.m.http_port(), out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    }
  }

  const Member& home() const { return members_[0].m; }
  bool all_online() const {
    std::vector<Member*> all;
    for (auto& pm : members_) all.push_back(const_cast<Member*>(&pm.m));
    return settled(all, 3, 3);
  }
  using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
  Conn connect() const {
    const std::string info = "host=127.0.0.1 port=" + std::to_string(members_[0].pg_port) +
                             " user=tester dbname=bank sslmode=disable connect_timeout=10 password=" + key_;
    Conn c(PQconnectdb(info.c_str()), &PQfinish);
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    return c;
  }
  static Answer exec(PGconn* c, const std::string& sql) { return answer_of(PQexec(c, sql.c_str())); }

  PgMember members_[3];
  std::string key_;
};

// Member 1 hangs while the home waits on it for a read or for a commit's vote: a cancel (libpq's
// cancel request, or pg_cancel_backend from another session) ends the statement with 57014 soon
// after it is sent, and so does the session's statement_timeout,
// where before the statement waited until the member was seen to be gone (about 6 s) and
// failed with 08006. The cancelled commit (every row written, the hung member's among them) is
// never applied, once the member goes on either.
TEST_F(SpreadHungMember, ACancelOrTimeLimitEndsAStatementWaitingOnIt) {
  enum class Stop { cancel_request, cancel_function, time_limit };  // the limit: 500 ms
  struct Case {
    const char* what;
    const char* before;  // run before the member hangs
    const char* sql;     // run while it hangs
    Stop stop;
    const char* message;
  };
  const Case cases[] = {
      {"a cancelled read", nullptr, "SELECT sum(balance) FROM accounts", Stop::cancel_request,
       "canceling statement due to user request"},
      {"a read cancelled by another session", nullptr, "SELECT sum(balance) FROM accounts", Stop::cancel_function,
       "canceling statement due to user request"},
      {"a read past its time limit", "SET statement_timeout = 500", "SELECT sum(balance) FROM accounts",
       Stop::time_limit, "canceling statement due to statement timeout"},
      {"a cancelled commit", "BEGIN; UPDATE accounts SET balance = balance + 1", "COMMIT", Stop::cancel_request,
       "canceling statement due to user request"},
  };
  const pid_t member1 = members_[1].m.server().pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn = connect();
    Conn other = connect();
    ASSERT_EQ(exec(conn.get(), "SELECT count(*) FROM accounts").text, "90");
    if (c.before) ASSERT_EQ(exec(conn.get(), c.before).state, "");
    Answer got;
    Clock::time_point ended;
    {
      Hung hung(member1);
      auto running = std::async(std::launch::async, [&] {
        Answer a = exec(conn.get(), c.sql);
        ended = Clock::now();
        return a;
      });
      Clock::time_point cancelled = Clock::now();
      if (c.stop != Stop::time_limit) {
        std::this_thread::sleep_for(500ms);  // the statement waits on the member
        cancelled = Clock::now();
        if (c.stop == Stop::cancel_function) {
          const std::string pid = std::to_string(PQbackendPID(conn.get()));
          EXPECT_EQ(exec(other.get(), "SELECT pg_cancel_backend(" + pid + ")").text, "t");
        } else {
          PGcancel* cancel = PQgetCancel(conn.get());
          char why[256];
          EXPECT_EQ(PQcancel(cancel, why, sizeof why), 1) << why;
          PQfreeCancel(cancel);
        }
      }
      ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
      got = running.get();
      // Within the member's online window: the cancel or the time limit ended it.
      EXPECT_LT(ended - cancelled, 3s);
    }
    EXPECT_EQ(got.state, "57014") << got.text;
    EXPECT_EQ(got.text, c.message);
    // The member goes on; the rows are as they were (the commit's rows may be held until the
    // recovery ends it, but never show its writes).
    std::string sum;
    EXPECT_TRUE(eventually([&] {
      sum = exec(connect().get(), "SELECT sum(balance) FROM accounts").text;
      return sum == "9000" || sum == "9090";
    }, 90s)) << sum;
    EXPECT_EQ(sum, "9000");
    ASSERT_TRUE(eventually([&] { return all_online(); }, 60s));
  }
}

}  // namespace
}  // namespace tarvik_test::cluster
