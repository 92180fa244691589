/*
 * Checks how an engine takes over a database from the raw bytes of another database's store file.
 * Each test writes to a standalone primary, copies its store into a string, and hands that to
 * install_replica_snapshot with a name and a number. The tests then look at what the engine serves
 * under that name, and some also at which files remain in its data directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "storage_test_util.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/replica_install.hpp"
#include "tarvik-text/bytes.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
namespace fs = std::filesystem;

namespace {

Principal admin() {
  Principal p;
  p.admin = true;
  p.role = "admin";
  return p;
}

class ReplicaTest : public ::testing::Test {
 protected:
  // Both sides start without a key, so a primary snapshot opens on the replica unless a test makes
  // its own encrypted primary.
  void SetUp() override {
    engine = Engine::init(dir.path / "replica", std::nullopt, test_executor()).value().first;
    primary = init_database_file(dir.file("primary.tarvik"), std::nullopt, test_executor()).value();
  }
  // Goes through a file because the store copies itself to a path; n gives each call a fresh one,
  // so a second snapshot never meets the first one's file.
  std::string snapshot_of(Database& db) {
    const fs::path p = dir.path / ("snap-" + std::to_string(n++) + ".tarvik");
    EXPECT_TRUE(db.store().copy_to_file(p.string()).has_value());
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool replication_dir_empty() { return fs::is_empty(engine->data_dir() / "replication"); }
  // Declared first, so destroyed last, after the engine and primary whose files live under it.
  TempDir dir;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Database> primary;
  int n = 0;
};

}  // namespace

TEST_F(ReplicaTest, NewDatabaseBecomesAReadOnlyReplica) {
  ASSERT_TRUE(primary->run_sql(admin(), "PUT a 1"));
  ASSERT_TRUE(install_replica_snapshot(*engine, "shop", 42, snapshot_of(*primary)));
  EXPECT_TRUE(replication_dir_empty());
  auto db = engine->database("shop").value();
  EXPECT_EQ(db->run_sql(admin(), "GET a").value().rows.size(), 1u);
  // The same principal could write on the primary, so the refusal comes from the replica's state
  // and not from missing rights.
  EXPECT_EQ(db->run_sql(admin(), "PUT b 1").error().code, "25006");
  auto snap = db->begin_snapshot().value();
  EXPECT_EQ(snap.get("tarvik_replica", "txid").value(), be64(42));
}

TEST_F(ReplicaTest, SameDataKeyInstallsInPlaceKeepingTheHandle) {
  ASSERT_TRUE(primary->run_sql(admin(), "PUT a 1"));
  ASSERT_TRUE(install_replica_snapshot(*engine, "shop", 1, snapshot_of(*primary)));
  auto before = engine->database("shop").value();
  std::vector<std::uint64_t> woken;
  // Subscribed after the first install, so only the second one can add to woken.
  before->notify_hub().subscribe([&](std::uint64_t s) { woken.push_back(s); });
  ASSERT_TRUE(primary->run_sql(admin(), "DEL a"));
  ASSERT_TRUE(primary->run_sql(admin(), "PUT b 2"));
  ASSERT_TRUE(install_replica_snapshot(*engine, "shop", 3, snapshot_of(*primary)));
  // Compares pointers: sessions already holding the database must see the new contents without
  // looking it up again.
  EXPECT_EQ(engine->database("shop").value(), before);
  auto snap = before->begin_snapshot().value();
  EXPECT_EQ(snap.get("t", "a").value(), std::nullopt);
  EXPECT_EQ(snap.get("t", "b").value(), "2");
  EXPECT_EQ(snap.get("tarvik_replica", "txid").value(), be64(3));
  EXPECT_EQ(woken, std::vector<std::uint64_t>{3});
}

TEST_F(ReplicaTest, OtherDataKeyRetiresTheLocalCopy) {
  ASSERT_TRUE(install_replica_snapshot(*engine, "shop", 1, snapshot_of(*primary)));
  Key32 k{};
  k[0] = 4;
  TempDir other;
  auto encrypted_primary = init_database_file(other.file("p.tarvik"), k, test_executor()).value();
  // The replica runs with a different master key: the new file cannot open, and stays unregistered.
  auto r = install_replica_snapshot(*engine, "shop", 2, snapshot_of(*encrypted_primary));
  EXPECT_EQ(r.error().code, "22023");
  // The earlier copy, installed under this name, is no longer served either.
  EXPECT_EQ(engine->database("shop").error().code, "3D000");
  bool retired = false;
  for (auto& e : fs::directory_iterator(engine->data_dir() / "dropped"))
    retired |= e.path().filename().string().starts_with("shop-");
  EXPECT_TRUE(retired);
  EXPECT_TRUE(replication_dir_empty());
}

TEST_F(ReplicaTest, NamesFromThePrimaryAreChecked) {
  const std::string snap = snapshot_of(*primary);
  for (std::string bad : {"../escape", "a/b", "", "Shop", "tarvik"}) {
    auto r = install_replica_snapshot(*engine, bad, 1, snap);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, "22023");
  }
  // Where "../escape" would land if joined to a directory directly below the data directory.
  EXPECT_FALSE(fs::exists(engine->data_dir() / "escape.tarvik"));
}

TEST_F(ReplicaTest, SystemSnapshotGoesInPlace) {
  ASSERT_TRUE(primary->run_sql(admin(), "PUT sys 1"));
  ASSERT_TRUE(install_replica_snapshot(*engine, "system", 9, snapshot_of(*primary)));
  EXPECT_EQ(engine->system().begin_snapshot().value().get("t", "sys").value(), "1");
}
