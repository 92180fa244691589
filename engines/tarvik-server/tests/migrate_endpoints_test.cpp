// The migration endpoints on the real executable: who may call them, their refusals word for
// word, and the life of a job from its start over its file to its deletion.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "../../tarvik-migrate/tests/postgres_test_cluster.hpp"
#include "../../tarvik-migrate/tests/silent_listener.hpp"
#include "migrate_support.hpp"

namespace {

using namespace migrate_test;

class MigrationEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new MigrationServer(); }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(env->server->started()) << env->server->output(); }
  static MigrationServer* env;
};
MigrationServer* MigrationEndpoints::env = nullptr;

TEST_F(MigrationEndpoints, RefusalsAreWordForWord) {
  const std::string admin = env->admin;
  const std::string shop = env->shop_key;
  const auto made = env->call("POST", "/v1/db/shop/keys", shop, R"({"name":"r","role":"reader"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string reader = string_member(made.body, "key");
  const std::string big(2000000, ' ');
  struct Case {
    std::string method, target, credential, body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"GET", "/v1/db/shop/migrations", "", "", 401, "28000", ""},
      {"GET", "/v1/db/shop/migrations", reader, "", 403, "42501", "this needs an admin key"},
      {"DELETE", "/v1/db/shop/migrations/mig_1", reader, "", 403, "42501", "this needs an admin key"},
      {"GET", "/v1/db/other/migrations", shop, "", 403, "42501", R"(this key belongs to database \"shop\")"},
      {"GET", "/v1/migrations", admin, "", 400, "22023", "name the database: /v1/db/<name>/\u2026"},
      {"GET", "/v1/db/system/migrations", admin, "", 403, "42501", "the system database is read-only"},
      {"POST", "/v1/db/system/migrations/mig_1/rollback", admin, "", 403, "42501", "the system database is read-only"},
      {"GET", "/v1/db/nope/migrations", admin, "", 404, "3D000", R"(database \"nope\" does not exist)"},
      {"GET", "/v1/db/shop/migrations/mig_0000000000000000", admin, "", 400, "42704",
       "no migration mig_0000000000000000 in database shop"},
      {"POST", "/v1/migrations/mig_0000000000000000/cutover", shop, "", 400, "42704",
       "no migration mig_0000000000000000 in database shop"},
      {"POST", "/v1/db/shop/migrations/mig_1/cancel", shop, "", 400, "42704", "no migration mig_1 in database shop"},
      // Reaching out to a source is the server admin's alone, not a database key's.
      {"POST", "/v1/db/shop/migrations", shop, R"({"source":"sqlite:///etc/passwd"})", 403, "42501",
       "this needs the server admin key or the console account"},
      {"POST", "/v1/migrations/inspect", shop, R"({"source":"postgres://10.0.0.1/x"})", 403, "42501",
       "this needs the server admin key or the console account"},
      {"POST", "/v1/db/shop/migrations", admin, R"({"source":"ftp://host/x"})", 400, "22023",
       "the source is a postgres://, mysql://, sqlite://, redis://, rediss://, kafka:// or s3:// URL"},
      {"POST", "/v1/db/shop/migrations", admin, R"({"source":"sqlitex:///x"})", 400, "22023",
       "the source is a postgres://, mysql://, sqlite://, redis://, rediss://, kafka:// or s3:// URL"},
      {"POST", "/v1/db/shop/migrations", admin, R"({"source":"S3://K:S@h/b?foo=1"})", 400, "22023",
       "unknown S3 URL option foo"},
      {"POST", "/v1/db/shop/migrations", admin, big, 413, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    const auto r = env->call(c.method, c.target, c.credential, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, error_body(c.code, c.message));
    }
  }
  // Refused starts leave nothing behind.
  EXPECT_FALSE(std::filesystem::exists(env->server->data_dir() / "migrations")) << "a refused start wrote files";
}

TEST_F(MigrationEndpoints, BodiesThatDoNotReadAreRefused) {
  for (const std::string& body : {std::string(), std::string("{}"), std::string(R"({"source":"sqlite:///x","tables":null})"),
                                 std::string(R"({"source":"sqlite:///x","follow":null})"),
                                 std::string(R"({"source":"a","source":"b"})"), std::string("[]")}) {
    SCOPED_TRACE(body);
    const auto r = env->admin_call("POST", "/v1/db/shop/migrations", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(text_at(parse(r.body), {"error", "code"}), "08P01");
    EXPECT_TRUE(text_at(parse(r.body), {"error", "message"}).starts_with("invalid request body: ")) << r.body;
  }
  const auto missing = env->admin_call("POST", "/v1/db/shop/migrations/inspect", "{}");
  EXPECT_NE(text_at(parse(missing.body), {"error", "message"}).find("source"), std::string::npos) << missing.body;
  EXPECT_EQ(env->admin_call("GET", "/v1/db/other/migrations").body, R"({"migrations":[]})");
}

// An inspection that cannot connect says what failed (only the server's admin may ask), and
// never with the password.
TEST_F(MigrationEndpoints, InspectionSaysWhatFailed) {
  const std::string closed = std::to_string(source_servers::free_port());
  struct Case {
    std::string url, code, message;
  };
  const Case cases[] = {
      {"postgres://u:pw1234@127.0.0.1:" + closed + "/db", "08006",
       "cannot connect to the PostgreSQL source at 127.0.0.1:" + closed +
           ": the connection was refused: no server listens on that port"},
      {"mysql://u:pw1234@127.0.0.1:" + closed + "/db", "08006",
       "cannot connect to the MySQL source at 127.0.0.1:" + closed +
           ": the connection was refused: no server listens on that port"},
      {"redis://:pw1234@127.0.0.1:" + closed, "08006", "127.0.0.1:" + closed + ": Connection refused"},
      {"postgres://u:pw1234@nohost.invalid:5432/db", "08006",
       "cannot connect to the PostgreSQL source at nohost.invalid:5432: the host name is not known"},
      {"redis://nohost.invalid:6379", "08006", "nohost.invalid:6379: the host name is not known"},
      {"postgres://u:pw1234@127.0.0.1:port%zz/db", "08006",
       "not a valid PostgreSQL URL: use postgres://user:password@host:port/database"},
      {"mysql://u:pw1234@127.0.0.1:99999/db", "08006", "the port of the MySQL source URL is not a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    const auto r = env->admin_call("POST", "/v1/db/shop/migrations/inspect", R"({"source":")" + c.url + R"("})");
    EXPECT_EQ(r.body, error_body(c.code, c.message)) << c.url;
    EXPECT_EQ(r.body.find("pw1234"), std::string::npos) << r.body;
  }
  EXPECT_EQ(env->admin_call("GET", "/v1/db/shop/migrations").body, R"({"migrations":[]})");
}

TEST_F(MigrationEndpoints, AFailedJobIsListedReadAndDeletedWithItsFiles) {
  const std::string source = "postgres://app:hunter2@127.0.0.1:1/db";
  const auto started = env->admin_call("POST", "/v1/db/shop/migrations", R"({"source":")" + source + R"("})");
  ASSERT_EQ(started.status, 201) << started.body;
  const JsonValue reply = parse(started.body);
  const std::string id = text_at(reply, {"migration", "id"});
  EXPECT_TRUE(std::regex_match(id, std::regex("mig_[0-9a-f]{16}"))) << id;
  EXPECT_EQ(text_at(reply, {"migration", "source"}), "postgres://app:***@127.0.0.1:1/db");
  EXPECT_EQ(text_at(reply, {"migration", "follow"}), "true");
  EXPECT_EQ(text_at(reply, {"migration", "prefix"}), "");
  EXPECT_EQ(text_at(reply, {"migration", "kind"}), "postgres");

  const JsonValue failed = env->wait_phase(id, {"failed"});
  EXPECT_EQ(text_at(failed, {"running"}), "false");
  EXPECT_FALSE(text_at(failed, {"migration", "error"}).empty());
  EXPECT_NE(text_at(failed, {"migration", "log"}).find("failed: "), std::string::npos);

  // The password is only in the sealed file, and not in the clear there either.
  const auto dir = env->server->data_dir() / "migrations";
  const std::string file = read_file(dir / (id + ".json"));
  EXPECT_NE(file.find("\"phase\": \"failed\""), std::string::npos) << file;
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_EQ(read_file(dir / (id + ".source")).find("hunter2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / (id + ".json.tmp")));

  EXPECT_EQ(env->admin_call("GET", "/v1/db/other/migrations/" + id).body,
            error_body("42704", "no migration " + id + " in database other"));
  EXPECT_EQ(env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cancel").body,
            error_body("22023", "the migration is not running"));
  EXPECT_EQ(env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover").body,
            error_body("22023", "a migration that is Failed cannot be cut over"));
  const auto listed = parse(env->call("GET", "/v1/migrations", env->shop_key).body);
  ASSERT_TRUE(listed.find("migrations") && listed.find("migrations")->is_array());
  EXPECT_EQ(text_at(listed.find("migrations")->as_array().at(0), {"id"}), id);

  // The engines report counts jobs without waiting for any job's lock.
  const std::string engines = env->admin_call("GET", "/v1/engines").body;
  EXPECT_NE(engines.find("1 migration, 0 running"), std::string::npos) << engines;
  EXPECT_NE(engines.find("1 job has failed"), std::string::npos) << engines;

  EXPECT_EQ(env->call("DELETE", "/v1/db/shop/migrations/" + id, env->shop_key).body,
            R"({"removed":")" + id + R"("})");
  EXPECT_FALSE(std::filesystem::exists(dir / (id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(dir / (id + ".source")));
  EXPECT_EQ(env->admin_call("DELETE", "/v1/db/shop/migrations/" + id).body,
            error_body("42704", "no migration " + id + " in database shop"));
}

// A URL whose user information is a bare secret keeps it out of every reply and file.
TEST_F(MigrationEndpoints, APasswordOnlyUrlIsMaskedWherever) {
  for (const std::string_view source : {"postgres://:s3cret@127.0.0.1:1/db"}) {
    const std::string id = env->start(R"({"source":")" + std::string(source) + R"(","follow":false})");
    ASSERT_FALSE(id.empty());
    const JsonValue failed = env->wait_phase(id, {"failed"});
    EXPECT_EQ(text_at(failed, {"migration", "source"}), "postgres://:***@127.0.0.1:1/db");
    EXPECT_EQ(failed.dump().find("s3cret"), std::string::npos) << failed.dump();
    const auto dir = env->server->data_dir() / "migrations";
    EXPECT_EQ(read_file(dir / (id + ".json")).find("s3cret"), std::string::npos);
    env->admin_call("DELETE", "/v1/db/shop/migrations/" + id);
  }
}

}  // namespace

namespace {

using namespace migrate_test;

// A source that takes the connection and never answers: inspection and the job fail after
// the read time-out; with a long time-out, cancel ends the job at once, delete follows it,
// and the server stops on SIGTERM while a job and an inspection still wait on the source.
TEST(MigrationWithASilentSource, FailsInBoundedTimeAndCancelDeleteAndStopWork) {
  const source_servers::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string source = R"({"source":"redis://)" + silent.address() + R"("})";
  {
    ServeOptions options;
    options.env.emplace("TARVIK_MIGRATE_SOURCE_TIMEOUT", "2");
    MigrationServer env(std::move(options));
    ASSERT_TRUE(env.server->started()) << env.server->output();
    const auto began = std::chrono::steady_clock::now();
    const auto r = env.admin_call("POST", "/v1/db/shop/migrations/inspect", source);
    EXPECT_EQ(r.body, error_body("08006", silent.address() + ": no answer within 2 s"));
    const std::string id = env.start(source);
    const JsonValue failed = env.wait_phase(id, {"failed"});
    EXPECT_NE(text_at(failed, {"migration", "error"}).find("no answer within 2 s"), std::string::npos) << failed.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_FALSE(env.start(source).empty());  // the database takes a new migration
  }

  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  const std::string id = env.start(source);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(text_at(env.job(id), {"migration", "phase"}), "inspecting");
  const auto cancel = env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  const auto deleted = env.admin_call("DELETE", "/v1/db/shop/migrations/" + id);
  EXPECT_EQ(deleted.status, 200) << deleted.body << "\n" << env.job(id).dump();
  EXPECT_EQ(deleted.body, R"({"removed":")" + id + R"("})");

  // A job and an inspection wait on the source when the server is told to stop.
  const std::string waiting = env.start(source);
  ASSERT_FALSE(waiting.empty());
  std::thread inspect([&] { env.admin_call("POST", "/v1/db/shop/migrations/inspect", source); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_NE(env.server->stop(SIGTERM, std::chrono::seconds(20)), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  inspect.join();
}

}  // namespace
