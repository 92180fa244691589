// Two runs on a database spread over three real members, each one statement whose write
// depends on what it read by a predicate: a count over a non-key column, a range a row moves
// out of, an index, a point read of a row that is not there, the top of an index, a join. The
// first reads and keeps busy while the second, sent through another member, commits; the state
// they leave must be one that the two run one after the other would leave.

#include <functional>
#include <thread>

#include "cluster_support.hpp"

namespace tarvik_test::cluster {
namespace {

std::string quoted(const std::string& sql) { return tarvik::json::JsonValue(sql).dump(); }

HttpResponse query(const Member& m, const std::string& key, const std::string& sql) {
  try {
    return bearer_request(m.http_port(), "POST", "/v1/db/races/query", key, "{\"sql\":" + quoted(sql) + "}",
                          {{"content-type", "application/json"}});
  } catch (const std::runtime_error&) {
    return HttpResponse{};
  }
}

// The first value of the first row of a query's answer, when it is a whole number.
std::optional<std::int64_t> number(const HttpResponse& r) {
  JsonValue v = json_of(r.body);
  const JsonValue* rows = at(v, "rows");
  if (r.status != 200 || !rows || !rows->is_array() || rows->as_array().empty()) return std::nullopt;
  const auto& row = rows->as_array().front();
  if (!row.is_array() || row.as_array().empty()) return std::nullopt;
  const JsonValue& cell = row.as_array().front();
  if (cell.kind() == JsonValue::Kind::U64) return static_cast<std::int64_t>(cell.as_u64());
  if (cell.kind() == JsonValue::Kind::I64) return cell.as_i64();
  return std::nullopt;
}

struct Race {
  const char* name;
  std::vector<std::string> setup;
  std::string slow;   // reads, then works a while ({slow} marks where) before it writes
  std::string fast;   // sent meanwhile, through another member
  std::string check;  // one number about the state the two left
  std::function<bool(std::int64_t)> serial;  // whether some serial order of the two could leave it
};

// A term worth nothing that keeps a statement busy for a few tenths of a second after its
// reads, so that the other run commits between its reads and its commit.
constexpr std::string_view kBusy =
    " + (SELECT sum(a.x * b.x) * 0 FROM generate_series(1, 1500) a(x), generate_series(1, 1500) b(x))";

std::string busy(std::string sql) {
  const auto at = sql.find("{slow}");
  return at == std::string::npos ? sql : sql.replace(at, 6, kBusy);
}

TEST(SpreadSerializable, ARunThatReadsBeforeAnotherCommitsIsRefusedOrSeesIt) {
  Member m[3];
  ASSERT_NO_FATAL_FAILURE(form_cluster({&m[0], &m[1], &m[2]}));
  auto made = m[0].request("POST", "/v1/databases", "{\"name\":\"races\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const JsonValue answer = json_of(made.body);
  const JsonValue* key_obj = at(answer, "key");
  const std::string key = key_obj ? text_at(*key_obj, "key") : std::string();
  ASSERT_FALSE(key.empty());

  const std::vector<Race> races = {
      // Doctors on call, each going off only while another stays: one must remain.
      {"write skew over a count",
       {"CREATE TABLE doc (id INT PRIMARY KEY, oncall BOOL NOT NULL)", "INSERT INTO doc VALUES (1, true), (2, true), (3, false)"},
       "UPDATE doc SET oncall = false WHERE id = 1 AND (SELECT count(*) FROM doc WHERE oncall){slow} >= 2",
       "UPDATE doc SET oncall = false WHERE id = 2 AND (SELECT count(*) FROM doc WHERE oncall) >= 2",
       "SELECT count(*) FROM doc WHERE oncall", [](std::int64_t n) { return n == 1; }},
      // A row moved out of what the other counted.
      {"a row moved out of the range",
       {"CREATE TABLE ward (id INT PRIMARY KEY, w INT NOT NULL)", "INSERT INTO ward VALUES (1, 1), (2, 1), (3, 2)"},
       "UPDATE ward SET w = 2 WHERE id = 1 AND (SELECT count(*) FROM ward WHERE w = 1){slow} >= 2",
       "UPDATE ward SET w = 3 WHERE id = 2 AND (SELECT count(*) FROM ward WHERE w = 1) >= 2",
       "SELECT count(*) FROM ward WHERE w = 1", [](std::int64_t n) { return n == 1; }},
      // At most two rows of a group, counted through an index on a non-key column.
      {"a phantom into an indexed group",
       {"CREATE TABLE item (id INT PRIMARY KEY, g INT NOT NULL)", "CREATE INDEX item_g ON item (g)",
        "INSERT INTO item VALUES (1, 5)"},
       "INSERT INTO item SELECT 2, 5 WHERE (SELECT count(*) FROM item WHERE g = 5){slow} < 2",
       "INSERT INTO item SELECT 3, 5 WHERE (SELECT count(*) FROM item WHERE g = 5) < 2",
       "SELECT count(*) FROM item WHERE g = 5", [](std::int64_t n) { return n == 2; }},
      // Each of a pair goes in only while the other is absent: never both.
      {"a point read of a missing row",
       {"CREATE TABLE pair (k INT PRIMARY KEY)"},
       "INSERT INTO pair SELECT 10 WHERE (SELECT count(*) FROM pair WHERE k = 11){slow} = 0",
       "INSERT INTO pair SELECT 11 WHERE NOT EXISTS (SELECT 1 FROM pair WHERE k = 10)",
       "SELECT count(*) FROM pair", [](std::int64_t n) { return n == 1; }},
      // The next number after the top of an index, read by ORDER BY ... LIMIT: never twice.
      {"the top of an index",
       {"CREATE TABLE seq (id INT PRIMARY KEY, n INT NOT NULL)", "CREATE INDEX seq_n ON seq (n)",
        "INSERT INTO seq VALUES (1, 1)"},
       "INSERT INTO seq SELECT 2, coalesce((SELECT n FROM seq ORDER BY n DESC LIMIT 1), 0){slow} + 1",
       "INSERT INTO seq SELECT 3, coalesce((SELECT n FROM seq ORDER BY n DESC LIMIT 1), 0) + 1",
       "SELECT count(DISTINCT n) FROM seq", [](std::int64_t n) { return n == 3; }},
      // Lines of an order summed through a join may not pass its cap.
      {"a sum through a join",
       {"CREATE TABLE ord (id INT PRIMARY KEY, cap INT NOT NULL)",
        "CREATE TABLE line (id INT PRIMARY KEY, o INT NOT NULL, amt INT NOT NULL)", "INSERT INTO ord VALUES (1, 10)",
        "INSERT INTO line VALUES (1, 1, 5)"},
       "INSERT INTO line SELECT 2, 1, 5 WHERE (SELECT coalesce(sum(l.amt), 0) FROM ord JOIN line l ON l.o = ord.id "
       "WHERE ord.id = 1){slow} + 5 <= (SELECT cap FROM ord WHERE id = 1)",
       "INSERT INTO line SELECT 3, 1, 5 WHERE (SELECT coalesce(sum(l.amt), 0) FROM ord JOIN line l ON l.o = ord.id "
       "WHERE ord.id = 1) + 5 <= (SELECT cap FROM ord WHERE id = 1)",
       "SELECT sum(amt) FROM line", [](std::int64_t n) { return n == 10; }},
  };

  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    for (const auto& sql : race.setup) ASSERT_EQ(query(m[0], key, sql).status, 200) << sql;
    HttpResponse slow, fast;
    std::thread reader([&] { slow = query(m[1], key, busy(race.slow)); });
    std::this_thread::sleep_for(150ms);
    fast = query(m[2], key, race.fast);
    reader.join();
    // Both run again on their own when they collide, so both answer.
    EXPECT_EQ(slow.status, 200) << slow.body;
    EXPECT_EQ(fast.status, 200) << fast.body;
    for (const Member& through : m) {
      const auto left = number(query(through, key, race.check));
      ASSERT_TRUE(left.has_value()) << race.check;
      EXPECT_TRUE(race.serial(*left)) << race.check << " gave " << *left;
    }
  }
}

}  // namespace
}  // namespace tarvik_test::cluster
