// Migration jobs from SQLite files on the real executable: the copy, the refusals while a job
// runs, cancel, cut-over and rollback, and a restart of the server that resumes the job.

#include <gtest/gtest.h>

#include <csignal>

#include "migrate_support.hpp"

namespace {

using namespace migrate_test;

class MigrationJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed";
    file = source_dir.path() / "shop.db";
    make_shop_file(file);
    env = std::make_unique<MigrationServer>();
    ASSERT_TRUE(env->server->started()) << env->server->output();
  }
  std::string start_copy() const {
    return env->start(R"({"source":"sqlite://)" + file.string() + R"(","follow":false})");
  }
  TempDir source_dir;
  std::filesystem::path file;
  std::unique_ptr<MigrationServer> env;
};

TEST_F(MigrationJobs, ACopiedJobRefusesASecondStartAndItsDeletion) {
  // Inspection reads the file and keeps nothing.
  const auto inspected =
      env->admin_call("POST", "/v1/db/shop/migrations/inspect", R"({"source":"sqlite://)" + file.string() + R"("})");
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  EXPECT_TRUE(inspected.body.starts_with(R"({"report":{)")) << inspected.body;
  EXPECT_NE(inspected.body.find(R"("name":"items")"), std::string::npos) << inspected.body;
  EXPECT_NE(inspected.body.find(R"("name":"orders")"), std::string::npos) << inspected.body;
  EXPECT_EQ(env->admin_call("GET", "/v1/db/shop/migrations").body, R"({"migrations":[]})");

  const std::string id = start_copy();
  ASSERT_FALSE(id.empty());
  const JsonValue copied = env->wait_phase(id, {"copied", "following"});
  EXPECT_EQ(text_at(copied, {"migration", "verification", "ok"}), "true") << copied.dump();
  EXPECT_NE(env->sql("SELECT name FROM items ORDER BY id").find("plum"), std::string::npos);

  EXPECT_EQ(env->admin_call("POST", "/v1/db/shop/migrations", R"({"source":"sqlite://)" + file.string() + R"("})").body,
            error_body("22023", "database shop already has a migration running: finish or cancel it first"));
  EXPECT_EQ(env->admin_call("DELETE", "/v1/db/shop/migrations/" + id).body,
            error_body("22023", "cancel the migration first"));

  const auto cancel = env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_TRUE(cancel.body.starts_with(R"({"cancelling":true,"migration":{)")) << cancel.body;
  env->wait_phase(id, {"cancelled"});
  // The runner's thread ends right after its last save.
  HttpResponse removed;
  for (int i = 0; i < 50; ++i) {
    removed = env->admin_call("DELETE", "/v1/db/shop/migrations/" + id);
    if (removed.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(removed.body, R"({"removed":")" + id + R"("})");
  // Once that job is gone a new start is accepted.
  const std::string again = start_copy();
  EXPECT_FALSE(again.empty());
  env->wait_phase(again, {"copied", "following"});
}

TEST_F(MigrationJobs, CutOverThenRollBackWritesLocalChangesToTheFile) {
  const std::string id = start_copy();
  ASSERT_FALSE(id.empty());
  env->wait_phase(id, {"copied", "following"});
  const auto cut = env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover", R"({"fence":false})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_TRUE(cut.body.starts_with(R"({"cuttingOver":true,"migration":{)")) << cut.body;
  const JsonValue over = env->wait_phase(id, {"cutOver"});
  EXPECT_EQ(text_at(over, {"migration", "cutover", "fenced"}), "false");
  EXPECT_EQ(env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover").body,
            error_body("22023", "a migration that is CutOver cannot be cut over"));

  env->sql("INSERT INTO items VALUES (4, 'fig', 2.0)");
  const auto back = env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/rollback");
  ASSERT_EQ(back.status, 200) << back.body;
  const JsonValue rolled = parse(back.body);
  EXPECT_EQ(text_at(rolled, {"migration", "phase"}), "rolledBack");
  EXPECT_EQ(text_at(rolled, {"written"}), "1");
  EXPECT_EQ(sqlite(file, "SELECT name FROM items WHERE id = 4;"), "fig\n");
  EXPECT_EQ(env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/rollback").body,
            error_body("22023", "the migration is RolledBack, not cut over"));
}

TEST_F(MigrationJobs, ARestartResumesActiveJobsAndSkipsUnreadableFiles) {
  const std::string failed = env->start(R"({"source":"sqlite:///no/such/file.db","follow":false})");
  env->wait_phase(failed, {"failed"});
  const std::string id = start_copy();
  ASSERT_FALSE(id.empty());
  env->wait_phase(id, {"copied", "following"});
  // Killed, not stopped: the job file is all that the next start has.
  env->server->stop(SIGKILL);
  TempDir keep;
  copy_data_dir(env->server->data_dir(), keep.path());
  const std::string admin = env->admin, shop_key = env->shop_key;

  const auto dir = keep.path() / "migrations";
  std::ofstream(dir / "junk.json") << "{\"id\": 1";
  std::ofstream(dir / (id + ".json.tmp")) << "not read";
  ServeOptions again;
  again.data_dir = keep.path();
  again.init = false;
  env = std::make_unique<MigrationServer>(again);
  ASSERT_TRUE(env->server->started()) << env->server->output();
  env->admin = admin;
  env->shop_key = shop_key;
  const std::string out = env->server->wait_for_output("resuming migration").value_or(env->server->output());
  EXPECT_NE(out.find("unreadable migration state " + (dir / "junk.json").string()), std::string::npos) << out;
  EXPECT_NE(out.find("job=" + id), std::string::npos) << out;
  EXPECT_EQ(out.find("job=" + failed), std::string::npos) << "a failed job was resumed";
  EXPECT_EQ(text_at(env->job(failed), {"migration", "phase"}), "failed");
  env->wait_phase(id, {"copied", "following"});
  // Copied once: the resumed job does not copy its rows again.
  EXPECT_NE(env->sql("SELECT count(*) FROM items").find("[3]"), std::string::npos) << env->sql("SELECT count(*) FROM items");
}

}  // namespace
