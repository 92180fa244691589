// Queries and writes on a database spread over three real members answer what the same
// statements answer on one plain server: the same columns, rows, counts and errors. One
// cluster and one plain server serve every test of the file; each test makes its own tables.

#include <memory>
#include <thread>

#include "cluster_support.hpp"

namespace tarvik_test::cluster {
namespace {

std::string sql_body(const std::string& sql) {
  std::string out = "{\"sql\":";
  out += tarvik::json::JsonValue(sql).dump();
  return out + "}";
}

// The database "answers" spread over three members (made on the first, its home) and made
// again on a plain server outside the cluster.
struct Servers {
  Member members[3];
  Member plain;
  std::string spread_key, plain_key;
  bool ready = false;

  static std::string made_key(const HttpResponse& made) {
    const JsonValue answer = json_of(made.body);
    const JsonValue* key = at(answer, "key");
    return key ? text_at(*key, "key") : std::string();
  }
  void set_up() {
    std::vector<Member*> all = {&members[0], &members[1], &members[2]};
    ASSERT_NO_FATAL_FAILURE(form_cluster(all));
    ASSERT_TRUE(plain.start());
    const std::vector<std::pair<std::string, std::string>> json = {{"content-type", "application/json"}};
    auto spread = members[0].request("POST", "/v1/databases", "{\"name\":\"answers\"}", json);
    ASSERT_EQ(spread.status, 201) << spread.body;
    ASSERT_NE(spread.body.find("\"spreadOver\":3"), std::string::npos) << spread.body;
    auto local = plain.request("POST", "/v1/databases", "{\"name\":\"answers\"}", json);
    ASSERT_EQ(local.status, 201) << local.body;
    spread_key = made_key(spread);
    plain_key = made_key(local);
    ready = true;
  }
};

class SpreadAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new Servers; }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_->ready) ASSERT_NO_FATAL_FAILURE(servers_->set_up());
  }

  // The answer of one statement through the given member (3: the plain server), as its body.
  static HttpResponse query(std::size_t through, const std::string& sql) {
    const Member& m = through < 3 ? servers_->members[through] : servers_->plain;
    const std::string& key = through < 3 ? servers_->spread_key : servers_->plain_key;
    try {
      return m.request_as(key, "POST", "/v1/db/answers/query", sql_body(sql), {{"content-type", "application/json"}});
    } catch (const std::runtime_error&) {
      return HttpResponse{};
    }
  }
  // Runs a statement on both databases, expecting it to succeed on both.
  static void both(const std::string& sql) {
    for (std::size_t s : {0, 3}) {
      auto r = query(s, sql);
      ASSERT_EQ(r.status, 200) << (s ? "plain: " : "spread: ") << sql << "\n" << r.body.substr(0, 2000);
    }
  }
  // The spread database's answer, through `through`, is the plain server's, body for body.
  static void same_answer(const std::string& sql, std::size_t through = 0) {
    auto local = query(3, sql);
    auto spread = query(through, sql);
    EXPECT_EQ(spread.status, local.status) << sql << "\n" << spread.body.substr(0, 2000);
    EXPECT_EQ(spread.body, local.body) << sql;
  }

  static Servers* servers_;
};

Servers* SpreadAnswers::servers_ = nullptr;

// A read-only statement that looks into an index once for each of 2,000 rows leaves a check
// of every look with the member that keeps the index: with long indexed texts they are more
// than one call between members can carry, and they are confirmed in parts.
TEST_F(SpreadAnswers, AReadOfManyIndexRangesIsConfirmedInParts) {
  both("CREATE TABLE probes (id int PRIMARY KEY, label text)");
  both("CREATE INDEX probes_label ON probes (label)");
  both("CREATE TABLE labels (id int PRIMARY KEY, label text)");
  both("INSERT INTO probes VALUES (1, 'none'), (2, repeat('x', 1490) || 7)");
  for (int from = 1; from <= 2000; from += 500)
    both("INSERT INTO labels SELECT g, repeat('x', 1490) || g FROM generate_series(" + std::to_string(from) + ", " +
         std::to_string(from + 499) + ") g");
  for (const char* sql : {
           "SELECT count(*) FROM labels l WHERE EXISTS (SELECT 1 FROM probes p WHERE p.label = l.label)",
           "SELECT l.id FROM labels l WHERE NOT EXISTS (SELECT 1 FROM probes p WHERE p.label = l.label) "
           "ORDER BY l.id DESC LIMIT 3",
       })
    for (std::size_t through : {0, 2}) same_answer(sql, through);
}

}  // namespace
}  // namespace tarvik_test::cluster
