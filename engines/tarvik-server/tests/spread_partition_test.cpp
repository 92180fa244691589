// A bank spread over five members, each in a network namespace of its own: transfers run
// through two members while a third, not the home, is cut off from the rest by nftables long
// enough for its slots to be handed to their copies, then let back in. Each transfer also
// records its number, so that after the healing every member can be asked for the total, and
// for every acknowledged transfer, which must be there, and every refused one, which must not.

#include <atomic>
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

// Transfers of 3 between accounts in many slots through one member, each numbered from `first`
// and its number recorded with it; bounded in count and stopped on request.
struct Transfers {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<int> acknowledged, refused;
  std::thread thread;
  Transfers(const Member& through, const std::string& key, int first) {
    thread = std::thread([this, &through, key, first] {
      for (int n = 0; n < 3000 && !stop; ++n) {
        const int id = first + n, from = (id * 7) % 90, to = (from + 45) % 90;
        const std::string body =
            "{\"statements\":[{\"sql\":\"UPDATE accounts SET balance = balance - 3 WHERE id = " + std::to_string(from) +
            "\"},{\"sql\":\"UPDATE accounts SET balance = balance + 3 WHERE id = " + std::to_string(to) +
            "\"},{\"sql\":\"INSERT INTO transfers VALUES (" + std::to_string(id) + ")\"}]}";
        auto r = through.request_as(key, "POST", "/v1/db/bank/transaction", body, {{"content-type", "application/json"}});
        {
          std::lock_guard lock(mu);
          if (r.status == 200) acknowledged.insert(id);
          // Refused to be run again: it must have left nothing. Anything else (an unknown
          // outcome, a member unreachable) may have gone either way.
          else if (r.body.find("\"40001\"") != std::string::npos && r.body.find("not known") == std::string::npos)
            refused.insert(id);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return acknowledged.size();
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~Transfers() { finish(); }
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

TEST(SpreadClusterOfFive, TheBankHoldsWhileAMemberIsCutOffAndLetBackIn) {
  constexpr int kMembers = 5;
  Network net(kMembers);
  if (!net.why_not().empty())
    GTEST_SKIP() << net.why_not() << "; on loopback the bank is checked while a member is killed and started again";
  auto owned = net.members();
  std::vector<Member*> all;
  for (auto& m : owned) all.push_back(m.get());
  form_cluster(all);
  if (HasFatalFailure()) return;
  Member& home = *all[0];

  auto made = home.request("POST", "/v1/databases", "{\"name\":\"bank\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const JsonValue answer = json_of(made.body);
  const JsonValue* key_obj = at(answer, "key");
  ASSERT_TRUE(key_obj);
  const std::string key = text_at(*key_obj, "key");
  ASSERT_EQ(query(home, key, "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL)").status, 200);
  ASSERT_EQ(query(home, key, "CREATE TABLE transfers (id INT PRIMARY KEY)").status, 200);
  std::string values;
  for (int n = 0; n < 90; ++n) values += (n ? "," : "") + std::string("(") + std::to_string(n) + ", 100)";
  ASSERT_EQ(query(home, key, "INSERT INTO accounts VALUES " + values).status, 200);
  // With copies everywhere the cut member's slots are taken over; without, they wait for it.
  // Either way the total must hold; the copies make the takeover the path usually taken.
  const bool copies_made = eventually([&] { return copied(home); }, 120s);
  std::printf("copies of every slot %s before the cut\n", copies_made ? "made" : "not all made");

  const std::vector<std::vector<std::string>> whole{{"90", "9000"}};
  Transfers one(*all[1], key, 0), two(*all[2], key, 100000);
  ASSERT_TRUE(eventually([&] { return one.count() >= 3 && two.count() >= 3; }, 60s));

  // Cut off past the time after which the leader hands a silent member's slots to copies.
  ASSERT_TRUE(net.cut({3}));
  const auto cut_at = Clock::now();
  const std::size_t at_cut = one.count() + two.count();
  std::this_thread::sleep_for(15s);
  const std::size_t while_cut = one.count() + two.count() - at_cut;
  ASSERT_TRUE(net.heal());
  std::printf("%zu transfers acknowledged in the %lld s of the cut\n", while_cut,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut_at).count()));
  if (copies_made) EXPECT_GT(while_cut, 0u) << "the slots of the cut member were taken over from their copies";

  EXPECT_TRUE(eventually([&] { return settled(all, kMembers, kMembers); }, 120s));
  const std::size_t healed = one.count() + two.count();
  EXPECT_TRUE(eventually([&] { return one.count() + two.count() >= healed + 10; }, 120s));
  one.finish();
  two.finish();

  for (int i = 0; i < kMembers; ++i) {
    const Member& m = *all[static_cast<std::size_t>(i)];
    EXPECT_TRUE(eventually([&] { return rows_of(query(m, key, "SELECT count(*), sum(balance) FROM accounts")) == whole; },
                           60s))
        << "the total through member " << i;
    std::set<int> present;
    for (const auto& row : rows_of(query(m, key, "SELECT id FROM transfers")))
      present.insert(std::stoi(row.at(0)));
    for (Transfers* t : {&one, &two}) {
      for (int id : t->acknowledged) EXPECT_TRUE(present.contains(id)) << "acknowledged transfer " << id << ", member " << i;
      for (int id : t->refused) EXPECT_FALSE(present.contains(id)) << "refused transfer " << id << ", member " << i;
    }
  }
}

}  // namespace
}  // namespace tarvik_test::cluster
