// A bank spread over five members, each in a network namespace of its own: transfers run over
// HTTP through two members and over PostgreSQL on the home while a third member, not the home,
// is cut off from the rest by nftables long enough for its slots to be handed to their copies,
// then let back in. Each transfer also records its number, so that after the healing every
// member can be asked for the total, for every acknowledged transfer, which must be there, and
// every refused one, which must not; the balances must be what the recorded transfers make.

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cluster_network.hpp"

namespace tarvik_test::cluster {
namespace {

using Clock = std::chrono::steady_clock;

std::string sql_body(const std::string& sql) { return "{\"sql\":" + tarvik::json::JsonValue(sql).dump() + "}"; }

HttpResponse query(const Member& m, const std::string& key, const std::string& sql) {
  return m.request_as(key, "POST", "/v1/db/bank/query", sql_body(sql), {{"content-type", "application/json"}});
}

// The rows of a query's answer, each value as its JSON text; empty on a failed request.
std::vector<std::vector<std::string>> rows_of(const HttpResponse& r) {
  std::vector<std::vector<std::string>> out;
  if (r.status != 200) return out;
  JsonValue v = json_of(r.body);
  const JsonValue* rows = at(v, "rows");
  if (!rows || !rows->is_array()) return out;
  for (const auto& row : rows->as_array()) {
    out.emplace_back();
    for (const auto& cell : row.as_array()) out.back().push_back(cell.dump());
  }
  return out;
}

// Transfer `id` moves 3 between two accounts in different slots, fixed by its number.
std::pair<int, int> accounts_of(int id) {
  const int from = (id * 7) % 90;
  return {from, (from + 45) % 90};
}
std::vector<std::string> transfer_statements(int id) {
  const auto [from, to] = accounts_of(id);
  return {"UPDATE accounts SET balance = balance - 3 WHERE id = " + std::to_string(from),
          "UPDATE accounts SET balance = balance + 3 WHERE id = " + std::to_string(to),
          "INSERT INTO transfers VALUES (" + std::to_string(id) + ")"};
}

enum class Ended { acknowledged, refused, not_known };

// Transfers numbered from `first`, run one after another on a thread of their own through
// `run`, which tells how each ended; bounded in count and stopped on request. A refused one
// must have left nothing; one whose outcome is not known may have gone either way, and is
// checked afterwards against the balances rather than counted.
struct Transfers {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<int> acknowledged, refused, not_known;
  std::vector<Clock::time_point> acknowledged_at;
  std::thread thread;
  Transfers(int first, std::function<Ended(int)> run) {
    thread = std::thread([this, first, run = std::move(run)] {
      for (int n = 0; n < 3000 && !stop; ++n) {
        const int id = first + n;
        const Ended e = run(id);
        {
          std::lock_guard lock(mu);
          (e == Ended::acknowledged ? acknowledged : e == Ended::refused ? refused : not_known).insert(id);
          if (e == Ended::acknowledged) acknowledged_at.push_back(Clock::now());
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return acknowledged.size();
  }
  // The longest stretch from `since` to `until` without an acknowledged transfer.
  Clock::duration longest_pause(Clock::time_point since, Clock::time_point until) {
    std::lock_guard lock(mu);
    Clock::duration longest{};
    Clock::time_point last = since;
    for (auto at : acknowledged_at) {
      if (at < since || at > until) continue;
      longest = std::max(longest, at - last);
      last = at;
    }
    return std::max(longest, until - last);
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~Transfers() { finish(); }
};

// One transfer as one request of the HTTP API, through any member.
Ended http_transfer(const Member& through, const std::string& key, int id) {
  std::string body = "{\"statements\":[";
  for (const auto& sql : transfer_statements(id))
    body += (body.back() == '[' ? "" : ",") + std::string("{\"sql\":") + tarvik::json::JsonValue(sql).dump() + "}";
  body += "]}";
  auto r = through.request_as(key, "POST", "/v1/db/bank/transaction", body, {{"content-type", "application/json"}});
  if (r.status == 200) return Ended::acknowledged;
  // Refused to be run again: it must have left nothing. Anything else (an unknown outcome, a
  // member unreachable) may have gone either way.
  if (r.body.find("\"40001\"") != std::string::npos && r.body.find("not known") == std::string::npos)
    return Ended::refused;
  return Ended::not_known;
}

// A PostgreSQL session with the home, opened inside its namespace (a socket, once made, stays
// in the namespace it was made in) and opened again whenever it breaks.
class PgSession {
 public:
  PgSession(std::string ns, std::string conninfo) : ns_(std::move(ns)), conninfo_(std::move(conninfo)) {}
  ~PgSession() { close(); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // One transfer in BEGIN ... COMMIT.
  Ended transfer(int id) {
    if (!connected()) return Ended::refused;  // nothing was sent
    if (!ok(exec("BEGIN"))) return abandon();
    for (const auto& sql : transfer_statements(id))
      if (!ok(exec(sql))) return abandon();
    // Only the answer to COMMIT can leave the outcome open.
    PGresult* r = exec("COMMIT");
    if (!r) return Ended::not_known;
    const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string tag = done ? PQcmdStatus(r) : "";
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const bool refused = (done && tag == "ROLLBACK") ||
                         (state && std::string_view(state) == "40001" &&
                          (!message || std::string_view(message).find("not known") == std::string_view::npos));
    PQclear(r);
    if (done && tag == "COMMIT") return Ended::acknowledged;
    if (conn_ && PQstatus(conn_) != CONNECTION_OK) close();
    return refused ? Ended::refused : Ended::not_known;
  }

  // One statement on its own, committed by itself.
  Ended single(const std::string& sql) {
    if (!connected()) return Ended::refused;
    PGresult* r = exec(sql);
    if (!r) return Ended::not_known;
    const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    // Its commit is part of the statement: only a refusal to be run again says nothing was kept.
    const bool refused = !done && state && std::string_view(state) == "40001" &&
                         (!message || std::string_view(message).find("not known") == std::string_view::npos);
    PQclear(r);
    if (done) return Ended::acknowledged;
    if (conn_ && PQstatus(conn_) != CONNECTION_OK) close();
    return refused ? Ended::refused : Ended::not_known;
  }

 private:
  bool connected() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    close();
    conn_ = in_netns(ns_, [&] { return PQconnectdb(conninfo_.c_str()); });
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    close();
    return false;
  }
  // One statement, its answer awaited at most 40 s (past the members' own 30 s); none when
  // it did not come, and then the session is closed, which rolls back what it left open.
  PGresult* exec(const std::string& sql) {
    if (!PQsendQuery(conn_, sql.c_str())) return nullptr;
    const auto until = Clock::now() + 40s;
    PGresult* last = nullptr;
    while (Clock::now() < until) {
      if (!PQconsumeInput(conn_)) break;
      if (PQisBusy(conn_)) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        (void)::poll(&p, 1, 200);
        continue;
      }
      PGresult* r = PQgetResult(conn_);
      if (!r) return last;
      if (last) PQclear(last);
      last = r;
    }
    if (last) PQclear(last);
    close();
    return nullptr;
  }
  static bool ok(PGresult* r) {
    if (!r) return false;
    const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return good;
  }
  // A statement before COMMIT failed: nothing of the transfer was committed.
  Ended abandon() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
      if (PGresult* r = exec("ROLLBACK")) PQclear(r);
    } else {
      close();
    }
    return Ended::refused;
  }
  void close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

  std::string ns_, conninfo_;
  PGconn* conn_ = nullptr;
};

// Every slot but slot 0 has a copy on a member other than its owner.
bool copied(const Member& m) {
  JsonValue v = json_of(m.get("/v1/cluster/databases").body);
  const JsonValue* dbs = at(v, "databases");
  if (!dbs || !dbs->is_array()) return false;
  std::uint64_t copies = 0;
  for (const auto& d : dbs->as_array())
    if (text_at(d, "name") == "bank")
      if (const JsonValue* servers = at(d, "servers"); servers && servers->is_array())
        for (const auto& s : servers->as_array()) copies += u64_at(s, "copies");
  return copies >= 255;
}

// The first member, the home, also speaks PostgreSQL, on its namespace's loopback; the others
// join through it.
void form_around_home(const std::vector<Member*>& all, std::size_t voters) {
  Member& home = *all[0];
  ASSERT_TRUE(home.start({"--pg-listen", "127.0.0.1:5432"}));
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::string link = Member::link_of(home.invite());
    ASSERT_FALSE(link.empty());
    auto joined = all[i]->join(link);
    ASSERT_EQ(joined.status, 0) << joined.err;
    ASSERT_TRUE(all[i]->start());
  }
  ASSERT_TRUE(eventually([&] { return settled(all, all.size(), voters); }, 120s));
}

// The spread database "bank": 90 accounts of 100 each, and the numbers of the transfers made.
void make_bank(const Member& home, std::string& key) {
  auto made = home.request("POST", "/v1/databases", "{\"name\":\"bank\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const JsonValue answer = json_of(made.body);
  const JsonValue* key_obj = at(answer, "key");
  ASSERT_TRUE(key_obj);
  key = text_at(*key_obj, "key");
  ASSERT_EQ(query(home, key, "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL)").status, 200);
  ASSERT_EQ(query(home, key, "CREATE TABLE transfers (id INT PRIMARY KEY)").status, 200);
  std::string values;
  for (int n = 0; n < 90; ++n) values += (n ? "," : "") + std::string("(") + std::to_string(n) + ", 100)";
  ASSERT_EQ(query(home, key, "INSERT INTO accounts VALUES " + values).status, 200);
}

// Through every member: the total, every acknowledged transfer there and no refused one, and
// each balance what the recorded transfers make of it (each moved its money exactly once, and no
// other money moved), whatever their answers said.
void expect_bank_holds(const std::vector<Member*>& all, const std::string& key, const std::vector<Transfers*>& runs) {
  const std::vector<std::vector<std::string>> whole{{"90", "9000"}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Member& m = *all[i];
    EXPECT_TRUE(eventually([&] { return rows_of(query(m, key, "SELECT count(*), sum(balance) FROM accounts")) == whole; },
                           60s))
        << "the total through member " << i;
    std::set<int> present;
    for (const auto& row : rows_of(query(m, key, "SELECT id FROM transfers")))
      present.insert(std::stoi(row.at(0)));
    for (Transfers* t : runs) {
      for (int id : t->acknowledged) EXPECT_TRUE(present.contains(id)) << "acknowledged transfer " << id << ", member " << i;
      for (int id : t->refused) EXPECT_FALSE(present.contains(id)) << "refused transfer " << id << ", member " << i;
    }
    std::vector<std::vector<std::string>> balances;
    std::map<int, int> expected;
    for (int a = 0; a < 90; ++a) expected[a] = 100;
    for (int id : present) {
      const auto [from, to] = accounts_of(id);
      expected[from] -= 3;
      expected[to] += 3;
    }
    for (const auto& [a, b] : expected) balances.push_back({std::to_string(a), std::to_string(b)});
    EXPECT_EQ(rows_of(query(m, key, "SELECT id, balance FROM accounts ORDER BY id")), balances)
        << "balances against the " << present.size() << " recorded transfers, member " << i;
  }
}

TEST(SpreadClusterOfFive, TheBankHoldsWhileAMemberIsCutOffAndLetBackIn) {
  constexpr int kMembers = 5;
  Network net(kMembers);
  if (!net.why_not().empty())
    GTEST_SKIP() << net.why_not() << "; on loopback the bank is checked while a member is killed and started again";
  auto owned = net.members();
  std::vector<Member*> all;
  for (auto& m : owned) all.push_back(m.get());
  Member& home = *all[0];
  ASSERT_NO_FATAL_FAILURE(form_around_home(all, kMembers));
  std::string key;
  ASSERT_NO_FATAL_FAILURE(make_bank(home, key));
  // With copies everywhere the cut member's slots are taken over; without, they wait for it.
  // Either way the total must hold; the copies make the takeover the path usually taken.
  const bool copies_made = eventually([&] { return copied(home); }, 120s);
  std::printf("copies of every slot %s before the cut\n", copies_made ? "made" : "not all made");

  // HTTP through two members that are not the home, and PostgreSQL on the home (where a spread
  // database's sessions run), all at once.
  Transfers one(0, [&](int id) { return http_transfer(*all[1], key, id); });
  Transfers two(100000, [&](int id) { return http_transfer(*all[2], key, id); });
  PgSession session(net.ns(0), "host=127.0.0.1 port=5432 user=tester dbname=bank sslmode=disable connect_timeout=5 "
                               "password='" + key + "'");
  Transfers pg(200000, [&](int id) { return session.transfer(id); });
  const auto acknowledged = [&] { return one.count() + two.count() + pg.count(); };
  ASSERT_TRUE(eventually([&] { return one.count() >= 3 && two.count() >= 3 && pg.count() >= 3; }, 60s));

  // Cut off past the time after which the leader hands a silent member's slots to copies.
  ASSERT_TRUE(net.cut({3}));
  const auto cut_at = Clock::now();
  const std::size_t at_cut = acknowledged(), pg_at_cut = pg.count();
  std::this_thread::sleep_for(15s);
  const std::size_t while_cut = acknowledged() - at_cut, pg_while_cut = pg.count() - pg_at_cut;
  ASSERT_TRUE(net.heal());
  std::printf("%zu transfers acknowledged in the %lld s of the cut, %zu of them over PostgreSQL\n", while_cut,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut_at).count()),
              pg_while_cut);
  if (copies_made) {
    EXPECT_GT(while_cut, 0u) << "the slots of the cut member were taken over from their copies";
  }

  EXPECT_TRUE(eventually([&] { return settled(all, kMembers, kMembers); }, 120s));
  const std::size_t healed = acknowledged();
  EXPECT_TRUE(eventually([&] { return acknowledged() >= healed + 10; }, 120s));
  one.finish();
  two.finish();
  pg.finish();
  for (auto [what, t] : {std::pair{"HTTP through member 1", &one}, std::pair{"HTTP through member 2", &two},
                         std::pair{"PostgreSQL on the home", &pg}})
    std::printf("%s: %zu transfers acknowledged, %zu refused, %zu of unknown outcome\n", what, t->acknowledged.size(),
                t->refused.size(), t->not_known.size());

  expect_bank_holds(all, key, {&one, &two, &pg});
}

// The home of a bank spread over three members is cut off from both others for 12 s: every
// write then needs a member it cannot reach, so its transfers are refused to be run again, and
// a request through another member is answered at once that the home is out of reach. Once
// the links are back the home's transfers go on within seconds; the members' connections that
// lived through the cut must not hold a transfer (and the database's gate with it) for the
// whole time a call may take.
TEST(SpreadClusterOfThree, AHomeCutOffRefusesToBeRunAgainAndGoesOnOnceLetBackIn) {
  constexpr int kMembers = 3;
  Network net(kMembers);
  if (!net.why_not().empty()) GTEST_SKIP() << net.why_not();
  auto owned = net.members();
  std::vector<Member*> all;
  for (auto& m : owned) all.push_back(m.get());
  Member& home = *all[0];
  ASSERT_NO_FATAL_FAILURE(form_around_home(all, kMembers));
  std::string key;
  ASSERT_NO_FATAL_FAILURE(make_bank(home, key));
  ASSERT_TRUE(eventually([&] { return copied(home); }, 120s)) << "copies of every slot";

  Transfers one(0, [&](int id) { return http_transfer(*all[1], key, id); });
  PgSession session(net.ns(0), "host=127.0.0.1 port=5432 user=tester dbname=bank sslmode=disable connect_timeout=5 "
                               "password='" + key + "'");
  Transfers pg(200000, [&](int id) { return session.transfer(id); });
  ASSERT_TRUE(eventually([&] { return one.count() >= 3 && pg.count() >= 3; }, 60s));

  ASSERT_TRUE(net.cut({0}));
  std::this_thread::sleep_for(8s);  // past the time after which the others count as away
  const auto asked = Clock::now();
  auto far = query(*all[2], key, "SELECT sum(balance) FROM accounts");
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_EQ(far.status, 503) << far.body;
  EXPECT_NE(far.body.find("\"08006\""), std::string::npos) << far.body;
  const std::size_t pg_cut = pg.count();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(pg.count(), pg_cut) << "a transfer acknowledged while every write needs a member out of reach";
  ASSERT_TRUE(net.heal());
  const auto healed = Clock::now();

  EXPECT_TRUE(eventually([&] { return settled(all, kMembers, kMembers); }, 60s));
  std::this_thread::sleep_for(healed + 25s - Clock::now());
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(pg.longest_pause(healed, Clock::now()));
  EXPECT_LT(pause, 12s) << "the longest stretch after the heal without an acknowledged transfer: " << pause.count()
                        << " ms";
  one.finish();
  pg.finish();
  expect_bank_holds(all, key, {&one, &pg});
}

// The home of a bank spread over five members is cut off, with one other member, from the
// three others long enough for those to hand the pair's slots to their copies, while its
// PostgreSQL session goes on writing rows one statement at a time, some of them in slots whose
// owner and copy are both on the pair. Once the links are back, every row the home
// acknowledged must be there, read through every member, and no refused one.
TEST(SpreadClusterOfFive, AHomeCutOffWithOneOtherKeepsEveryRowItAcknowledged) {
  constexpr int kMembers = 5;
  Network net(kMembers);
  if (!net.why_not().empty()) GTEST_SKIP() << net.why_not();
  auto owned = net.members();
  std::vector<Member*> all;
  for (auto& m : owned) all.push_back(m.get());
  Member& home = *all[0];
  ASSERT_NO_FATAL_FAILURE(form_around_home(all, kMembers));
  std::string key;
  ASSERT_NO_FATAL_FAILURE(make_bank(home, key));
  ASSERT_TRUE(eventually([&] { return copied(home); }, 120s)) << "copies of every slot";

  PgSession session(net.ns(0), "host=127.0.0.1 port=5432 user=tester dbname=bank sslmode=disable connect_timeout=5 "
                               "password='" + key + "'");
  Transfers rows(0, [&](int id) { return session.single("INSERT INTO transfers VALUES (" + std::to_string(id) + ")"); });
  ASSERT_TRUE(eventually([&] { return rows.count() >= 20; }, 60s));

  ASSERT_TRUE(net.cut({0, 1}));
  const std::size_t at_cut = rows.count();
  std::this_thread::sleep_for(20s);  // well past the time after which the others take the pair's slots over
  const std::size_t while_cut = rows.count() - at_cut;
  ASSERT_TRUE(net.heal());
  EXPECT_TRUE(eventually([&] { return settled(all, kMembers, kMembers); }, 60s));
  const std::size_t healed = rows.count();
  EXPECT_TRUE(eventually([&] { return rows.count() >= healed + 10; }, 60s));
  rows.finish();
  std::printf("%zu rows acknowledged, %zu of them while the home was cut off; %zu refused, %zu of unknown outcome\n",
              rows.acknowledged.size(), while_cut, rows.refused.size(), rows.not_known.size());

  for (std::size_t i = 0; i < all.size(); ++i) {
    std::set<int> present;
    for (const auto& row : rows_of(query(*all[i], key, "SELECT id FROM transfers"))) present.insert(std::stoi(row.at(0)));
    std::size_t missing = 0;
    for (int id : rows.acknowledged) missing += present.contains(id) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "acknowledged rows missing through member " << i << " of " << rows.acknowledged.size();
    for (int id : rows.refused) EXPECT_FALSE(present.contains(id)) << "refused row " << id << ", member " << i;
  }
}

}  // namespace
}  // namespace tarvik_test::cluster
